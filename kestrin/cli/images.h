#pragma once
// From the paths and entry names a user types to the list's records.
#include <string>
#include <vector>

#include "kestrin/cli/session.h"
#include "kestrin/engine/rom.h"

namespace kestrin::cmdline {

// "path" for a plain file, "archive:entry" for an image inside an archive.
std::string itemName(const RomEntry& entry);

// Adds the images `path` holds, probed as the list probes a file: the image
// itself, or the images inside an archive (only those in `entryNames`, found
// by exact name first and then ignoring case, when any are given). Says on
// stderr what it could not find and counts it in tally.notFound.
void findImages(Session& session, const std::string& path, const std::vector<std::string>& entryNames,
                std::vector<RomEntry>& out, Tally& tally);

// Says on stderr that `path` holds no image, and why, counting it in tally.notFound.
void tellNoImage(Session& session, const std::string& path, Tally& tally);

// Sum of the listed sizes, for the progress line.
std::uint64_t totalSize(const std::vector<RomEntry>& rows);

} // namespace kestrin::cmdline
