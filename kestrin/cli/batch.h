#pragma once
// The walk both batch jobs share, on a terminal: one image at a time, Ctrl+C
// seen between images as the job dialog's Stop, a result line per image.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kestrin/cli/session.h"
#include "kestrin/engine/image_pass.h"
#include "kestrin/engine/rom.h"

namespace kestrin::cmdline {

// `handle` returns the result line for stdout, or nothing when the image
// failed (the engine has usually said why; otherwise we do, with the reason
// `whySilent` gives when there is one). Says what a stopped batch left.
void runBatch(Session& session, std::vector<RomEntry>& rows, Tally& tally, const char* verb,
              const std::function<std::optional<std::string>(RomEntry& row, const std::string& name)>& handle,
              const std::function<std::string(const RomEntry& row)>& whySilent = {});

// Rows an engine batch lists as it goes (archives listed and read in one
// pass): they count in the totals as they come.
struct LateRows {
    std::deque<RomEntry> rows;  // keeps their addresses while more come
    std::uint64_t bytes = 0;     // expected, for the progress line
    std::size_t notReached = 0;  // after a stop: possible images never reached
};

// The same lines and tally for an engine batch that takes all rows at once
// (one pass or one rewrite per archive): `process` runs it with the hooks;
// `line` gives a finished row's result line. `late`, when given, holds the
// rows `process` lists as it goes.
void runGroupedBatch(Session& session, std::vector<RomEntry>& rows, Tally& tally, const char* verb,
                     const std::function<void(const BatchHooks& hooks)>& process,
                     const std::function<std::string(const RomEntry& row, const std::string& name)>& line,
                     const LateRows* late = nullptr);

} // namespace kestrin::cmdline
