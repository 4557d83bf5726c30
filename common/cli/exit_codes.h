#pragma once
// Exit codes of both command-line programs; documented at the end of every --help.
#include <string>

namespace cli {

enum ExitCode : int {
    Done = 0,
    Failed = 1,
    Usage = 2,
    NothingFound = 3, // no cart answers, no image found
    Interrupted = 130, // Ctrl+C, as shells report SIGINT
};

// The footer that lists the codes, for CLI11's footer().
std::string exitCodesFooter();

} // namespace cli
