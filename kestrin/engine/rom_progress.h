#pragma once
// The per-ROM part of a job dialog: its bar, its status line and its two name
// lines. The job dialogs implement it; the defaults do nothing, so code run
// without a dialog (tests, benchmarks) passes a plain RomProgress.
#include <cstdint>
#include <string_view>

namespace kestrin {

class RomProgress {
public:
    virtual ~RomProgress() = default;
    virtual void setStatus(std::string_view /*text*/) {}
    // Zip dialog name lines: upper (source) and lower (target).
    virtual void setNames(std::string_view /*source*/, std::string_view /*target*/) {}
    // Range 0..maximum, bar colour pure green, position 0.
    virtual void resetBar(std::uint32_t /*maximum*/) {}
    virtual void advanceBar(std::uint32_t /*delta*/) {}
    virtual void setBarPosition(std::uint32_t /*position*/) {}
    // True once the user asked the job to stop; long steps made of parts (an
    // archive rewritten entry by entry) give up cleanly between two parts.
    virtual bool stopRequested() const { return false; }
};

} // namespace kestrin
