/*
 * Rebuilds the node's chain locally and collects the outputs that the view key opens.
 * rebuild_chain() asks for the status, fetches pages of blocks in height order, applies each block
 * to its own chain and scans it only after that, then asks the node again to see that the tip
 * still stands. The first status fixes the target height for the whole run. The first failure ends
 * it, and no partial result is returned.
 */
#include "till/verify.h"

#include <algorithm>

#include "consensus/block_json.h"
#include "crypto/stealth.h"
#include "till/files.h"

namespace till {

namespace {

using K = ErrorKind;
using codec::json::Kind;
using codec::json::Value;

types::Unexpected<Error> fail(ErrorKind kind) { return types::fail(Error::of(kind)); }

// A missing member or one of another kind is simply not equal, so callers need no null check of
// their own.
bool is_text(const Value* v, std::string_view text) {
    return v != nullptr && v->kind() == Kind::string && v->as_string() == text;
}

std::optional<std::uint64_t> tip_height(const Value& status) {
    const Value* v = status.find("tip_height");
    if (v == nullptr || v->kind() != Kind::u64) return std::nullopt;
    return v->as_u64();
}

// Two missing members count as equal; one missing on a single side is a difference.
bool same_member(const Value& a, const Value& b, std::string_view key) {
    const Value* x = a.find(key);
    const Value* y = b.find(key);
    if (x == nullptr || y == nullptr) return x == y;
    return *x == *y;
}

types::Result<Value, Error> status(std::string_view address, const RpcLimits& limits) {
    return rpc(address, "status", Value::object(), limits);
}

// Checks only that the result decodes into blocks. How many came and at which heights is left to
// the caller.
types::Result<std::vector<consensus::Block>, Error> page(std::string_view address, std::uint64_t from,
                                                         std::uint64_t limit, const RpcLimits& limits) {
    Value params = Value::object();
    params.add_member("from", Value::u64(from));
    params.add_member("limit", Value::u64(limit));
    auto result = rpc(address, "get_blocks", params, limits);
    if (!result) return types::fail(std::move(result).error());
    auto blocks = consensus::deserialize_blocks(*result);
    if (!blocks) return types::fail(Error::of(K::Json, blocks.error().message()));
    return std::move(blocks).value();
}

}  // namespace

void scan_block(const consensus::Block& block, const crypto::ViewKey& key, std::vector<wallet::Incoming>& rows) {
    for (const crypto::Output& output : block.body.outputs) {
        if (output.features == crypto::OutputFeature::Coinbase) continue;
        auto opened = crypto::stealth::scan_candidate(key, crypto::stealth::ScanCandidate::from_output(output));
        // Failing to open is the normal case of an output that belongs to someone else, not an
        // error.
        if (!opened) continue;
        wallet::Incoming row;
        row.height = block.header.height;
        row.memo = opened->memo;
        // The row is identified by the output's commitment, written as hexadecimal.
        row.txid = types::Hash256{output.commit.bytes}.fmt();
        row.amount = opened->value;
        row.timestamp = block.header.timestamp_unix;
        rows.push_back(std::move(row));
    }
}

// The steps depend on each other: identity before any download, the length limit before the loop,
// and the second look at the node after the last block is applied.
types::Result<Rebuilt, Error> rebuild_chain(std::string_view address, const crypto::ViewKey& key,
                                            const RpcLimits& limits) {
    auto first = status(address, limits);
    if (!first) return types::fail(std::move(first).error());

    auto fresh = consensus::Chain::new_fair(types::NetworkId::Devnet);
    if (!fresh) return types::fail(Error::of(K::Consensus, fresh.error().message()));
    Rebuilt out{std::move(fresh).value(), 0, {}};
    const std::string genesis = out.chain.genesis_hash.fmt();

    const Value* loading = first->find("loading");
    const bool is_loading = loading != nullptr && loading->kind() == Kind::boolean && loading->as_bool();
    // The genesis hash compared against comes from the chain built here. A node still loading gets
    // the same error as one on another chain; a missing "loading" member counts as ready.
    if (!is_text(first->find("genesis"), genesis) || !is_text(first->find("network"), "devnet") || is_loading) {
        return fail(K::IdentityMismatch);
    }
    const auto tip = tip_height(*first);
    if (!tip) return fail(K::MissingTip);
    const Value* pruned = first->find("pruned");
    if (*tip > MAX_TIP_HEIGHT || (pruned != nullptr && pruned->kind() == Kind::boolean && pruned->as_bool())) {
        return fail(K::ChainTooLong);
    }
    out.tip = *tip;

    // `next` is the height the coming block must have, and also the number of blocks applied so
    // far. With a tip of 300 the requests ask for 128, 128 and 45 blocks when each page comes back
    // full; a shorter page is accepted and the next request starts where it ended.
    std::uint64_t next = 0;
    while (next <= *tip) {
        auto blocks = page(address, next, std::min(*tip + 1 - next, PAGE_BLOCKS), limits);
        if (!blocks) return types::fail(std::move(blocks).error());
        // An empty page would leave `next` unchanged and the loop would never end.
        if (blocks->empty() || blocks->size() > PAGE_BLOCKS) return fail(K::IncompletePage);
        for (consensus::Block& block : *blocks) {
            // Refuses gaps, repeats and blocks beyond the tip, such as surplus blocks in the last
            // page.
            if (next > *tip || block.header.height != next) return fail(K::ChainChanged);
            if (auto applied = out.chain.apply_block_inner(std::move(block), now_unix(), std::nullopt); !applied) {
                return types::fail(Error::of(K::Consensus, applied.error().message()));
            }
            // The block was moved into the chain, so it is read back from there. Because this
            // follows the apply, a rejected block never adds a row.
            scan_block(out.chain.blocks.back(), key, out.rows);
            ++next;
        }
    }

    auto second = status(address, limits);
    if (!second) return types::fail(std::move(second).error());
    auto last = page(address, *tip, 1, limits);
    if (!last) return types::fail(std::move(last).error());
    // The node may have grown in the meantime, so a higher tip is fine, but the block at the first
    // tip's height must still hash to the local tip. A switch to another branch during the
    // download shows up here. The size test has to stand before front(), which needs an element.
    const auto second_tip = tip_height(*second);
    const std::string local_tip = out.chain.tip_hash().fmt();
    const bool confirmed = same_member(*first, *second, "genesis") && same_member(*first, *second, "network") &&
                           second_tip && *second_tip >= *tip && last->size() == 1 &&
                           last->front().hash() == out.chain.tip_hash() && is_text(first->find("tip"), local_tip);
    if (!confirmed) return fail(K::TipMismatch);
    return out;
}

}  // namespace till
