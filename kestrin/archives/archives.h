#pragma once
// Images inside ZIP and 7z archives: packing, unpacking, listing, loading and
// saving. Which format an archive has is known only inside this module.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kestrin/engine/reorder.h"
#include "kestrin/engine/rom.h"

namespace kestrin {

// Packs a plain image into <folder>/<base>.zip beside it.
bool zipRom(const RomEntry& entry, EngineContext& context);
// Unpacks an in-archive image into the archive's folder.
bool unzipRom(const RomEntry& entry, EngineContext& context);
// unzipRom over a batch: the rows of one 7z archive in a single pass over it,
// others one by one; stop (context.progress.stopRequested()) between images
// and, inside a pass, between chunks.
void unzipRoms(std::vector<RomEntry>& rows, EngineContext& context, const BatchHooks& hooks);

// The wanted images of the archive at archivePath (ZIP or 7z, told by its
// signature) read in one pass: handle is called once per wanted image as the
// archive's stream reaches it (see ImageHandler), stop is read between chunks.
// The one way to read many images of an archive: unzip, integrity, catalog checks.
PassResult readArchivedImages(const std::string& archivePath, const std::vector<RomEntry>& wanted,
                              const ImageHandler& handle, const std::atomic<int>* stop);
// Listing a 7z archive means decompressing it up to its last image (each
// image's header lies behind the data before it), so reading every image of an
// archive not listed before costs two passes: one to list, one to read. These
// list and read in one pass instead, handing over each image as the stream
// reaches it; the listing is kept as a listing pass keeps it. Anything else
// (a ZIP, a 7z listed before) gains nothing: done is false and nothing was
// done; list it and read it the usual way.
struct UnlistedPass {
    bool done = false;
    bool stopped = false;       // the listing is then not kept
    bool damaged = false;       // the pass met damage after the rows handed over
    std::size_t notReached = 0; // after a stop: entries of an image's size not reached
};
// Rows are appended to `rows` (which keeps their addresses) as they are listed;
// handle gets each with its stream (the whole image, from its first byte).
UnlistedPass readUnlistedArchive(const std::string& archivePath, std::deque<RomEntry>& rows,
                                 const std::function<void(RomEntry& row, ImageStream& stream)>& handle,
                                 const std::atomic<int>* stop);
// unzipRoms of every image of such an archive, with the same hooks and messages.
UnlistedPass unzipUnlistedArchive(const std::string& archivePath, std::deque<RomEntry>& rows, EngineContext& context,
                                  const BatchHooks& hooks);
// The entries that may be images in such an archive (by name and size only,
// no decompression): for the totals before the pass. Nothing when the archive
// is listed already or is no 7z: list it the usual way.
struct UnlistedImages {
    std::size_t count = 0;
    std::uint64_t bytes = 0;
};
std::optional<UnlistedImages> unlistedImages(const std::string& archivePath);

// Progress of zipRom and unzipRom: moves the per-ROM bar to `done` and says go on.
bool reportZipProgress(std::uint64_t total, std::uint64_t done, RomProgress& progress);

// A file listed through probeArchivedRom: "zip", "7z" or the first volume of
// a split 7z set ("7z.001"), in any case. The reader is then chosen by the
// file's signature, not by this name.
bool isArchiveFileName(std::string_view path);
// True when the archive is read as 7z (its signature says so).
bool isSevenZipArchive(const std::string& path);
// The list's picture for an in-archive row: 0 for ZIP, 1 for 7z.
int archiveKindOf(const RomEntry& entry);

// entry.path holds the archive's path; fills entry for the next accepted image
// at or after cursor and moves cursor past it. Never shows a message.
bool probeArchivedRom(RomEntry& entry, std::size_t& cursor);

bool loadArchivedRom(const RomEntry& entry, RomImage& image, EngineContext& context);
// The CRC-32 the archive lists for the entry: a ZIP's central directory, a
// 7z's header. None when the archive or its header cannot be read. No message.
std::optional<std::uint32_t> archivedEntryCrc(const RomEntry& entry);
// The same for every entry of the archive at once, by name (one read of the
// archive however many rows want it).
std::unordered_map<std::string, std::uint32_t> archivedEntryCrcs(const std::string& archivePath);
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
    PassResult readArchivedImages(const std::string& archivePath, const std::vector<RomEntry>& wanted,
                                  const ImageHandler& handle, const std::atomic<int>* stop) override
    {
        return kestrin::readArchivedImages(archivePath, wanted, handle, stop);
    }
    // 7z archives are rewritten once for all their rows; ZIP rows one by one
    // (libzip copies the other entries without decompressing them).
    bool reorderArchivedRoms(std::vector<RomEntry*>& rows, int targetCommand, const BatchHooks& hooks) override;

private:
    EngineContext& context_;
};

} // namespace kestrin
