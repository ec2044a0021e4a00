// Payment building and the books kept on sends until the chain settles them.
#include <algorithm>
#include <queue>

#include "codec/json/read.h"
#include "codec/json/writer.h"
#include "codec/records/records.h"
#include "codec/try.h"
#include "ledger/builder.h"
#include "ledger/state.h"
#include "storage/datadir.h"
#include "types/hash256.h"
#include "wallet/wallet.h"

namespace wallet {

namespace {

using K = WalletErrorKind;

// Clamps at UINT64_MAX instead of wrapping, so a sum of large values can never come out small. The
// test subtracts first because a + b itself could already have wrapped.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) noexcept {
    return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

// index is a position in db.outputs, so a Candidate is only good while that list keeps its order
// and size.
struct Candidate {
    std::uint64_t value = 0;
    std::size_t index = 0;
};

// Top of the heap: the candidate to give up first, the smallest value and,
// among equal values, the latest in the list.
struct EvictFirst {
    // std::priority_queue keeps on top the element that no other outranks, and true here means b
    // outranks a. With values 5, 3 and 3 at indexes 0, 1 and 2, the top is the 3 at index 2.
    bool operator()(const Candidate& a, const Candidate& b) const noexcept {
        if (a.value != b.value) return a.value > b.value;
        return a.index < b.index;
    }
};

}  // namespace

// Built from the history rather than from the spent flags, so an input of a pending send stays
// excluded even where its output is not flagged as spent.
CommitSet Wallet::pending_input_commits() const {
    CommitSet out;
    for (const HistoryEntry& h : db.history)
        if (h.is_pending_send()) out.insert(h.spent_commits.begin(), h.spent_commits.end());
    return out;
}

// Picks the largest eligible outputs until amount plus fee is covered, then hands them to the
// builder. The method is const and marks nothing as spent: until record_send_at runs for the
// result, a second call can choose the same outputs.
types::Result<ledger::Transaction, WalletError> Wallet::create_payment_at(const crypto::Address& recipient,
                                                                          std::uint64_t amount, std::uint64_t fee,
                                                                          std::string_view memo,
                                                                          std::uint64_t chain_height,
                                                                          std::uint64_t maturity) const {
    std::uint64_t target = 0;
    // A wrapped target would be tiny, and the coverage check further down would then pass with far
    // too little value.
    if (__builtin_add_overflow(amount, fee, &target)) return types::fail(WalletError::of(K::AmountOverflow));
    const CommitSet pending = pending_input_commits();

    std::priority_queue<Candidate, std::vector<Candidate>, EvictFirst> held;
    std::uint64_t eligible_total = 0;
    for (std::size_t i = 0; i < db.outputs.size(); ++i) {
        const OwnedOutput& o = db.outputs[i];
        if (o.spent || pending.contains(o.commit)) continue;
        const std::string hex = types::to_hex(o.commit.data(), o.commit.size());
        // db.reserved holds commitments as hex text, so the raw bytes are converted before the
        // lookup.
        if (std::find(db.reserved.begin(), db.reserved.end(), hex) != db.reserved.end()) continue;
        // A maturity of 0 switches this rule off. Otherwise a coinbase output from height 100 with
        // maturity 10 is skipped at chain height 109 and usable from 110.
        if (maturity != 0 && o.is_coinbase && chain_height < saturating_add(o.height, maturity)) continue;
        // Counts outputs that the heap later drops as well. The error choice below needs the full
        // eligible sum, not just the part that fits in one payment.
        eligible_total = saturating_add(eligible_total, o.value);
        // The heap never holds more than MAX_PAYMENT_INPUTS entries. Once it is full, only a
        // strictly larger value displaces the top, so among equal values the earlier output stays.
        if (held.size() < MAX_PAYMENT_INPUTS) {
            held.push(Candidate{o.value, i});
        } else if (o.value > held.top().value) {
            held.pop();
            held.push(Candidate{o.value, i});
        }
    }
    std::vector<Candidate> candidates;
    candidates.reserve(held.size());
    while (!held.empty()) {
        candidates.push_back(held.top());
        held.pop();
    }
    // Largest first, so the target is reached with as few inputs as possible. The index breaks
    // ties, which makes the choice repeatable for the same list.
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        if (a.value != b.value) return a.value > b.value;
        return a.index < b.index;
    });

    std::vector<ledger::builder::Spendable> coins;
    std::uint64_t accumulated = 0;
    for (const Candidate& c : candidates) {
        if (accumulated >= target) break;
        const OwnedOutput& o = db.outputs[c.index];
        CODEC_ASSIGN(const crypto::Scalar blind, OwnedOutput::scalar(o.blind_hex));
        CODEC_ASSIGN(const crypto::Scalar offset, OwnedOutput::scalar(o.key_offset_hex));
        ledger::builder::Spendable s;
        s.commit = crypto::Commitment{o.commit};
        s.value = o.value;
        s.blind = crypto::Secret<crypto::Scalar>(blind);
        // The key for one output is the wallet's spend scalar plus that output's own offset.
        s.key = crypto::Secret<crypto::Scalar>(keys.spend.get() + offset);
        coins.push_back(std::move(s));
        accumulated = saturating_add(accumulated, o.value);
    }
    if (accumulated < target) {
        // Tells a payment that needs too many inputs from a lack of funds. If the limit were 2,
        // outputs of 5, 4 and 3 with a target of 10 would gather only 9 while 12 is eligible, so
        // the limit is the cause.
        if (eligible_total >= target) {
            WalletError e = WalletError::of(K::TooManyInputsNeeded);
            e.a = MAX_PAYMENT_INPUTS;
            return types::fail(std::move(e));
        }
        WalletError e = WalletError::of(K::InsufficientFunds);
        e.a = eligible_total;
        e.b = target;
        return types::fail(std::move(e));
    }

    const ledger::LedgerState rules = ledger::LedgerState::for_network(network);
    ledger::builder::PaymentParams params;
    params.recipient = recipient;
    params.amount = amount;
    params.fee = fee;
    // Cut here, at a character boundary, rather than mid-character inside
    // the output, so the recipient reads back exactly what the sender kept.
    params.memo = limit_text_bytes(memo, MEMO_LIMIT_BYTES);
    params.change = address();
    params.ctx = types::domain(network);
    // Compares the height after chain_height with the fork: for a fork at 100 the offset is used
    // from chain height 99. A chain height of 0 leaves it off.
    params.use_kernel_offset = chain_height != 0 && saturating_add(chain_height, 1) >= rules.binding_fork_height;
    auto built = ledger::builder::build_payment(coins, params);
    if (!built) {
        WalletError e = WalletError::of(K::Build);
        e.text = built.error().message();
        return types::fail(std::move(e));
    }
    return std::move(built).value();
}

types::Result<ledger::Transaction, WalletError> Wallet::create_payment(const crypto::Address& recipient,
                                                                       std::uint64_t amount, std::uint64_t fee,
                                                                       std::string_view memo) const {
    // The two zeros turn off the coinbase maturity rule and the kernel offset, as no chain height
    // is given here.
    return create_payment_at(recipient, amount, fee, memo, 0, 0);
}

// Marks the inputs as spent, puts a Sent entry in the history and saves. Calling it again with the
// same transaction marks and saves again but adds no second entry.
types::Result<void, WalletError> Wallet::record_send_at(const ledger::Transaction& tx, std::uint64_t amount,
                                                        std::string memo, std::uint64_t timestamp) {
    CommitSet inputs;
    for (const ledger::Input& in : tx.inputs) inputs.insert(in.commit.bytes);
    for (OwnedOutput& o : db.outputs)
        if (inputs.contains(o.commit)) o.spent = true;

    const std::string txid = tx.txid().fmt();
    const bool known =
        std::any_of(db.history.begin(), db.history.end(), [&](const HistoryEntry& h) { return h.txid == txid; });
    if (!known) {
        HistoryEntry entry;
        entry.direction = Direction::Sent;
        entry.amount = amount;
        for (const crypto::TxKernel& k : tx.kernels) entry.fee = saturating_add(entry.fee, k.fee_darks);
        // The memo as it travelled: the recipient's output carries 64 bytes.
        entry.memo = std::string(limit_text_bytes(memo, MEMO_LIMIT_BYTES));
        entry.txid = txid;
        entry.timestamp = timestamp;
        // pending_input_commits reads this list to keep the inputs out of new payments, and
        // release_sends relies on it when it decides which outputs to free.
        for (const ledger::Input& in : tx.inputs) entry.spent_commits.push_back(in.commit.bytes);
        // resendable parses this text back into a transaction, so it must stay in a form that
        // from_text accepts.
        entry.raw = codec::json::to_text(tx);
        // New entries go to the front, so scans of the history meet the most recently recorded
        // send first.
        db.history.insert(db.history.begin(), std::move(entry));
    }
    // The entry has its own copy by now. Wiping before save means the argument is cleared whether
    // or not saving works.
    wipe_text(memo);
    return save();
}

types::Result<void, WalletError> Wallet::mark_pending_spend(const ledger::Transaction& tx, std::uint64_t amount,
                                                            std::string memo) {
    return record_send_at(tx, amount, std::move(memo), storage::now_unix());
}

// Gives up on the named pending sends and frees their outputs, returning how many entries were
// marked. Identifiers that match no pending send are ignored.
types::Result<std::size_t, WalletError> Wallet::release_sends(std::span<const std::string> txids,
                                                              const CommitSet& still_unspent) {
    // Both lists are copied before any change, because a failed save has to undo the entry marks
    // and the spent flags together.
    std::vector<HistoryEntry> history_before = db.history;
    std::vector<OwnedOutput> outputs_before = db.outputs;
    std::size_t released = 0;
    for (HistoryEntry& h : db.history) {
        if (!h.is_pending_send()) continue;
        if (std::find(txids.begin(), txids.end(), h.txid) == txids.end()) continue;
        h.quarantined = true;
        h.failed = true;
        ++released;
    }
    if (released == 0) return std::size_t{0};
    // Must come after the marks above: the set then reflects the sends still pending, and an input
    // shared with one of those stays spent.
    const CommitSet reserved_now = pending_input_commits();
    // An output is freed only if the caller reports it unspent and no pending send uses it. Being
    // an input of a released send is not enough.
    for (OwnedOutput& o : db.outputs)
        if (still_unspent.contains(o.commit) && !reserved_now.contains(o.commit)) o.spent = false;
    if (auto saved = save(); !saved) {
        db.history = std::move(history_before);
        db.outputs = std::move(outputs_before);
        return types::fail(std::move(saved).error());
    }
    return released;
}

// Entries without stored text, or whose text no longer parses, are passed over so that one bad
// entry does not hold back the others.
std::vector<std::pair<std::string, ledger::Transaction>> Wallet::resendable() const {
    std::vector<std::pair<std::string, ledger::Transaction>> out;
    for (const HistoryEntry& h : db.history) {
        if (h.quarantined || !h.is_pending_send() || !h.raw) continue;
        auto tx = codec::json::from_text<ledger::Transaction>(*h.raw);
        if (!tx) continue;
        out.emplace_back(h.txid, std::move(tx).value());
    }
    return out;
}

}  // namespace wallet
