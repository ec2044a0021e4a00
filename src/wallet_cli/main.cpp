// The command line of the wallet program and its start-up: parse, resolve
// the data directory and the RPC address, open the wallet for the commands
// that need one, run the body, print a failure.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <limits>
#include <sstream>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "cmdline/decimal.h"
#include "cmdline/parse.h"
#include "storage/datadir.h"
#include "types/error_report.h"
#include "wallet_cli/commands.h"
#include "wallet_cli/wallet_cli.h"

namespace wallet_cli {

namespace {

// Returned when nothing was typed after the program name, so that a script can tell this from 1,
// the status of a command that ran and failed.
constexpr int kUsageStatus = 2;

// Parsing works with this bare tag because the variant's alternatives carry arguments whose values
// are only known once parsing is over. A new subcommand needs an entry here, an add call and a
// switch case in run, and a branch in dispatch.
enum class Command : std::uint8_t {
    About,
    Init,
    Address,
    ExportViewKey,
    Sync,
    Follow,
    Rescan,
    Balance,
    Outputs,
    Send,
    NodeStatus,
    VerifySupply,
    ProveOutput,
    ExportReceipt,
    VerifyReceipt,
    Invoice,
    Till,
};

// The validators have let only decimal numbers through.
std::uint64_t read_u64(const std::string& text) {
    // Run calls this for the number options of subcommands that were not chosen too. Text that
    // gives no number becomes 0, which does no harm there because those argument structs are never
    // put into the Cli.
    return cmdline::parse_decimal(text, std::numeric_limits<std::uint64_t>::max()).value_or(0);
}

// An empty result means the command may go on. Dispatch calls this ahead of Wallet::open_at, so a
// refused invoice or till never gets as far as opening the data directory.
types::Result<void, CliError> mainnet_checkout_refusal(types::NetworkId network) {
    if (network != types::NetworkId::Mainnet) return {};
    return types::fail(
        CliError::of("the checkout commands are a devnet/testnet prototype and are not enabled on mainnet"));
}

// The message and its causes go through printable one by one, before format_error_report joins
// them, so the layout which that function adds is not itself altered.
void print_failure(const Console& console, const CliError& e) {
    types::ErrorReport report;
    report.message = printable(e.message, true);
    for (const std::string& cause : e.causes) report.causes.push_back(printable(cause, true));
    console.err(types::format_error_report(report));
}

}  // namespace

// Returns 0 when the body succeeded, 1 when it failed, 2 when there were no arguments, or the
// status that the parser or the help command ended with. The parser writes into the local
// variables below by reference, so they must stay alive and in place until parsing is done.
int run(const std::vector<std::string>& args, const Console& console) {
    CLI::App app("CORVANTISCOIN wallet", kProgramName);
    app.set_version_flag("-V,--version", std::string(kProgramName) + " " + kVersion);
    // Exactly one subcommand has to be given. The lookup after parsing relies on this to find its
    // match.
    app.require_subcommand(1);
    // Lets a global option stand after the subcommand too, as in "balance --network testnet".
    // Subcommands copy this setting from the app when they are created, so it has to come before
    // the first add.
    app.fallthrough();

    // The starting values are the defaults for options left out. The data directory and RPC
    // address have no fixed default, as both depend on the network, so they stay empty here and
    // their option pointers tell whether they were given.
    std::string datadir, network_text = "devnet", seed_file = "wallet.seed", rpc;
    CLI::Option* datadir_opt = app.add_option("--datadir", datadir)->type_name("DATADIR");
    // The check admits only these three spellings. The conversion to Net further down depends on
    // it, because there whatever is neither mainnet nor testnet counts as devnet.
    app.add_option("--network", network_text)
        ->type_name("NETWORK")
        ->check(CLI::IsMember({"mainnet", "testnet", "devnet"}))
        ->capture_default_str();
    app.add_option("--seed-file", seed_file)->type_name("SEED_FILE")->capture_default_str();
    CLI::Option* rpc_opt =
        app.add_option("--rpc", rpc, "corvantisd RPC host:port (default 127.0.0.1:<network rpc port>)")
            ->type_name("RPC");

    // Pairs each parser subcommand with its tag, so that after parsing the chosen one is found by
    // asking each entry whether it was parsed.
    std::vector<std::pair<CLI::App*, Command>> commands;
    auto add = [&](const char* name, const char* about, Command c) {
        CLI::App* sub = app.add_subcommand(name, about);
        commands.emplace_back(sub, c);
        return sub;
    };
    // Numbers are bound as text: the transform checks them during parsing, where a bad value
    // becomes an ordinary usage error, and read_u64 converts them afterwards.
    const auto u64_option = [](CLI::App* sub, const char* name, std::string& into, const char* value_name,
                               const char* help) {
        return sub->add_option(name, into, help)
            ->type_name(value_name)
            ->transform(cmdline::decimal_for<std::uint64_t>());
    };

    add("about", "", Command::About);
    add("init", "Create the wallet if it does not exist and print the address", Command::Init);
    add("address", "Print the receive address", Command::Address);
    add("export-view-key", "Print the watch-only view key. Reveals amounts and memos; cannot spend",
        Command::ExportViewKey);
    add("sync", "Pull blocks from the node and find outputs belonging to this wallet", Command::Sync);
    add("follow", "Stay connected to the node and scan every new block as it lands", Command::Follow);
    add("rescan", "Discard local scan state and re-scan from genesis", Command::Rescan);
    add("balance", "", Command::Balance);
    add("outputs", "List owned outputs", Command::Outputs);

    SendArgs send;
    // This text is the fee default that counts. Run overwrites send.fee_darks from it even when
    // the option is absent, so changing only the default in SendArgs would have no effect on the
    // command line.
    std::string send_amount, send_fee = "100000";
    CLI::App* send_cmd = add("send", "", Command::Send);
    send_cmd->add_option("--to", send.to, "Recipient address (cv1\xE2\x80\xA6)")->type_name("TO")->required();
    u64_option(send_cmd, "--amount", send_amount, "AMOUNT", "Amount in whole CORVA unless --darks is given")
        ->required();
    // The flag just travels along with the number, and nothing is scaled here: "--amount 5" gives
    // amount 5 with or without it, and only the flag tells the body which unit is meant.
    send_cmd->add_flag("--darks", send.darks);
    u64_option(send_cmd, "--fee-darks", send_fee, "FEE_DARKS", "")->capture_default_str();
    send_cmd->add_option("--memo", send.memo)->type_name("MEMO")->capture_default_str();

    add("node-status", "", Command::NodeStatus);
    add("verify-supply", "Ask the node to re-prove the global supply invariant", Command::VerifySupply);

    std::string commit, txid, receipt_file;
    add("prove-output", "Prove one received output without sharing the view key", Command::ProveOutput)
        ->add_option("--commit", commit, "Output commitment hex (txid of a receive/mine history line)")
        ->type_name("COMMIT")
        ->required();
    add("export-receipt", "Export a signed receipt for a history entry (txid prefix ok)", Command::ExportReceipt)
        ->add_option("--txid", txid)
        ->type_name("TXID")
        ->required();
    add("verify-receipt", "Verify a receipt JSON file", Command::VerifyReceipt)
        ->add_option("--file", receipt_file)
        ->type_name("FILE")
        ->required();

    InvoiceArgs invoice;
    std::string invoice_darks, invoice_expires;
    CLI::App* invoice_cmd = add("invoice",
                                "Checkout prototype (devnet/testnet only): write an invoice and print the payment "
                                "request that settles it",
                                Command::Invoice);
    invoice_cmd
        ->add_option("--reference", invoice.reference,
                     "Your reference. A payment settles the invoice only by quoting it")
        ->type_name("REFERENCE")
        ->required();
    // The option pointer is kept so that a missing amount reaches the body as no value, while
    // "--darks 0" arrives as a present 0. The expiry below is handled the same way.
    CLI::Option* invoice_darks_opt =
        u64_option(invoice_cmd, "--darks", invoice_darks, "DARKS", "Amount in darks. Omit to let the payer choose");
    invoice_cmd->add_option("--description", invoice.description)->type_name("DESCRIPTION")->capture_default_str();
    CLI::Option* invoice_expires_opt = u64_option(invoice_cmd, "--expires-in", invoice_expires, "EXPIRES_IN",
                                                  "Your own deadline, seconds from now. Late payments still count");

    TillArgs till;
    // As with the send fee, this text and not the default in TillArgs decides the threshold when
    // the option is left out, so the two should be kept equal.
    std::string till_confirmations = "10";
    CLI::App* till_cmd = add("till",
                             "Checkout prototype (devnet/testnet only): sync, then show every invoice with its "
                             "current confirmation-policy status",
                             Command::Till);
    u64_option(till_cmd, "--confirmations", till_confirmations, "CONFIRMATIONS",
               "Confirmation threshold; reaching it does not remove reorg risk")
        ->capture_default_str();
    till_cmd->add_flag("--json", till.json, "Print JSON lines instead of text");

    cmdline::HelpCommand help;
    cmdline::add_help(app, help);

    // The parser writes into these buffers and not to the process streams, so its text reaches the
    // user through the same Console as everything else.
    std::ostringstream parser_out, parser_err;
    const auto flush_parser = [&] {
        if (!parser_out.str().empty()) console.out(parser_out.str());
        if (!parser_err.str().empty()) console.err(parser_err.str());
    };
    // The first argument is the program name, so a size of 1 means that nothing was typed. Testing
    // this before parsing shows the whole help text in place of a complaint about a missing
    // subcommand.
    if (args.size() <= 1) {
        console.err(app.help());
        return kUsageStatus;
    }
    // A value here is an exit status and means that the run is over; no value means carry on. The
    // buffers are flushed before that is tested, so the parser's text appears in both cases.
    std::optional<int> ended = cmdline::parse(app, args, parser_out, parser_err);
    if (!ended && help.sub->parsed()) ended = cmdline::run_help(app, help, parser_out, parser_err);
    flush_parser();
    if (ended) return *ended;

    // About is only a starting value. One subcommand must have been given, and help, which is not
    // in the table, was dealt with above.
    Command chosen = Command::About;
    for (const auto& [sub, c] : commands)
        if (sub->parsed()) chosen = c;

    Cli cli;
    // Left unset when the option was not given, so that dispatch can choose the directory by
    // network.
    if (datadir_opt->count() != 0) cli.datadir = std::filesystem::path(datadir);
    cli.network = network_text == "mainnet" ? Net::Mainnet : network_text == "testnet" ? Net::Testnet : Net::Devnet;
    cli.seed_file = seed_file;
    if (rpc_opt->count() != 0) cli.rpc = rpc;
    // These conversions must come before the switch, which copies the argument structs into the
    // command; a later change to send, invoice or till would not reach the body.
    send.amount = read_u64(send_amount);
    send.fee_darks = read_u64(send_fee);
    if (invoice_darks_opt->count() != 0) invoice.darks = read_u64(invoice_darks);
    if (invoice_expires_opt->count() != 0) invoice.expires_in = read_u64(invoice_expires);
    till.confirmations = read_u64(till_confirmations);
    // There is no default label, so a compiler that warns about unhandled enumerators will point
    // out a tag added without a case.
    switch (chosen) {
        case Command::About: cli.command = command::About{}; break;
        case Command::Init: cli.command = command::Init{}; break;
        case Command::Address: cli.command = command::Address{}; break;
        case Command::ExportViewKey: cli.command = command::ExportViewKey{}; break;
        case Command::Sync: cli.command = command::Sync{}; break;
        case Command::Follow: cli.command = command::Follow{}; break;
        case Command::Rescan: cli.command = command::Rescan{}; break;
        case Command::Balance: cli.command = command::Balance{}; break;
        case Command::Outputs: cli.command = command::Outputs{}; break;
        case Command::Send: cli.command = command::Send{send}; break;
        case Command::NodeStatus: cli.command = command::NodeStatus{}; break;
        case Command::VerifySupply: cli.command = command::VerifySupply{}; break;
        case Command::ProveOutput: cli.command = command::ProveOutput{commit}; break;
        case Command::ExportReceipt: cli.command = command::ExportReceipt{txid}; break;
        case Command::VerifyReceipt: cli.command = command::VerifyReceipt{receipt_file}; break;
        case Command::Invoice: cli.command = command::Invoice{invoice}; break;
        case Command::Till: cli.command = command::Till{till}; break;
    }
    // Bodies hand their failures back as a CliError and this is where they are printed, so a body
    // that also printed its own would show it twice.
    auto outcome = dispatch(cli, console);
    if (outcome) return 0;
    print_failure(console, outcome.error());
    return 1;
}

types::Result<void, CliError> dispatch(const Cli& cli, const Console& console) {
    Context ctx;
    // The cast carries the number over unchanged, so Net and types::NetworkId must keep the same
    // order. Reordering either one would silently select another network.
    ctx.network = static_cast<types::NetworkId>(cli.network);
    ctx.datadir = cli.datadir.value_or(storage::default_data_dir(ctx.network));
    ctx.seed_file = cli.seed_file;
    // Each network has its own default port, the base plus the network's index: devnet is at
    // position 2, so it gets kRpcPortBase + 2. An address from the command line is taken as it was
    // written.
    ctx.rpc = cli.rpc.value_or("127.0.0.1:" +
                               std::to_string(kRpcPortBase + static_cast<unsigned>(types::index(ctx.network))));
    ctx.console = console;

    // The commands that need no wallet, and the checkout's mainnet refusal
    // before anything is touched.
    if (std::holds_alternative<command::About>(cli.command)) return cmd_about(ctx);
    // The two node queries and the receipt check return before the wallet is opened, so they also
    // work where no wallet can be opened.
    if (std::holds_alternative<command::NodeStatus>(cli.command)) return cmd_node_method(ctx, "status");
    if (std::holds_alternative<command::VerifySupply>(cli.command)) return cmd_node_method(ctx, "verify_supply");
    if (const auto* v = std::get_if<command::VerifyReceipt>(&cli.command)) return cmd_verify_receipt(ctx, v->file);
    if (std::holds_alternative<command::Invoice>(cli.command) || std::holds_alternative<command::Till>(cli.command)) {
        CV_TRY(mainnet_checkout_refusal(ctx.network));
    }

    auto opened = wallet::Wallet::open_at(ctx.datadir, ctx.network, ctx.seed_file, lock_wait(ctx.console));
    if (!opened) return types::fail(from_wallet(opened.error()));
    wallet::Wallet w = std::move(opened).value();
    // The notice goes to the error stream, which keeps standard output clear for results such as
    // the JSON lines of till.
    if (w.interrupted_save) {
        ctx.console.err_line("an interrupted save was moved aside as " + w.interrupted_save->string() +
                             "; the wallet opens as last saved");
    }
    // The visitor is instantiated once per alternative, and if constexpr drops the branches that
    // do not match. A plain if would not compile, since members such as c.args exist only in some
    // of the types.
    const auto body = [&](const auto& c) -> types::Result<void, CliError> {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, command::Init>) return cmd_init(ctx, w);
        if constexpr (std::is_same_v<C, command::Address>) return cmd_address(ctx, w);
        if constexpr (std::is_same_v<C, command::ExportViewKey>) return cmd_export_view_key(ctx, w);
        if constexpr (std::is_same_v<C, command::Sync>) return cmd_sync(ctx, w);
        if constexpr (std::is_same_v<C, command::Follow>) return follow(w, ctx.rpc, ctx.console, ctx.timeouts);
        if constexpr (std::is_same_v<C, command::Rescan>) return cmd_rescan(ctx, w);
        if constexpr (std::is_same_v<C, command::Balance>) return cmd_balance(ctx, w);
        if constexpr (std::is_same_v<C, command::Outputs>) return cmd_outputs(ctx, w);
        if constexpr (std::is_same_v<C, command::Send>) return cmd_send(ctx, w, c.args);
        if constexpr (std::is_same_v<C, command::ProveOutput>) return cmd_prove_output(ctx, w, c.commit);
        if constexpr (std::is_same_v<C, command::ExportReceipt>) return cmd_export_receipt(ctx, w, c.txid);
        if constexpr (std::is_same_v<C, command::Invoice>) return cmd_invoice(ctx, w, c.args);
        if constexpr (std::is_same_v<C, command::Till>) return cmd_till(ctx, w, c.args);
        // Only alternatives without a branch get here: About, NodeStatus, VerifySupply and
        // VerifyReceipt, which have already returned above but which std::visit still has to
        // cover. A new wallet command without its own branch would end here and report success
        // without doing anything.
        return {};
    };
    return std::visit(body, cli.command);
}

// NOLINTNEXTLINE(bugprone-exception-escape) see the declaration.
int main(int argc, char** argv) {
    std::vector<std::string> args;
    args.reserve(static_cast<std::size_t>(argc));
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
    // The order matters: the first function is the output side, the second the error side.
    // Standard output is flushed after each write because it is usually buffered when piped, and a
    // long-running follow would otherwise show its lines late. Standard error is not fully
    // buffered to begin with.
    const Console console{
        [](std::string_view text) {
            // NOLINTNEXTLINE(cert-err33-c) nothing is left to tell if standard output fails.
            std::fwrite(text.data(), 1, text.size(), stdout);
            // NOLINTNEXTLINE(cert-err33-c) as above.
            std::fflush(stdout);
        },
        [](std::string_view text) {
            // NOLINTNEXTLINE(cert-err33-c) nothing is left to tell if standard error fails.
            std::fwrite(text.data(), 1, text.size(), stderr);
        },
    };
    return run(args, console);
}

}  // namespace wallet_cli
