#pragma once
// Exit codes of both command-line programs; documented at the end of every --help.
#include <string>
#include <string_view>

namespace cli {

enum ExitCode : int {
    Done = 0,
    Failed = 1,
    Usage = 2,
    NothingFound = 3, // no cart answers, no image found
    Interrupted = 130, // Ctrl+C, as shells report SIGINT
};

// The footer that lists the codes, for CLI11's footer(); `nothingFound` says
// what code 3 means for the program at hand.
std::string exitCodesFooter(std::string_view nothingFound = "nothing found");

} // namespace cli
