#include "consensus/reorg.h"

#include <algorithm>
#include <utility>

namespace consensus {
namespace {

using Kind = ConsensusError::Kind;

types::Unexpected<ConsensusError> fail(Kind kind) { return types::fail(ConsensusError::of(kind)); }

}  // namespace

types::Result<SuffixTrial, ConsensusError> Chain::prepare_suffix_trial(types::Height fork_height) const {
    const types::Height tip = tip_height().value_or(0);
    if (fork_height > tip) return fail(Kind::BadHeight);
    const std::uint64_t depth = tip - fork_height;
    if (depth > MAX_REORG_DEPTH || depth > undo.size()) return fail(Kind::ReorgTooDeep);
    if (fork_height >= headers.size()) return fail(Kind::BadHeight);

    const auto newest = undo.end() - static_cast<std::ptrdiff_t>(depth);
    Work rewound_work = 0;
    for (auto it = newest; it != undo.end(); ++it) rewound_work = add_work(rewound_work, it->work);
    if (total_work < rewound_work) return fail(Kind::ReorgTooDeep);

    ledger::LedgerState rewound = state;
    for (auto it = undo.end(); it != newest;) {
        --it;
        rewound.rewind(it->state_undo);
    }

    auto fresh = Chain::new_fair(network);
    if (!fresh) return types::fail(std::move(fresh).error());
    SuffixTrial trial;
    trial.chain = std::move(*fresh);
    trial.chain.state = std::move(rewound);
    trial.chain.total_work = total_work - rewound_work;
    trial.chain.headers.assign(headers.begin(), headers.begin() + static_cast<std::ptrdiff_t>(fork_height + 1));
    trial.replaced_tip = headers.back().hash;
    trial.replaced_work = total_work;
    trial.depth = depth;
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
    for (const Block& b : suffix) claimed = add_work(claimed, std::max<std::uint64_t>(b.header.difficulty, 1));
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
        CV_TRY(c.apply_block_inner(std::move(run[i]), now_unix, verdict, pins));
    }
    return {};
}

std::optional<SuffixReorg> Chain::seal_trial(SuffixTrial trial) {
    Chain& c = trial.chain;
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
    if (tip_hash() != reorg.replaced_tip || total_work >= reorg.total_work || reorg.depth > blocks.size() ||
        reorg.depth > undo.size()) {
        return false;
    }
    const auto depth = static_cast<std::ptrdiff_t>(reorg.depth);
    blocks.erase(blocks.end() - depth, blocks.end());
    std::move(reorg.blocks.begin(), reorg.blocks.end(), std::back_inserter(blocks));
    headers = std::move(reorg.headers);
    state = std::move(reorg.state);
    total_work = reorg.total_work;
    undo.erase(undo.end() - depth, undo.end());
    for (TipUndo& entry : reorg.undo) undo.push_back(std::move(entry));
    while (undo.size() > UNDO_WINDOW) undo.pop_front();
    return true;
}

}  // namespace consensus
