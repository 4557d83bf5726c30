/*
 * Builds the --help footer that lists the exit codes, with the meaning of code 3 supplied by the
 * calling program.
 */
#include "common/cli/exit_codes.h"

namespace cli {

std::string exitCodesFooter(std::string_view nothingFound)
{
    return "Exit codes:\n"
           "  0    done\n"
           "  1    failed: an error line on stderr says why (a run that prints one never exits 0)\n"
           "  2    usage error\n"
           "  3    " + std::string(nothingFound) + "\n"
           "  130  interrupted by Ctrl+C (whole data kept, the rest left as it was)\n";
}

} // namespace cli
