// Chain saves written without the node lock.
//
// A save has three steps. Under the node lock it takes a ticket and what
// the write needs: for a full chain, its identity, its tip and the blocks
// that the last save handed out does not hold (a ChainTail), never a copy
// of the whole chain. Without the node lock the tail is written, behind the
// node's save queue, strictly in ticket order, so that an earlier chain
// never lands over a later one. Under the node lock again the outcome is
// recorded (the last save error, which holds mining while saves fail)
// unless a later save's outcome is already there.
//
// What cannot be written from a tail is saved whole under the node lock, as
// every save once was: a pruned chain (its header and horizon files are
// written anew each time), the first save after a failed one (the files may
// hold less than the tails assume), a chain that left the ids the node
// remembers, and the stop, the archive install and the pruning switch.
// The first save after a start is a tail: the start books what it read.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "consensus/chain.h"
#include "storage/chain_store.h"
#include "storage/error.h"
#include "types/hash256.h"
#include "types/result.h"

namespace node {

struct NodeInner;
struct NodeState;
struct Logger;

// The chain that the last ticket saves, as the ids of its top blocks:
// heights count - top.size() .. count - 1. A reorganisation never reaches
// below the undo window, so that many ids find every fork point.
struct SaveBook {
    std::uint64_t count = 0;
    std::deque<types::Hash256> top;
    bool known = false;  // false: the next save is written whole
    std::uint64_t recorded = 0;  // the ticket whose outcome last_save_error shows

    static constexpr std::size_t kKept = consensus::UNDO_WINDOW + 1;

    // The lowest height at which `chain` differs from the booked chain;
    // none when the fork lies below the ids kept.
    std::optional<std::uint64_t> fork_with(const consensus::Chain& chain) const;
    // Books `chain`, whose blocks below `from` are the booked ones.
    void book(const consensus::Chain& chain, std::uint64_t from);
};

// The order of the writes. Its own mutex, taken after the node lock and
// never before it; no node lock is taken while it is held.
struct SaveQueue {
    std::mutex mu;
    std::condition_variable turn;
    std::uint64_t issued = 0;  // tickets handed out
    std::uint64_t done = 0;    // tickets finished, all of them in order
    // Set when a write failed or could not be made from its tail: the files
    // may hold less than the book says, so the next save is written whole.
    bool stale = false;

    std::uint64_t issue();
    // Blocks until every earlier ticket has finished.
    void wait_turn(std::uint64_t ticket);
    void finish(std::uint64_t ticket, bool failed);
};

// A save taken under the node lock. A tail is left to write; without one
// the save was made already (`outcome`) or there was nothing to save.
struct PendingSave {
    std::uint64_t ticket = 0;
    std::optional<storage::ChainTail> tail;
    std::filesystem::path dir;
    storage::StoreOptions options;
    std::optional<types::Result<void, storage::StorageError>> outcome;
    std::shared_ptr<SaveQueue> queue;

    PendingSave() = default;
    PendingSave(PendingSave&&) noexcept = default;
    PendingSave& operator=(PendingSave&&) noexcept;
    PendingSave(const PendingSave&) = delete;
    PendingSave& operator=(const PendingSave&) = delete;
    // A tail dropped unwritten still gives up its turn, and the next save
    // is written whole.
    ~PendingSave();

    bool pending() const noexcept { return tail.has_value(); }
    void abandon() noexcept;
};

// Under the node lock, once a start has read the chain from its files (or
// written a new directory's chain whole): books it as what the files hold,
// so that the first save after a start is a tail like any other. A pruned
// chain is not booked. Should the files hold anything else, the tail's
// write finds the commit record differing and the chain is saved whole.
void book_loaded(NodeInner& n);

// Under the node lock: folds old bodies into the horizon when the node
// prunes (prune_keep), as every save does first.
void prune_before_save(NodeInner& n, const Logger& log);

// Under the node lock: prunes as persist does, then takes the save. Saves
// whole, there and then, what no tail can carry.
PendingSave begin_save(NodeInner& n, const Logger& log, const storage::StoreOptions& store);

// The whole chain saved under the node lock, in its turn (NodeInner::persist).
types::Result<void, storage::StorageError> save_whole(NodeInner& n, const storage::StoreOptions& store);

// Without the node lock: writes the tail in its turn, then takes the node
// lock to record the outcome, saving the chain whole there when the tail
// could not be written on the files it found. The outcome of the save.
//
// A thread holding a pending save must finish it before it takes the node
// lock again: a whole save under the node lock waits for every earlier
// ticket.
types::Result<void, storage::StorageError> finish_save(NodeState& st, PendingSave save);

// Finishes a pending save when it leaves scope, for a save begun in a
// locked block that may return early: declared before the lock's scope, it
// runs once the lock is released.
class SaveOnExit {
public:
    explicit SaveOnExit(NodeState& st) : st_(st) {}
    SaveOnExit(const SaveOnExit&) = delete;
    SaveOnExit& operator=(const SaveOnExit&) = delete;
    ~SaveOnExit() { (void)finish(); }

    void hold(PendingSave save) { save_ = std::move(save); }
    // Finishes it now; later calls do nothing.
    types::Result<void, storage::StorageError> finish();

    // The pending save, left for the caller to finish.
    PendingSave release() noexcept { return std::exchange(save_, PendingSave{}); }

private:
    NodeState& st_;
    PendingSave save_;
};

// A taker of saves that goes on while each is written: one save at a time
// is finished on a thread of its own, behind the save queue as every save
// is, so the files still only ever hold one of the chains handed out, in
// ticket order. Handing over the next save first waits for the one before:
// at most one tail is held in flight. What a write gives is dropped, as its
// taker dropped it; what the thread throws is thrown to the taker at its
// next hand-over or wait.
class SaveBehind {
public:
    SaveBehind() = default;
    // Waits for the save in flight; what it threw is dropped.
    ~SaveBehind();
    SaveBehind(const SaveBehind&) = delete;
    SaveBehind& operator=(const SaveBehind&) = delete;

    // Waits for the save before, then starts finishing `save`; finishes it
    // here when no thread can be started for it.
    void hand(NodeState& st, PendingSave save);
    // Waits for the save in flight.
    void wait();

private:
    std::thread thread_;
    std::exception_ptr failed_;
};

}  // namespace node
