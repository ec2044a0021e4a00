// Parsing a program's command line with the rules all programs share.
#pragma once

#include <CLI/CLI.hpp>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

namespace cmdline {

// The first word of `args` (args[0] is the program) that the grammar of
// `app` does not define: a subcommand name where one is expected, another
// word where none is, or an option that neither the current command nor,
// when it falls through, its parents declare. Values of options are
// skipped. Nothing when every word is known.
struct UnknownWord {
    std::string word;
    // "option", "subcommand" or "argument".
    std::string what;
};
std::optional<UnknownWord> unknown_word(const CLI::App& app, std::span<const std::string> args);

// Parses `args` into `app`. Nothing when the program should go on; otherwise
// the status to end with: 0 after a help or version request (printed on
// `out`), 2 after a usage error (printed on `err`). A word the grammar does
// not know is named in preference to what its absence left missing (a
// required subcommand or option), which would only mislead.
std::optional<int> parse(CLI::App& app, std::span<const std::string> args, std::ostream& out, std::ostream& err);

// The parser's own `help` subcommand: `help` prints the root help, `help
// NAME` that of the subcommand NAME.
struct HelpCommand {
    CLI::App* sub = nullptr;
    std::vector<std::string> topics;
};
void add_help(CLI::App& app, HelpCommand& help);

// After a parse that chose `help`: the status to end with, the text printed.
int run_help(const CLI::App& app, const HelpCommand& help, std::ostream& out, std::ostream& err);

}  // namespace cmdline
