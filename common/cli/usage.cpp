/*
 * Turns CLI11 parse failures into a message that names the program and points at the right --help.
 * It also scans the raw arguments for a first command word that matches no subcommand. The lambda
 * keeps its own copy of the program name.
 */
#include "common/cli/usage.h"

#include <string_view>

namespace cli {

void tellUsageErrorsAs(CLI::App& app, const std::string& program)
{
    app.failure_message([program](const CLI::App* failed, const CLI::Error& error) {
        // Each ancestor's name goes in just after the program name, so a failure in `b` under `a`
        // gives "prog b", then "prog a b".
        std::string where = program;
        // A subcommand's own help is the one that helps.
        for (const CLI::App* at = failed; at && at->get_parent(); at = at->get_parent())
            where.insert(program.size(), " " + at->get_name());
        return program + ": " + error.what() + "\n" + "Run '" + where + " --help' for more information.\n";
    });
}

CLI::Option* oneValueEach(CLI::Option* option)
{
    // One value per occurrence, the words after it left alone, and the values of every occurrence
    // kept.
    return option->expected(1)->allow_extra_args(false)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

std::optional<std::string> unknownSubcommand(const CLI::App& app, const std::string& program, int argc,
                                             const char* const* argv)
{
    for (int i = 1; i < argc; ++i) {
        const std::string_view word = argv[i];
        if (word == "--") return std::nullopt;
        if (word.starts_with("-")) {
            // An option of ours that takes a value written apart takes the next word.
            if (word.find('=') == std::string_view::npos) {
                const CLI::Option* option = app.get_option_no_throw(std::string(word));
                // An option that needs a value consumes the next word as well, so that value is
                // never taken for a command.
                if (option && option->get_items_expected_min() > 0) ++i;
            }
            continue;
        }
        // Only the first word that is neither an option nor its value is judged.
        for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; }))
            if (sub->check_name(std::string(word))) return std::nullopt;
        std::string names;
        for (const CLI::App* sub : app.get_subcommands([](const CLI::App*) { return true; }))
            names += (names.empty() ? "" : ", ") + sub->get_name();
        return program + ": '" + std::string(word) + "' is not a " + program + " command (the commands are " + names +
               ")\nRun '" + program + " --help' for more information.\n";
    }
    return std::nullopt;
}

} // namespace cli
