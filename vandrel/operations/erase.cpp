/*
 * Erases the memory chosen in the window. It sends the erase opcode, then waits the storage's
 * timed number of seconds while updating progress and checking for cancel. For ROM it then polls
 * address 0 until it reads erased. As part of a Write it leaves the controls busy for the steps
 * that follow.
 */
#include "vandrel/operations/op_common.h"

namespace vandrel {

using namespace detail;

Outcome Erase(Programmer& p, bool partOfWrite)
{
    ProgrammerWindow& w = p.window;
    CartLink& link = p.link;
    w.setBusyControls();
    p.CancelRequested = false;
    attachLog(p);

    auto done = [&](Outcome outcome) {
        if (partOfWrite)
            w.setBusyControls();
        else
            w.setIdleControls();
        return outcome;
    };
    auto fail = [&](const char* line) {
        w.addLogLine(line);
        w.addLogLine("");
        return done(Outcome::Failed);
    };
    auto cancelled = [&] {
        w.addLogLine("Erasing is cancelled.");
        w.addLogLine("");
        return done(Outcome::Cancelled);
    };

    if (!link.OpenCartLink())
        return done(Outcome::NotFound);
    w.addLogLine("Erasing...");
    w.setProgress(0);
    w.setBarColor(0xFFFFFF);
    link.OutPacket.fill(0);

    const int type = w.storageType();
    const StorageInfo& info = storageInfo(type);
    const bool rom = &info == &storageInfo(ROM);
    std::uint16_t waitSeconds = static_cast<std::uint16_t>(info.eraseSeconds);
    bool sent = true;
    // Only ROM sends its erase length in an address packet and is polled afterwards; SRAM and
    // FLASHRAM rely on the timed wait alone.
    if (rom) {
        // The address packet carries the erase length; EraseRom sends it again.
        if (w.eraseOnSize()) {
            sent = link.SetCartAddress(static_cast<std::uint32_t>(p.ImageSize));
            // An 8 MiB image gives 8388608 / 279620 = 30 seconds; a full 64 MiB ROM gives 240.
            waitSeconds = static_cast<std::uint16_t>(static_cast<std::uint32_t>(p.ImageSize) / EraseBytesPerSecond);
        } else {
            sent = link.SetCartAddress(static_cast<std::uint32_t>(FullRomSize));
        }
    }
    if (!sent || !link.WriteCartPacket(info.eraseOpcode, link.OutPacket.data()))
        return fail(transferError(link.lastResult()));

    // Each round is 25 sleeps of 40 ms, about one second. Progress reaches
    // (waitSeconds-1)*100/waitSeconds, 96 for 30 seconds, before the final 100. A wait of zero
    // skips the loop, so there is no division by zero.
    for (unsigned i = 0; i < waitSeconds; ++i) {
        for (int k = 0; k < 25; ++k) {
            p.clock.Sleep(40);
            w.stepAnimation();
        }
        w.setProgress(static_cast<int>(i * 100 / waitSeconds));
        w.handlePendingEvents();
        if (p.CancelRequested)
            return cancelled();
    }

    // Only a ROM erase is followed by the poll: SRAM and FLASHRAM say nothing at
    // ROM address 0, and a cart holding a game would never read 0xFF there.
    if (rom) {
        bool erased = false;
        for (int round = 0; round < MaxErasePolls && !erased; ++round) {
            for (int k = 0; k < 25; ++k) {
                p.clock.Sleep(40);
                w.stepAnimation();
            }
            w.handlePendingEvents();
            if (p.CancelRequested)
                return cancelled();
            if (!link.SetCartAddress(0) || !link.ReadCartBlock(ReadRom, link.DataBlock.data()))
                return fail(transferError(link.lastResult()));
            // Erased means the first two bytes read 0xFF; after MaxErasePolls rounds without that,
            // the erase fails.
            erased = link.DataBlock[0] == 0xFF && link.DataBlock[1] == 0xFF;
        }
        if (!erased)
            return fail("Error: erasing takes too long");
    }

    w.setProgress(100);
    w.addLogLine("Erasing is done.");
    w.addLogLine("");
    return done(Outcome::Done);
}

} // namespace vandrel
