// Block scanning: finding the wallet's outputs, marking its spends and
// settling its pending sends, page by page.
#include <algorithm>

#include "codec/json/read.h"
#include "codec/records/records.h"
#include "types/hash256.h"
#include "wallet/hex.h"
#include "wallet/wallet.h"

namespace wallet {

namespace {

using K = WalletErrorKind;

std::string hex32(const Bytes32& b) { return types::to_hex(b.data(), b.size()); }
std::string block_id_hex(const consensus::Block& b) { return b.hash().fmt(); }

bool has_observations(const WalletFile& db) {
    return db.scanned_to > db.birth_height || !db.outputs.empty() || !db.history.empty() || !db.reserved.empty();
}

std::uint64_t highest_output(const std::vector<OwnedOutput>& outputs) {
    std::uint64_t h = 0;
    for (const OwnedOutput& o : outputs) h = std::max(h, o.height);
    return h;
}

bool continuous(std::span<const consensus::Block> blocks) {
    for (std::size_t i = 1; i < blocks.size(); ++i) {
        const std::uint64_t prev = blocks[i - 1].header.height;
        if (prev == UINT64_MAX || blocks[i].header.height != prev + 1) return false;
    }
    return true;
}

// A page that can rebuild everything the wallet has seen: from the start of
// its history, without gaps, reaching its scan position and every output.
bool is_full_history(std::span<const consensus::Block> blocks, const WalletFile& db, std::uint64_t old_scanned_to,
                     const std::vector<OwnedOutput>& outputs) {
    if (blocks.empty()) return false;
    const std::uint64_t first = blocks.front().header.height;
    if (first != 0 && first != db.birth_height) return false;
    if (!continuous(blocks)) return false;
    const std::uint64_t last = blocks.back().header.height;
    if (last < old_scanned_to) return false;
    if (!outputs.empty() && last < highest_output(outputs)) return false;
    return true;
}

std::optional<ledger::Transaction> parse_raw(const std::optional<std::string>& raw) {
    if (!raw) return std::nullopt;
    auto tx = codec::json::from_text<ledger::Transaction>(*raw);
    if (!tx) return std::nullopt;
    return std::move(tx).value();
}

struct Confirmation {
    std::string txid;
    std::uint64_t height = 0;
    std::uint64_t timestamp = 0;
};

}  // namespace

bool history_order(const HistoryEntry& a, const HistoryEntry& b) noexcept {
    const std::uint64_t ka = a.height.value_or(UINT64_MAX);
    const std::uint64_t kb = b.height.value_or(UINT64_MAX);
    return kb < ka;
}

void sort_history(std::vector<HistoryEntry>& history) {
    if (history.size() >= 2) std::stable_sort(history.begin(), history.end(), history_order);
}

PendingSend PendingSend::of(const HistoryEntry& entry) {
    PendingSend p;
    p.txid = entry.txid;
    p.spent.insert(entry.spent_commits.begin(), entry.spent_commits.end());
    if (std::optional<ledger::Transaction> tx = parse_raw(entry.raw)) {
        CommitSet created;
        for (const crypto::Output& o : tx->outputs) created.insert(o.commit.bytes);
        p.created = std::move(created);
    }
    return p;
}

bool PendingSend::created_seen(const CommitSet& outputs) const {
    if (!created) return true;
    for (const Bytes32& c : *created)
        if (outputs.contains(c)) return true;
    return false;
}

bool Wallet::is_fresh() const noexcept { return db.scanned_tip.empty() && !has_observations(db); }

types::Result<void, WalletError> Wallet::check_scan_anchor(const consensus::Block& block) const {
    if (block.header.height != db.scanned_to) {
        WalletError e = WalletError::of(K::AnchorMissing);
        e.a = db.scanned_to;
        return types::fail(std::move(e));
    }
    if (!db.scanned_tip.empty()) {
        const std::string id = block_id_hex(block);
        if (id != db.scanned_tip) {
            WalletError e = WalletError::of(K::ChainChanged);
            e.a = db.scanned_to;
            e.text = id;
            e.text2 = db.scanned_tip;
            return types::fail(std::move(e));
        }
        return {};
    }
    if (has_observations(db)) return types::fail(WalletError::of(K::NoCanonicalAnchorSend));
    return {};
}

types::Result<std::uint32_t, WalletError> Wallet::scan_blocks(std::span<const consensus::Block> blocks) {
    if (!db.scanned_tip.empty()) {
        if (!blocks.empty() && blocks.front().header.height == db.scanned_to) CV_TRY(check_scan_anchor(blocks.front()));
    } else if (has_observations(db) && !is_full_history(blocks, db, db.scanned_to, db.outputs)) {
        return types::fail(WalletError::of(K::NoCanonicalAnchorPage));
    }
    return scan_blocks_inner(blocks, false);
}

types::Result<std::uint32_t, WalletError> Wallet::scan_blocks_inner(std::span<const consensus::Block> blocks,
                                                                    bool rebase) {
    const crypto::ViewKey view = scan_view_key(keys);
    const std::string_view ctx = types::domain(network);

    CommitSet known;
    for (const OwnedOutput& o : db.outputs) known.insert(o.commit);

    std::vector<PendingSend> pending;
    // Sends given up as refused. The node may have refused one only because
    // it was already in a block the wallet had not fetched yet: any of its
    // outputs in a block shows it went through. Its inputs alone do not, as
    // giving it up freed them for another payment.
    std::vector<PendingSend> released;
    // The wallet's own payments whose transactions it kept. Their outputs
    // (the change) are the only ones that get no history entry of their own.
    std::vector<PendingSend> kept_sends;
    CommitSet own_created;
    for (const HistoryEntry& h : db.history) {
        if (h.is_pending_send()) pending.push_back(PendingSend::of(h));
        if (h.direction != Direction::Sent) continue;
        if (h.failed && !h.height) released.push_back(PendingSend::of(h));
        PendingSend send = PendingSend::of(h);
        if (!send.created) continue;
        own_created.insert(send.created->begin(), send.created->end());
        kept_sends.push_back(std::move(send));
    }

    std::uint64_t position =
        rebase ? (blocks.empty() ? 0 : blocks.front().header.height) : std::max(db.scanned_to, db.birth_height);
    CommitSet page_spends;
    std::vector<Confirmation> confirmed;
    std::vector<std::string> conflicted;
    std::vector<HistoryEntry> found;
    std::uint32_t count = 0;
    const auto listed = [](const auto& list, const std::string& txid, auto key) {
        return std::any_of(list.begin(), list.end(), [&](const auto& e) { return key(e) == txid; });
    };

    for (const consensus::Block& block : blocks) {
        const std::uint64_t height = block.header.height;
        position = std::max(position, height);
        for (const ledger::Input& in : block.body.inputs) page_spends.insert(in.commit.bytes);

        CommitSet block_outputs;
        for (const crypto::Output& o : block.body.outputs) block_outputs.insert(o.commit.bytes);
        if (!pending.empty()) {
            for (const PendingSend& p : pending) {
                if (p.spent.empty()) continue;
                if (!std::includes(page_spends.begin(), page_spends.end(), p.spent.begin(), p.spent.end())) continue;
                if (listed(confirmed, p.txid, [](const Confirmation& c) -> const std::string& { return c.txid; }) ||
                    listed(conflicted, p.txid, [](const std::string& s) -> const std::string& { return s; })) {
                    continue;
                }
                if (p.created_seen(block_outputs)) {
                    confirmed.push_back(Confirmation{p.txid, height, block.header.timestamp_unix});
                } else {
                    conflicted.push_back(p.txid);
                }
            }
        }
        for (const PendingSend& p : released) {
            if (!p.created ||
                listed(confirmed, p.txid, [](const Confirmation& c) -> const std::string& { return c.txid; })) {
                continue;
            }
            const bool mined = std::any_of(p.created->begin(), p.created->end(),
                                           [&](const Bytes32& c) { return block_outputs.contains(c); });
            if (mined) confirmed.push_back(Confirmation{p.txid, height, block.header.timestamp_unix});
        }

        // A spend of our own output that no kept transaction in this block
        // explains (made elsewhere with this seed, or before a rescan): its
        // change cannot be told from a payment, so such a block gives plain
        // outputs no entry, as a wallet without the transaction must.
        bool unexplained_own_spend = false;
        for (const ledger::Input& in : block.body.inputs) {
            if (!known.contains(in.commit.bytes)) continue;
            const bool explained = std::any_of(kept_sends.begin(), kept_sends.end(), [&](const PendingSend& k) {
                return k.spent.contains(in.commit.bytes) && k.created_seen(block_outputs);
            });
            if (!explained) {
                unexplained_own_spend = true;
                break;
            }
        }

        for (const crypto::Output& out : block.body.outputs) {
            if (known.contains(out.commit.bytes)) continue;
            // Blocks come from a node the wallet does not have to trust: an
            // output is credited only with a valid range proof and sender
            // signature.
            std::optional<crypto::stealth::ScannedOutput> hit = crypto::stealth::scan_and_verify(view, out, ctx);
            if (!hit) continue;
            const bool coinbase = out.features == crypto::OutputFeature::Coinbase;
            OwnedOutput owned;
            owned.commit = hit->commit.bytes;
            owned.value = hit->value;
            owned.blind_hex = hex32(hit->blind.get().bytes());
            owned.key_offset_hex = hex32(hit->key_offset.get().bytes());
            owned.memo = hit->memo;
            owned.height = height;
            owned.spent = false;
            owned.is_coinbase = coinbase;
            db.outputs.push_back(std::move(owned));
            ++count;

            const bool change = own_created.contains(out.commit.bytes);
            if (coinbase || (!change && !unexplained_own_spend)) {
                HistoryEntry entry;
                entry.direction = coinbase ? Direction::Mined : Direction::Received;
                entry.amount = hit->value;
                entry.fee = 0;
                entry.memo = hit->memo;
                entry.height = height;
                entry.txid = hex32(hit->commit.bytes);
                entry.timestamp = block.header.timestamp_unix;
                found.push_back(std::move(entry));
            }
        }
    }

    for (OwnedOutput& o : db.outputs)
        if (page_spends.contains(o.commit)) o.spent = true;

    const std::uint64_t old_scanned_to = db.scanned_to;
    if (rebase || is_full_history(blocks, db, old_scanned_to, db.outputs)) {
        CommitSet page_outputs;
        for (const consensus::Block& block : blocks)
            for (const crypto::Output& o : block.body.outputs) page_outputs.insert(o.commit.bytes);
        CommitSet removed;
        std::erase_if(db.outputs, [&](const OwnedOutput& o) {
            if (page_outputs.contains(o.commit)) return false;
            removed.insert(o.commit);
            return true;
        });
        for (OwnedOutput& o : db.outputs) o.spent = page_spends.contains(o.commit);
        std::erase_if(db.history, [&](const HistoryEntry& h) {
            if (h.direction == Direction::Sent) return false;
            std::array<std::uint8_t, 32> c{};
            if (!decode_hex_exact(h.txid, c)) return false;
            return removed.contains(c);
        });
        for (HistoryEntry& h : db.history) {
            if (h.direction != Direction::Sent || !h.height) continue;
            const bool supported =
                !h.spent_commits.empty() && std::all_of(h.spent_commits.begin(), h.spent_commits.end(),
                                                        [&](const Bytes32& c) { return page_spends.contains(c); });
            if (!supported) {
                h.height.reset();
                h.quarantined = true;
            }
        }
    }

    for (HistoryEntry& h : db.history) {
        if (h.is_pending_send() && std::find(conflicted.begin(), conflicted.end(), h.txid) != conflicted.end()) {
            h.failed = true;
        }
    }
    for (const Confirmation& c : confirmed) {
        for (HistoryEntry& h : db.history) {
            if (h.txid == c.txid && !h.height) {
                h.height = c.height;
                h.timestamp = c.timestamp;
                // A released send found mined: its inputs are spent again,
                // whatever the release had freed.
                h.failed = false;
                h.quarantined = false;
                for (OwnedOutput& o : db.outputs) {
                    if (std::find(h.spent_commits.begin(), h.spent_commits.end(), o.commit) != h.spent_commits.end()) {
                        o.spent = true;
                    }
                }
                break;
            }
        }
    }
    for (HistoryEntry& entry : found) {
        const bool present = std::any_of(db.history.begin(), db.history.end(), [&](const HistoryEntry& h) {
            return h.txid == entry.txid && h.direction == entry.direction && h.amount == entry.amount;
        });
        if (!present) db.history.push_back(std::move(entry));
    }
    sort_history(db.history);

    db.scanned_to = position;
    for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
        if (it->header.height == position) {
            db.scanned_tip = block_id_hex(*it);
            break;
        }
    }
    CV_TRY(save());
    return count;
}

types::Result<std::uint32_t, WalletError> Wallet::rebase_on_shorter_chain(std::span<const consensus::Block> blocks) {
    if (blocks.empty()) return types::fail(WalletError::of(K::RebaseEmpty));
    const std::uint64_t first = blocks.front().header.height;
    if (first != 0 && first != db.birth_height) {
        WalletError e = WalletError::of(K::RebaseStart);
        e.a = db.birth_height;
        e.b = first;
        return types::fail(std::move(e));
    }
    for (std::size_t i = 1; i < blocks.size(); ++i) {
        const std::uint64_t prev = blocks[i - 1].header.height;
        if (prev == UINT64_MAX || blocks[i].header.height != prev + 1) {
            WalletError e = WalletError::of(K::RebaseGap);
            e.a = prev == UINT64_MAX ? prev : prev + 1;
            return types::fail(std::move(e));
        }
    }
    const std::uint64_t last = blocks.back().header.height;
    if (last >= db.scanned_to) {
        WalletError e = WalletError::of(K::RebaseNotShorter);
        e.a = last;
        e.b = db.scanned_to;
        return types::fail(std::move(e));
    }
    return scan_blocks_inner(blocks, true);
}

types::Result<void, WalletError> Wallet::reset_scan() {
    if (!db.swap_journal.records.empty()) return types::fail(WalletError::of(K::ResetWithSwapRecords));
    WalletFile fresh;
    fresh.birth_height = db.birth_height;
    fresh.scanned_to = db.birth_height;
    fresh.invoices = std::move(db.invoices);
    fresh.air_signed = std::move(db.air_signed);
    db = std::move(fresh);
    return save();
}

types::Result<void, WalletError> Wallet::adopt_scan_state(Wallet candidate) {
    if (candidate.legacy || candidate.network != network || candidate.keys.seed.get() != keys.seed.get() ||
        !(candidate.address() == address())) {
        return types::fail(WalletError::of(K::DifferentWallet));
    }
    WalletFile previous = std::move(db);
    db = std::move(candidate.db);
    if (auto saved = save(); !saved) {
        db = std::move(previous);
        return types::fail(std::move(saved).error());
    }
    return {};
}

}  // namespace wallet
