#pragma once
// Usage errors told the way other command-line tools tell them: the program's
// name first, what is wrong in the user's words, and where help is.
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

namespace cli {

// Every parse error of `app` and its subcommands (added after this call) is
// printed as "<program>: <what is wrong>" and a line pointing at --help.
void tellUsageErrorsAs(CLI::App& app, const std::string& program);

// A repeatable option that takes one value each time it is given, anywhere on
// the line: the words after `--dat a.dat` stay arguments of their own
// (CLI11 lets a list option take every word up to the next option).
CLI::Option* oneValueEach(CLI::Option* option);

// When the first word that is not an option of `app` (nor an option's value)
// names no subcommand: the message that says so and lists the subcommands.
std::optional<std::string> unknownSubcommand(const CLI::App& app, const std::string& program, int argc,
                                             const char* const* argv);

} // namespace cli
