/*
 * Splits a chain save in two so that the node lock is free while a tail is written. begin_save,
 * under the lock, finds where the chain left the one last booked, takes the tail from there with a
 * ticket, and books the new chain at once. finish_save waits for that ticket's turn in the shared
 * queue, writes, gives up the turn and only then takes the lock to record the outcome. Whole saves
 * use the same queue with the lock held, so the writer ahead must never need the lock to finish.
 */
#include "node/chain_save.h"

#include <algorithm>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "node/log.h"
#include "node/state.h"

namespace node {

// Kept ids cover heights lo to count - 1, and m ends the heights both chains have. If height m - 1
// agrees, the fork is m: count for a pure extension, the chain's own length for one cut short.
std::optional<std::uint64_t> SaveBook::fork_with(const consensus::Chain& chain) const {
    const std::uint64_t lo = count - top.size();
    const std::uint64_t m = std::min(count, chain.block_count());
    const auto same = [&](std::uint64_t h) { return chain.hash_at(h) == top[h - lo]; };
    if (m <= lo || !same(lo)) {
        // Nothing booked in common: only a fork at the very bottom is known.
        if (lo == 0) return 0;
        return std::nullopt;
    }
    if (same(m - 1)) return m;
    // Ids commit to their parents: below the fork every id agrees, from it on
    // none does.
    std::uint64_t good = lo;  // same(good)
    // With ids kept from 90, count 100 and a chain that differs from 95 on, good and bad start at
    // 90 and 99; probes at 94, 96 and 95 leave them at 94 and 95, and 95 is returned.
    std::uint64_t bad = m - 1;  // !same(bad)
    while (bad - good > 1) {
        const std::uint64_t mid = good + (bad - good) / 2;
        if (same(mid)) {
            good = mid;
        } else {
            bad = mid;
        }
    }
    return bad;
}

void SaveBook::book(const consensus::Chain& chain, std::uint64_t from) {
    const std::uint64_t n = chain.block_count();
    const std::uint64_t lo = count - top.size();
    const std::uint64_t start = std::max(from, n > kKept ? n - kKept : 0);
    // Old ids stay only if the new ones join them without a gap. Were kKept 5, with heights 6 to
    // 10 booked, from 9 and n 12, ids 6 to 8 would stay, 9 to 11 be added and 6 dropped from the
    // front. Testing from < lo also keeps from - lo from wrapping.
    if (!known || from < lo || start > from) {
        top.clear();
    } else {
        top.resize(from - lo);
    }
    for (std::uint64_t h = start; h < n; ++h) top.push_back(chain.hash_at(h).value_or(types::Hash256{}));
    while (top.size() > kKept) top.pop_front();
    count = n;
    known = true;
}

std::uint64_t SaveQueue::issue() {
    std::lock_guard<std::mutex> lock(mu);
    return ++issued;
}

void SaveQueue::wait_turn(std::uint64_t ticket) {
    std::unique_lock<std::mutex> lock(mu);
    turn.wait(lock, [&] { return done + 1 >= ticket; });
}

void SaveQueue::finish(std::uint64_t ticket, bool failed) {
    {
        std::lock_guard<std::mutex> lock(mu);
        done = std::max(done, ticket);
        stale = failed;
    }
    turn.notify_all();
}

PendingSave& PendingSave::operator=(PendingSave&& other) noexcept {
    if (this != &other) {
        abandon();
        ticket = std::exchange(other.ticket, 0);
        tail = std::exchange(other.tail, std::nullopt);
        dir = std::move(other.dir);
        options = std::move(other.options);
        outcome = std::exchange(other.outcome, std::nullopt);
        queue = std::move(other.queue);
    }
    return *this;
}

PendingSave::~PendingSave() { abandon(); }

void PendingSave::abandon() noexcept {
    // The defaulted move constructor leaves the source's tail engaged but its queue null. Without
    // the queue test, destroying a moved-from save would go on to use that null pointer.
    if (!tail || !queue) return;
    tail.reset();
    queue->wait_turn(ticket);
    queue->finish(ticket, true);
}

void book_loaded(NodeInner& n) {
    if (n.chain.first_height == 0) n.save_book.book(n.chain, 0);
}

void prune_before_save(NodeInner& n, const Logger& log) {
    if (!n.prune_keep) return;
    auto dropped = n.chain.prune_keep(*n.prune_keep);
    if (!dropped) {
        log.warn("prune failed: " + dropped.error().message());
    } else if (*dropped > 0) {
        log.info("pruned " + std::to_string(*dropped) + " old block bodies (keeping " + std::to_string(*n.prune_keep) +
                 ")");
    }
}

namespace {

void record(NodeInner& n, std::uint64_t ticket, const types::Result<void, storage::StorageError>& saved) {
    // Outcomes can arrive out of order: if ticket 6 is recorded before the holder of ticket 5 gets
    // the node lock, 5 is ignored.
    if (ticket <= n.save_book.recorded) return;
    n.save_book.recorded = ticket;
    if (saved) {
        n.last_save_error.reset();
    } else {
        n.last_save_error = saved.error().message();
    }
}

}  // namespace

types::Result<void, storage::StorageError> save_whole(NodeInner& n, const storage::StoreOptions& store) {
    SaveQueue& queue = *n.save_queue;
    const std::uint64_t ticket = queue.issue();
    queue.wait_turn(ticket);
    auto saved = storage::ChainStore::save(n.datadir, n.chain, store);
    queue.finish(ticket, !saved);
    record(n, ticket, saved);
    if (saved && n.chain.first_height == 0) {
        n.save_book.book(n.chain, 0);
    } else {
        n.save_book.known = false;
    }
    return saved;
}

PendingSave begin_save(NodeInner& n, const Logger& log, const storage::StoreOptions& store) {
    prune_before_save(n, log);
    PendingSave out;
    bool stale = false;
    {
        // This scope releases the queue mutex before save_whole, which locks it again through
        // issue; std::mutex is not recursive.
        std::lock_guard<std::mutex> lock(n.save_queue->mu);
        stale = n.save_queue->stale;
    }
    std::optional<std::uint64_t> from;
    if (n.chain.first_height == 0 && n.save_book.known && !stale) from = n.save_book.fork_with(n.chain);
    if (!from) {
        out.outcome = save_whole(n, store);
        return out;
    }
    out.queue = n.save_queue;
    out.ticket = out.queue->issue();
    out.dir = n.datadir;
    out.options = store;
    out.tail = storage::ChainTail::of(n.chain, *from);
    n.save_book.book(n.chain, *from);
    return out;
}

types::Result<void, storage::StorageError> finish_save(NodeState& st, PendingSave save) {
    if (!save.tail) return save.outcome.value_or(types::Result<void, storage::StorageError>{});
    const std::uint64_t ticket = save.ticket;
    SaveQueue& queue = *save.queue;
    queue.wait_turn(ticket);
    auto wrote = storage::ChainStore::save_tail(save.dir, *save.tail, save.options);
    queue.finish(ticket, !wrote || !*wrote);
    // The ticket is finished, so the tail is cleared to keep the destructor from abandoning it and
    // marking the queue stale. If save_tail throws instead, that destructor is what gives up the
    // turn.
    save.tail.reset();

    PoisonLock lock(st.mu);
    if (lock.poisoned()) {
        if (!wrote) return types::fail(std::move(wrote).error());
        return {};
    }
    NodeInner& n = st.inner;
    if (wrote && !*wrote) {
        // The files hold less than the tail assumed (an earlier write
        // failed, or they changed under us): the chain goes down whole, and
        // before whatever waits on this save goes on.
        if (n.loading || n.load_error) return {};
        return save_whole(n, save.options);
    }
    types::Result<void, storage::StorageError> saved{};
    if (!wrote) saved = types::fail(std::move(wrote).error());
    record(n, ticket, saved);
    if (!saved) n.save_book.known = false;
    return saved;
}

SaveBehind::~SaveBehind() {
    if (thread_.joinable()) thread_.join();
}

void SaveBehind::wait() {
    if (thread_.joinable()) thread_.join();
    if (failed_) std::rethrow_exception(std::exchange(failed_, nullptr));
}

void SaveBehind::hand(NodeState& st, PendingSave save) {
    // If this throws, the new save is destroyed unwritten, which gives up its turn and makes the
    // next save a whole one.
    wait();
    if (!save.pending()) return;
    // Owned by the thread from here on; should it not start, the save is
    // still here to finish.
    auto owned = std::make_shared<PendingSave>(std::move(save));
    try {
        thread_ = std::thread([this, &st, owned] {
            try {
                (void)finish_save(st, std::move(*owned));
            } catch (...) {
                failed_ = std::current_exception();
            }
        });
    } catch (const std::system_error&) {
        (void)finish_save(st, std::move(*owned));
    }
}

types::Result<void, storage::StorageError> SaveOnExit::finish() {
    if (!save_.pending()) return save_.outcome.value_or(types::Result<void, storage::StorageError>{});
    // The exchange leaves a save with neither tail nor outcome, so a second call, or the
    // destructor, writes nothing and reports success.
    return finish_save(st_, std::exchange(save_, PendingSave{}));
}

}  // namespace node
