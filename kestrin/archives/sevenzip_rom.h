#pragma once
// Images inside 7z archives: the 7z side of probeArchivedRom, loadArchivedRom,
// saveArchivedRom and unzipRom, which hand a 7z archive here.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "kestrin/archives/archives.h"
#include "kestrin/engine/image_pass.h"

#include "kestrin/engine/reorder.h"
#include "kestrin/engine/rom.h"

namespace kestrin::sevenzip {

bool probeRom(RomEntry& entry, std::size_t& cursor);
// Whether this thread is inside a walk of probeRom over the 7z archive at path
// (started at cursor 0, not yet at its end).
bool walking(const std::string& path);
bool loadRom(const RomEntry& entry, RomImage& image, EngineContext& context);
bool saveRom(const std::uint8_t* image, RomEntry& entry, int targetCommand, EngineContext& context);
// The same under a name of the caller's choice (refused when another entry has it).
bool saveRomAs(const std::uint8_t* image, RomEntry& entry, const std::string& newName, EngineContext& context);
bool unzipRom(const RomEntry& entry, EngineContext& context);
// Unpacks rows of one archive in a single pass (context.progress.stopRequested()
// is seen between chunks).
void unzipRoms(const std::vector<RomEntry*>& rows, EngineContext& context, const BatchHooks& hooks);
// The wanted images of one archive in a single pass; see ImageHandler.
PassResult readImages(const std::string& archivePath, const std::vector<RomEntry>& wanted, const ImageHandler& handle,
                      const std::atomic<int>* stop);
struct EntryInfo;
class Reader;
// Each image of a listing pass: its row, the entry, the image from its first
// byte, and the reader (asked whether the pass was stopped).
using UnlistedImageHandler =
    std::function<void(RomEntry& row, const EntryInfo& info, ImageStream& stream, const Reader& reader)>;
// See readUnlistedArchive; stopped is asked between chunks.
UnlistedPass readUnlisted(const std::string& archivePath, std::deque<RomEntry>& rows, const UnlistedImageHandler& handle,
                          const std::function<bool()>& stopped);
// See unlistedImages.
std::optional<UnlistedImages> unlistedImages(const std::string& archivePath);
// See unzipUnlistedArchive.
UnlistedPass unzipUnlisted(const std::string& archivePath, std::deque<RomEntry>& rows, EngineContext& context,
                           const BatchHooks& hooks);
// Each entry's CRC-32 by name, from the header; empty when it cannot be told.
std::unordered_map<std::string, std::uint32_t> entryCrcs(const std::string& archivePath);
// Converts rows of one archive in a single rewrite: one temporary archive,
// one backup, one commit. A stop or failure leaves the archive as it was.
void convertRoms(std::vector<RomEntry*>& rows, int targetCommand, EngineContext& context, const BatchHooks& hooks);

} // namespace kestrin::sevenzip
