// Block scanning: finding the wallet's outputs, marking its spends and
// settling its pending sends, page by page.
#include <algorithm>

#include "codec/json/read.h"
#include "codec/records/records.h"
#include "ledger/workers.h"
#include "types/hash256.h"
#include "wallet/hex.h"
#include "wallet/wallet.h"

namespace wallet {

namespace {

using K = WalletErrorKind;

std::string hex32(const Bytes32& b) { return types::to_hex(b.data(), b.size()); }
std::string block_id_hex(const consensus::Block& b) { return b.hash().fmt(); }

// Any one of these means earlier scans or sends left state that a page from an unrelated chain
// could contradict.
bool has_observations(const WalletFile& db) {
    return db.scanned_to > db.birth_height || !db.outputs.empty() || !db.history.empty() || !db.reserved.empty();
}

std::uint64_t highest_output(const std::vector<OwnedOutput>& outputs) {
    std::uint64_t h = 0;
    for (const OwnedOutput& o : outputs) h = std::max(h, o.height);
    return h;
}

// A page that can rebuild everything the wallet has seen: from the start of
// its history, without gaps, reaching its scan position and every output.
bool is_full_history(const ListShape& list, const WalletFile& db, std::uint64_t old_scanned_to,
                     const std::vector<OwnedOutput>& outputs) {
    // With birth height 100 and a scan position of 500, a gapless page 100..500 qualifies;
    // 101..500 starts too late and 100..499 stops too early.
    if (list.blocks == 0) return false;
    if (list.first != 0 && list.first != db.birth_height) return false;
    if (!list.continuous) return false;
    if (list.last < old_scanned_to) return false;
    if (!outputs.empty() && list.last < highest_output(outputs)) return false;
    return true;
}

// A missing raw text and one that does not parse both give nullopt, so callers treat either as a
// send whose outputs are unknown.
std::optional<ledger::Transaction> parse_raw(const std::optional<std::string>& raw) {
    if (!raw) return std::nullopt;
    auto tx = codec::json::from_text<ledger::Transaction>(*raw);
    if (!tx) return std::nullopt;
    return std::move(tx).value();
}

}  // namespace

// The commitment is kept as raw bytes, while the blinding factor and key offset are stored as hex.
// `spent` is left at its default; BlockScan::finish settles it.
OwnedOutput owned_output(const crypto::stealth::ScannedOutput& hit, std::uint64_t height, bool coinbase) {
    OwnedOutput owned;
    owned.commit = hit.commit.bytes;
    owned.value = hit.value;
    owned.blind_hex = hex32(hit.blind.get().bytes());
    owned.key_offset_hex = hex32(hit.key_offset.get().bytes());
    owned.memo = hit.memo;
    owned.height = height;
    owned.is_coinbase = coinbase;
    return owned;
}

// Newest first, with entries lacking a height ranked as the highest: heights 5, none, 9 sort to
// none, 9, 5.
bool history_order(const HistoryEntry& a, const HistoryEntry& b) noexcept {
    const std::uint64_t ka = a.height.value_or(UINT64_MAX);
    const std::uint64_t kb = b.height.value_or(UINT64_MAX);
    return kb < ka;
}

// The stable sort keeps entries of equal height, and pending ones among themselves, in their
// existing order.
void sort_history(std::vector<HistoryEntry>& history) {
    if (history.size() >= 2) std::stable_sort(history.begin(), history.end(), history_order);
}

// `created` stays unset when the raw transaction is absent or unreadable, which is different from
// an empty set: created_seen then has nothing to compare.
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
    // With the outputs unknown, nothing can contradict the send, so seeing its inputs spent is
    // taken as its confirmation.
    if (!created) return true;
    for (const Bytes32& c : *created)
        if (outputs.contains(c)) return true;
    return false;
}

bool Wallet::is_fresh() const noexcept { return db.scanned_tip.empty() && !has_observations(db); }

// With a stored tip, the block must have the scan height and the same id. Without one, a block at
// that height passes only if the wallet has no observations, as there is no id to compare against.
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

// Heights 5, 6, 8 give first 5, last 8 and three blocks, not continuous. A repeated or lower
// height breaks continuity too, and nothing here sets it back to true. The UINT64_MAX test keeps
// last + 1 from wrapping to 0.
void ListShape::add(std::uint64_t height) noexcept {
    if (blocks == 0) {
        first = height;
    } else if (last == UINT64_MAX || height != last + 1) {
        continuous = false;
    }
    last = height;
    ++blocks;
}

// Takes its view of the wallet once, here; blocks are then matched against these sets and the
// wallet itself changes only in finish.
BlockScan::BlockScan(const Wallet& w, bool rebase)
    : view_(scan_view_key(w.keys)), ctx_(types::domain(w.network)), rebase_(rebase) {
    for (const OwnedOutput& o : w.db.outputs) known_.insert(o.commit);
    for (const HistoryEntry& h : w.db.history) {
        // One history entry may enter several lists: pending sends wait for confirmation or
        // conflict, released ones are watched in case they were mined after all, and sends with
        // readable outputs serve to recognise change.
        if (h.is_pending_send()) pending_.push_back(PendingSend::of(h));
        if (h.direction != Direction::Sent) continue;
        if (h.failed && !h.height) released_.push_back(PendingSend::of(h));
        PendingSend send = PendingSend::of(h);
        if (!send.created) continue;
        own_created_.insert(send.created->begin(), send.created->end());
        kept_sends_.push_back(std::move(send));
    }
    // An ordinary scan never moves the position back. A rebase starts from 0 so that it can end
    // below the old position.
    position_ = rebase ? 0 : std::max(w.db.scanned_to, w.db.birth_height);
}

// The empty span makes add_opened open each output itself, on the calling thread.
void BlockScan::add(const consensus::Block& block) { add_opened(block, {}); }

void BlockScan::add_page(std::span<const consensus::Block> page, std::size_t threads) {
    std::vector<Opened> opened = open_page(page, threads);
    add_opened_page(page, opened);
}

// Outputs of the whole page are flattened in block order, and result i belongs to output i;
// add_opened_page relies on that order to hand them back out. Each task writes only its own slot,
// and known_ is only read meanwhile.
std::vector<BlockScan::Opened> BlockScan::open_page(std::span<const consensus::Block> page, std::size_t threads) const {
    std::vector<const crypto::Output*> outputs;
    for (const consensus::Block& block : page) {
        for (const crypto::Output& o : block.body.outputs) outputs.push_back(&o);
    }
    // Known outputs are passed over by add_opened and need no opening.
    std::vector<Opened> opened(outputs.size());
    ledger::run_tasks(outputs.size(), threads, [&](std::size_t i) {
        if (!known_.contains(outputs[i]->commit.bytes)) {
            opened[i] = crypto::stealth::scan_and_verify(view_, *outputs[i], ctx_);
        }
    });
    return opened;
}

// Blocks with 2, 0 and 3 outputs take results 0..1, none and 2..4. If the total does not match the
// page, the results are ignored and every output is opened again in add_opened.
void BlockScan::add_opened_page(std::span<const consensus::Block> page, std::span<Opened> opened) {
    std::size_t total = 0;
    for (const consensus::Block& block : page) total += block.body.outputs.size();
    std::size_t at = 0;
    for (const consensus::Block& block : page) {
        const std::size_t n = block.body.outputs.size();
        add_opened(block, opened.size() == total ? opened.subspan(at, n) : std::span<Opened>());
        at += n;
    }
}

void BlockScan::add_opened(const consensus::Block& block, std::span<Opened> opened) {
    const std::uint64_t height = block.header.height;
    if (shape_.blocks == 0) {
        first_ = block;
        if (rebase_) position_ = height;
    }
    shape_.add(height);
    position_ = std::max(position_, height);
    // The last block at the highest height so far: the scan tip, when that
    // height ends up as the scan position.
    if (!top_ || height >= top_->height) top_ = block.header;
    // Spends gather over all blocks added so far, whereas block_outputs below covers this block
    // alone.
    for (const ledger::Input& in : block.body.inputs) page_spends_.insert(in.commit.bytes);

    const auto listed = [](const auto& list, const std::string& txid, auto key) {
        return std::any_of(list.begin(), list.end(), [&](const auto& e) { return key(e) == txid; });
    };
    CommitSet block_outputs;
    for (const crypto::Output& o : block.body.outputs) {
        block_outputs.insert(o.commit.bytes);
        if (known_.contains(o.commit.bytes)) listed_known_.insert(o.commit.bytes);
    }
    if (!pending_.empty()) {
        for (const PendingSend& p : pending_) {
            // std::includes is true for an empty range, so a send without recorded inputs would
            // otherwise match the first block.
            if (p.spent.empty()) continue;
            if (!std::includes(page_spends_.begin(), page_spends_.end(), p.spent.begin(), p.spent.end())) continue;
            // page_spends_ keeps its entries, so a settled send matches again in each later block.
            // Without this skip, a confirmed send would also be listed as conflicted once a block
            // lacks its outputs.
            if (listed(confirmed_, p.txid, [](const Confirmation& c) -> const std::string& { return c.txid; }) ||
                listed(conflicted_, p.txid, [](const std::string& s) -> const std::string& { return s; })) {
                continue;
            }
            // All inputs are now spent. If this block also holds one of the send's outputs, the
            // send itself was mined; otherwise another transaction used the inputs.
            if (p.created_seen(block_outputs)) {
                confirmed_.push_back(Confirmation{p.txid, height, block.header.timestamp_unix});
            } else {
                conflicted_.push_back(p.txid);
            }
        }
    }
    // A released send needs one of its own outputs in the block as proof. Spent inputs alone do
    // not count, since a later send may have reused them.
    for (const PendingSend& p : released_) {
        if (!p.created ||
            listed(confirmed_, p.txid, [](const Confirmation& c) -> const std::string& { return c.txid; })) {
            continue;
        }
        const bool mined = std::any_of(p.created->begin(), p.created->end(),
                                       [&](const Bytes32& c) { return block_outputs.contains(c); });
        if (mined) confirmed_.push_back(Confirmation{p.txid, height, block.header.timestamp_unix});
    }

    // A spend of our own output that no kept transaction in this block
    // explains (made elsewhere with this seed, or before a rescan): its
    // change cannot be told from a payment, so such a block gives plain
    // outputs no entry, as a wallet without the transaction must.
    bool unexplained_own_spend = false;
    for (const ledger::Input& in : block.body.inputs) {
        if (!known_.contains(in.commit.bytes)) continue;
        // Both halves must hold for the same send: it spends this input, and one of its outputs is
        // in this block.
        const bool explained = std::any_of(kept_sends_.begin(), kept_sends_.end(), [&](const PendingSend& k) {
            return k.spent.contains(in.commit.bytes) && k.created_seen(block_outputs);
        });
        if (!explained) {
            unexplained_own_spend = true;
            break;
        }
    }

    for (std::size_t i = 0; i < block.body.outputs.size(); ++i) {
        const crypto::Output& out = block.body.outputs[i];
        if (known_.contains(out.commit.bytes)) continue;
        // Blocks come from a node the wallet does not have to trust: an
        // output is credited only with a valid range proof and sender
        // signature.
        Opened hit = opened.empty() ? crypto::stealth::scan_and_verify(view_, out, ctx_) : std::move(opened[i]);
        // Empty when the output is not ours or did not verify.
        if (!hit) continue;
        const bool coinbase = out.features == crypto::OutputFeature::Coinbase;
        new_outputs_.push_back(owned_output(*hit, height, coinbase));

        // Change from a kept send is stored as an output but gets no history entry, so it does not
        // show up as a payment received. Coinbase outputs always get one.
        const bool change = own_created_.contains(out.commit.bytes);
        if (coinbase || (!change && !unexplained_own_spend)) {
            HistoryEntry entry;
            entry.direction = coinbase ? Direction::Mined : Direction::Received;
            entry.amount = hit->value;
            entry.fee = 0;
            entry.memo = hit->memo;
            entry.height = height;
            // Received and mined entries carry the output's commitment as their txid; finish
            // decodes it to find the entries of outputs it removes.
            entry.txid = hex32(hit->commit.bytes);
            entry.timestamp = block.header.timestamp_unix;
            found_.push_back(std::move(entry));
        }
    }
}

// With a stored tip, the id is compared only when the first block sits at the scan position. With
// observations but no tip, only a full history page is accepted, because it can rebuild that
// state.
types::Result<void, WalletError> BlockScan::check_anchor(const Wallet& w) const {
    if (!w.db.scanned_tip.empty()) {
        if (first_ && first_->header.height == w.db.scanned_to) CV_TRY(w.check_scan_anchor(*first_));
    } else if (has_observations(w.db) && !is_full_history(shape_, w.db, w.db.scanned_to, w.db.outputs)) {
        return types::fail(WalletError::of(K::NoCanonicalAnchorPage));
    }
    return {};
}

// Applies what the add calls collected: new outputs and spends, then the rebuild if the page
// allows it, then send results, new entries and the scan position, and last the save. New outputs
// must go in before the spend pass, so that one both found and spent in these blocks ends up
// spent.
types::Result<std::uint32_t, WalletError> BlockScan::finish(Wallet& w) {
    WalletFile& db = w.db;
    const auto count = static_cast<std::uint32_t>(new_outputs_.size());
    for (OwnedOutput& o : new_outputs_) {
        // Every output found was in the list; the known ones only if seen.
        listed_known_.insert(o.commit);
        db.outputs.push_back(std::move(o));
    }
    new_outputs_.clear();

    // Only sets the flag. A partial page cannot show that an output is unspent, so clearing is
    // left to the rebuild below.
    for (OwnedOutput& o : db.outputs)
        if (page_spends_.contains(o.commit)) o.spent = true;

    const std::uint64_t old_scanned_to = db.scanned_to;
    // Here the page stands as the whole truth: outputs it does not list are dropped, and spent
    // flags are recomputed in both directions.
    if (rebase_ || is_full_history(shape_, db, old_scanned_to, db.outputs)) {
        CommitSet removed;
        std::erase_if(db.outputs, [&](const OwnedOutput& o) {
            if (listed_known_.contains(o.commit)) return false;
            removed.insert(o.commit);
            return true;
        });
        for (OwnedOutput& o : db.outputs) o.spent = page_spends_.contains(o.commit);
        // Sent entries are kept as the record of what this wallet made, and so are entries whose
        // txid is not a 32-byte hex value.
        std::erase_if(db.history, [&](const HistoryEntry& h) {
            if (h.direction == Direction::Sent) return false;
            std::array<std::uint8_t, 32> c{};
            if (!decode_hex_exact(h.txid, c)) return false;
            return removed.contains(c);
        });
        for (HistoryEntry& h : db.history) {
            if (h.direction != Direction::Sent || !h.height) continue;
            // all_of is true for an empty list, so a send with no recorded inputs is explicitly
            // treated as unsupported. One missing spend is enough to take away the height and
            // quarantine the send.
            const bool supported =
                !h.spent_commits.empty() && std::all_of(h.spent_commits.begin(), h.spent_commits.end(),
                                                        [&](const Bytes32& c) { return page_spends_.contains(c); });
            if (!supported) {
                h.height.reset();
                h.quarantined = true;
            }
        }
    }

    for (HistoryEntry& h : db.history) {
        if (h.is_pending_send() && std::find(conflicted_.begin(), conflicted_.end(), h.txid) != conflicted_.end()) {
            h.failed = true;
        }
    }
    for (const Confirmation& c : confirmed_) {
        for (HistoryEntry& h : db.history) {
            // Only an entry still without a height is filled in, so an earlier confirmation keeps
            // its height and timestamp.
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
    for (HistoryEntry& entry : found_) {
        // Blocks may be scanned again, for instance the anchor block at the start of the next
        // page; this keeps the same payment from being entered twice.
        const bool present = std::any_of(db.history.begin(), db.history.end(), [&](const HistoryEntry& h) {
            return h.txid == entry.txid && h.direction == entry.direction && h.amount == entry.amount;
        });
        if (!present) db.history.push_back(std::move(entry));
    }
    sort_history(db.history);

    db.scanned_to = position_;
    // After a scan to 500, a page 300..400 leaves the position at 500, and its top header at 400
    // must not replace the stored tip.
    if (top_ && top_->height == position_) {
        // A block's id covers its header alone.
        consensus::Block tip;
        tip.header = *top_;
        db.scanned_tip = block_id_hex(tip);
    }
    CV_TRY(w.save());
    return count;
}

types::Result<std::uint32_t, WalletError> Wallet::scan_blocks(std::span<const consensus::Block> blocks) {
    BlockScan scan(*this, false);
    for (const consensus::Block& block : blocks) scan.add(block);
    // Adding blocks changes only the BlockScan, so a page refused here leaves the wallet as it
    // was.
    CV_TRY(scan.check_anchor(*this));
    return scan.finish(*this);
}

// Does no anchor check: after a chain change the stored tip would not match, so the caller must
// have validated the blocks first.
types::Result<std::uint32_t, WalletError> Wallet::scan_blocks_inner(std::span<const consensus::Block> blocks,
                                                                    bool rebase) {
    BlockScan scan(*this, rebase);
    for (const consensus::Block& block : blocks) scan.add(block);
    return scan.finish(*this);
}

// The blocks must begin at 0 or the birth height, have no gaps and end strictly below the scan
// position. finish then rebuilds from them without testing for full history, so these checks have
// to come first.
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
            // Reports the height that was expected, 8 after a block at 7, and avoids wrapping at
            // the maximum.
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

// Outputs, history and reservations are dropped for a rescan from the birth height; invoices and
// air_signed are carried over. Swap records block the reset, as they would be lost with the old
// state.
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
    // The scan state fits only the same seed on the same network, so all of this is compared
    // before anything is moved.
    if (candidate.legacy || candidate.network != network || candidate.keys.seed.get() != keys.seed.get() ||
        !(candidate.address() == address())) {
        return types::fail(WalletError::of(K::DifferentWallet));
    }
    // The old state is held until the save succeeds and put back if it fails, so memory does not
    // run ahead of the stored wallet.
    WalletFile previous = std::move(db);
    db = std::move(candidate.db);
    if (auto saved = save(); !saved) {
        db = std::move(previous);
        return types::fail(std::move(saved).error());
    }
    return {};
}

}  // namespace wallet
