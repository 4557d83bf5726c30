#pragma once
// ROM catalogs: which game an image is and what state its dump is in. Three
// sources share one shape: the emulator catalog that the system ships, and the
// DAT files a user adds (Logiqx XML and ClrMamePro text). Every hash here is of
// the big-endian image, so a file's own byte order never changes a match.
// Plain C++: both programs and their command lines use it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace catalog {

// What a catalog says of a dump. The words come from the tags of its name
// ("[!]", "[b1]", ...) or a DAT's own status attribute.
enum class DumpStatus {
    Verified,   // [!], or a DAT entry that claims nothing else
    BadDump,    // [b]
    Hack,       // [h]
    Trained,    // [t]
    Overdump,   // [o]
    Fixed,      // [f]
    Alternate,  // [a]
    Translated, // [T+...] or [T-...]
    Listed,     // in the emulator catalog with no verdict tag
    Unknown,    // hashed, and no catalog knows it
    NotChecked, // not hashed yet (a header candidate at most)
};
// "Verified", "Bad Dump", "Hack", "Trained", "Overdump", "Fixed", "Alternate",
// "Translated", "Listed", "Unknown", "Not Checked".
std::string_view statusName(DumpStatus status);
// The verdict a name's tags give, or none when it carries no verdict tag.
std::optional<DumpStatus> statusFromTags(std::string_view name);

// How the game keeps its saves (the emulator catalog's SaveType field).
enum class SaveType { NotStated, None, Eeprom4K, Eeprom16K, Sram, FlashRam };
// "", "None", "EEPROM 4K", "EEPROM 16K", "SRAM", "Flash RAM".
std::string_view saveTypeName(SaveType type);

using Md5 = std::array<std::uint8_t, 16>;
using Sha1 = std::array<std::uint8_t, 20>;

// One image a catalog lists.
struct CatalogEntry {
    std::string game;         // the game (a DAT's game name; the GoodName)
    std::string romName;      // a DAT's rom name, extension included; the GoodName otherwise
    DumpStatus status = DumpStatus::Listed;
    std::uint64_t size = 0;   // 0: not stated
    std::optional<std::uint32_t> crc32;
    std::optional<Md5> md5;
    std::optional<Sha1> sha1;
    // The emulator catalog's fields.
    std::optional<std::array<std::uint32_t, 2>> headerCrc; // the header's CRC1, CRC2
    SaveType saveType = SaveType::NotStated;
    int players = 0;                   // 0: not stated
    std::optional<bool> rumble, controllerPak, transferPak;
    bool operator==(const CatalogEntry&) const = default;
};

enum class CatalogKind { Emulator, LogiqxXml, ClrMamePro };

// A file that could not be read as a catalog: which file, which line (1-based;
// 0 when the file could not be read at all) and why.
struct CatalogError {
    std::string file;
    std::size_t line = 0;
    std::string message;
    // "FILE:LINE: message", or "FILE: message" without a line.
    std::string text() const;
};

struct Catalog {
    CatalogKind kind = CatalogKind::Emulator;
    std::string path;  // the file it came from
    std::string name;  // the header's name for a DAT; the file name otherwise
    std::vector<CatalogEntry> entries;
    // Games in file order; entries[i] belongs to games[gameOf[i]].
    std::vector<std::string> games;
    std::vector<std::size_t> gameOf;
};

// Reads a catalog of any of the three kinds, told apart by content. On failure
// `error` says why and `out` is left as it was.
bool loadCatalogFile(const std::filesystem::path& file, Catalog& out, CatalogError& error);
// The same over text already in memory (`path` names it in errors).
bool parseCatalog(std::string_view text, const std::string& path, Catalog& out, CatalogError& error);

// Where the system's emulator catalog lives, if installed: the first
// games/mupen64plus/mupen64plus.ini under $XDG_DATA_DIRS (/usr/local/share and
// /usr/share when unset).
std::optional<std::filesystem::path> findEmulatorCatalog();

// The hashes of one image in its big-endian form.
struct ImageHashes {
    std::uint64_t size = 0;
    std::uint32_t crc32 = 0;
    Md5 md5{};
    Sha1 sha1{};
};

enum class MatchedBy { Nothing, Sha1, Md5, Crc32AndSize, HeaderCrc };

// What the catalogs say of one image.
struct Match {
    DumpStatus status = DumpStatus::NotChecked; // Unknown when hashed and not found
    MatchedBy by = MatchedBy::Nothing;
    std::optional<CatalogEntry> entry;          // the matched (or candidate) entry
    std::string catalogName;                    // Catalog::name of that entry
    std::size_t catalogIndex = 0;               // into CatalogSet::catalogs()
    std::size_t entryIndex = 0;                 // CatalogSet::entry(catalogIndex, entryIndex)
    // Save facts from the emulator catalog (same MD5, else the same header CRC
    // pair), also when a DAT gave the name.
    std::optional<CatalogEntry> emulatorEntry;
    bool known() const { return entry.has_value(); }
};

// The catalogs of a run, with their hash indexes. DAT files come first in
// match order (the user chose them); the emulator catalog answers after them.
class CatalogSet {
public:
    CatalogSet();
    ~CatalogSet();
    CatalogSet(CatalogSet&&) noexcept;
    CatalogSet& operator=(CatalogSet&&) noexcept;

    // Takes a loaded catalog; returns its index.
    std::size_t add(Catalog catalog);
    // Loads the system's emulator catalog when it is installed; false when not
    // found or unreadable (`error` says why when it was found). It is kept in
    // its compact form (EmulatorCatalog): its record in catalogs() carries its
    // kind, path and name but no entries; entryCount() and entry() reach them.
    // With a `cacheFile`, what reading it made is kept there for the next run
    // (EmulatorCatalog::openCached).
    bool addEmulatorCatalog(CatalogError& error, const std::filesystem::path& cacheFile = {});
    const std::vector<Catalog>& catalogs() const { return catalogs_; }
    std::size_t entryCount(std::size_t catalogIndex) const;
    CatalogEntry entry(std::size_t catalogIndex, std::size_t entryIndex) const;
    bool empty() const { return catalogs_.empty(); }

    // SHA-1, else MD5, else CRC-32 with the size; Unknown when nothing matches.
    // An entry matches only when every hash and the size it lists agree: one
    // that differs says it is another image, whichever hash matched.
    Match match(const ImageHashes& hashes) const;
    // A candidate before hashing: the emulator catalog's entry whose header CRC
    // pair is this one (a verified entry first); status NotChecked.
    Match candidate(std::uint32_t crc1, std::uint32_t crc2) const;
    // The entry a CRC-32 and size name, whatever stronger hashes it also
    // lists (a DAT before the emulator catalog, which keys no CRC-32): what a
    // patch that states only these was made for. It names; it verifies nothing.
    Match named(std::uint32_t crc32, std::uint64_t size) const;
    // The emulator catalog's entry for a header CRC pair (Vandrel's save type).
    std::optional<CatalogEntry> emulatorEntryFor(std::uint32_t crc1, std::uint32_t crc2) const;
    // The entry of one catalog that these hashes match, by the same rule.
    std::optional<std::size_t> findIn(std::size_t catalogIndex, const ImageHashes& hashes,
                                      MatchedBy* by = nullptr) const;
    // Every entry of one catalog these hashes match (the same ROM listed by
    // several games), in file order.
    std::vector<std::size_t> findAllIn(std::size_t catalogIndex, const ImageHashes& hashes) const;

private:
    struct Indexes;
    void index(std::size_t catalogIndex);
    std::vector<Catalog> catalogs_;
    std::unique_ptr<Indexes> indexes_;
};

// Per DAT: which of its ROMs the images hold, and so which games are whole.
struct GameTally {
    std::size_t catalogIndex = 0;
    std::vector<bool> present;    // by game index: every ROM of the game is held
    std::vector<bool> romPresent; // by entry index
    std::size_t presentCount() const;
    std::size_t missingCount() const { return present.size() - presentCount(); }
};
// Tallies for every catalog that is not the emulator catalog, over the hashes
// of every image that was read. An image holds every ROM entry it matches, in
// whichever games list it (each DAT is asked on its own, so two DATs that list
// the same game both count it).
std::vector<GameTally> tallyGames(const CatalogSet& set, const std::vector<ImageHashes>& images);

// A Logiqx XML DAT of the games that are not whole (a "fixdat"), each with
// only the ROMs that are missing, of one catalog or of every tallied catalog
// in one file. Always well-formed XML 1.0 in UTF-8 (see fixdatText).
std::string fixdatXml(const Catalog& catalog, const GameTally& tally);
std::string fixdatXml(const CatalogSet& set, const std::vector<GameTally>& tallies);
// What a fixdat keeps of a name: the text with every character XML 1.0
// cannot hold (C0 controls other than tab and line breaks, U+FFFE, U+FFFF)
// and every byte that is not UTF-8 as U+FFFD.
std::string fixdatText(std::string_view text);

// Lower-case hex of bytes, and back (false on anything but hex of that length).
std::string toHex(const std::uint8_t* bytes, std::size_t length);
bool fromHex(std::string_view text, std::uint8_t* bytes, std::size_t length);

} // namespace catalog
