// The emulated cart's pipes on Windows: two named pipes of one instance each,
// \\.\pipe\quorrel\<device path>\PIPE00 (cart to host) and ...\PIPE01 (host to
// cart), the names the link opens. All waits are overlapped, so a stop request
// ends the emulator wherever it waits.
#include "tools/cartemu/pipe_server.h"

#include "common/platform/win32/wide_text.h"
#include "vandrel/link/emulated_transport.h"

#include <atomic>
#include <optional>
#include <cstdio>
#include <string>
#include <vector>

#include <windows.h>

namespace cartemu {
namespace {

std::atomic<bool> gStop{false};
HANDLE gStopEvent = nullptr;

BOOL WINAPI onControl(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT)
        return FALSE;
    gStop = true;
    if (gStopEvent)
        ::SetEvent(gStopEvent);
    return TRUE;
}

std::string lastError()
{
    return "Windows error " + std::to_string(::GetLastError());
}

// One end of the cart's pair: the pipe and the event its overlapped calls signal.
struct Pipe {
    HANDLE handle = INVALID_HANDLE_VALUE;
    HANDLE event = nullptr;
    OVERLAPPED at{};
    bool connected = false;
    bool listening = false;

    ~Pipe()
    {
        if (handle != INVALID_HANDLE_VALUE) {
            ::CancelIoEx(handle, nullptr);
            ::CloseHandle(handle);
        }
        if (event)
            ::CloseHandle(event);
    }
    bool create(const std::wstring& name, DWORD direction)
    {
        event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        // One instance, made by us first: a second emulator of the same name
        // fails here instead of sharing the host.
        handle = ::CreateNamedPipeW(name.c_str(), direction | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                    PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                    1 << 16, 1 << 16, 0, nullptr);
        return event && handle != INVALID_HANDLE_VALUE;
    }
    // Waits for a host (overlapped); true when one is connected already.
    void listen()
    {
        if (connected || listening)
            return;
        at = {};
        at.hEvent = event;
        ::ResetEvent(event);
        if (::ConnectNamedPipe(handle, &at)) {
            connected = true;
            return;
        }
        const DWORD error = ::GetLastError();
        if (error == ERROR_PIPE_CONNECTED)
            connected = true;
        else if (error == ERROR_IO_PENDING)
            listening = true;
        // Anything else (a host that came and went already): the next listen tries again.
    }
    void connectDone()
    {
        DWORD ignored = 0;
        listening = false;
        connected = ::GetOverlappedResult(handle, &at, &ignored, FALSE) != 0;
    }
    void drop()
    {
        if (listening)
            ::CancelIoEx(handle, &at);
        ::DisconnectNamedPipe(handle); // unread bytes of the old host go with it
        connected = listening = false;
    }
};

// Waits for one overlapped call on `pipe` or a stop; the bytes it moved, or
// nothing when it failed, was cut short or ran past timeoutMs.
std::optional<DWORD> finish(Pipe& pipe, BOOL started, DWORD timeoutMs)
{
    if (!started && ::GetLastError() != ERROR_IO_PENDING)
        return std::nullopt;
    HANDLE waits[2] = {pipe.event, gStopEvent};
    const DWORD woke = ::WaitForMultipleObjects(2, waits, FALSE, timeoutMs);
    if (woke != WAIT_OBJECT_0)
        ::CancelIoEx(pipe.handle, &pipe.at);
    DWORD moved = 0;
    if (!::GetOverlappedResult(pipe.handle, &pipe.at, &moved, TRUE))
        return std::nullopt;
    return moved;
}

// Sends everything, waiting a while for the host to read; a host that stopped
// reading loses it.
void sendAll(Pipe& out, const std::vector<std::uint8_t>& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size() && !gStop && out.connected) {
        out.at = {};
        out.at.hEvent = out.event;
        ::ResetEvent(out.event);
        const BOOL started =
            ::WriteFile(out.handle, bytes.data() + done, DWORD(bytes.size() - done), nullptr, &out.at);
        const auto moved = finish(out, started, 5000);
        if (!moved || *moved == 0) {
            out.drop(); // gone or stuck: it will be waited for afresh
            return;
        }
        done += *moved;
    }
}

} // namespace

void installStopHandlers()
{
    gStopEvent = ::CreateEventW(nullptr, TRUE, FALSE,
                                platform::win32::toWide(stopEventName(::GetCurrentProcessId()))->c_str());
    ::SetConsoleCtrlHandler(onControl, TRUE);
}

bool stopRequested()
{
    return gStop || (gStopEvent && ::WaitForSingleObject(gStopEvent, 0) == WAIT_OBJECT_0);
}

int servePipes(const std::string& root, const std::string& name, CartCore& cart)
{
    if (!gStopEvent) {
        std::fprintf(stderr, "cartemu: cannot make the stop event: %s\n", lastError().c_str());
        return 1;
    }
    if (!root.empty() && root != vandrel::emulatedCartRoot()) {
        std::fprintf(stderr, "cartemu: on Windows the pipes live in %s only (no --root)\n",
                     vandrel::emulatedCartRoot().c_str());
        return 1;
    }
    const std::string dir = vandrel::emulatedCartRoot() + "\\" + name;
    const auto toHostName = platform::win32::toWide(dir + "\\" + std::string(vandrel::EmulatedReadFifo));
    const auto fromHostName = platform::win32::toWide(dir + "\\" + std::string(vandrel::EmulatedWriteFifo));
    if (!toHostName || !fromHostName) {
        std::fprintf(stderr, "cartemu: the name is not UTF-8: %s\n", name.c_str());
        return 1;
    }
    Pipe toHost, fromHost;
    if (!toHost.create(*toHostName, PIPE_ACCESS_OUTBOUND) || !fromHost.create(*fromHostName, PIPE_ACCESS_INBOUND)) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_ACCESS_DENIED || error == ERROR_PIPE_BUSY)
            std::fprintf(stderr, "cartemu: %s is served by another emulator\n", dir.c_str());
        else
            std::fprintf(stderr, "cartemu: cannot serve %s: %s\n", dir.c_str(), lastError().c_str());
        return 1;
    }
    toHost.listen();
    fromHost.listen();
    std::printf("ready %s\n", dir.c_str());
    std::fflush(stdout);

    std::vector<std::uint8_t> buffer(65536);
    std::vector<std::uint8_t> answer;
    answer.reserve(65536 + 2048);
    bool reading = false;
    while (!gStop && !cart.unplugged()) {
        toHost.listen();
        fromHost.listen();
        if (fromHost.connected && !reading) {
            fromHost.at = {};
            fromHost.at.hEvent = fromHost.event;
            ::ResetEvent(fromHost.event);
            const BOOL started = ::ReadFile(fromHost.handle, buffer.data(), DWORD(buffer.size()), nullptr, &fromHost.at);
            if (started || ::GetLastError() == ERROR_IO_PENDING) {
                reading = true;
            } else {
                // The host closed its end: start afresh with the next one.
                fromHost.drop();
                toHost.drop();
                cart.reset();
                continue;
            }
        }
        HANDLE waits[3] = {gStopEvent, fromHost.event, toHost.event};
        const DWORD count = toHost.listening ? 3 : 2;
        const DWORD woke = ::WaitForMultipleObjects(count, waits, FALSE, INFINITE);
        if (woke == WAIT_OBJECT_0 || woke == WAIT_FAILED)
            break;
        if (woke == WAIT_OBJECT_0 + 2) {
            toHost.connectDone();
            continue;
        }
        if (fromHost.listening) {
            fromHost.connectDone();
            continue;
        }
        DWORD n = 0;
        reading = false;
        if (!::GetOverlappedResult(fromHost.handle, &fromHost.at, &n, FALSE) || n == 0) {
            fromHost.drop();
            toHost.drop();
            cart.reset();
            continue;
        }
        answer.clear();
        cart.receive(buffer.data(), n, answer);
        if (!answer.empty()) {
            if (!toHost.connected && toHost.listening) {
                // The host opens PIPE00 first; its connection may still be on its way.
                if (::WaitForSingleObject(toHost.event, 1000) == WAIT_OBJECT_0)
                    toHost.connectDone();
            }
            if (toHost.connected)
                sendAll(toHost, answer);
        }
    }
    // Commands the host sent before we were stopped still count (a save on exit
    // must hold a write that was already on its way).
    if (reading) {
        DWORD n = 0;
        if (::WaitForSingleObject(fromHost.event, 0) == WAIT_OBJECT_0
            && ::GetOverlappedResult(fromHost.handle, &fromHost.at, &n, FALSE) && n > 0) {
            answer.clear();
            cart.receive(buffer.data(), n, answer);
        }
    }
    if (!cart.unplugged() && fromHost.connected) {
        for (;;) {
            DWORD waiting = 0, n = 0;
            if (!::PeekNamedPipe(fromHost.handle, nullptr, 0, nullptr, &waiting, nullptr) || waiting == 0)
                break;
            fromHost.at = {};
            fromHost.at.hEvent = fromHost.event;
            ::ResetEvent(fromHost.event);
            const BOOL started = ::ReadFile(fromHost.handle, buffer.data(), DWORD(buffer.size()), nullptr, &fromHost.at);
            if ((!started && ::GetLastError() != ERROR_IO_PENDING)
                || !::GetOverlappedResult(fromHost.handle, &fromHost.at, &n, TRUE) || n == 0)
                break;
            answer.clear();
            cart.receive(buffer.data(), n, answer);
        }
    }
    return 0;
}

} // namespace cartemu
