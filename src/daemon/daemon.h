// The node daemon: one data directory per network, either a running node
// (`run`) or one maintenance task and exit.
//
// The namespace is corvantisd, not daemon: the C library declares a
// function daemon() at global scope, and the two names cannot coexist.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "consensus/chain.h"
#include "consensus/checkpoints.h"
#include "crypto/keys.h"
#include "node/config.h"
#include "stop_signals/stop_signals.h"
#include "storage/chain_store.h"
#include "types/network.h"
#include "types/result.h"
#include "types/version.h"

namespace corvantisd {

inline constexpr const char* kProgramName = "corvantisd";
inline constexpr const char* kVersion = types::VERSION;

// A failed subcommand: its message and the context it passed through,
// outermost first.
struct Failure {
    std::string message;
    std::vector<std::string> causes;
};

// "Error: " and the message, then, with causes, a blank line, "Caused by:"
// and one line per cause (indented by four spaces when alone, numbered in
// five columns when several; continuation lines kept at that depth).
std::string render_failure(const Failure& failure);

// A report line: the label padded with dots to 15 characters, a blank and
// the value.
std::string report_line(std::string_view label, std::string_view value);

// Writes one whole line to standard output in a single call, so a log line
// written by another thread never lands in the middle of it.
void print_line(std::string_view text);

// Blocks of a chain: its compact headers, or the first held height plus the
// bodies held when there are none.
std::uint64_t block_count(const consensus::Chain& chain);

// The `status` report of a loaded chain, on standard output.
void print_status(const consensus::Chain& chain, const std::filesystem::path& datadir, types::NetworkId network);

// The tip block in pretty JSON, or "null" for a chain without bodies.
void print_tip(const consensus::Chain& chain);

// The miner's keys from the 64 hex digits of a key file (white space around
// them allowed).
std::variant<crypto::WalletKeys, Failure> parse_miner_seed(std::span<const std::uint8_t> content);

// Reads the key file, or creates it from fresh random bytes (mode 0600,
// never through a link) and says so on standard output.
std::variant<crypto::WalletKeys, Failure> load_or_create_miner(const std::filesystem::path& path);

// An absolute --miner-seed stands alone; any other lies in the data directory.
std::filesystem::path miner_seed_path(const std::filesystem::path& datadir, const std::string& value);

// Mines and applies `blocks` blocks on the local processors, printing a line
// after each.
std::optional<Failure> mine_blocks(consensus::Chain& chain, const crypto::WalletKeys& keys, std::uint32_t blocks);

// The listeners `run` opens, as configured.
struct ListenerPlan {
    std::string listen;
    std::string rpc_listen;
    std::optional<std::string> mobile_listen;
    node::EnvLookup env;
};

// Binds each listener of `plan` once and lets it go again: a port that is
// taken ends `run` before the node starts, naming the option and address
// ("--rpc-listen 127.0.0.1:17883 is in use").
std::optional<Failure> check_listeners(const ListenerPlan& plan);

// The warning for a proxy setting whose SOCKS5 endpoint does not take a
// connection; nothing for no proxy, an answering one or a setting that does
// not parse.
std::optional<std::string> silent_proxy_warning(const std::optional<std::string>& setting);

// --- maintenance subcommands ---------------------------------------------------
// Each runs with the data directory locked and prints its own report lines.

// Copies the committed part of the block file into `out` with "snapshot.json".
std::optional<Failure> export_snapshot(const std::filesystem::path& datadir, const std::filesystem::path& out);
// Validates a snapshot directory (or one block file) as foreign data in a
// staging directory, then installs it in place of the directory's chain.
std::optional<Failure> import_snapshot(const std::filesystem::path& datadir, types::NetworkId network,
                                       const std::filesystem::path& from, const storage::StoreOptions& options);
// Rewrites "blocks.jsonl" as "blocks.bin", keeping the old file beside it.
std::optional<Failure> migrate_storage(const std::filesystem::path& datadir);

// Writes the checkpoint snapshot of the directory's archive chain at `pin`;
// without a pin (this build carries none) the build step refuses.
std::optional<Failure> export_checkpoint(const std::filesystem::path& datadir, types::NetworkId network,
                                         const std::filesystem::path& out,
                                         const std::optional<consensus::Checkpoint>& pin,
                                         const storage::StoreOptions& options);
// Installs a checkpoint snapshot file into a fresh mainnet directory.
std::optional<Failure> import_checkpoint(const std::filesystem::path& datadir, types::NetworkId network,
                                         const std::filesystem::path& from,
                                         const std::optional<consensus::Checkpoint>& pin,
                                         const storage::StoreOptions& options);

// The stalled-fork reset's checks before the directory is created or
// locked: an explicit network and directory, --force, a real directory and
// no linked lock file.
std::optional<Failure> check_before_reset(const std::optional<std::filesystem::path>& datadir, bool network_explicit,
                                          bool force);
std::optional<Failure> recover_stalled_fork(const std::filesystem::path& datadir, types::NetworkId network, bool force);

// The stop flag and its handler, shared with the desktop: set only by the
// handler, read by the wait loop of `run`.
namespace stop_signals = ::stop_signals;

// The program: parses the command line, takes the data-directory lock and
// runs the subcommand; returns the exit status.
// An exception escaping here (out of memory) is a fault of the program and ends it.
// NOLINTNEXTLINE(bugprone-exception-escape)
int main(int argc, char** argv);

}  // namespace corvantisd
