#pragma once
// Images inside ZIP and 7z archives: packing, unpacking, listing, loading and
// saving. Which format an archive has is known only inside this module.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kestrin/engine/reorder.h"
#include "kestrin/engine/rom.h"

namespace kestrin {

// Packs a plain image into <folder>/<base>.zip beside it.
bool zipRom(const RomEntry& entry, EngineContext& context);
// Unpacks an in-archive image into the archive's folder.
bool unzipRom(const RomEntry& entry, EngineContext& context);
// Progress of zipRom and unzipRom: moves the per-ROM bar to `done` and says go on.
bool reportZipProgress(std::uint64_t total, std::uint64_t done, RomProgress& progress);

// A file listed through probeArchivedRom: "zip" or "7z" in any case.
bool isArchiveFileName(std::string_view path);
// The list's picture for an in-archive row: 0 for ZIP, 1 for 7z.
int archiveKindOf(const RomEntry& entry);

// entry.path holds the archive's path; fills entry for the next accepted image
// at or after cursor and moves cursor past it. Never shows a message.
bool probeArchivedRom(RomEntry& entry, std::size_t& cursor);

bool loadArchivedRom(const RomEntry& entry, RomImage& image, EngineContext& context);
// The CRC-32 the archive's directory lists for the entry (ZIP); none where the
// format keeps it out of reach (7z) or the archive cannot be read. No message.
std::optional<std::uint32_t> archivedEntryCrc(const RomEntry& entry);
// Gives an in-archive image a new entry name (a ZIP entry in place, a 7z
// archive rewritten); refused when another entry has that name in any case.
// entry.path takes the new name on success.
bool renameArchivedRom(RomEntry& entry, const std::string& newName, EngineContext& context);
bool saveArchivedRom(const std::uint8_t* image, RomEntry& entry, int targetCommand,
                     EngineContext& context);

// The engine's way into archives (see EngineContext::archives).
class ZipArchivedRomIo : public ArchivedRomIo {
public:
    explicit ZipArchivedRomIo(EngineContext& context) : context_(context) {}
    bool loadArchivedRom(const RomEntry& entry, RomImage& image) override
    {
        return kestrin::loadArchivedRom(entry, image, context_);
    }
    bool saveArchivedRom(const std::uint8_t* image, RomEntry& entry, int targetCommand) override
    {
        return kestrin::saveArchivedRom(image, entry, targetCommand, context_);
    }

private:
    EngineContext& context_;
};

} // namespace kestrin
