/*
 * Carries the cart's byte traffic over whichever backend owns the chosen device path.
 * FindCartDevice gathers paths from every backend in order and picks one. OpenCartLink asks that
 * path's backend for the read and write pipes. Each transfer sends a one-byte opcode on the write
 * pipe before its payload moves, and every result passes through finish, which latches the link as
 * broken on the first failure until the next OpenCartLink.
 */
#include "vandrel/link/cart_link.h"

#include <cstring>

namespace vandrel {

// Busy, Vanished and Refused have one text on every system; the other two depend on the system,
// and None yields an empty view, which OpenCartLink takes as no reason known.
std::string_view openFailureReason(OpenFailure why)
{
    switch (why) {
    case OpenFailure::NoPermission:
    case OpenFailure::NoDriver:
        return systemOpenAdvice(why);
    case OpenFailure::Busy:
        return "Reason: the cart is plugged in, but another program holds it. Close that program and try again.";
    case OpenFailure::Vanished:
        return "Reason: the cart went away while it was being opened. Plug it in again.";
    case OpenFailure::Refused:
        return "Reason: the cart is plugged in, but the system refused to open it.";
    case OpenFailure::None:
        break;
    }
    return {};
}

CartTransport transportForDriver(std::string_view service)
{
    if (service.empty())
        return CartTransport::None;
    // Only ASCII letters are lowered, so "WinUSB" and "LIBUSBK" match below; any other non-empty
    // service name, known or not, counts as the cart's own driver.
    std::string lower(service);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    if (lower == "winusb" || lower == "libusbk" || lower == "libusb0")
        return CartTransport::Libusb;
    return CartTransport::DriverPipes;
}

CartLink::CartLink() : backends_(makeSystemBackends()) {}

CartLink::CartLink(std::vector<std::unique_ptr<CartBackend>> backends)
    : backends_(std::move(backends))
{
}

CartLink::~CartLink() = default;

std::vector<std::string> CartLink::listDevicePaths()
{
    std::vector<std::string> paths;
    for (auto& b : backends_)
        b->listDevicePaths(paths);
    return paths;
}

bool CartLink::FindCartDevice()
{
    // Backends only append, so without the clear a second call would also scan the paths found by
    // the first.
    paths_.clear();
    for (auto& b : backends_)
        b->listDevicePaths(paths_);
    // The first interface in enumeration order wins, unless one was chosen.
    for (const auto& p : paths_) {
        // With no pin, any path containing CartMatchText matches; with a pin, only an exactly
        // equal path does, so an absent pinned cart yields false even when another cart is
        // present.
        if (selected_.empty() ? p.find(CartMatchText) != std::string::npos : p == selected_) {
            devicePath_ = p;
            return true;
        }
    }
    return false;
}

std::vector<std::string> CartLink::unavailableReasons() const
{
    std::vector<std::string> reasons;
    for (const auto& b : backends_)
        if (auto reason = b->unavailableReason(); !reason.empty())
            reasons.push_back(std::move(reason));
    return reasons;
}

CartBackend* CartLink::backendFor(std::string_view devicePath) const
{
    for (const auto& b : backends_)
        if (b->ownsPath(devicePath))
            return b.get();
    return nullptr;
}

bool CartLink::OpenCartLink()
{
    const std::string path = FindCartDevice() ? devicePath_ : std::string(FallbackDevicePath);

    // The old pipes are released before new ones are opened, and the broken state is cleared, so a
    // reopen is the only way out of a failed transfer.
    readPipe_.reset();
    writePipe_.reset();
    broken_ = false;
    lastResult_ = TransferResult::Ok;
    openFailure_ = OpenFailure::None;

    // A path that no backend owns leaves both pipes null and openFailure_ at None, so the log
    // falls back to the backends' unavailable reasons.
    CartBackend* backend = backendFor(path);
    if (backend) {
        pipeName_ = path;
        pipeName_ += ReadPipeSuffix;
        readPipe_ = backend->openPipe(pipeName_);
        if (!readPipe_)
            openFailure_ = backend->lastOpenFailure();
        pipeName_ = path;
        pipeName_ += WritePipeSuffix;
        writePipe_ = backend->openPipe(pipeName_);
        // The first refusal says why; a second try may only find the cart gone.
        if (!writePipe_ && openFailure_ == OpenFailure::None)
            openFailure_ = backend->lastOpenFailure();
    }
    if (readPipe_ && writePipe_)
        return true;
    // A pipe that did open stays open until the next OpenCartLink replaces it.
    if (log_) {
        log_("Quorrel is not found!");
        if (const auto reason = openFailureReason(openFailure_); !reason.empty()) {
            log_(reason);
        } else {
            // No cart listed: say so if a backend could not look at all.
            for (const auto& unavailable : unavailableReasons())
                log_(unavailable);
        }
    }
    return false;
}

// Any result other than Ok latches broken_ and is kept in lastResult_, so callers can later tell a
// time-out from an unplug.
bool CartLink::finish(TransferResult r)
{
    lastResult_ = r;
    if (r != TransferResult::Ok)
        broken_ = true;
    return r == TransferResult::Ok;
}

bool CartLink::sendCommand(std::uint8_t opcode)
{
    CommandByte = opcode;
    // On a broken link the stored result is repeated rather than Failed, so lastResult keeps
    // naming the first failure.
    if (broken_ || !writePipe_)
        return finish(broken_ ? lastResult_ : TransferResult::Failed);
    return finish(writePipe_->write(&CommandByte, 1, timeoutMs_));
}

bool CartLink::WriteCartBlock(std::uint8_t opcode, const std::uint8_t* block)
{
    // The && keeps the payload unsent when the opcode failed; sendCommand already fails on a null
    // write pipe, so writePipe_ is non-null here.
    return sendCommand(opcode) && finish(writePipe_->write(block, BlockSize, timeoutMs_));
}

bool CartLink::ReadCartBlock(std::uint8_t opcode, std::uint8_t* block)
{
    if (!sendCommand(opcode))
        return false;
    // The read pipe is checked only after the opcode went out; its absence latches the link broken
    // like any failed transfer.
    if (!readPipe_)
        return finish(TransferResult::Failed);
    return finish(readPipe_->read(block, BlockSize, timeoutMs_));
}

bool CartLink::WriteCartPacket(std::uint8_t opcode, const std::uint8_t* packet)
{
    return sendCommand(opcode) && finish(writePipe_->write(packet, PacketSize, timeoutMs_));
}

bool CartLink::ReadCartPacket(std::uint8_t opcode, std::uint8_t* packet)
{
    if (!sendCommand(opcode))
        return false;
    if (!readPipe_)
        return finish(TransferResult::Failed);
    return finish(readPipe_->read(packet, PacketSize, timeoutMs_));
}

bool CartLink::SetCartAddress(std::uint32_t value)
{
    // Little-endian in the first four bytes, the rest zero: 0x00012345 gives 45 23 01 00 and then
    // 60 zero bytes.
    OutPacket.fill(0);
    for (int i = 0; i < 4; ++i)
        OutPacket[i] = static_cast<std::uint8_t>(value >> (8 * i));
    return WriteCartPacket(SetAddress, OutPacket.data());
}

} // namespace vandrel
