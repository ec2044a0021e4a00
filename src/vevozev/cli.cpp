/*
 * Declares the command line with CLI11, parses it and passes the chosen subcommand's options to
 * the function that does the work. Parsing fills local variables of run(), then the network name
 * is resolved, and only then is a command selected and its options struct built. Option handles
 * are kept where an absent option must be told from a given one. Failures travel up as error
 * values, and main() turns them into one printed line and an exit status.
 */
#include "vevozev/cli.h"

#include <CLI/CLI.hpp>
#include <filesystem>
#include <optional>
#include <vector>

#include "cmdline/decimal.h"
#include "cmdline/parse.h"
#include "storage/datadir.h"
#include "vevozev/doctor.h"
#include "vevozev/genesis.h"
#include "vevozev/service.h"
#include "vevozev/status.h"
#include "vevozev/upgrade.h"
#include "vevozev/verify.h"

namespace vevozev {
namespace {

// Status of a refused command line, whatever number the parser would pick.
constexpr std::uint8_t USAGE_STATUS = 2;

// An option given on the command line, or nothing: never an empty text
// standing in for "absent".
template <class T>
std::optional<T> given(const CLI::Option* option, const T& value) {
    // Tests how often the option occurred, not what it holds, so a given value equal to the
    // variable's initial one still counts as given.
    if (option->count() == 0) return std::nullopt;
    return value;
}

}  // namespace

// Relies on parse_network's exact, lower-case match, so "Mainnet" is refused; the error quotes the
// text as typed.
types::Result<types::NetworkId, Error> select_network(const std::string& text) {
    if (auto n = types::parse_network(text)) return *n;
    return types::fail(Error::of("unknown network '" + text + "' (mainnet, testnet or devnet)"));
}

types::Result<std::uint8_t, Error> run(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
    CLI::App app(
        "Diagnose, verify and set up a CORVANTISCOIN node; destructive legacy upgrades require explicit --force",
        PROGRAM_NAME);
    app.set_version_flag("-V,--version", std::string(PROGRAM_NAME) + " " + PROGRAM_VERSION);
    // Exactly one subcommand must be named, which is why at most one of the parsed() tests further
    // down can hold.
    app.require_subcommand(1);
    // Global options may follow the subcommand name.
    app.fallthrough();

    // The parser keeps references to this object and to the locals below and writes through them
    // while parsing, so they must stay alive, and in place, until the parse is done.
    Cli cli;
    app.add_option("--network", cli.network,
                   "Network to check against. Its genesis is computed by this build's consensus code, not typed in")
        ->type_name("NETWORK")
        ->capture_default_str();
    app.add_flag("--json", cli.json, "Print machine-readable JSON instead of text");

    // Paths are kept as the operating system's bytes.
    std::string doctor_datadir;
    CLI::App* doctor_cmd =
        app.add_subcommand("doctor", "Inspect a data directory. Opens files read-only; safe beside a running node");
    // The handle is kept because the default directory depends on the network, which is not known
    // until parsing has finished; count() later shows whether the default is needed.
    CLI::Option* doctor_datadir_opt =
        doctor_cmd
            ->add_option("--datadir", doctor_datadir,
                         "Data directory. Defaults to the platform location for the network")
            ->type_name("DATADIR");

    std::string rpc;
    // This initial value is the default, and capture_default_str() shows it in the help, so the
    // two cannot drift apart. The transform on the option works on the typed text before it is
    // converted to a number.
    std::uint64_t timeout_secs = 5;
    CLI::App* status_cmd = app.add_subcommand("status", "Ask a running node who it is and whether it is keeping up");
    CLI::Option* rpc_opt =
        status_cmd->add_option("--rpc", rpc, "RPC address. Defaults to 127.0.0.1 on the network's RPC port")
            ->type_name("RPC");
    status_cmd->add_option("--timeout-secs", timeout_secs)
        ->type_name("TIMEOUT_SECS")
        ->capture_default_str()
        ->transform(cmdline::decimal_for<std::uint64_t>());

    std::string sums;
    std::string sums_dir;
    std::string sums_file;
    CLI::App* verify_cmd = app.add_subcommand("verify", "Check downloaded files against a published SHA256SUMS list");
    verify_cmd->footer(
        "A list fetched from the same place as the files detects corruption, not tampering: whoever can replace the "
        "files can replace the list. Take the list from a source you trust.");
    verify_cmd->add_option("--sums", sums, "The checksum list, e.g. SHA256SUMS-1.0.5.txt")
        ->type_name("SUMS")
        ->required();
    // Neither --dir nor --file is required: their handles let the verify case leave out whichever
    // was not given.
    CLI::Option* dir_opt =
        verify_cmd->add_option("--dir", sums_dir, "Directory holding the downloads. Defaults to the list's directory")
            ->type_name("DIR");
    CLI::Option* file_opt = verify_cmd->add_option("--file", sums_file, "Check only this file name")->type_name("FILE");

    std::string kind;
    std::string binary;
    std::string service_datadir;
    std::string user;
    bool public_listen = false;
    // The 0 is only a starting value and is not passed on as a port: without --light-port the
    // service options get an empty optional.
    std::uint16_t service_light_port = 0;
    std::string service_out;
    CLI::App* service_cmd =
        app.add_subcommand("service", "Write a systemd or launchd unit to a new file for review. Never installs it");
    // IsMember refuses any other word during parsing, so the code that maps this text to a Kind
    // has just two spellings to tell apart.
    service_cmd->add_option("--kind", kind)
        ->type_name("KIND")
        ->required()
        ->check(CLI::IsMember({"systemd", "launchd"}));
    service_cmd->add_option("--binary", binary, "Absolute path of the corvantisd binary")
        ->type_name("BINARY")
        ->required();
    service_cmd->add_option("--datadir", service_datadir, "Absolute path of the node's data directory")
        ->type_name("DATADIR")
        ->required();
    CLI::Option* user_opt =
        service_cmd->add_option("--user", user, "Unprivileged account to run as (systemd only)")->type_name("USER");
    service_cmd->add_flag("--public", public_listen,
                          "Accept inbound peers on all interfaces. RPC stays on loopback regardless");
    CLI::Option* service_light_opt =
        service_cmd
            ->add_option("--light-port", service_light_port,
                         "Also serve the light API for a self-hosted web wallet on 127.0.0.1:<PORT> (conventionally "
                         "17888). Loopback only")
            ->type_name("LIGHT_PORT")
            ->transform(cmdline::decimal_for<std::uint16_t>());
    service_cmd
        ->add_option("--out", service_out, "Where to write the unit. Must not exist; system directories are refused")
        ->type_name("OUT")
        ->required();

    std::string domain;
    std::string wallet_dir;
    // Unlike the service command's port, this one has a real default, so it is passed on as a
    // plain number whether or not the option was given.
    std::uint16_t selfhost_light_port = LIGHT_PORT_DEFAULT;
    std::string selfhost_out;
    CLI::App* selfhost_cmd = app.add_subcommand(
        "selfhost",
        "Write a Caddyfile serving the web wallet and your node from your own domain, same-origin. Never installs it");
    selfhost_cmd->add_option("--domain", domain, "Your hostname, e.g. " + std::string(EXAMPLE_HOST))
        ->type_name("DOMAIN")
        ->required();
    selfhost_cmd->add_option("--wallet-dir", wallet_dir, "Absolute path of the web wallet's static files")
        ->type_name("WALLET_DIR")
        ->required();
    selfhost_cmd->add_option("--light-port", selfhost_light_port, "The node's --mobile-listen port on 127.0.0.1")
        ->type_name("LIGHT_PORT")
        ->capture_default_str()
        ->transform(cmdline::decimal_for<std::uint16_t>());
    selfhost_cmd->add_option("--out", selfhost_out, "Where to write the Caddyfile. Must not exist")
        ->type_name("OUT")
        ->required();

    std::string upgrade_datadir;
    bool force = false;
    CLI::App* upgrade_cmd = app.add_subcommand(
        "upgrade-pruned",
        "Explicitly upgrade old pruned 1.1.x chain data by backing it up and resetting only chain state for a fully "
        "verified resync. Never auto-seals history whose deleted bodies cannot be validated");
    upgrade_cmd
        ->add_option("--datadir", upgrade_datadir, "Existing datadir; no implicit default for a destructive operation")
        ->type_name("DATADIR")
        ->required();
    // The parser does not insist on this flag; its value, set or not, goes to run_upgrade_pruned.
    upgrade_cmd->add_flag("--force", force, "Acknowledge that the preserved chain backup will need resync");

    CLI::App* genesis_cmd = app.add_subcommand("genesis", "Print the genesis hash this build expects");

    // The first argument is the program's own name, so a size of 1 means nothing was typed. Help
    // then goes to the error stream with the usage status, before the parser can complain about a
    // missing subcommand.
    if (args.size() <= 1) {
        err << app.help();
        return USAGE_STATUS;
    }
    // A value means the run is over and carries its exit status; an empty result means the
    // variables above are filled and work can start.
    if (auto ended = cmdline::parse(app, args, out, err)) return static_cast<std::uint8_t>(*ended);

    // Resolved before any command is chosen, so an unknown network name stops even verify and
    // selfhost, which do not use the network.
    auto network = select_network(cli.network);
    if (!network) return types::fail(std::move(network).error());

    if (doctor_cmd->parsed()) cli.cmd = Cmd::Doctor;
    if (status_cmd->parsed()) cli.cmd = Cmd::Status;
    if (verify_cmd->parsed()) cli.cmd = Cmd::Verify;
    if (service_cmd->parsed()) cli.cmd = Cmd::Service;
    if (selfhost_cmd->parsed()) cli.cmd = Cmd::Selfhost;
    if (upgrade_cmd->parsed()) cli.cmd = Cmd::UpgradePruned;
    if (genesis_cmd->parsed()) cli.cmd = Cmd::Genesis;

    switch (cli.cmd) {
        case Cmd::Doctor: {
            // An empty variable would not show whether --datadir was given, so the choice rests on
            // the count.
            const std::filesystem::path dir = doctor_datadir_opt->count() != 0 ? std::filesystem::path(doctor_datadir)
                                                                               : storage::default_data_dir(*network);
            return run_doctor(*network, dir, cli.json, out);
        }
        // An address that was not given travels as an empty optional, which leaves the default to
        // run_status, together with the network it depends on.
        case Cmd::Status: return run_status(*network, given(rpc_opt, rpc), timeout_secs, cli.json, out);
        case Cmd::Verify: {
            VerifyOptions o;
            o.sums = sums;
            // Without --dir the field keeps its initial state, so run_verify can tell that no
            // directory was named.
            if (dir_opt->count() != 0) o.dir = std::filesystem::path(sums_dir);
            o.file = given(file_opt, sums_file);
            return run_verify(o, cli.json, out, err);
        }
        case Cmd::Service: {
            ServiceOptions o;
            // Only the two names accepted by the parser can arrive here, so anything other than
            // "launchd" is "systemd".
            o.kind = kind == "launchd" ? Kind::Launchd : Kind::Systemd;
            o.binary = binary;
            o.datadir = service_datadir;
            o.user = given(user_opt, user);
            o.public_listen = public_listen;
            o.light_port = given(service_light_opt, service_light_port);
            o.out = service_out;
            return run_service(*network, o, out);
        }
        case Cmd::Selfhost: {
            SelfhostOptions o;
            o.domain = domain;
            o.wallet_dir = wallet_dir;
            o.light_port = selfhost_light_port;
            o.out = selfhost_out;
            return run_selfhost(o, out);
        }
        case Cmd::UpgradePruned:
            // The raw arguments are searched because cli.network holds its default when the option
            // is absent and cannot show whether the user named the network. The directory is
            // always one the user typed, as --datadir is required here.
            return run_upgrade_pruned(*network, network_given_explicitly(args), upgrade_datadir, force, cli.json, out);
        case Cmd::Genesis: return run_genesis(*network, cli.json, out);
    }
    // Reached only if cli.cmd holds a value that no case names; each case returns by itself.
    return USAGE_STATUS;
}

// NOLINTNEXTLINE(bugprone-exception-escape) see the declaration.
int main(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
    // A refused command line does not come back as an error: run() returns its status as a value.
    // An unknown network or a command that fails with an Error does, and is printed with its whole
    // chain before the status 2.
    auto status = run(args, out, err);
    if (!status) {
        err << "error: " << status.error().chain() << '\n';
        return 2;
    }
    return *status;
}

}  // namespace vevozev
