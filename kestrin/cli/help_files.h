#pragma once
// The Files and Environment sections of the main --help (and so of the man
// page): where this system keeps the settings and the cache.
// help_files_posix.cpp or help_files_win32.cpp is compiled, never both.

namespace kestrin::cmdline {

const char* filesHelp();

} // namespace kestrin::cmdline
