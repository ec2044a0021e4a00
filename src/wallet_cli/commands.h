// The subcommand bodies of the wallet program, run after start-up.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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
