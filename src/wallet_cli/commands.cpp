// The subcommand bodies. Each gets the opened wallet (or none), the RPC
// address and the console, prints its lines and returns its failure.
#include "wallet_cli/commands.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "codec/io/io_error.h"
#include "codec/json/writer.h"
#include "codec/records/body.h"
#include "crypto/keys.h"
#include "types/amount.h"
#include "types/utf8.h"
#include "wallet/counter.h"
#include "wallet/receipt.h"

namespace wallet_cli {

using codec::json::Value;

namespace {

// Characters, not bytes: a UTF-8 continuation byte starts none.
std::size_t char_count(std::string_view text) {
    // UTF-8 continuation bytes have 10 as their top two bits, so masking with 0xC0 gives 0x80. For
    // the bytes C3 A9 (one accented letter) the first masks to C0 and counts, the second to 80 and
    // does not: the result is 1.
    std::size_t n = 0;
    for (const char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

// Width is measured with char_count, so non-ASCII text gets as many spaces as its characters need,
// not its bytes. Text already at or over the width comes back whole; it is never cut.
std::string pad_right(std::string text, std::size_t width) {
    const std::size_t n = char_count(text);
    if (n < width) text.append(width - n, ' ');
    return text;
}

// The whole file, at most kMaxReceiptFileBytes, as UTF-8 text.
types::Result<std::string, CliError> read_receipt_file(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return types::fail(CliError::of(file.string() + ": " + codec::IoError::from_errno(errno).message()));
    std::string text;
    std::array<char, 65'536> chunk{};
    int failed = 0;
    // The loop goes on while the size equals the limit, because only one more read tells a file of
    // exactly the limit from a longer one. The text can therefore exceed the limit by at most one
    // chunk before reading stops, whatever the file's real size.
    while (text.size() <= kMaxReceiptFileBytes) {
        const ssize_t n = ::read(fd, chunk.data(), chunk.size());
        // A signal that interrupts the read is no failure of the file; the same read is tried
        // again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Kept in a local because the close below may overwrite errno before the message is
            // built.
            failed = errno;
            break;
        }
        if (n == 0) break;
        text.append(chunk.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (failed != 0) {
        return types::fail(CliError::of(file.string() + ": " + codec::IoError::from_errno(failed).message()));
    }
    // An oversized file is refused as a whole. Passing on the part read so far would hand the
    // verifier a truncated receipt.
    if (text.size() > kMaxReceiptFileBytes) {
        return types::fail(
            CliError::of("receipt file is larger than " + std::to_string(kMaxReceiptFileBytes) + " bytes"));
    }
    // Checked on the joined text, not chunk by chunk, since a chunk boundary can fall inside a
    // multi-byte character.
    if (!types::is_valid_utf8(std::string_view(text))) return types::fail(CliError::of("receipt file is not UTF-8"));
    return text;
}

// Counts bytes, unlike pad_right, so it lines up columns of ASCII text only.
std::string pad_left(std::string text, std::size_t width) {
    if (text.size() < width) text.insert(0, width - text.size(), ' ');
    return text;
}

// Lowercase, high half of each byte first, two digits a byte: 0x0a becomes "0a", with its leading
// zero kept.
std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 0x0F];
    }
    return out;
}

// The settlement as a word for the JSON lines of cmd_till. Only the confirming state carries
// numbers: have 2 and need 6 give "confirming:2/6".
std::string settlement_word(const wallet::Settlement& s) {
    switch (s.kind) {
        case wallet::SettlementKind::NotPaid: return "not_paid";
        case wallet::SettlementKind::Unconfirmed: return "unconfirmed";
        case wallet::SettlementKind::Confirming:
            return "confirming:" + std::to_string(s.have) + "/" + std::to_string(s.need);
        case wallet::SettlementKind::Confirmed: return "confirmed";
        case wallet::SettlementKind::Closed: return "closed";
    }
    // Reached only by a value outside the listed kinds. It falls back to the unpaid word, so an
    // unexpected state is never reported as a settled payment.
    return "not_paid";
}

}  // namespace

// --- information ------------------------------------------------------------------

types::Result<void, CliError> cmd_about(const Context& ctx) {
    ctx.console.line("CORVANTISCOIN (CORVA) wallet");
    ctx.console.line("Protocol v8");
    // The escapes are the two UTF-8 bytes of a middle dot. The space after each pair also ends the
    // hex escape; a hex digit directly behind it would be read as part of it.
    ctx.console.line("Shielded by default \xC2\xB7 100% fee burn \xC2\xB7 RPC " + ctx.rpc);
    return {};
}

// Only reports on a wallet that is already open. It prints the path of the seed file, not the seed
// itself.
types::Result<void, CliError> cmd_init(const Context& ctx, const wallet::Wallet& w) {
    ctx.console.line(report_line("wallet", w.seed_path.string()));
    ctx.console.line(report_line("network", types::fmt(ctx.network)));
    ctx.console.line(report_line("address", w.address_string()));
    ctx.console.line("");
    ctx.console.line("Back up the seed file. Losing it loses the coins permanently.");
    return {};
}

types::Result<void, CliError> cmd_address(const Context& ctx, const wallet::Wallet& w) {
    ctx.console.line(w.address_string());
    return {};
}

types::Result<void, CliError> cmd_export_view_key(const Context& ctx, const wallet::Wallet& w) {
    const crypto::SecretBuffer key = w.view_key_string();
    // The key is copied out of its SecretBuffer into an ordinary string, which does not clear its
    // memory on release; hence the explicit wipe once the line has been written.
    std::string line(reinterpret_cast<const char*>(key.data()), key.size());
    line += '\n';
    ctx.console.out(line);
    wallet::wipe_text(line);
    // The warning goes to the error stream, so standard output holds the key line alone and can be
    // redirected.
    ctx.console.err_line("");
    ctx.console.err_line("This key reveals every amount and memo you send or receive.");
    ctx.console.err_line("It cannot spend. Share it only with someone you want to have that view.");
    return {};
}

types::Result<void, CliError> cmd_balance(const Context& ctx, const wallet::Wallet& w) {
    ctx.console.line(types::format_amount(w.balance()));
    ctx.console.line(report_line("outputs", std::to_string(w.spendable_count())));
    return {};
}

types::Result<void, CliError> cmd_outputs(const Context& ctx, const wallet::Wallet& w) {
    // Spent outputs are listed too, in the order the wallet stores them.
    for (const wallet::OwnedOutput& o : w.db.outputs) {
        std::string line = o.spent ? "spent " : "unspent";
        line += ' ';
        line += pad_left(types::format_amount(o.value), 18);
        line += "  height=";
        line += pad_right(std::to_string(o.height), 8);
        line += ' ';
        // Sixteen digits are the first 8 of the commitment's 32 bytes: enough to tell rows apart
        // by eye, but not the full commitment.
        line += hex(o.commit).substr(0, 16);
        if (!o.memo.empty()) line += "  memo: " + printable(o.memo);
        ctx.console.line(line);
    }
    return {};
}

types::Result<void, CliError> cmd_sync(const Context& ctx, wallet::Wallet& w) {
    auto added = sync(w, ctx.rpc, w.db.birth_height, ctx.timeouts);
    if (!added) return types::fail(std::move(added).error());
    ctx.console.line("scanned to height " + std::to_string(w.db.scanned_to));
    ctx.console.line(report_line("new outputs", std::to_string(*added)));
    ctx.console.line(report_line("balance", types::format_amount(w.balance())));
    return {};
}

// The node is asked for every block before the scan state is discarded, so
// an unreachable or pruned node leaves the wallet as it was.
types::Result<void, CliError> cmd_rescan(const Context& ctx, wallet::Wallet& w) {
    // Starts at block 0, not at the birth height that cmd_sync passes, so outputs below that
    // height are looked at as well. The fetched blocks are all held in memory until the scan.
    auto blocks = fetch_blocks(ctx.rpc, w.network, 0, ctx.timeouts);
    if (!blocks) return types::fail(std::move(blocks).error());
    if (auto reset = w.reset_scan(); !reset) return types::fail(from_wallet(reset.error()));
    std::uint32_t found = 0;
    if (!blocks->empty()) {
        auto scanned = w.scan_blocks(*blocks);
        if (!scanned) return types::fail(from_wallet(scanned.error()));
        found = *scanned;
    }
    ctx.console.line("rescanned from genesis, found " + std::to_string(found) + " output(s)");
    ctx.console.line(report_line("balance", types::format_amount(w.balance())));
    return {};
}

// Serves node methods that need no parameters: the name is passed on as given with an empty
// object, and the result is printed whatever its shape.
types::Result<void, CliError> cmd_node_method(const Context& ctx, std::string_view method) {
    auto result = rpc_call(ctx.rpc, method, Value::object(), ctx.timeouts);
    if (!result) return types::fail(std::move(result).error());
    ctx.console.line(codec::json::to_pretty_text(*result));
    return {};
}

// --- send -------------------------------------------------------------------------------

types::Result<void, CliError> cmd_send(const Context& ctx, wallet::Wallet& w, const SendArgs& a) {
    auto to = crypto::Address::decode(a.to);
    if (!to)
        return types::fail(CliError::of("recipient address rejected: " + std::string(crypto::message(to.error()))));
    // Without the darks flag the argument counts whole coins; from here on the amount is in darks
    // in both cases.
    std::uint64_t amount = a.amount;
    if (!a.darks) {
        // Dividing first finds the largest count whose product still fits. With a maximum of 255
        // and 100 darks a coin the limit would be 2: 2 gives 200, while 3 would wrap round to 44.
        if (a.amount > std::numeric_limits<std::uint64_t>::max() / types::DARKS_PER_COIN) {
            return types::fail(CliError::of("amount overflow"));
        }
        amount = a.amount * types::DARKS_PER_COIN;
    }
    auto tx = w.create_payment(*to, amount, a.fee_darks, a.memo);
    if (!tx) return types::fail(from_wallet(tx.error()));
    const std::string txid = tx->txid().fmt();
    // Recorded before it is submitted. In the other order, a crash or lost answer after submission
    // could leave the node holding a payment the wallet knows nothing about.
    if (auto recorded = w.mark_pending_spend(*tx, amount, a.memo); !recorded) {
        return types::fail(from_wallet(recorded.error()));
    }

    Value params = Value::object();
    params.add_member("tx", codec::json::to_value(*tx));
    auto answer = rpc_call(ctx.rpc, "submit_tx", std::move(params), ctx.timeouts);
    if (!answer) {
        CliError failure = std::move(answer).error();
        // The prefix marks an answer from the node itself, a definite refusal, so the recorded
        // send can be released. Any other failure leaves the outcome open: the node may have taken
        // the transaction, and releasing its inputs could let a second payment spend them. The
        // test reads the message text, so rpc_call must keep that prefix.
        if (failure.message.starts_with(kNodeErrorPrefix)) {
            wallet::CommitSet inputs;
            for (const ledger::Input& in : tx->inputs) inputs.insert(in.commit.bytes);
            const std::vector<std::string> ids{txid};
            if (auto released = w.release_sends(ids, inputs); !released) {
                return types::fail(from_wallet(released.error()));
            }
            return types::fail(CliError::caused("the node refused the payment; nothing was sent", failure.message));
        }
        return types::fail(std::move(failure).under(
            "no answer from the node; the payment stays pending and is offered again on the next sync"));
    }
    // The answer must repeat our txid as a string. A missing, non-string or different value does
    // not show what became of the payment, so nothing is released here.
    const Value* echoed = answer->is_object() ? answer->find("txid") : nullptr;
    if (echoed == nullptr || echoed->kind() != codec::json::Kind::string || echoed->as_string() != txid) {
        return types::fail(CliError::of("the node answered for a different transaction; the payment stays pending"));
    }
    ctx.console.line(report_line("sent", types::format_amount(amount)));
    ctx.console.line(report_line("fee (burned)", types::format_amount(a.fee_darks)));
    ctx.console.line(report_line("txid", txid));
    ctx.console.line(report_line("node", codec::json::to_text(*answer)));
    ctx.console.line("");
    ctx.console.line("The transaction is in the mempool until a block is mined.");
    return {};
}

// --- receipts ---------------------------------------------------------------------------

types::Result<void, CliError> cmd_prove_output(const Context& ctx, const wallet::Wallet& w, std::string_view commit) {
    // The receipt JSON is printed without labels or notes, so the output can be redirected to a
    // file as it stands.
    auto receipt = w.prove_output(commit);
    if (!receipt) return types::fail(from_wallet(receipt.error()));
    ctx.console.line(receipt->to_json());
    return {};
}

// Same output as cmd_prove_output, but the receipt is looked up by transaction id instead of by
// commitment.
types::Result<void, CliError> cmd_export_receipt(const Context& ctx, const wallet::Wallet& w, std::string_view txid) {
    auto receipt = w.prove_history(txid);
    if (!receipt) return types::fail(from_wallet(receipt.error()));
    ctx.console.line(receipt->to_json());
    return {};
}

types::Result<void, CliError> cmd_verify_receipt(const Context& ctx, const std::filesystem::path& file) {
    auto text = read_receipt_file(file);
    if (!text) return types::fail(std::move(text).error());
    auto verified = wallet::receipt::verify_receipt(*text);
    if (!verified) {
        const wallet::ReceiptError& e = verified.error();
        CliError failure = CliError::of(e.message());
        // The underlying cause is listed separately except for an unreadable receipt, where the
        // message stands alone.
        if (e.kind != wallet::ReceiptErrorKind::Unreadable && !e.cause.empty()) failure.causes.push_back(e.cause);
        return types::fail(std::move(failure));
    }
    const wallet::VerifiedReceipt& r = *verified;
    std::string_view kind = "unrecognised";
    switch (r.kind) {
        case wallet::ReceiptKind::Received: kind = "received"; break;
        case wallet::ReceiptKind::Mined: kind = "mined"; break;
        case wallet::ReceiptKind::Sent: kind = "sent"; break;
        case wallet::ReceiptKind::Unrecognised: break;
    }
    // This address comes from the receipt file, not from the wallet, so it goes through printable
    // once and that form is used in every line below.
    const std::string address = printable(r.address);
    const Console& c = ctx.console;
    c.line("signature ok");
    c.line(report_line("kind", kind));
    c.line(report_line("address", address));
    c.line(report_line("amount", types::format_amount(r.amount_darks)));
    c.line(report_line("height", std::to_string(r.height)));
    if (!r.memo.empty()) c.line(report_line("memo", printable(r.memo)));
    c.line(report_line("version", std::to_string(r.version)));
    c.line("");
    c.line("what this proves");
    // Only a proven opening ties the amount to a commitment; otherwise the signature shows merely
    // who stated it. The same flag adds a caveat further down, so the two places must stay in
    // step.
    if (r.opening_proven) {
        c.line("  The holder of " + address +
               "'s spend key signed this, and the commitment opens to exactly the amount shown.");
    } else {
        c.line("  The holder of " + address +
               "'s spend key signed this. The amount is their own statement: this kind of receipt carries no "
               "commitment to open, so nothing here confirms the figure.");
    }
    c.line("");
    c.line("what it does not");
    c.line(
        "  - That this payment is in the chain. Verification never contacts a node, so inclusion and "
        "confirmation depth are a separate question.");
    if (!r.opening_proven) {
        c.line("  - That the amount is what the receipt says. There is no commitment here to check it against.");
    }
    // Names the fields the signature leaves open, which is the case for version 1 only. Its two
    // entries join to "kind and timestamp" and select the plural wording; a single entry would
    // select the singular.
    std::vector<std::string> uncovered;
    if (r.version == 1) uncovered = {"kind", "timestamp"};
    if (!uncovered.empty()) {
        std::string names;
        for (std::size_t i = 0; i < uncovered.size(); ++i) names += (i == 0 ? "" : " and ") + uncovered[i];
        const bool one = uncovered.size() == 1;
        c.line("  - That " + names + (one ? " is" : " are") +
               " what the signer wrote. This is an older receipt whose signature does not cover " +
               (one ? "it" : "them") + ", so " + (one ? "it" : "they") +
               " can be changed without breaking it. Ask for a new receipt if that matters.");
    }
    return {};
}

// --- checkout ----------------------------------------------------------------------------

types::Result<void, CliError> cmd_invoice(const Context& ctx, wallet::Wallet& w, const InvoiceArgs& a) {
    wallet::Invoice invoice;
    invoice.reference = a.reference;
    invoice.amount_darks = a.darks;
    invoice.description = a.description;
    invoice.created_unix = now_unix();
    if (a.expires_in) {
        // The expiry stops at the maximum instead of wrapping into the past. With the clock 10
        // below the maximum, 25 seconds gives the maximum and 4 gives 6 below it. Without an
        // expiry argument the field stays empty.
        const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - invoice.created_unix;
        invoice.expires_unix =
            *a.expires_in > room ? std::numeric_limits<std::uint64_t>::max() : invoice.created_unix + *a.expires_in;
    }
    // Stored before the request is printed, so a refused invoice never produces a payment link
    // that the wallet does not know.
    if (auto added = w.add_invoice(invoice); !added) return types::fail(from_wallet(added.error()));
    auto own = crypto::Address::decode(w.address_string());
    if (!own) return types::fail(CliError::of("own address: " + std::string(crypto::message(own.error()))));
    ctx.console.line(wallet::counter::request_for(invoice, *own, ctx.network).to_uri());
    // These notes go to the error stream; standard output carries only the request URI.
    ctx.console.err_line("");
    ctx.console.err_line("A request is not a payment. Run `till` to see whether it was paid");
    ctx.console.err_line("and whether the payment meets your confirmation policy (reorg risk remains).");
    return {};
}

types::Result<void, CliError> cmd_till(const Context& ctx, wallet::Wallet& w, const TillArgs& a) {
    auto synced = sync(w, ctx.rpc, w.db.birth_height, ctx.timeouts);
    if (!synced) return types::fail(std::move(synced).error());
    // Asked after the sync, so that the tip is not an older reading than the blocks just scanned
    // when confirmations are counted against it.
    auto status = rpc_call(ctx.rpc, "status", Value::object(), ctx.timeouts);
    if (!status) return types::fail(std::move(status).error());
    // A tip that is absent or not an unsigned integer ends the command; no confirmation depth
    // could be worked out from it.
    const Value* tip_value = status->is_object() ? status->find("tip_height") : nullptr;
    if (tip_value == nullptr || tip_value->kind() != codec::json::Kind::u64) {
        return types::fail(CliError::of("node did not report its tip height"));
    }
    const std::uint64_t tip = tip_value->as_u64();
    for (const wallet::TillRow& row : w.till(now_unix())) {
        const wallet::Settlement s = wallet::counter::settlement(row.status, tip, a.confirmations);
        if (a.json) {
            // One compact object per invoice and line, with no enclosing array, so a reader can
            // take the lines one at a time. No invoices means no output.
            Value line = Value::object();
            // Null means the invoice names no amount, which keeps it distinct from an amount of
            // zero.
            line.add_member("asked_darks",
                            row.invoice.amount_darks ? Value::u64(*row.invoice.amount_darks) : Value::null());
            line.add_member("candidates", Value::u64(row.status.candidates.size()));
            line.add_member("invoice", Value::string(row.status.headline()));
            line.add_member("received_darks", Value::u64(row.status.received_total));
            line.add_member("reference", Value::string(row.invoice.reference));
            line.add_member("settlement", Value::string(settlement_word(s)));
            line.add_member("tip_height", Value::u64(tip));
            ctx.console.line(codec::json::to_text(line));
        } else {
            // References longer than 16 characters are shown in full and push the later columns to
            // the right.
            ctx.console.line(pad_right(printable(row.invoice.reference), 16) + " " +
                             pad_right(row.status.headline(), 28) + " " + s.headline());
        }
    }
    return {};
}

}  // namespace wallet_cli
