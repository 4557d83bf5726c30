#pragma once
// The walk both batch jobs share, on a terminal: one image at a time, Ctrl+C
// seen between images as the job dialog's Stop, a result line per image.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kestrin/cli/session.h"
#include "kestrin/engine/rom.h"

namespace kestrin::cmdline {

// `handle` returns the result line for stdout, or nothing when the image
// failed (the engine has usually said why; otherwise we do, with the reason
// `whySilent` gives when there is one). Says what a stopped batch left.
void runBatch(Session& session, std::vector<RomEntry>& rows, Tally& tally, const char* verb,
              const std::function<std::optional<std::string>(RomEntry& row, const std::string& name)>& handle,
              const std::function<std::string(const RomEntry& row)>& whySilent = {});

} // namespace kestrin::cmdline
