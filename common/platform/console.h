#pragma once
// The terminal a command-line program talks to: whether a stream is one, how
// its text and escapes get shown, the arguments as UTF-8, and Ctrl+C.
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace platform::console {

// Readies a command-line program: on Windows the console's output code page
// becomes UTF-8, virtual-terminal processing is switched on where the console
// has it, and stderr is unbuffered even when redirected, as on POSIX; on POSIX
// a write past the file-size limit fails as a write (EFBIG, told like any
// failed write) instead of the signal ending the program.
// Call first in main().
void prepare();
// True when `stream` is an interactive terminal (a console on Windows).
bool isTerminal(std::FILE* stream);
// True when the terminal behind `stream` understands "\r\033[K" (every POSIX
// terminal; a Windows console only with virtual-terminal processing).
bool understandsEscapes(std::FILE* stream);
// Screen cells one character takes (two for East Asian wide characters, none
// for combining marks), the same whatever locale the process runs in: POSIX's
// wcwidth() in C.UTF-8; on Windows, which has none, a table of those ranges.
std::size_t cellWidth(char32_t c);
// The program's arguments, argv[0] included, as UTF-8: on POSIX the bytes as
// given, on Windows taken from the UTF-16 command line, so any name arrives whole.
std::vector<std::string> utf8Arguments(int argc, char** argv);
// The same, put in place of main()'s own argc and argv for the parser that
// takes them; holds the texts while it lives.
class Utf8Argv {
public:
    Utf8Argv(int& argc, char**& argv);
    Utf8Argv(const Utf8Argv&) = delete;
    Utf8Argv& operator=(const Utf8Argv&) = delete;

private:
    std::vector<std::string> texts_;
    std::vector<char*> pointers_;
};

// Calls `handler` on the first interrupt (Ctrl+C; also SIGTERM, or Ctrl+Break
// and the console closing on Windows). It runs in a signal handler or on a
// thread of its own, so it may only store to lock-free atomics. A second
// interrupt ends the program at once, with the status a shell gives an
// interrupted program (130). Install once.
void onInterrupt(void (*handler)());
// The exit status of a program stopped by the user.
constexpr int InterruptedStatus = 130;

} // namespace platform::console
