/*
 * Replaces the top of a chain with a heavier branch by building the branch on a separate copy and
 * moving the result in at the end. copy_keeping gathers what a trial needs from the live chain,
 * and build_trial rewinds the copied ledger state to the fork block. finish_suffix then applies a
 * whole branch at once, while extend_trial adds runs of blocks to a trial that seal_trial closes.
 * Only splice_suffix changes the live chain, and it makes all its tests before the first write.
 */
#include "consensus/reorg.h"

#include <algorithm>
#include <utility>

namespace consensus {
namespace {

using Kind = ConsensusError::Kind;

types::Unexpected<ConsensusError> fail(Kind kind) { return types::fail(ConsensusError::of(kind)); }

// What a trial that keeps the first `kept` blocks of `c` and rewinds the
// rest is built from.
types::Result<TrialCopy, ConsensusError> copy_keeping(const Chain& c, std::uint64_t kept) {
    const std::uint64_t held = c.headers.size();
    if (kept > held) return fail(Kind::BadHeight);
    // `kept` is a count, not a height: with 100 headers and 97 kept, the depth is 3 and the blocks
    // at heights 97 to 99 go.
    const std::uint64_t depth = held - kept;
    // Each rewound block needs its undo entry; without the second test `newest` would point before
    // the first one.
    if (depth > MAX_REORG_DEPTH || depth > c.undo.size()) return fail(Kind::ReorgTooDeep);

    const auto newest = c.undo.end() - static_cast<std::ptrdiff_t>(depth);
    Work rewound_work = 0;
    for (auto it = newest; it != c.undo.end(); ++it) rewound_work = add_work(rewound_work, it->work);
    // Keeps the subtraction for base_work from going below zero. With a total of 1000 and rewound
    // blocks worth 10, 20 and 30, the base is 940.
    if (c.total_work < rewound_work) return fail(Kind::ReorgTooDeep);

    TrialCopy copy;
    copy.network = c.network;
    // This is still the state at the tip; build_trial brings it back with the undo entries copied
    // next.
    copy.state = c.state;
    copy.undo.assign(newest, c.undo.end());
    copy.headers.assign(c.headers.begin(), c.headers.begin() + static_cast<std::ptrdiff_t>(kept));
    copy.base_work = c.total_work - rewound_work;
    copy.replaced_tip = c.tip_hash();
    copy.replaced_work = c.total_work;
    return copy;
}

types::Result<SuffixTrial, ConsensusError> trial_keeping(const Chain& c, std::uint64_t kept) {
    auto copy = copy_keeping(c, kept);
    if (!copy) return types::fail(std::move(copy).error());
    return Chain::build_trial(std::move(*copy));
}

}  // namespace

types::Result<SuffixTrial, ConsensusError> Chain::prepare_suffix_trial(types::Height fork_height) const {
    const types::Height tip = tip_height().value_or(0);
    // An empty chain reads as tip 0, so fork height 0 passes the first test and is refused by the
    // second.
    if (fork_height > tip || fork_height >= headers.size()) return fail(Kind::BadHeight);
    return trial_keeping(*this, fork_height + 1);
}

// Keeps no block, so it succeeds only while the whole chain fits the depth limit and has all its
// undo entries.
types::Result<SuffixTrial, ConsensusError> Chain::prepare_genesis_trial() const { return trial_keeping(*this, 0); }

types::Result<TrialCopy, ConsensusError> Chain::copy_suffix_trial(types::Height fork_height) const {
    const types::Height tip = tip_height().value_or(0);
    if (fork_height > tip || fork_height >= headers.size()) return fail(Kind::BadHeight);
    // Stops before the rewind, so the chain is needed only for the copying; build_trial works on
    // the copy alone.
    return copy_keeping(*this, fork_height + 1);
}

types::Result<SuffixTrial, ConsensusError> Chain::build_trial(TrialCopy copy) {
    // Newest first: each undo entry fits only the state its own block left behind.
    for (auto it = copy.undo.rbegin(); it != copy.undo.rend(); ++it) copy.state.rewind(it->state_undo);
    auto fresh = Chain::new_fair(copy.network);
    if (!fresh) return types::fail(std::move(fresh).error());
    SuffixTrial trial;
    trial.chain = std::move(*fresh);
    trial.chain.state = std::move(copy.state);
    trial.chain.total_work = copy.base_work;
    // The old blocks are not handed over with the headers. splice_suffix relies on that when it
    // subtracts the block count from the header count to find the fork.
    trial.chain.headers = std::move(copy.headers);
    trial.replaced_tip = copy.replaced_tip;
    trial.replaced_work = copy.replaced_work;
    trial.depth = copy.undo.size();
    return trial;
}

types::Result<std::optional<SuffixReorg>, ConsensusError> Chain::finish_suffix(SuffixTrial trial,
                                                                               std::vector<Block> suffix,
                                                                               std::uint64_t now_unix) {
    const Pins pins = pins_for(trial.chain.network);
    return finish_suffix(std::move(trial), std::move(suffix), now_unix, pins);
}

types::Result<std::optional<SuffixReorg>, ConsensusError> Chain::finish_suffix(SuffixTrial trial,
                                                                               std::vector<Block> suffix,
                                                                               std::uint64_t now_unix, Pins pins) {
    if (suffix.empty()) return std::optional<SuffixReorg>{};

    // What the branch claims, counted before any of it is believed: a lighter
    // branch costs no proof of work and no ledger work at all.
    Work claimed = trial.chain.total_work;
    // A claimed difficulty of 0 counts as 1.
    for (const Block& b : suffix) claimed = add_work(claimed, std::max<std::uint64_t>(b.header.difficulty, 1));
    // A tie keeps the present chain: base 940 plus a branch of 60 does not replace 1000.
    if (claimed <= trial.replaced_work) return std::optional<SuffixReorg>{};

    Chain& c = trial.chain;
    for (Block& b : suffix) {
        CV_TRY(c.apply_block_inner(std::move(b), now_unix, std::nullopt, pins));
    }
    return seal_trial(std::move(trial));
}

types::Result<void, ConsensusError> Chain::extend_trial(SuffixTrial& trial, std::vector<Block> run,
                                                        std::span<const std::optional<PowVerdict>> verdicts,
                                                        std::uint64_t now_unix) {
    Chain& c = trial.chain;
    const Pins pins = pins_for(c.network);
    for (std::size_t i = 0; i < run.size(); ++i) {
        const std::optional<PowVerdict> verdict = i < verdicts.size() ? verdicts[i] : std::nullopt;
        // Works on the caller's trial in place, so blocks applied before a refused one remain in
        // it.
        CV_TRY(c.apply_block_inner(std::move(run[i]), now_unix, verdict, pins));
    }
    return {};
}

std::optional<SuffixReorg> Chain::seal_trial(SuffixTrial trial) {
    Chain& c = trial.chain;
    // Compares the work of the blocks really applied, which also covers trials grown by
    // extend_trial, where no claim was counted beforehand.
    if (c.blocks.empty() || c.total_work <= trial.replaced_work) return std::nullopt;

    SuffixReorg reorg;
    reorg.undo = std::move(c.undo);
    reorg.total_work = c.total_work;
    reorg.replaced_tip = trial.replaced_tip;
    reorg.headers = std::move(c.headers);
    reorg.blocks = std::move(c.blocks);
    reorg.state = std::move(c.state);
    reorg.depth = trial.depth;
    return reorg;
}

bool Chain::splice_suffix(SuffixReorg reorg) {
    // Compared with the work of the chain as it is now, which may have grown since the trial was
    // copied.
    if (total_work >= reorg.total_work) return false;
    std::uint64_t replaced = reorg.depth;
    if (tip_hash() != reorg.replaced_tip) {
        // The chain grew while the branch was checked. The branch was checked
        // on the ledger of its fork block, so it still applies as long as
        // that block is ours: everything above it goes, the blocks that came
        // meanwhile too, if the undo window reaches back that far.
        if (reorg.blocks.size() > reorg.headers.size()) return false;
        // With 103 headers and 5 branch blocks the fork keeps 98; a live chain that has reached
        // 101 blocks then loses 3.
        const std::uint64_t kept = reorg.headers.size() - reorg.blocks.size();
        const std::uint64_t held = block_count();
        // With nothing kept there is no fork block to compare, and the whole chain is replaced.
        if (kept > held || (kept > 0 && hash_at(kept - 1) != reorg.headers[kept - 1].hash)) return false;
        replaced = held - kept;
    }
    // Last test before the chain changes; both erasures below count back from the end and need
    // that many entries.
    if (replaced > blocks.size() || replaced > undo.size()) return false;
    const auto depth = static_cast<std::ptrdiff_t>(replaced);
    blocks.erase(blocks.end() - depth, blocks.end());
    std::move(reorg.blocks.begin(), reorg.blocks.end(), std::back_inserter(blocks));
    headers = std::move(reorg.headers);
    state = std::move(reorg.state);
    total_work = reorg.total_work;
    // The undo entries of the removed blocks go before the branch's are appended, so the list
    // stays in block order.
    undo.erase(undo.end() - depth, undo.end());
    for (TipUndo& entry : reorg.undo) undo.push_back(std::move(entry));
    while (undo.size() > UNDO_WINDOW) undo.pop_front();
    return true;
}

}  // namespace consensus
