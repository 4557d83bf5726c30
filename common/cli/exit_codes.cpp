#include "common/cli/exit_codes.h"

namespace cli {

std::string exitCodesFooter()
{
    return "Exit codes:\n"
           "  0    done\n"
           "  1    failed (the messages on stderr say why)\n"
           "  2    usage error\n"
           "  3    no cart answers / nothing found\n"
           "  130  interrupted by Ctrl+C (whole data kept, the rest left as it was)\n";
}

} // namespace cli
