#include "vevozev/cli.h"

#include <CLI/CLI.hpp>
#include <vector>

#include "vevozev/genesis.h"

namespace vevozev {
namespace {

// Status of a refused command line, whatever number the parser would pick.
constexpr std::uint8_t USAGE_STATUS = 2;

}  // namespace

types::Result<types::NetworkId, Error> select_network(const std::string& text) {
    if (auto n = types::parse_network(text)) return *n;
    return types::fail(Error::of("unknown network '" + text + "' (mainnet, testnet or devnet)"));
}

types::Result<std::uint8_t, Error> run(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
    CLI::App app("Diagnose, verify and set up a CORVANTISCOIN node; destructive legacy upgrades require explicit --force",
                 PROGRAM_NAME);
    app.set_version_flag("-V,--version", std::string(PROGRAM_NAME) + " " + PROGRAM_VERSION);
    app.require_subcommand(1);
    // Global options may follow the subcommand name.
    app.fallthrough();

    Cli cli;
    app.add_option("--network", cli.network,
                   "Network to check against. Its genesis is computed by this build's consensus code, not typed in")
        ->type_name("NETWORK")
        ->capture_default_str();
    app.add_flag("--json", cli.json, "Print machine-readable JSON instead of text");

    CLI::App* genesis = app.add_subcommand("genesis", "Print the genesis hash this build expects");

    if (args.size() <= 1) {
        err << app.help();
        return USAGE_STATUS;
    }
    std::vector<const char*> argv;
    argv.reserve(args.size());
    for (const auto& a : args) argv.push_back(a.c_str());
    try {
        app.parse(static_cast<int>(argv.size()), argv.data());
    } catch (const CLI::ParseError& e) {
        return app.exit(e, out, err) == 0 ? std::uint8_t{0} : USAGE_STATUS;
    }

    auto network = select_network(cli.network);
    if (!network) return types::fail(std::move(network).error());
    if (genesis->parsed()) cli.cmd = Cmd::Genesis;

    switch (cli.cmd) {
        case Cmd::Genesis: return run_genesis(*network, cli.json, out);
    }
    return USAGE_STATUS;
}

// NOLINTNEXTLINE(bugprone-exception-escape) see the declaration.
int main(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
    auto status = run(args, out, err);
    if (!status) {
        err << "error: " << status.error().chain() << '\n';
        return 2;
    }
    return *status;
}

}  // namespace vevozev
