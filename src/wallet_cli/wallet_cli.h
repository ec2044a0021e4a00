// The command-line wallet `corvantis-wallet`: a plaintext wallet in a data
// directory, and a running node reached only through its line-delimited
// JSON RPC, one fresh connection per request.
//
// Every invocation runs one subcommand on the calling thread and returns an
// exit status: 0 on success, 1 after a failure (printed as "Error: " with
// its causes), 2 for a usage error of the command line. The program takes no
// lock on the data directory, so it runs beside a node on the same one.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/json/tree.h"
#include "consensus/block.h"
#include "types/result.h"
#include "types/version.h"
#include "wallet/wallet.h"

namespace wallet_cli {

inline constexpr const char* kProgramName = "corvantis-wallet";
inline constexpr const char* kVersion = types::VERSION;

// The node's default RPC port is this plus the network index.
inline constexpr std::uint16_t kRpcPortBase = 17'881;
// A reply line with its line feed is at most this long.
inline constexpr std::size_t kMaxReplyBytes = 16'777'216;
// Blocks asked per get_blocks page, and the most a page may hold.
inline constexpr std::uint64_t kPageBlocks = 128;
// get_blocks pages a sync may have asked for and not yet scanned, each on
// a connection of its own. The node ends a page at about 1 MiB by its own
// estimate; 128 blocks of one coinbase each are 650 kB of text.
inline constexpr std::size_t kPagesInFlight = 8;
// Blocks per scan_subscribe batch.
inline constexpr std::uint64_t kSubscribeBatch = 256;
// Each catch-up of `follow` starts this far below the scan position.
inline constexpr std::uint64_t kFollowRescanDepth = 64;
// A node's text (an error reply) is shown cut to this many bytes.
inline constexpr std::size_t kNodeTextCap = 4'096;
// A receipt file larger than this is refused unread.
inline constexpr std::size_t kMaxReceiptFileBytes = 16'777'216;

// The prefix that marks a refusal by the node and nothing else.
inline constexpr std::string_view kNodeErrorPrefix = "node error:";

// A failed command: its message and the context beneath it, outermost first.
struct CliError {
    std::string message;
    std::vector<std::string> causes;

    static CliError of(std::string message) { return CliError{std::move(message), {}}; }
    static CliError caused(std::string message, std::string cause) {
        return CliError{std::move(message), {std::move(cause)}};
    }
    // This error beneath a new outermost message.
    CliError under(std::string message) &&;

    friend bool operator==(const CliError&, const CliError&) = default;
};

// The wallet library's error with its cause.
CliError from_wallet(const wallet::WalletError& e);

// Where a command's lines go. The program writes to its standard streams;
// tests collect the lines.
struct Console {
    std::function<void(std::string_view)> out;
    std::function<void(std::string_view)> err;

    void line(std::string_view text) const;
    void err_line(std::string_view text) const;
};

// A command waits this long for a wallet another one holds, saying so in
// one line on standard error, before it gives up.
inline constexpr std::chrono::seconds kLockWait{10};
wallet::LockWait lock_wait(const Console& console);

// --- shown text -------------------------------------------------------------

// Text from outside (a node's error, a memo) as it may be shown on a
// terminal: invalid UTF-8 and control characters (C0, DEL, C1) replaced by
// U+FFFD. With `keep_line_feeds` a line feed stays (for multi-line causes).
std::string printable(std::string_view text, bool keep_line_feeds = false);

// "label" padded with dots to 15 characters, a blank, then the value.
std::string report_line(std::string_view label, std::string_view value);

// --- RPC client -----------------------------------------------------------------

struct RpcTimeouts {
    // Zero means none.
    unsigned receive_seconds = 60;
    unsigned send_seconds = 30;
};

// An open connection to the node and the 8 KiB buffer its replies are read
// through. Closed when released.
struct RpcConnection {
    int fd = -1;
    std::vector<char> buffer;
    std::size_t start = 0;
    std::size_t end = 0;

    RpcConnection() = default;
    explicit RpcConnection(int socket) : fd(socket), buffer(8'192) {}
    RpcConnection(RpcConnection&& other) noexcept;
    RpcConnection& operator=(RpcConnection&& other) noexcept;
    RpcConnection(const RpcConnection&) = delete;
    RpcConnection& operator=(const RpcConnection&) = delete;
    ~RpcConnection();

    // "host:port" or "[v6]:port", through the system resolver; every address
    // is tried in turn. "cannot reach corvantisd at {addr}: {reason}".
    static types::Result<RpcConnection, CliError> open(std::string_view addr, const RpcTimeouts& timeouts);
    // Writes all of `bytes`; the operating system's text on failure.
    types::Result<void, CliError> write_all(std::string_view bytes);
};

// The request with "auth" set to CV_RPC_TOKEN when that is set, UTF-8 and
// not empty (sent exactly as set); otherwise unchanged.
codec::json::Value with_rpc_auth(codec::json::Value request);

// The request line of one call: the sorted object, compact, and a line feed.
std::string request_line(std::string_view method, codec::json::Value params);

// One reply line with its line feed (or up to the end of the stream); none
// when the stream ends before any byte. Refuses a line longer than 16 MiB
// and one that is not UTF-8.
types::Result<std::optional<std::string>, CliError> read_rpc_line(RpcConnection& connection);

// One reply line, trimmed and parsed: the "result" (null when absent or when
// the reply is not an object), or "node error: {0}" when "error" is a text.
types::Result<codec::json::Value, CliError> interpret_reply(std::string_view line);

// One request on a new connection; the reply's "result".
types::Result<codec::json::Value, CliError> rpc_call(std::string_view addr, std::string_view method,
                                                     codec::json::Value params, const RpcTimeouts& timeouts = {});
// The same up to the reply line, which is returned as read.
types::Result<std::string, CliError> rpc_reply_line(std::string_view addr, std::string_view method,
                                                    codec::json::Value params, const RpcTimeouts& timeouts = {});

// The blocks of a get_blocks reply line: what interpret_reply and reading
// its result as a block list give, failures word for word.
types::Result<std::vector<consensus::Block>, CliError> read_blocks_reply(std::string_view line);

// Wall-clock Unix seconds; 0 before 1970.
std::uint64_t now_unix();

// --- sync and follow --------------------------------------------------------------

// Refuses a status result that names another network or another genesis
// than `network`'s; a result naming neither passes.
types::Result<void, CliError> check_node_chain(const codec::json::Value& status, std::string_view addr,
                                               types::NetworkId network);

// The node's blocks from `from` to its tip, page by page, checked for
// contiguity; the node's chain and pruning are checked first, before any
// block is asked for. Nothing is scanned.
types::Result<std::vector<consensus::Block>, CliError> fetch_blocks(std::string_view addr, types::NetworkId network,
                                                                    std::uint64_t from,
                                                                    const RpcTimeouts& timeouts = {});

// Fetches from `from`, scans into the wallet (which saves itself) and then
// offers the wallet's pending sends to the node again; a send the node
// refuses is released. The number of owned outputs added.
types::Result<std::uint32_t, CliError> sync(wallet::Wallet& w, std::string_view addr, std::uint64_t from,
                                            const RpcTimeouts& timeouts = {});

// Hands every pending send with a saved transaction to the node; a refusal
// releases that send, no answer stops the round and leaves the rest pending.
// The number released.
types::Result<std::size_t, CliError> offer_pending_sends(wallet::Wallet& w, std::string_view addr,
                                                         const RpcTimeouts& timeouts = {});

// The `follow` command: a first catch-up, then a subscription whose every
// announced batch starts another catch-up from a little below the scan
// position. Ends normally when the node closes the stream.
types::Result<void, CliError> follow(wallet::Wallet& w, std::string_view addr, const Console& console,
                                     const RpcTimeouts& timeouts = {});

// --- the program ---------------------------------------------------------------------

// Runs one command line (argv[0] the program name) and returns the exit
// status. Lines go to `console`.
int run(const std::vector<std::string>& args, const Console& console);

// The process entry: run() on the standard streams.
// An exception escaping here (out of memory) is a fault of the program and ends it.
// NOLINTNEXTLINE(bugprone-exception-escape)
int main(int argc, char** argv);

}  // namespace wallet_cli
