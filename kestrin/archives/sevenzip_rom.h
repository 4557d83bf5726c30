#pragma once
// Images inside 7z archives: the 7z side of probeArchivedRom, loadArchivedRom,
// saveArchivedRom and unzipRom, which hand a 7z archive here.
#include <cstddef>
#include <cstdint>

#include "kestrin/engine/reorder.h"
#include "kestrin/engine/rom.h"

namespace kestrin::sevenzip {

bool probeRom(RomEntry& entry, std::size_t& cursor);
bool loadRom(const RomEntry& entry, RomImage& image, EngineContext& context);
bool saveRom(const std::uint8_t* image, RomEntry& entry, int targetCommand, EngineContext& context);
// The same under a name of the caller's choice (refused when another entry has it).
bool saveRomAs(const std::uint8_t* image, RomEntry& entry, const std::string& newName, EngineContext& context);
bool unzipRom(const RomEntry& entry, EngineContext& context);

} // namespace kestrin::sevenzip
