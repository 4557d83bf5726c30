#include "vandrel/operations/op_common.h"

#include <algorithm>
#include <ctime>
#include <random>
#include <thread>

namespace vandrel {

namespace detail {

const char* transferError(TransferResult r)
{
    switch (r) {
    case TransferResult::TimedOut: return "Error: Quorrel does not answer";
    case TransferResult::Short: return "Error: short transfer";
    case TransferResult::Unplugged: return "Error: Quorrel is unplugged";
    case TransferResult::Stalled: return "Error: Quorrel stalls (the endpoint stayed halted after a clear)";
    case TransferResult::Failed:
    case TransferResult::Ok: break;
    }
    return "Error: transfer failed";
}

} // namespace detail

using namespace detail;

void SystemClock::Sleep(unsigned milliseconds)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

std::string SystemClock::timeOfDay()
{
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[16];
    std::strftime(text, sizeof text, "%H:%M:%S", &local);
    return text;
}

void Cancel(Programmer& p)
{
    p.CancelRequested = true;
}

Outcome Detect(Programmer& p)
{
    p.window.setBusyControls();
    p.CancelRequested = false;
    attachLog(p);
    CartLink& link = p.link;
    Outcome outcome = Outcome::NotFound;

    if (!link.OpenCartLink()) {
        p.window.setRomName("Undefined");
    } else {
        static std::mt19937 random{std::random_device{}()};
        for (auto& b : link.OutPacket)
            b = static_cast<std::uint8_t>(random() % 255);
        if (!link.WriteCartPacket(LoopbackWrite, link.OutPacket.data())
            || !link.ReadCartPacket(LoopbackRead, link.InPacket.data())) {
            logTransferError(p);
            p.window.setRomName("Undefined");
        } else {
            const bool present = link.InPacket == link.OutPacket;
            p.window.addLogLine(present ? "Quorrel is detected!" : "Device is not present!");
            if (!link.SetCartAddress(0) || !link.ReadCartBlock(ReadRom, link.DataBlock.data())) {
                logTransferError(p);
                p.window.setRomName("Undefined");
                outcome = Outcome::Failed;
            } else {
                if (link.DataBlock[32] == 0xFF && link.DataBlock[33] == 0xFF)
                    p.window.setRomName("Empty");
                else
                    p.window.setRomName(RomNameFromHeader(link.DataBlock.data()));
                outcome = present ? Outcome::Done : Outcome::NotFound;
            }
        }
    }
    p.window.addLogLine("");
    p.window.setIdleControls();
    return outcome;
}

} // namespace vandrel
