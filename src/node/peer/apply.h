// Applying downloaded blocks a block at a time.
//
// A page of full blocks takes seconds to validate; held under the node lock
// for all of it, RPC, mining and every session would wait that long. So the
// checks that need no chain state (proof of work, signatures, range proofs,
// decodes) run first without the lock, and then each block is applied under
// the lock on its own, the lock released between blocks. Whatever was worked
// out ahead is bound to the block and its body, and everything else is
// checked again under the lock, so the chain that results is the one a
// single locked pass would give.
//
// Between two blocks another thread may move the tip: a block already in
// the chain (the same id at its height) is passed over, and the run ends at
// the first block that does not link to the tip as it then is.
//
// The UTXO root of each block is a fold over the whole set, too long to
// take under the lock once per block at tens of thousands of outputs. The
// set the run builds on is copied in the short hold that prepares it, and
// the roots after each block are folded from the bodies side by side
// without the lock. A block's root is taken from there only while the tip
// is exactly the run's lineage (the run's starting tip, then the run's own
// blocks), so it is the value the set itself would give; anything else
// folds the root under the lock as before.
//
// A session that reads the next page while this one is applied checks that
// page ahead too (check_ahead): its body checks and the roots along the
// lineage of the run before it. Those checks are used only when, at the
// page's own short hold, the tip is still the block the page was checked
// as following; anything else, and the page is prepared as if it had just
// arrived.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "consensus/block.h"
#include "consensus/precheck.h"
#include "node/state.h"
#include "types/network.h"

namespace node {

// A run of blocks with what was worked out for it without the lock.
struct PreparedRun {
    std::vector<consensus::Block> blocks;  // those not in the chain when it was prepared
    std::vector<types::Hash256> ids;
    consensus::VerdictList pow;
    consensus::BodyVerdictList bodies;
    // The root of the set after each of the leading blocks, folded from
    // the set at `roots_from` (the tip the run was prepared on) and the
    // bodies; none where the run does not link from there, a body is not
    // its header's, or the leaf version changes.
    std::vector<types::Hash256> roots;
    types::Hash256 roots_from;
    std::size_t next = 0;  // the first block not yet taken
    // Set while the checks of the page after this run wait for their one
    // short hold of the node lock. The mutex is not fair: a thread that
    // takes it again the moment it lets go of it, as the application of a
    // run does block after block, keeps a waiter out until the whole run
    // is in, and those checks would start only then. The application lets
    // them in between two blocks instead.
    std::shared_ptr<std::atomic<bool>> checks_waiting = std::make_shared<std::atomic<bool>>(false);
    bool done() const noexcept { return next >= blocks.size(); }
};

// What a page that follows a run needs of it, taken before the run is
// applied (the application moves its blocks into the chain): the leading
// blocks that link on from the run's starting tip with bodies their
// headers', and what each spends and creates.
struct RunTail {
    types::Hash256 from;                 // the tip the run was prepared on
    types::Hash256 last;                 // the run's last block
    types::Height next_height = 0;       // the height after it
    std::vector<types::Hash256> ids;     // the linked leading blocks with their own bodies
    std::vector<types::Height> heights;  // theirs
    std::vector<std::vector<crypto::Commitment>> spent;
    std::vector<std::vector<std::pair<crypto::Commitment, ledger::UtxoEntry>>> created;
    // The run's PreparedRun::checks_waiting.
    std::shared_ptr<std::atomic<bool>> checks_waiting;
    // Whether `ids` is the whole run: only then can the page after it fold
    // its roots along it.
    bool whole() const noexcept { return !ids.empty() && ids.back() == last; }
};

// What was worked out for a page while the run before it was applied.
struct AheadChecks {
    types::Height first_height = 0;
    std::vector<types::Hash256> ids;
    consensus::VerdictList pow;
    consensus::BodyVerdictList bodies;
    std::vector<types::Hash256> roots;  // as PreparedRun::roots
    types::Hash256 roots_from;          // the block the page was checked as following
    // Keeps the page's bytes counted against the early buffer's cap for as
    // long as these checks are kept.
    std::shared_ptr<const void> held;
};

// The proof of work of a page, from its first block on, worked out as soon
// as it was read, before the page it follows was prepared.
struct PagePow {
    consensus::VerdictList pow;
    // Keeps the page's bytes counted against the early buffer's cap, as
    // AheadChecks::held does.
    std::shared_ptr<const void> held;
};

RunTail tail_of(const PreparedRun& run);

// The body checks of `blocks`, the page that follows the run `tail`
// describes, and the roots after each of its leading blocks along that
// run, whichever of the run's blocks the chain has applied so far. Takes
// the node lock once, briefly; the one-time keys of outputs the run creates
// are taken from the run, the rest from the chain.
AheadChecks check_ahead(NodeState& st, std::span<const consensus::Block> blocks, consensus::VerdictList pow,
                        const RunTail& tail, types::NetworkId network);

// Passes over the leading blocks already in the chain and works out the
// body checks of the rest; takes the node lock once, briefly. `ahead`, when
// given, is taken in place of the checks only if it was worked out for
// exactly these blocks and the tip is still the block it followed.
PreparedRun prepare_run(NodeState& st, std::vector<consensus::Block> blocks,
                        std::span<const std::optional<consensus::PowVerdict>> verdicts, types::NetworkId network,
                        AheadChecks* ahead = nullptr);

// Applies up to `count` more blocks of the run, each under a lock of its
// own; gives the number applied. The run ends at the first block that fails
// or no longer links.
std::size_t apply_prepared(NodeState& st, PreparedRun& run, std::size_t count, std::uint64_t now);

// Applies `blocks` (ascending consecutive heights) to the chain in order
// with their proof-of-work verdicts, stopping at the first that fails;
// gives the number applied. Takes the node lock itself and must be called
// without it. Runs are applied one at a time, in the order their callers
// arrive; a run started while another is being applied waits for it.
// `prepared`, when given, is called with the run once it is prepared and
// before its first block is applied.
std::size_t apply_run(NodeState& st, std::vector<consensus::Block> blocks,
                      std::span<const std::optional<consensus::PowVerdict>> verdicts, types::NetworkId network,
                      std::uint64_t now, AheadChecks* ahead = nullptr,
                      const std::function<void(const PreparedRun&)>& prepared = {});

// The one-time key each input of `block` spends in the chain as it is, for
// checking its signatures ahead; the caller holds the node lock.
std::vector<std::optional<crypto::Bytes32>> spent_keys(const NodeInner& n, const consensus::Block& block);

}  // namespace node
