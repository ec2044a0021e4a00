// The subcommand bodies of the wallet program, run after start-up.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "types/network.h"
#include "types/result.h"
#include "wallet/wallet.h"
#include "wallet_cli/wallet_cli.h"

namespace wallet_cli {

// What every body receives besides the wallet.
struct Context {
    std::filesystem::path datadir;
    types::NetworkId network = types::NetworkId::Devnet;
    std::string seed_file;
    std::string rpc;
    RpcTimeouts timeouts;
    Console console;
};

struct SendArgs {
    std::string to;
    std::uint64_t amount = 0;
    bool darks = false;
    std::uint64_t fee_darks = 100'000;
    std::string memo;
};

struct InvoiceArgs {
    std::string reference;
    std::optional<std::uint64_t> darks;
    std::string description;
    std::optional<std::uint64_t> expires_in;
};

struct TillArgs {
    std::uint64_t confirmations = 10;
    bool json = false;
};

// The networks as the command line writes them; their positions are the
// network index.
enum class Net : std::uint8_t { Mainnet, Testnet, Devnet };

namespace command {
struct About {};
struct Init {};
struct Address {};
struct ExportViewKey {};
struct Sync {};
struct Follow {};
struct Rescan {};
struct Balance {};
struct Outputs {};
struct Send {
    SendArgs args;
};
struct NodeStatus {};
struct VerifySupply {};
struct ProveOutput {
    std::string commit;
};
struct ExportReceipt {
    std::string txid;
};
struct VerifyReceipt {
    std::filesystem::path file;
};
struct Invoice {
    InvoiceArgs args;
};
struct Till {
    TillArgs args;
};
}  // namespace command

// One variant per subcommand, in the order of the help listing.
using Commands = std::variant<command::About, command::Init, command::Address, command::ExportViewKey, command::Sync,
                              command::Follow, command::Rescan, command::Balance, command::Outputs, command::Send,
                              command::NodeStatus, command::VerifySupply, command::ProveOutput, command::ExportReceipt,
                              command::VerifyReceipt, command::Invoice, command::Till>;

// The parsed command line.
struct Cli {
    std::optional<std::filesystem::path> datadir;
    Net network = Net::Devnet;
    std::string seed_file = "wallet.seed";
    std::optional<std::string> rpc;
    Commands command;
};

// Start-up and dispatch of a parsed command line: the data directory and
// RPC address resolved, the wallet opened for the commands that need it.
types::Result<void, CliError> dispatch(const Cli& cli, const Console& console);

types::Result<void, CliError> cmd_about(const Context& ctx);
types::Result<void, CliError> cmd_init(const Context& ctx, const wallet::Wallet& w);
types::Result<void, CliError> cmd_address(const Context& ctx, const wallet::Wallet& w);
types::Result<void, CliError> cmd_export_view_key(const Context& ctx, const wallet::Wallet& w);
types::Result<void, CliError> cmd_balance(const Context& ctx, const wallet::Wallet& w);
types::Result<void, CliError> cmd_outputs(const Context& ctx, const wallet::Wallet& w);
types::Result<void, CliError> cmd_sync(const Context& ctx, wallet::Wallet& w);
types::Result<void, CliError> cmd_rescan(const Context& ctx, wallet::Wallet& w);
// `node-status` and `verify-supply`: the method's result, indented, keys sorted.
types::Result<void, CliError> cmd_node_method(const Context& ctx, std::string_view method);
types::Result<void, CliError> cmd_send(const Context& ctx, wallet::Wallet& w, const SendArgs& args);
types::Result<void, CliError> cmd_prove_output(const Context& ctx, const wallet::Wallet& w, std::string_view commit);
types::Result<void, CliError> cmd_export_receipt(const Context& ctx, const wallet::Wallet& w, std::string_view txid);
types::Result<void, CliError> cmd_verify_receipt(const Context& ctx, const std::filesystem::path& file);
types::Result<void, CliError> cmd_invoice(const Context& ctx, wallet::Wallet& w, const InvoiceArgs& args);
types::Result<void, CliError> cmd_till(const Context& ctx, wallet::Wallet& w, const TillArgs& args);

}  // namespace wallet_cli
