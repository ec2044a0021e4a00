/*
 * Turns a command line into one run of the till. main() binds the options to local values, picks
 * the Command variant from the subcommand that was parsed and hands a filled Cli to run(), which
 * checks network and directory, loads the view key and dispatches. The invoice path validates,
 * stores and then prints a payment URI; the till path loads the invoices, rebuilds the chain once
 * and prints a report line for each. Errors travel back as Result values and become text and an
 * exit code only in main().
 */
#include "till/till.h"

#include <CLI/CLI.hpp>

#include <ostream>

#include "cmdline/decimal.h"
#include "cmdline/parse.h"
#include "codec/json/writer.h"
#include "crypto/group.h"
#include "till/files.h"
#include "till/verify.h"
#include "types/utf8.h"
#include "wallet/payment_request.h"

namespace till {

namespace {

using K = ErrorKind;

types::Unexpected<Error> fail(ErrorKind kind) { return types::fail(Error::of(kind)); }

// At most 64 bytes of UTF-8 with no C0 or C1 control character and no DEL.
bool valid_description(std::string_view text) {
    // The limit counts bytes, not characters: 32 two-byte characters fill it. UTF-8 is checked
    // first because the loop relies on it: in valid text C2 occurs only as a lead byte with its
    // second byte behind it. Empty text passes.
    if (text.size() > DESCRIPTION_BYTES || !types::is_valid_utf8(text)) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        if (b < 0x20 || b == 0x7F) return false;
        // U+0080 to U+009F are the two bytes C2 80 to C2 9F.
        if (b == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return false;
        }
    }
    return true;
}

// Every check comes before the write, so a refused command leaves no new invoice file. The order
// of the checks also decides which error is shown when several things are wrong.
types::Result<void, Error> run_invoice(const InvoiceCommand& cmd, const std::filesystem::path& invoices,
                                       const crypto::ViewKey& key, std::ostream& out) {
    if (!valid_description(cmd.description)) return fail(K::BadDescription);
    auto count = count_invoice_files(invoices);
    if (!count) return types::fail(std::move(count).error());
    // Equality is refused as well, because this run would add one more file.
    if (*count >= INVOICE_LIMIT) return fail(K::InvoiceLimitReached);
    if (!valid_reference(cmd.reference)) return fail(K::BadReferenceOrExpiry);
    // A missing lifetime is accepted and leaves expires_unix unset; a lifetime of zero is an error
    // and not another way to say none.
    if (cmd.expires_in && (*cmd.expires_in == 0 || *cmd.expires_in > MAX_EXPIRES_IN)) {
        return fail(K::BadReferenceOrExpiry);
    }
    wallet::Invoice invoice;
    invoice.reference = cmd.reference;
    invoice.amount_darks = cmd.darks;
    invoice.description = cmd.description;
    invoice.created_unix = now_unix();
    if (cmd.expires_in) invoice.expires_unix = now_unix() + *cmd.expires_in;
    // A value here is the text of the rule the invoice breaks; an empty result means it may be
    // stored.
    if (auto broken = invoice.check()) return types::fail(Error::of(K::InvoiceRule, *broken));
    // The file is written before the URI is printed, so a customer is not given a request for
    // which storing the invoice failed.
    CV_TRY(write_invoice(invoices, invoice));
    out << wallet::counter::request_for(invoice, view_key_address(key), types::NetworkId::Devnet).to_uri() << '\n';
    return {};
}

// The policy and the invoice files are checked before the node is asked, so mistakes on this side
// show without waiting for a download. The chain is rebuilt even when there are no invoices; the
// report is then empty.
types::Result<void, Error> run_till(const TillCommand& cmd, const std::filesystem::path& invoices,
                                    const crypto::ViewKey& key, const std::string& rpc, std::ostream& out) {
    if (cmd.confirmations == 0 || cmd.confirmations > MAX_CONFIRMATIONS) return fail(K::BadConfirmationPolicy);
    auto list = load_invoices(invoices);
    if (!list) return types::fail(std::move(list).error());
    auto rebuilt = rebuild_chain(rpc, key);
    if (!rebuilt) return types::fail(std::move(rebuilt).error());
    for (const wallet::Invoice& invoice : *list) {
        // Status matches the invoice with the incoming rows. Settlement then weighs that status
        // against the tip and the wanted confirmations, so it has to come second.
        const wallet::InvoiceStatus status = wallet::counter::status(invoice, rebuilt->rows, now_unix());
        const wallet::Settlement settlement = wallet::counter::settlement(status, rebuilt->tip, cmd.confirmations);
        out << report_line(invoice, status, settlement, rebuilt->tip, cmd.json);
    }
    return {};
}

}  // namespace

// The view key holds the scan secret as a scalar, and the address needs its public point, so the
// scalar is multiplied by the base point. The spend part is taken over as it is.
crypto::Address view_key_address(const crypto::ViewKey& key) {
    return crypto::Address{crypto::Point::mul_base(key.scan.get()).encode(), key.spend};
}

std::string settlement_word(const wallet::Settlement& settlement) {
    switch (settlement.kind) {
        case wallet::SettlementKind::NotPaid: return "not_paid";
        case wallet::SettlementKind::Unconfirmed: return "unconfirmed";
        case wallet::SettlementKind::Confirming:
            return "confirming:" + std::to_string(settlement.have) + "/" + std::to_string(settlement.need);
        case wallet::SettlementKind::Confirmed: return "confirmed";
        case wallet::SettlementKind::Closed: return "closed";
    }
    // Reached only by a value outside the enumeration. It falls back to the answer that does not
    // report a payment.
    return "not_paid";
}

std::string report_line(const wallet::Invoice& invoice, const wallet::InvoiceStatus& status,
                        const wallet::Settlement& settlement, std::uint64_t tip, bool json) {
    if (!json) {
        return invoice.reference + ": " + status.headline() + " \xE2\x80\x94 " + settlement.headline() + "\n";
    }
    using codec::json::Value;
    // A sorted tree writes its members in name order.
    Value line = Value::object();
    // An invoice without an amount writes null, so each line has the same members whatever the
    // invoice holds.
    line.add_member("asked_darks", invoice.amount_darks ? Value::u64(*invoice.amount_darks) : Value::null());
    line.add_member("candidates", Value::u64(status.candidates.size()));
    line.add_member("invoice", Value::string(status.headline()));
    line.add_member("received_darks", Value::u64(status.received_total));
    line.add_member("reference", Value::string(invoice.reference));
    line.add_member("settlement", Value::string(settlement_word(settlement)));
    line.add_member("tip_height", Value::u64(tip));
    line.add_member("view_only", Value::boolean(true));
    return codec::json::to_text(line) + "\n";
}

// The checks run in this order for every subcommand, so even "address" needs a valid till
// directory and a readable key, though it never contacts the node.
types::Result<void, Error> run(const Cli& cli, std::ostream& out) {
    if (cli.network != "devnet") return fail(K::NotDevnet);
    CV_TRY(check_till_directory(cli.datadir));
    CV_TRY(check_marker(cli.datadir));
    auto key = load_view_key(cli.view_key_file);
    if (!key) return types::fail(std::move(key).error());
    auto invoices = open_invoice_directory(cli.datadir);
    if (!invoices) return types::fail(std::move(invoices).error());

    if (std::holds_alternative<AddressCommand>(cli.command)) {
        out << view_key_address(*key).encode() << '\n';
        return {};
    }
    if (const auto* invoice = std::get_if<InvoiceCommand>(&cli.command)) {
        return run_invoice(*invoice, *invoices, *key, out);
    }
    // The two other alternatives have returned by now. std::get would throw if the variant gained
    // a fourth one that is not handled above.
    return run_till(std::get<TillCommand>(cli.command), *invoices, *key, cli.rpc, out);
}

// NOLINTNEXTLINE(bugprone-exception-escape) see the declaration.
int main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    Cli cli;
    std::string datadir;
    std::string view_key_file;
    InvoiceCommand invoice;
    TillCommand till;

    CLI::App app("", PROGRAM_NAME);
    app.set_version_flag("-V,--version", std::string(PROGRAM_NAME) + " " + PROGRAM_VERSION);
    app.require_subcommand(1);
    // A repeated option is a parse error; without this policy one of the values could win
    // silently.
    const auto once = CLI::MultiOptionPolicy::Throw;
    // Used with transform(), it sees the text of the argument before CLI11 converts it to a
    // number.
    const CLI::Validator u64_only = cmdline::decimal_for<std::uint64_t>();
    // --network is global: the program's and every subcommand's, one value.
    app.add_option("--network", cli.network)->type_name("NETWORK")->capture_default_str()->multi_option_policy(once);
    app.add_option("--datadir", datadir)->type_name("DATADIR")->required()->multi_option_policy(once);
    app.add_option("--view-key-file", view_key_file)->type_name("VIEW_KEY_FILE")->required()->multi_option_policy(once);
    app.add_option("--rpc", cli.rpc)->type_name("RPC")->required()->multi_option_policy(once);

    CLI::App* address_cmd = app.add_subcommand("address");
    CLI::App* invoice_cmd = app.add_subcommand("invoice");
    invoice_cmd->add_option("--reference", invoice.reference)
        ->type_name("REFERENCE")
        ->required()
        ->multi_option_policy(once);
    invoice_cmd->add_option("--darks", invoice.darks)
        ->type_name("DARKS")
        ->required()
        ->transform(u64_only)
        ->multi_option_policy(once);
    invoice_cmd->add_option("--description", invoice.description)->type_name("DESCRIPTION")->multi_option_policy(once);
    invoice_cmd->add_option("--expires-in", invoice.expires_in)
        ->type_name("EXPIRES_IN")
        ->transform(u64_only)
        ->multi_option_policy(once);
    CLI::App* till_cmd = app.add_subcommand("till");
    till_cmd->add_option("--confirmations", till.confirmations)
        ->type_name("CONFIRMATIONS")
        ->capture_default_str()
        ->transform(u64_only)
        ->multi_option_policy(once);
    till_cmd->add_flag("--json", till.json);
    for (CLI::App* sub : {address_cmd, invoice_cmd, till_cmd}) {
        // Bound to the same string as the program's option, so the network may also be named after
        // the subcommand. When it is named nowhere, the default set in Cli stays.
        sub->add_option("--network", cli.network)->type_name("NETWORK")->multi_option_policy(once);
    }

    // A value means the run is over and is the exit code, for help and version as well as for a
    // refused line. The results of parsing are used only after this point.
    if (auto ended = cmdline::parse(app, args, out, err)) return *ended;
    cli.datadir = datadir;
    cli.view_key_file = view_key_file;
    // Exactly one subcommand is required, so when neither of these two was parsed it must have
    // been "address".
    if (invoice_cmd->parsed()) {
        cli.command = std::move(invoice);
    } else if (till_cmd->parsed()) {
        cli.command = till;
    } else {
        cli.command = AddressCommand{};
    }

    auto result = run(cli, out);
    if (!result) {
        err << types::format_error_report(result.error().report());
        return 1;
    }
    return 0;
}

}  // namespace till
