/*
 * Turns a command line into one subcommand run against a locked data directory, and its result
 * into an exit status. Each handler returns an empty Outcome on success or a Failure, which `main`
 * prints on standard error before it returns 1. The offline handlers load the chain from the
 * store, and those that change it save it again; `run` starts a node and polls the stop flag until
 * it has to shut down. Events of the node, the store and the daemon itself all meet in `log_event`
 * and leave through spdlog's default logger, so logging is installed before anything else can log.
 */
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>
#include <CLI/CLI.hpp>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "cmdline/decimal.h"
#include "cmdline/parse.h"
#include "consensus/chain.h"
#include "daemon/daemon.h"
#include "node/config.h"
#include "node/free_memory.h"
#include "node/node.h"
#include "node/poison_mutex.h"
#include "node/rpc/dispatch.h"
#include "p2p/dial.h"
#include "storage/chain_store.h"
#include "storage/codec.h"
#include "storage/datadir.h"
#include "storage/dirlock.h"
#include "types/amount.h"
#include "types/network.h"

namespace corvantisd {

namespace {

// Status for a start without arguments, kept apart from the 1 that a failed subcommand returns.
constexpr int kUsageStatus = 2;

// One value for each subcommand of this program. A new one needs an `add` call in `main`, which
// ties it to its parser, and a case in the switch that runs it; without the `add` call it can
// never be selected.
enum class Command : std::uint8_t {
    Banner,
    Init,
    Status,
    Tip,
    Path,
    Mine,
    Run,
    ExportSnapshot,
    ExportCheckpointSnapshot,
    MigrateStorage,
    ImportSnapshot,
    ImportCheckpointSnapshot,
    RecoverStalledFork,
};

// The optional texts stay empty unless the option was written, so `run` can tell "not given" from
// a given value. A missing listen address falls back to the network's default, a missing proxy to
// the environment, and a missing mobile address leaves that listener out.
struct RunOptions {
    std::optional<std::string> listen, rpc_listen, proxy, mobile_listen;
    std::vector<std::string> connect;
    bool mine = false, introducer = false, prune = false, upnp = false;
    std::string miner_seed = "miner.seed";
};

// What the handlers share, filled once in `main` after parsing. `network_explicit` is not the same
// as "network is not Devnet": it is also true when devnet was written out, which the stalled-fork
// check needs to know.
struct Context {
    types::NetworkId network = types::NetworkId::Devnet;
    std::filesystem::path datadir;
    bool network_explicit = false;
};

using Outcome = std::optional<Failure>;

// --- logging --------------------------------------------------------------

// Events go to standard output beside the report lines; spdlog writes each
// event with one write call, as print_line does, so lines never mix.
// A comma-separated list of level names ("trace" to "off"), each optionally
// written "target=level". spdlog reads an unknown name as "off", which would
// silence the node on a typing slip, so a directive that does not name a
// level is skipped instead. The daemon logs through one logger, so a
// directive's target part does not narrow it.
void apply_log_filter(std::string_view filter) {
    // Names are compared exactly, so "INFO" matches nothing and leaves the level as it was.
    static constexpr std::array<std::pair<std::string_view, spdlog::level::level_enum>, 8> kLevels{{
        {"trace", spdlog::level::trace},
        {"debug", spdlog::level::debug},
        {"info", spdlog::level::info},
        {"warn", spdlog::level::warn},
        {"warning", spdlog::level::warn},
        {"error", spdlog::level::err},
        {"critical", spdlog::level::critical},
        {"off", spdlog::level::off},
    }};
    // Directives are applied from left to right and each valid one sets the level of the whole
    // logger, so the last one wins. With "info,p2p=debug" the first pass sets info; the second
    // strips "p2p=" and sets debug, which stays in force for every target.
    while (!filter.empty()) {
        const std::size_t comma = filter.find(',');
        std::string_view directive = filter.substr(0, comma);
        // Without a further comma the rest becomes empty and the loop ends. An empty directive, as
        // in "info,,debug", matches no name and changes nothing.
        filter = comma == std::string_view::npos ? std::string_view{} : filter.substr(comma + 1);
        if (const std::size_t eq = directive.rfind('='); eq != std::string_view::npos) directive.remove_prefix(eq + 1);
        while (!directive.empty() && directive.front() == ' ') directive.remove_prefix(1);
        while (!directive.empty() && directive.back() == ' ') directive.remove_suffix(1);
        // Blanks were trimmed after the target was cut off, so "p2p = debug" is still recognised
        // as "debug".
        for (const auto& [name, level] : kLevels) {
            if (directive == name) spdlog::set_level(level);
        }
    }
}

// Sets the info level before the filter is read, so a filter without a single valid name leaves
// the logger at info.
void install_logging() {
    auto sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>();
    // NOLINTNEXTLINE(concurrency-mt-unsafe) no program changes its environment while it runs.
    const char* no_color = std::getenv("NO_COLOR");
    // A NO_COLOR that is set but empty counts as not set.
    if (no_color != nullptr && *no_color != '\0') sink->set_color_mode(spdlog::color_mode::never);
    auto logger = std::make_shared<spdlog::logger>("corvantisd", sink);
    // This also registers the logger. `spdlog::set_level` acts on registered loggers, so it has to
    // follow.
    spdlog::set_default_logger(logger);
    spdlog::set_level(spdlog::level::info);
    // NOLINTNEXTLINE(concurrency-mt-unsafe) no program changes its environment while it runs.
    if (const char* filter = std::getenv("CORVANTIS_LOG"); filter != nullptr) apply_log_filter(filter);
}

// The switch has no default, so a compiler can warn when a level is added without a mapping. The
// return behind it covers a value outside the enumerators.
spdlog::level::level_enum to_spdlog(node::LogLevel level) {
    switch (level) {
        case node::LogLevel::Debug: return spdlog::level::debug;
        case node::LogLevel::Info: return spdlog::level::info;
        case node::LogLevel::Warn: return spdlog::level::warn;
        case node::LogLevel::Error: return spdlog::level::err;
    }
    return spdlog::level::info;
}

// Common end of the node's, the store's and the daemon's own events. The fields follow the message
// in the given order and without quoting, for example "corvantisd: heartbeat blocks=12 peers=3"; a
// value with blanks in it is therefore not delimited.
void log_event(spdlog::level::level_enum level, std::string_view target, std::string_view message,
               const std::vector<std::pair<std::string, std::string>>& fields) {
    // Tested first so that a suppressed event does not cost the building of its line.
    if (!spdlog::should_log(level)) return;
    std::string line = std::string(target) + ": " + std::string(message);
    for (const auto& [key, value] : fields) line.append(" ").append(key).append("=").append(value);
    // The line is an argument and not the format string: braces in a message or a field value are
    // printed as they are instead of being read as placeholders.
    spdlog::log(level, "{}", line);
}

// The function captures nothing, so it depends on no object's lifetime. The sink behind it is
// spdlog's `_mt` kind, which takes calls from several threads.
node::LogSink spdlog_sink() {
    return [](const node::LogEvent& e) { log_event(to_spdlog(e.level), e.target, e.message, e.fields); };
}

// The chain store's events, through the same logger.
storage::StoreOptions store_options() {
    storage::StoreOptions options;
    options.log = [](storage::LogLevel level, std::string_view message, std::span<const storage::LogField> fields) {
        // `log_event` takes pairs of strings, so the store's fields are converted first. This
        // happens for suppressed events too, since the level is tested inside `log_event`.
        std::vector<std::pair<std::string, std::string>> pairs;
        for (const auto& f : fields) pairs.emplace_back(f.key, f.value);
        // Warn is kept, and every other level of the store is logged as info.
        log_event(level == storage::LogLevel::Warn ? spdlog::level::warn : spdlog::level::info, "storage", message,
                  pairs);
    };
    return options;
}

// --- information commands ------------------------------------------------

Outcome banner() {
    print_line("CORVANTISCOIN (CORVA)");
    print_line(node::rpc::kTagline);
    // The escapes are the UTF-8 bytes of a middle dot. The blank behind each one also ends the hex
    // escape, which would otherwise take in a following hex digit.
    print_line(
        "privacy=default \xC2\xB7 premine=0 \xC2\xB7 max_supply=90000000 \xC2\xB7 no_tail \xC2\xB7 fee_burn=100%");
    return std::nullopt;
}

// Saves the chain even when it was just loaded, so running it again on an existing directory
// writes the same chain back. The report is printed after the save has succeeded, so "ready" is
// not shown for a directory that could not be written.
Outcome init(const Context& ctx) {
    auto chain = storage::ChainStore::load_or_new(ctx.datadir, ctx.network, store_options());
    if (!chain) return Failure{chain.error().message(), {}};
    if (auto saved = storage::ChainStore::save(ctx.datadir, *chain, store_options()); !saved)
        return Failure{saved.error().message(), {}};
    // The ports shown are the base ports plus this index: a network with index 1 gets the port one
    // above each base. They are the network's defaults and not the addresses of a running node.
    const auto index = static_cast<unsigned>(types::index(ctx.network));
    print_line(report_line("datadir", ctx.datadir.string()));
    print_line(report_line("network", types::fmt(ctx.network)));
    print_line(report_line("genesis_hash", chain->genesis_hash.fmt()));
    print_line(report_line("max_supply", "90000000 CORVA"));
    print_line(report_line("blocks", std::to_string(block_count(*chain))));
    print_line(report_line("p2p_port", std::to_string(node::kP2pPortBase + index)));
    print_line(report_line("rpc_port", std::to_string(node::kRpcPortBase + index)));
    print_line(report_line("status", "ready \xE2\x80\x94 use `corvantisd run` to start"));
    return std::nullopt;
}

// Loads the chain and does not save it, in keeping with the lock taken for this command, which
// leaves the lock file unchanged.
Outcome status(const Context& ctx) {
    auto chain = storage::ChainStore::load_or_new(ctx.datadir, ctx.network, store_options());
    if (!chain) return Failure{chain.error().message(), {}};
    print_status(*chain, ctx.datadir, ctx.network);
    return std::nullopt;
}

// Like `status`, a load without a save. A chain without bodies is no failure here, as `print_tip`
// writes "null" for it.
Outcome tip(const Context& ctx) {
    auto chain = storage::ChainStore::load_or_new(ctx.datadir, ctx.network, store_options());
    if (!chain) return Failure{chain.error().message(), {}};
    print_tip(*chain);
    return std::nullopt;
}

// The order matters: the chain is loaded first, so a chain that cannot be loaded does not leave a
// newly created key file behind. When mining or the key fails, the function returns before its
// save, and the closing line with the new totals appears only after the save has succeeded.
Outcome mine(const Context& ctx, std::uint32_t blocks, const std::string& seed) {
    auto chain = storage::ChainStore::load_or_new(ctx.datadir, ctx.network, store_options());
    if (!chain) return Failure{chain.error().message(), {}};
    auto loaded = load_or_create_miner(miner_seed_path(ctx.datadir, seed));
    if (auto* failure = std::get_if<Failure>(&loaded)) return *failure;
    const crypto::WalletKeys& keys = std::get<crypto::WalletKeys>(loaded);
    print_line(report_line("miner", keys.address().encode()));
    if (auto failed = mine_blocks(*chain, keys, blocks)) return failed;
    if (auto saved = storage::ChainStore::save(ctx.datadir, *chain, store_options()); !saved) {
        return Failure{saved.error().message(), {}};
    }
    print_line("chain blocks=" + std::to_string(block_count(*chain)) +
               " minted=" + types::format_amount(chain->state.minted));
    return std::nullopt;
}

// Looks at the storage format alone and loads no chain, so it also answers for a chain that would
// fail to load. Any format other than Binary gives the JSON lines name.
Outcome path(const Context& ctx) {
    const bool binary = storage::codec::detect(ctx.datadir) == storage::codec::Format::Binary;
    print_line((ctx.datadir / (binary ? "blocks.bin" : "blocks.jsonl")).string());
    return std::nullopt;
}

// --- run ---------------------------------------------------------------------

std::optional<std::string> env_text(const char* name) {
    // NOLINTNEXTLINE(concurrency-mt-unsafe) no program changes its environment while it runs.
    const char* value = std::getenv(name);
    // An unset variable gives nothing, while one set to an empty text gives an empty string;
    // callers can tell the two apart.
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

// The longest single hold of the node lock while the node ran: every peer,
// RPC and mining thread waited at most this long for the state. "at" names
// the holder, the lock's site in the source. (A function of its own: the
// run loop is long enough for the analysers as it is.)
// "began", "tid", the holder's processor time and context switches during
// the hold say whether it worked, slept in the kernel or waited for a
// processor.
void log_longest_hold(const node::PoisonMutex& mu) {
    // Called once, when the run loop has ended, so the record covers the node's whole running time
    // up to the stop signal.
    log_event(spdlog::level::info, "corvantisd", "longest state-lock hold",
              node::hold_fields(mu.longest_hold_record()));
}

// Every hold of 100 ms or more, in debug, from the run loop's own thread so
// that no log write happens under the lock.
void log_long_holds(node::PoisonMutex& mu) {
    // Receives the number of long holds that the mutex did not keep. It is logged when it is not
    // zero, so that the list in the log is not taken for complete.
    std::size_t dropped = 0;
    const auto holds = mu.take_long_holds(&dropped);
    for (const auto& h : holds)
        log_event(spdlog::level::debug, "corvantisd", "long state-lock hold", node::hold_fields(h));
    if (dropped > 0) {
        log_event(spdlog::level::debug, "corvantisd", "long state-lock holds not kept",
                  {{"count", std::to_string(dropped)}});
    }
}

// Goes through key, report lines, stop handler, port probe and start in this order, so a failure
// up to the start returns without a node to shut down. Once the handle exists, both ways out, a
// failed chain load and a stop signal, call `shutdown` first.
Outcome run(const Context& ctx, const RunOptions& o) {
    const std::string listen = o.listen.value_or(node::default_listen(ctx.network));
    const std::string rpc_listen = o.rpc_listen.value_or(node::default_rpc_listen(ctx.network));
    std::optional<crypto::Address> miner;
    // Only the address leaves this block; the wallet keys end with it and are not handed to the
    // node. Without --mine no key file is read or created, and `miner` stays empty.
    if (o.mine) {
        auto loaded = load_or_create_miner(miner_seed_path(ctx.datadir, o.miner_seed));
        if (auto* failure = std::get_if<Failure>(&loaded)) return *failure;
        miner = std::get<crypto::WalletKeys>(loaded).address();
        print_line(report_line("miner", miner->encode()));
    }
    // The option wins over the environment whenever it was written, even with an empty value.
    const std::optional<std::string> proxy = o.proxy ? o.proxy : env_text("CORVANTIS_PROXY");
    // The default here is text for the report. `proxy` itself stays empty, and the node receives
    // that empty setting.
    print_line(report_line("proxy", proxy.value_or("127.0.0.1:9050 (Tor default)")));
    print_line("CORVANTISCOIN node starting");
    print_line(report_line("network", types::fmt(ctx.network)));
    print_line(report_line("datadir", ctx.datadir.string()));
    print_line(report_line("p2p", listen));
    print_line(report_line("rpc", rpc_listen));
    if (o.mobile_listen) print_line(report_line("mobile", *o.mobile_listen));
    print_line(report_line("mine", o.mine ? "true" : "false"));
    print_line(report_line("prune", o.prune ? "yes \xE2\x80\x94 bodies older than 500 blocks will be dropped"
                                            : "no \xE2\x80\x94 full archive"));

    // Installed before the node starts, so a signal that arrives during the start sets the flag
    // and is seen by the loop's first test, which then leads to an orderly shutdown.
    if (auto installed = stop_signals::install(); !installed) return Failure{installed.error(), {}};

    node::NodeConfig config;
    config.datadir = ctx.datadir;
    config.listen = listen;
    config.rpc_listen = rpc_listen;
    config.connect = o.connect;
    config.proxy = proxy;
    config.mobile_listen = o.mobile_listen;
    config.peers_url = env_text("CORVANTIS_PEERS_URL");
    config.mine = o.mine;
    config.miner = miner;
    config.introducer = o.introducer;
    config.prune = o.prune;
    config.network = ctx.network;
    node::StartOptions start_options;
    start_options.log = spdlog_sink();
    // Must stay ahead of the start, because the node needs the same ports that this probe binds
    // and releases. It also reads `start_options.env`, which is moved away below, so the RPC rule
    // is judged with the same lookup the node gets.
    if (auto taken = check_listeners({listen, rpc_listen, o.mobile_listen, start_options.env})) return *taken;
    // A proxy that does not answer is a warning and does not stop the start.
    if (auto silent = silent_proxy_warning(proxy)) log_event(spdlog::level::warn, "corvantisd", *silent, {});
    // Both structures are moved from here; later code has to use the locals or the handle.
    auto started = node::NodeHandle::start(std::move(config), std::move(start_options));
    if (!started) return Failure{started.error().message(), {}};
    node::NodeHandle handle = std::move(started).value();
    print_line(report_line("genesis", handle.genesis_hex()));
    if (o.upnp) {
        // The node decides: behind a proxy it keeps its address private and
        // maps nothing; otherwise a worker maps the port and renews it.
        handle.enable_upnp();
        print_line(report_line("upnp", "asking the router to forward the P2P port"));
    }
    print_line("node online \xE2\x80\x94 Ctrl+C to stop");

    using Clock = std::chrono::steady_clock;
    // A steady clock, so that setting the system time neither delays nor bunches the heartbeats.
    auto mark = Clock::now();
    // The handler just sets the flag, and this thread does the closing. The flag is looked at once
    // per pass, so a stop is noticed after at most about 100 ms plus the work of one pass.
    while (!stop_signals::STOP_REQUESTED.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        log_long_holds(handle.inner->mu);
        // Running on without the stored chain would serve a genesis-only
        // node that a supervisor restarts unnoticed; the operator must see it.
        if (auto failed = handle.load_failure()) {
            // The result is dropped on purpose: the load failure is the cause the operator has to
            // see, and a shutdown error must not take its place.
            [[maybe_unused]] auto stopped = handle.shutdown();
            return Failure{"chain load failed: " + *failed, {}};
        }
        // Passes come about every 100 ms, so some 300 of them end here for each heartbeat. The
        // checks above still run in every pass.
        if (Clock::now() - mark < std::chrono::seconds(30)) continue;
        // Reset before the snapshot is asked for: when there is none, the next attempt comes 30
        // seconds later and not in every pass.
        mark = Clock::now();
        auto snap = handle.status_snapshot();
        if (!snap) continue;
        log_event(spdlog::level::info, "corvantisd", "heartbeat",
                  {{"blocks", std::to_string(snap->blocks)},
                   {"tip", snap->tip_hash},
                   {"peers", std::to_string(snap->known_peers)},
                   {"mempool", std::to_string(snap->mempool)},
                   {"mining", handle.mining->load() ? "true" : "false"}});
    }
    log_event(spdlog::level::info, "corvantisd", "received stop signal; closing node", {});
    // Collects the holds recorded since the loop's last pass, which would otherwise be missing
    // from the log.
    log_long_holds(handle.inner->mu);
    log_longest_hold(handle.inner->mu);
    if (auto stopped = handle.shutdown(); !stopped) return Failure{stopped.error().message(), {}};
    log_event(spdlog::level::info, "corvantisd", "node shutdown completed", {});
    return std::nullopt;
}

// Reads the raw arguments because the parsed text is "devnet" both when it was written and when it
// is the default. Both spellings count, "--network devnet" and "--network=devnet".
bool network_written(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--network" || arg.starts_with("--network=")) return true;
    }
    return false;
}

// True when "--help" follows the subcommand `name` on the command line.
bool long_help_requested(int argc, char** argv, const std::string& name) {
    // The order counts: "migrate-storage --help" gives true, "--help migrate-storage" gives false,
    // since that asks for the program's own help.
    bool named = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == name) named = true;
        if (named && arg == "--help") return true;
    }
    return false;
}

}  // namespace

// NOLINTNEXTLINE(bugprone-exception-escape) see the declaration.
int main(int argc, char** argv) {
    (void)node::bound_arenas(node::kNodeArenas);
    install_logging();

    CLI::App app("CORVANTISCOIN full node \xE2\x80\x94 fair launch, 90M cap, privacy by default", kProgramName);
    app.set_version_flag("-V,--version", std::string(kProgramName) + " " + kVersion);
    // Exactly one subcommand is required, so at most one entry of `commands` is selected below.
    app.require_subcommand(1);
    // Lets a subcommand pass options it does not know to the program, so "status --datadir X"
    // works like "--datadir X status". Subcommands take this setting over when they are created,
    // so it has to precede the `add` calls.
    app.fallthrough();
    std::string datadir;
    std::string network_text = "devnet";
    CLI::Option* datadir_opt = app.add_option("--datadir", datadir)->type_name("DATADIR");
    app.add_option("--network", network_text)
        ->type_name("NETWORK")
        ->check(CLI::IsMember({"mainnet", "testnet", "devnet"}))
        ->capture_default_str();

    std::vector<std::pair<CLI::App*, Command>> commands;
    // Registers the subcommand and its Command together, so the two cannot drift apart, and
    // returns the parser for adding options. Options are bound to variables by reference, which is
    // why those variables live in `main` until after the parse.
    auto add = [&](const char* name, const std::string& about, Command c) {
        CLI::App* sub = app.add_subcommand(name, about);
        commands.emplace_back(sub, c);
        return sub;
    };
    add("banner", "", Command::Banner);
    add("init", "", Command::Init);
    add("status", "", Command::Status);
    add("tip", "", Command::Tip);
    add("path", "", Command::Path);

    std::uint32_t blocks = 1;
    std::string mine_seed = "miner.seed";
    CLI::App* mine_cmd = add("mine", "Mine N blocks once (offline convenience)", Command::Mine);
    mine_cmd->add_option("--blocks", blocks)
        ->type_name("BLOCKS")
        ->capture_default_str()
        ->transform(cmdline::decimal_for<std::uint32_t>());
    mine_cmd->add_option("--miner-seed", mine_seed)->type_name("MINER_SEED")->capture_default_str();

    RunOptions ro;
    // Plain texts for the parser to write into. They are copied to the optionals of `ro` after the
    // parse, and only for options that were written.
    std::string listen, rpc_listen, proxy, mobile_listen;
    CLI::App* run_cmd = add("run", "Run full node daemon: P2P + RPC + optional continuous mining", Command::Run);
    CLI::Option* listen_opt = run_cmd->add_option("--listen", listen)->type_name("LISTEN");
    CLI::Option* rpc_opt = run_cmd->add_option("--rpc-listen", rpc_listen)->type_name("RPC_LISTEN");
    run_cmd->add_option("--connect", ro.connect, "Connect to peers (repeatable), host:port")->type_name("CONNECT");
    run_cmd->add_flag("--mine", ro.mine);
    run_cmd->add_option("--miner-seed", ro.miner_seed)->type_name("MINER_SEED")->capture_default_str();
    CLI::Option* proxy_opt =
        run_cmd->add_option("--proxy", proxy, "SOCKS5 proxy for outbound P2P. Tor: `127.0.0.1:9050`")
            ->type_name("PROXY");
    CLI::Option* mobile_opt =
        run_cmd
            ->add_option("--mobile-listen", mobile_listen,
                         "Public phone API (HTTP). Only status/scan_feed/submit_tx. Example: 0.0.0.0:17888")
            ->type_name("MOBILE_LISTEN");
    run_cmd->add_flag("--introducer", ro.introducer,
                      "Run as a pure introducer: answer the handshake, hand over the address book, hang up. Holds no "
                      "inbound session, so one machine can point thousands of new installs at the network instead of "
                      "the 128 a normal node has seats for. Still syncs and dials out");
    run_cmd->add_flag("--prune", ro.prune,
                      "Drop block bodies older than the 500-block reorg window. UTXO and headers stay. Cannot rescan "
                      "from genesis afterwards. Seeds that serve IBD or --mobile-listen must not set this");
    run_cmd->add_flag("--upnp", ro.upnp,
                      "Ask the router to forward the P2P port (UPnP), renewed every half hour and removed on exit. Off "
                      "by default; refused when a proxy is set, because that node keeps its address private");

    // Two export commands share `out_path` and two import commands share `from_path`. They do not
    // collide, because one subcommand runs per call.
    std::string out_path, from_path;
    add("export-snapshot", "Write `blocks.jsonl` + `snapshot.json`. The importer still verifies PoW",
        Command::ExportSnapshot)
        ->add_option("--out", out_path)
        ->type_name("OUT")
        ->required();
    add("export-checkpoint-snapshot", "Export authenticated state at the newest compiled mainnet checkpoint",
        Command::ExportCheckpointSnapshot)
        ->add_option("--out", out_path)
        ->type_name("OUT")
        ->required();
    CLI::App* migrate_cmd =
        add("migrate-storage", "Rewrite the chain file in the compact binary encoding", Command::MigrateStorage);
    add("import-snapshot", "Load a snapshot directory. Every block is re-checked; this is not a trust shortcut",
        Command::ImportSnapshot)
        ->add_option("--from", from_path)
        ->type_name("FROM")
        ->required();
    CLI::App* import_checkpoint_cmd =
        add("import-checkpoint-snapshot", "Import authenticated checkpoint state into fresh mainnet chain state",
            Command::ImportCheckpointSnapshot);
    import_checkpoint_cmd->add_option("--from", from_path)->type_name("FROM")->required();
    bool force = false;
    add("recover-stalled-fork",
        "Offline escape hatch: back up a stalled-fork chain and reset the datadir to a fresh genesis, keeping the "
        "wallet. The node must be stopped; requires an explicit --network and --datadir, and --force",
        Command::RecoverStalledFork)
        ->add_flag("--force", force);
    cmdline::HelpCommand help;
    cmdline::add_help(app, help);

    // --help on these two shows the long text; -h and the listing the short one.
    const std::array<std::pair<CLI::App*, const char*>, 2> long_help{{
        {migrate_cmd,
         "Rewrite the chain file in the compact binary encoding.\n\n"
         "The binary file takes roughly a quarter of the disk of the JSON file for the same chain, because the JSON "
         "writer renders every hash and range proof as an array of decimal numbers. Only storage changes: block "
         "hashes are computed over the raw field bytes and the P2P wire is untouched, so a converted node speaks to "
         "every other node exactly as before.\n\n"
         "The old file is kept as blocks.jsonl.pre-binary. Delete blocks.bin to go back."},
        {import_checkpoint_cmd,
         "Import authenticated checkpoint state into fresh mainnet chain state.\n\n"
         "This relies on the checkpoint compiled into this binary and is disabled when `CORVANTIS_NO_ASSUME_VALID` "
         "is set."},
    }};
    // Done before the parse, because the parse itself prints the help and would show the short
    // text.
    for (const auto& [sub, text] : long_help) {
        if (long_help_requested(argc, argv, sub->get_name())) sub->description(text);
    }

    // Handled ahead of the parser, which would report a missing subcommand; a bare start shows the
    // whole help on standard error instead.
    if (argc <= 1) {
        std::cerr << app.help();
        return kUsageStatus;
    }
    const std::vector<std::string> args(argv, argv + argc);
    // A returned status means that the parse has already ended the program's work, so it is passed
    // on unchanged.
    if (auto ended = cmdline::parse(app, args, std::cout, std::cerr)) return *ended;
    if (help.sub->parsed()) return cmdline::run_help(app, help, std::cout, std::cerr);

    // Banner is just the starting value; the one parsed subcommand replaces it.
    Command command = Command::Banner;
    for (const auto& [sub, c] : commands) {
        if (sub->parsed()) command = c;
    }
    // The count decides, not the text: "--proxy" with an empty value still reaches `run` as given.
    if (listen_opt->count() != 0) ro.listen = listen;
    if (rpc_opt->count() != 0) ro.rpc_listen = rpc_listen;
    if (proxy_opt->count() != 0) ro.proxy = proxy;
    if (mobile_opt->count() != 0) ro.mobile_listen = mobile_listen;

    Context ctx;
    // The option's check has already limited the text to the three names, so the fallback is not
    // expected to be used.
    ctx.network = types::parse_network(network_text).value_or(types::NetworkId::Devnet);
    ctx.network_explicit = network_written(argc, argv);
    // The default directory depends on the network, so the network must be settled first.
    ctx.datadir = datadir_opt->count() != 0 ? std::filesystem::path(datadir) : storage::default_data_dir(ctx.network);

    // Answered before the lock, so it needs no data directory. An Outcome is true when it holds a
    // Failure, hence 1 for true.
    if (command == Command::Banner) return banner() ? 1 : 0;
    if (command == Command::RecoverStalledFork) {
        // `ctx.datadir` always holds a path, the default one included. The check has to know
        // whether the operator wrote one, so it gets an optional that is empty otherwise.
        const std::optional<std::filesystem::path> written =
            datadir_opt->count() != 0 ? std::optional<std::filesystem::path>(datadir) : std::nullopt;
        if (auto refused = check_before_reset(written, ctx.network_explicit, force)) {
            // NOLINTNEXTLINE(cert-err33-c) nothing is left to tell if standard error fails.
            std::fputs(render_failure(*refused).c_str(), stderr);
            return 1;
        }
    }

    // Declared outside the block so that it outlives the lock object, whose life ends with the
    // block, before the failure is printed.
    Outcome outcome;
    {
        // The information commands change no file, the lock file included.
        const bool reads_only = command == Command::Status || command == Command::Tip || command == Command::Path;
        auto lock = storage::dirlock::acquire(ctx.datadir, reads_only ? storage::dirlock::PidLine::Leave
                                                                      : storage::dirlock::PidLine::Write);
        if (!lock) {
            // NOLINTNEXTLINE(cert-err33-c) nothing is left to tell if standard error fails.
            std::fputs((lock.error().message() + "\n").c_str(), stderr);
            return 1;
        }
        // Every command here runs with the lock held. Banner has returned above and is listed so
        // that the switch names each enumerator and a compiler can point out a new one.
        switch (command) {
            case Command::Init: outcome = init(ctx); break;
            case Command::Status: outcome = status(ctx); break;
            case Command::Tip: outcome = tip(ctx); break;
            case Command::Mine: outcome = mine(ctx, blocks, mine_seed); break;
            case Command::Path: outcome = path(ctx); break;
            case Command::Run: outcome = run(ctx, ro); break;
            case Command::ExportSnapshot: outcome = export_snapshot(ctx.datadir, out_path); break;
            case Command::ImportSnapshot:
                outcome = import_snapshot(ctx.datadir, ctx.network, from_path, store_options());
                break;
            case Command::MigrateStorage: outcome = migrate_storage(ctx.datadir); break;
            case Command::ExportCheckpointSnapshot:
                outcome = export_checkpoint(ctx.datadir, ctx.network, out_path, consensus::anchor_pin(ctx.network),
                                            store_options());
                break;
            case Command::ImportCheckpointSnapshot:
                outcome = import_checkpoint(ctx.datadir, ctx.network, from_path, std::nullopt, store_options());
                break;
            case Command::RecoverStalledFork: outcome = recover_stalled_fork(ctx.datadir, ctx.network, force); break;
            case Command::Banner: break;
        }
    }
    if (!outcome) return 0;
    // NOLINTNEXTLINE(cert-err33-c) nothing is left to tell if standard error fails.
    std::fputs(render_failure(*outcome).c_str(), stderr);
    return 1;
}

}  // namespace corvantisd
