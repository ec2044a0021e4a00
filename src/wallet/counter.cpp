/*
 * Derives the state of merchant invoices from received payments and keeps the invoice list in the
 * wallet database. counter::status and counter::till both end in status_over, which matches
 * trimmed memos against the reference, totals the matches and picks a state; counter::settlement
 * then turns that status and the chain tip into a hand-over verdict. The Wallet methods that edit
 * db.invoices do so first, then call save(), and undo the edit when saving fails. add_invoice
 * stores references trimmed, so later lookups compare them directly with a trimmed argument.
 */
#include "wallet/counter.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "types/amount.h"
#include "types/utf8.h"
#include "wallet/wallet.h"

namespace wallet {

namespace {

constexpr std::uint64_t MAX_AMOUNT = 9'000'000'000'000'000;

// Counts code points by skipping UTF-8 continuation bytes, whose top two bits are 10. For é,
// stored as C3 A9, the first byte counts and the second does not, giving 1.
std::size_t char_count(std::string_view text) noexcept {
    std::size_t n = 0;
    for (char ch : text) n += (static_cast<unsigned char>(ch) & 0xC0) != 0x80 ? 1 : 0;
    return n;
}

std::string_view trimmed(std::string_view s) noexcept { return types::trim_white_space(s); }

// A memo a payer typed as a reference: one word of at most 64 characters.
bool reference_like(std::string_view memo) noexcept {
    // An empty memo is not a reference, so a payment without one can still become a candidate by
    // its amount.
    return !memo.empty() && memo.find(' ') == std::string_view::npos && char_count(memo) <= INVOICE_TEXT_CHARS;
}

const Incoming& incoming_of(const Incoming& r) { return r; }
Incoming incoming_of(const HistoryEntry& h) { return Incoming{h.height, h.memo, h.txid, h.amount, h.timestamp}; }

// The status over `rows`, each read as a payment through `get`; only the
// rows kept are copied into it.
template <class Rows, class Get>
InvoiceStatus status_over(const Invoice& invoice, const Rows& rows, Get get, std::uint64_t now) {
    // Both sides are trimmed, so stray spaces around a typed memo do not break the match. An empty
    // reference would match payments with an empty memo, which check() rules out for invoices
    // added through add_invoice.
    const std::string_view ref = trimmed(invoice.reference);
    InvoiceStatus st;
    for (const auto& each : rows) {
        const auto& row = get(each);
        const std::string_view memo = trimmed(row.memo);
        // Matching is exact and ignores the payment's date: a payment older than the invoice still
        // counts here, unlike a candidate.
        if (memo == ref) {
            st.matched.push_back(incoming_of(row));
        } else if (invoice.amount_darks && !reference_like(memo) && row.amount == *invoice.amount_darks &&
                   row.timestamp >= invoice.created_unix) {
            st.candidates.push_back(incoming_of(row));
        }
    }
    for (const Incoming& row : st.matched) {
        // The sum stops at UINT64_MAX instead of wrapping, because a wrapped total could make an
        // overpaid invoice look short.
        st.received_total = row.amount > UINT64_MAX - st.received_total ? UINT64_MAX : st.received_total + row.amount;
        // One matched payment after the deadline marks the whole invoice late; one exactly at the
        // deadline does not.
        if (invoice.expires_unix && row.timestamp > *invoice.expires_unix) st.late = true;
    }
    // The order of these tests matters: a note closes the invoice whatever was paid, and the empty
    // case must precede the amount tests, or an invoice with no fixed amount would be Paid without
    // a payment.
    if (invoice.closed_note) {
        st.state = InvoiceState::Closed;
    } else if (st.matched.empty()) {
        st.state =
            invoice.expires_unix && *invoice.expires_unix < now ? InvoiceState::PastDeadline : InvoiceState::Waiting;
    } else if (!invoice.amount_darks || st.received_total == *invoice.amount_darks) {
        st.state = InvoiceState::Paid;
    } else if (st.received_total < *invoice.amount_darks) {
        st.state = InvoiceState::Short;
        // With 500 asked and 300 received, difference is 200; the condition of this branch keeps
        // the subtraction from wrapping.
        st.difference = *invoice.amount_darks - st.received_total;
    } else {
        st.state = InvoiceState::Overpaid;
        st.difference = st.received_total - *invoice.amount_darks;
    }
    // Candidates are kept only while money is missing. till() relies on this rule to skip
    // gathering them, so the two places must change together.
    if (st.state != InvoiceState::Waiting && st.state != InvoiceState::PastDeadline &&
        st.state != InvoiceState::Short) {
        st.candidates.clear();
    }
    return st;
}

}  // namespace

// Returns the first broken rule as text for the user, or nullopt when all hold. Only the reference
// is trimmed here, so a description is counted with its outer spaces unless the caller trims it
// first, as add_invoice does.
std::optional<std::string> Invoice::check() const {
    const std::string_view ref = trimmed(reference);
    if (ref.empty()) {
        return "Give this invoice a reference. It is what a payment quotes to settle it, and without one nothing "
               "can be matched to it.";
    }
    // The payment quotes the reference in its memo, which carries 64 bytes:
    // a longer reference would arrive cut short and never match.
    if (ref.size() > MEMO_LIMIT_BYTES) {
        return "A reference is at most 64 bytes of UTF-8, so a payment's memo carries it whole.";
    }
    if (char_count(description) > INVOICE_TEXT_CHARS) return "A description is at most 64 characters.";
    if (amount_darks && *amount_darks == 0) {
        return "An invoice for zero is not an invoice. Leave the amount empty if the payer chooses it.";
    }
    if (amount_darks && *amount_darks > MAX_AMOUNT) return "That is more CORVA than will ever exist.";
    return std::nullopt;
}

std::string InvoiceStatus::headline() const {
    switch (state) {
        case InvoiceState::Waiting: return "Waiting";
        case InvoiceState::PastDeadline: return "Past your deadline, unpaid";
        case InvoiceState::Paid: return late ? "Paid, after your deadline" : "Paid";
        case InvoiceState::Short: return "Short by " + types::format_amount(difference);
        case InvoiceState::Overpaid: return "Overpaid by " + types::format_amount(difference);
        case InvoiceState::Closed: return "Closed by you";
    }
    return "Waiting";
}

std::string Settlement::headline() const {
    switch (kind) {
        case SettlementKind::NotPaid: return "Not paid";
        case SettlementKind::Unconfirmed: return "Seen, not in a block yet — do not hand over";
        case SettlementKind::Confirming:
            return "Confirming " + std::to_string(have) + "/" + std::to_string(need) + " — do not hand over yet";
        case SettlementKind::Confirmed: return "Confirmed — threshold met; reorg risk remains";
        case SettlementKind::Closed: return "Closed by hand";
    }
    return "Not paid";
}

namespace counter {

InvoiceStatus status(const Invoice& invoice, const std::vector<Incoming>& rows, std::uint64_t now) {
    return status_over(
        invoice, rows, [](const Incoming& r) -> const Incoming& { return r; }, now);
}

Settlement settlement(const InvoiceStatus& status, std::uint64_t tip, std::uint64_t need) {
    switch (status.state) {
        case InvoiceState::Paid:
        case InvoiceState::Overpaid: {
            // all_of is true for an empty list, hence the separate emptiness test. A height above
            // tip counts as unconfirmed, which also keeps the subtraction below from wrapping.
            const bool all_in_blocks =
                !status.matched.empty() && std::all_of(status.matched.begin(), status.matched.end(),
                                                       [&](const Incoming& r) { return r.height && *r.height <= tip; });
            if (!all_in_blocks) return Settlement{SettlementKind::Unconfirmed, 0, 0};
            std::uint64_t have = UINT64_MAX;
            // The least confirmed payment decides, and the block holding it is its first
            // confirmation: height 100 with tip 102 gives 3, and a second payment at height 102
            // lowers the result to 1.
            for (const Incoming& r : status.matched) have = std::min(have, tip - *r.height + 1);
            const std::uint64_t needed = need == 0 ? 1 : need;
            if (have < needed) return Settlement{SettlementKind::Confirming, have, needed};
            return Settlement{SettlementKind::Confirmed, 0, 0};
        }
        case InvoiceState::Closed: return Settlement{SettlementKind::Closed, 0, 0};
        default: return Settlement{SettlementKind::NotPaid, 0, 0};
    }
}

std::vector<TillRow> till(std::span<const Invoice> invoices, std::span<const HistoryEntry> history, std::uint64_t now) {
    // status() looks at a row only when its trimmed memo equals the
    // reference, or when the invoice has an amount, the row pays exactly
    // that and its memo does not read as a reference. Both sets are found
    // by lookup; merged in history order they give status() the same rows
    // in the same order as the whole history would.
    std::unordered_map<std::string_view, std::vector<std::size_t>> by_memo;
    // Holds positions of payments whose memo does not read as a reference, by exact amount. The
    // keys of by_memo are views into the memos of history, which must stay unchanged while the map
    // is in use.
    std::unordered_map<std::uint64_t, std::vector<std::size_t>> loose_by_amount;
    for (std::size_t i = 0; i < history.size(); ++i) {
        const HistoryEntry& h = history[i];
        if (h.direction != Direction::Received) continue;
        const std::string_view memo = trimmed(h.memo);
        by_memo[memo].push_back(i);
        if (!reference_like(memo)) loose_by_amount[h.amount].push_back(i);
    }
    // Static, because lookup hands out a reference to it and must not return a temporary.
    static const std::vector<std::size_t> NONE;
    const auto lookup = [](const auto& index, const auto& key) -> const std::vector<std::size_t>& {
        const auto it = index.find(key);
        return it == index.end() ? NONE : it->second;
    };
    std::vector<TillRow> out;
    out.reserve(invoices.size());
    std::vector<std::size_t> picked;
    for (const Invoice& inv : invoices) {
        const std::vector<std::size_t>& quoted = lookup(by_memo, trimmed(inv.reference));
        // Unquoted payments are listed only while the invoice is waiting,
        // past its deadline or short; for any other state they are not
        // gathered at all.
        std::uint64_t quoted_total = 0;
        // Uses the same capped sum as status_over, so listed agrees with the state that function
        // will reach.
        for (const std::size_t i : quoted) {
            const std::uint64_t a = history[i].amount;
            quoted_total = a > UINT64_MAX - quoted_total ? UINT64_MAX : quoted_total + a;
        }
        const bool listed =
            !inv.closed_note && inv.amount_darks && (quoted.empty() || quoted_total < *inv.amount_darks);
        const std::vector<std::size_t>& loose = listed ? lookup(loose_by_amount, *inv.amount_darks) : NONE;
        picked.clear();
        std::size_t a = 0;
        std::size_t b = 0;
        // Merges two lists of positions, both rising because the index loop pushed them in order:
        // quoted {2, 5} and loose {3, 5} give 2, 3, 5.
        while (a < quoted.size() || b < loose.size()) {
            std::size_t next = 0;
            if (b == loose.size() || (a < quoted.size() && quoted[a] < loose[b])) {
                next = quoted[a++];
            } else {
                // A row in both sets (a reference with a space in it) is taken once.
                if (a < quoted.size() && quoted[a] == loose[b]) ++a;
                next = loose[b++];
            }
            picked.push_back(next);
        }
        // status_over repeats its full test on the picked rows, including the creation date, so
        // the indexes narrow the work without deciding a state.
        out.push_back(
            TillRow{inv, status_over(
                             inv, picked, [&](std::size_t i) -> const HistoryEntry& { return history[i]; }, now)});
    }
    return out;
}

PaymentRequest request_for(const Invoice& invoice, const crypto::Address& address, types::NetworkId network) {
    PaymentRequest req;
    req.address = address;
    req.network = network;
    req.amount = invoice.amount_darks;
    // The memo is what status_over later compares with the reference, so both must be trimmed the
    // same way.
    req.memo = std::string(trimmed(invoice.reference));
    req.id = req.memo;
    req.expires = invoice.expires_unix;
    return req;
}

}  // namespace counter

// Trims, checks the rules, then looks for a duplicate before testing the limit. With a full list,
// a repeated reference is therefore reported as a duplicate.
types::Result<void, WalletError> Wallet::add_invoice(Invoice invoice) {
    invoice.reference = std::string(trimmed(invoice.reference));
    invoice.description = std::string(trimmed(invoice.description));
    if (auto broken = invoice.check()) {
        WalletError e = WalletError::of(WalletErrorKind::InvoiceRule);
        e.text = std::move(*broken);
        return types::fail(std::move(e));
    }
    const bool taken = std::any_of(db.invoices.begin(), db.invoices.end(),
                                   [&](const Invoice& i) { return i.reference == invoice.reference; });
    if (taken) {
        WalletError e = WalletError::of(WalletErrorKind::InvoiceDuplicate);
        e.text = invoice.reference;
        return types::fail(std::move(e));
    }
    if (db.invoices.size() >= MAX_INVOICES) {
        WalletError e = WalletError::of(WalletErrorKind::InvoicesFull);
        e.a = MAX_INVOICES;
        return types::fail(std::move(e));
    }
    db.invoices.push_back(std::move(invoice));
    if (auto saved = save(); !saved) {
        db.invoices.pop_back();
        return saved;
    }
    return {};
}

types::Result<void, WalletError> Wallet::close_invoice(std::string_view reference, std::string_view note) {
    const std::string_view n = trimmed(note);
    if (n.empty()) return types::fail(WalletError::of(WalletErrorKind::CloseNoteMissing));
    const std::string_view ref = trimmed(reference);
    const auto it =
        std::find_if(db.invoices.begin(), db.invoices.end(), [&](const Invoice& i) { return i.reference == ref; });
    if (it == db.invoices.end()) return types::fail(WalletError::of(WalletErrorKind::NoInvoice));
    // Kept so that a failed save puts back the former note, or its absence. Closing a closed
    // invoice is allowed and replaces the note.
    std::optional<std::string> previous = std::move(it->closed_note);
    it->closed_note = std::string(n);
    if (auto saved = save(); !saved) {
        it->closed_note = std::move(previous);
        return saved;
    }
    return {};
}

types::Result<void, WalletError> Wallet::remove_invoice(std::string_view reference) {
    const std::string_view ref = trimmed(reference);
    // The whole list is copied because erase_if does not say where the removed entries stood, and
    // a failed save must restore their order too.
    std::vector<Invoice> before = db.invoices;
    const auto removed = std::erase_if(db.invoices, [&](const Invoice& i) { return i.reference == ref; });
    if (removed == 0) return types::fail(WalletError::of(WalletErrorKind::NoInvoice));
    if (auto saved = save(); !saved) {
        db.invoices = std::move(before);
        return saved;
    }
    return {};
}

std::vector<TillRow> Wallet::till(std::uint64_t now) const { return counter::till(db.invoices, db.history, now); }

}  // namespace wallet
