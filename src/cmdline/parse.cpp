/*
 * Runs the CLI11 parser and turns its outcome into an exit status, or into no value when the
 * program should go on. After a failed parse the argument words are walked a second time,
 * following subcommands and skipping option values, to find the first word the app does not
 * define; if there is one, it replaces the parser's own message. The help subcommand has to be
 * registered before the parse, which fills in its topics, and is answered afterwards from the same
 * app.
 */
#include "cmdline/parse.h"

#include <string_view>

namespace cmdline {

namespace {

constexpr int kUsageStatus = 2;

// The option called `name` ("--x", "-x") of `app` or of the parents it falls
// through to.
const CLI::Option* find_option(const CLI::App* app, const std::string& name) {
    // The climb ends at the first app without fallthrough, so a grandparent's option is found only
    // if both levels below it fall through.
    for (; app != nullptr; app = app->get_parent()) {
        if (const CLI::Option* option = app->get_option_no_throw(name)) return option;
        if (!app->get_fallthrough()) break;
    }
    return nullptr;
}

const CLI::App* find_subcommand(const CLI::App* app, const std::string& name) {
    const std::vector<const CLI::App*> found =
        app->get_subcommands([&](const CLI::App* sub) { return sub->check_name(name); });
    return found.empty() ? nullptr : found.front();
}

bool takes_positionals(const CLI::App* app) {
    return !app->get_options([](const CLI::Option* o) { return o->get_positional(); }).empty();
}

// "-1" is a (refused) value, as the parser itself reads it.
bool looks_like_option(std::string_view word) {
    return word.size() > 1 && word.front() == '-' && (word[1] < '0' || word[1] > '9');
}

std::string root_help(const CLI::App& app) {
    // App::help() would describe the subcommand that was parsed, `help` itself.
    return app.get_formatter()->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal);
}

}  // namespace

std::optional<UnknownWord> unknown_word(const CLI::App& app, std::span<const std::string> args) {
    const CLI::App* current = &app;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& word = args[i];
        // Everything after "--" is positional by the parser's own rule.
        if (word == "--") return std::nullopt;
        if (!looks_like_option(word)) {
            // A subcommand name wins over a positional, and from here on options are looked up in
            // that subcommand first.
            if (const CLI::App* sub = find_subcommand(current, word)) {
                current = sub;
            } else if (!takes_positionals(current)) {
                const bool has_subcommands = !current->get_subcommands([](const CLI::App*) { return true; }).empty();
                return UnknownWord{word, has_subcommands ? "subcommand" : "argument"};
            }
            continue;
        }
        const std::size_t equals = word.find('=');
        // "--level=3" is looked up as "--level" and "-j4" as "-j"; in a cluster such as "-ab" only
        // the first letter is checked.
        const std::string name = word.starts_with("--") ? word.substr(0, equals) : word.substr(0, 2);
        const CLI::Option* option = find_option(current, name);
        if (option == nullptr) return UnknownWord{name, "option"};
        const bool value_attached = equals != std::string::npos && word.starts_with("--");
        const bool short_attached = !word.starts_with("--") && word.size() > 2;
        if (option->get_type_size_max() == 0 || value_attached || short_attached) continue;
        // The values that follow: one, or for a list every word up to the
        // next option or subcommand.
        const bool list = option->get_items_expected_max() > 1;
        // "--" also looks like an option, so it ends the values and is left to the outer loop. A
        // single-valued option takes its next word even when that names a subcommand.
        while (i + 1 < args.size() && !looks_like_option(args[i + 1]) &&
               !(list && find_subcommand(current, args[i + 1]) != nullptr)) {
            ++i;
            if (!list) break;
        }
    }
    return std::nullopt;
}

std::optional<int> parse(CLI::App& app, std::span<const std::string> args, std::ostream& out, std::ostream& err) {
    std::vector<const char*> argv;
    argv.reserve(args.size());
    for (const std::string& a : args) argv.push_back(a.c_str());
    try {
        app.parse(static_cast<int>(argv.size()), argv.data());
    } catch (const CLI::ParseError& e) {
        // CLI11 also throws for a help request, with exit code 0; that skips the search and is
        // printed by exit() below.
        if (e.get_exit_code() != 0) {
            if (const std::optional<UnknownWord> word = unknown_word(app, args)) {
                const CLI::ExtrasError unknown("Unknown " + word->what + " '" + word->word + "'",
                                               CLI::ExitCodes::ExtrasError);
                app.exit(unknown, out, err);
                return kUsageStatus;
            }
        }
        return app.exit(e, out, err) == 0 ? 0 : kUsageStatus;
    }
    return std::nullopt;
}

void add_help(CLI::App& app, HelpCommand& help) {
    help.sub = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
    // The option stores into help.topics by reference, so help must outlive the parse.
    help.sub->add_option("subcommand", help.topics);
}

int run_help(const CLI::App& app, const HelpCommand& help, std::ostream& out, std::ostream& err) {
    std::string text = root_help(app);
    for (const std::string& topic : help.topics) {
        const CLI::App* sub = find_subcommand(&app, topic);
        if (sub == nullptr) {
            err << "error: unrecognized subcommand '" << topic << "'\n";
            return kUsageStatus;
        }
        // Each topic overwrites the text, so the last one's help is printed, and nothing reaches
        // out if one is unknown.
        text = sub->help(app.get_name());
    }
    out << text;
    return 0;
}

}  // namespace cmdline
