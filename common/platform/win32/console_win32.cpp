#include "common/platform/console.h"

#include <atomic>
#include <io.h>

#include <windows.h>
#include <shellapi.h>

#include "common/platform/win32/wide_text.h"

namespace platform::console {
namespace {

std::atomic<int> gSeen{0};
void (*gHandler)() = nullptr;
std::atomic<bool> gEscapes[2] = {false, false}; // stdout, stderr

HANDLE handleOf(std::FILE* stream)
{
    if (stream == nullptr) return INVALID_HANDLE_VALUE;
    const int fd = ::_fileno(stream);
    return fd < 0 ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
}

// Runs on a thread of its own that Windows starts for the event.
BOOL WINAPI onControl(DWORD event)
{
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
        if (gSeen.exchange(1) != 0) ::ExitProcess(InterruptedStatus); // the second press: out now
        if (gHandler) gHandler();
        return TRUE;
    default:
        return FALSE;
    }
}

} // namespace

void prepare()
{
    // Text is UTF-8 throughout; the console shows it right only in its UTF-8
    // code page. Redirected output is not touched: it stays the bytes written.
    ::SetConsoleOutputCP(CP_UTF8);
    std::FILE* streams[2] = {stdout, stderr};
    for (int i = 0; i < 2; ++i) {
        HANDLE h = handleOf(streams[i]);
        DWORD mode = 0;
        if (h == INVALID_HANDLE_VALUE || !::GetConsoleMode(h, &mode)) continue;
        gEscapes[i] = (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0
            || ::SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
    }
}

bool isTerminal(std::FILE* stream)
{
    DWORD mode = 0;
    const HANDLE h = handleOf(stream);
    return h != INVALID_HANDLE_VALUE && ::GetConsoleMode(h, &mode) != 0;
}

bool understandsEscapes(std::FILE* stream)
{
    if (stream == stdout) return gEscapes[0];
    if (stream == stderr) return gEscapes[1];
    return false;
}

std::vector<std::string> utf8Arguments(int argc, char** argv)
{
    int count = 0;
    LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (wide == nullptr) return {argv, argv + argc};
    std::vector<std::string> out;
    out.reserve(std::size_t(count));
    for (int i = 0; i < count; ++i) out.push_back(win32::fromWide(wide[i]));
    ::LocalFree(wide);
    return out;
}

void onInterrupt(void (*handler)())
{
    gHandler = handler;
    ::SetConsoleCtrlHandler(onControl, TRUE);
}

} // namespace platform::console
