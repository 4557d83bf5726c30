/*
 * Wraps a Windows pipe handle opened for overlapped I/O as a CartPipe whose reads and writes end
 * within a time-out. write and read both go to transfer, which splits the request into pieces of
 * at most 1 MiB and starts each one on a single manual-reset event. Each piece waits for what is
 * left of one shared deadline and is cancelled when that runs out. makeOverlappedPipe builds the
 * object and, when asked, drains bytes already waiting before the first exchange.
 */
#include "vandrel/link/overlapped_pipe_win32.h"

#include <algorithm>
#include <chrono>

namespace vandrel {
namespace {

using Clock = std::chrono::steady_clock;

// Clamped at zero, so a deadline 30 ms in the past gives 0 and the next wait polls the event once
// instead of blocking.
DWORD remainingMs(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? DWORD(left) : 0;
}

// The other end went away: the emulator closed its pipe, or the cart was unplugged.
bool gone(DWORD error)
{
    return error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA || error == ERROR_PIPE_NOT_CONNECTED
        || error == ERROR_DEVICE_NOT_CONNECTED;
}

// Every transfer is overlapped and waited for with the time-out; one that runs
// out is cancelled, so nothing is left in flight when the call returns.
class OverlappedPipe final : public CartPipe {
public:
    // If CreateEventW fails, event_ stays null and every transfer returns Failed, but the pipe
    // handle is still owned and closed here.
    explicit OverlappedPipe(HANDLE pipe) : pipe_(pipe), event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    ~OverlappedPipe() override
    {
        ::CloseHandle(pipe_);
        if (event_) ::CloseHandle(event_);
    }
    OverlappedPipe(const OverlappedPipe&) = delete;
    OverlappedPipe& operator=(const OverlappedPipe&) = delete;

    TransferResult write(const std::uint8_t* data, std::size_t n, int timeoutMs) override
    {
        return transfer(const_cast<std::uint8_t*>(data), n, timeoutMs, true);
    }
    TransferResult read(std::uint8_t* data, std::size_t n, int timeoutMs) override
    {
        return transfer(data, n, timeoutMs, false);
    }

    // Bytes a previous host left unread would be taken for answers to us.
    void drain()
    {
        std::uint8_t stale[4096];
        DWORD waiting = 0;
        // Reads at most 4096 bytes at a time, with a zero time-out, while PeekNamedPipe reports
        // bytes waiting; a failed peek or any read that does not end Ok stops it.
        while (::PeekNamedPipe(pipe_, nullptr, 0, nullptr, &waiting, nullptr) && waiting > 0)
            if (transfer(stale, std::min<std::size_t>(waiting, sizeof stale), 0, false) != TransferResult::Ok) return;
    }

private:
    TransferResult transfer(std::uint8_t* data, std::size_t n, int timeoutMs, bool writing)
    {
        if (!event_) return TransferResult::Failed;
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        std::size_t done = 0;
        while (done < n) {
            // A fresh OVERLAPPED for each piece, and the event is reset first so a signal left by
            // the previous piece cannot end this wait early.
            OVERLAPPED at{};
            at.hEvent = event_;
            ::ResetEvent(event_);
            // A 3 MiB transfer goes out as three 1 MiB pieces, all bounded by the one deadline.
            const DWORD want = DWORD(std::min<std::size_t>(n - done, 1u << 20));
            const BOOL started = writing ? ::WriteFile(pipe_, data + done, want, nullptr, &at)
                                         : ::ReadFile(pipe_, data + done, want, nullptr, &at);
            if (!started) {
                const DWORD error = ::GetLastError();
                if (gone(error)) return TransferResult::Unplugged;
                if (error != ERROR_IO_PENDING) return TransferResult::Failed;
                // A cancelled piece is still collected by GetOverlappedResult with waiting on, so
                // the buffer is no longer in use when transfer returns.
                if (::WaitForSingleObject(event_, remainingMs(deadline)) == WAIT_TIMEOUT) ::CancelIoEx(pipe_, &at);
            }
            DWORD moved = 0;
            if (!::GetOverlappedResult(pipe_, &at, &moved, TRUE)) {
                const DWORD error = ::GetLastError();
                done += moved;
                if (gone(error)) return TransferResult::Unplugged;
                // Any bytes moved before the cancel make the result Short; none make it TimedOut.
                if (error == ERROR_OPERATION_ABORTED) return done ? TransferResult::Short : TransferResult::TimedOut;
                return TransferResult::Failed;
            }
            if (moved == 0 && !writing) return TransferResult::Unplugged; // the emulator closed its end
            done += moved;
        }
        return TransferResult::Ok;
    }

    HANDLE pipe_;
    HANDLE event_;
};

} // namespace

std::unique_ptr<CartPipe> makeOverlappedPipe(HANDLE handle, bool drain)
{
    auto pipe = std::make_unique<OverlappedPipe>(handle);
    if (drain) pipe->drain();
    return pipe;
}

} // namespace vandrel
