#include "common/platform/console.h"

#include <atomic>
#include <fcntl.h>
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

struct Range {
    char32_t first, last;
};

// Marks that combine with the character before them, and zero-width format
// characters: no cell of their own.
constexpr Range ZeroWidth[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0610, 0x061A}, {0x064B, 0x065F},
    {0x0E31, 0x0E31}, {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF},
    {0x200B, 0x200F}, {0x202A, 0x202E}, {0x2060, 0x2064}, {0x20D0, 0x20FF}, {0x302A, 0x302D},
    {0x3099, 0x309A}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF}, {0xE0100, 0xE01EF},
};
// East Asian wide and full-width characters: two cells.
constexpr Range DoubleWidth[] = {
    {0x1100, 0x115F}, {0x2E80, 0x303E}, {0x3041, 0x33FF}, {0x3400, 0x4DBF}, {0x4E00, 0x9FFF},
    {0xA000, 0xA4CF}, {0xA960, 0xA97F}, {0xAC00, 0xD7A3}, {0xF900, 0xFAFF}, {0xFE10, 0xFE19},
    {0xFE30, 0xFE6F}, {0xFF00, 0xFF60}, {0xFFE0, 0xFFE6}, {0x1F300, 0x1F64F}, {0x1F900, 0x1F9FF},
    {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

template <std::size_t N>
bool within(const Range (&ranges)[N], char32_t c)
{
    for (const Range& r : ranges)
        if (c >= r.first && c <= r.last) return true;
    return false;
}

} // namespace

std::size_t cellWidth(char32_t c)
{
    if (c < 0x300) return 1;
    if (within(ZeroWidth, c)) return 0;
    return within(DoubleWidth, c) ? 2 : 1;
}

void prepare()
{
    // Text is UTF-8 throughout; the console shows it right only in its UTF-8
    // code page. Redirected output is not touched: it stays the bytes written.
    ::SetConsoleOutputCP(CP_UTF8);
    // The bytes written are the bytes that arrive: no "\r" before each "\n"
    // in a file or pipe, so output (JSON included) is the same on every system.
    ::_setmode(::_fileno(stdout), _O_BINARY);
    ::_setmode(::_fileno(stderr), _O_BINARY);
    // The C run time buffers stderr when it is not a console; a message must
    // reach a pipe when it is written (before a hang, or ahead of Ctrl+C), as on POSIX.
    std::setvbuf(stderr, nullptr, _IONBF, 0);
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
