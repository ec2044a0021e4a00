// Chain saves taken under the node lock and written after it is released:
// the write must not hold the lock, saves must land in the order they were
// taken, and their outcome must reach the last save error as before.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "devnet/node_fixture.h"
#include "devnet/peer_fixture.h"
#include "node/chain_save.h"
#include "node/node.h"
#include "node/state.h"
#include "storage/chain_store.h"

namespace {

using namespace std::chrono_literals;

storage::StoreOptions quiet() {
    storage::StoreOptions o;
    o.log = [](storage::LogLevel, std::string_view, std::span<const storage::LogField>) {};
    return o;
}

struct Saver {
    node::Clocks clocks = node::system_clocks();
    node_test::LogCapture log;
    node_test::TempDir dir;
    const std::vector<consensus::Block>& blocks = node_test::devnet_blocks(12);
    std::shared_ptr<node::NodeState> state;

    explicit Saver(std::size_t start) : state(peer_test::bare_state(clocks, log, start)) {
        node::PoisonLock lock(state->mu);
        state->inner.datadir = dir.path();
        EXPECT_TRUE(state->inner.persist(state->log, quiet()));
    }
    // Applies the next block and takes its save, as the node's sites do.
    node::PendingSave grow(const storage::StoreOptions& options) {
        node::PoisonLock lock(state->mu);
        node::NodeInner& n = state->inner;
        EXPECT_TRUE(n.chain.apply_block_inner(blocks[n.chain.block_count()], clocks.wall(), std::nullopt));
        return node::begin_save(n, state->log, options);
    }
    std::uint64_t stored() const {
        auto loaded = storage::ChainStore::load_or_new_with_progress(dir.path(), types::NetworkId::Devnet, {}, quiet());
        EXPECT_TRUE(loaded);
        return loaded ? loaded->block_count() : 0;
    }
    std::optional<std::string> save_error() {
        node::PoisonLock lock(state->mu);
        return state->inner.last_save_error;
    }
};

// A latch that a save's file steps wait on.
struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false;
    bool open = false;
    bool armed = true;  // steps pass unstopped while false

    storage::StoreOptions options() {
        storage::StoreOptions o = quiet();
        o.seam.before = [this](storage::FileStep, const std::filesystem::path&) {
            std::unique_lock<std::mutex> lock(mu);
            if (!armed) return 0;
            entered = true;
            cv.notify_all();
            cv.wait_for(lock, 30s, [this] { return open; });
            return 0;
        };
        return o;
    }
    void arm() {
        std::lock_guard<std::mutex> lock(mu);
        armed = true;
    }
    bool wait_entered() {
        std::unique_lock<std::mutex> lock(mu);
        return cv.wait_for(lock, 30s, [this] { return entered; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mu);
        open = true;
        cv.notify_all();
    }
};

TEST(ChainSave, WritesWithoutTheNodeLock) {
    Saver s(4);
    Gate gate;
    node::PendingSave save = s.grow(gate.options());
    ASSERT_TRUE(save.pending());
    EXPECT_LT(save.tail->blocks.size(), 2u) << "the tail copies only what the files lack";
    auto writing = std::async(std::launch::async, [&] { return node::finish_save(*s.state, std::move(save)); });
    ASSERT_TRUE(gate.wait_entered());
    // The write is stopped inside a file step: the lock must be free.
    auto locked = std::async(std::launch::async, [&] {
        node::PoisonLock lock(s.state->mu);
        return s.state->inner.chain.block_count();
    });
    const bool free = locked.wait_for(20s) == std::future_status::ready;
    gate.release();
    EXPECT_TRUE(free) << "the node lock was held while the save wrote";
    EXPECT_TRUE(writing.get());
    EXPECT_EQ(s.stored(), 5u);
    EXPECT_FALSE(s.save_error());
}

// A node's start reads its chain from the files, or writes a new
// directory's chain whole: either way the files hold it, and the first save
// after the start is a tail written with the lock free.
TEST(ChainSave, TheFirstSaveAfterAStartIsATailWrittenWithoutTheNodeLock) {
    for (const std::size_t stored : {std::size_t{0}, std::size_t{4}}) {
        SCOPED_TRACE(stored == 0 ? "a new directory" : "a stored chain");
        node_test::LogCapture log;
        node_test::TempDir dir;
        if (stored > 0) node_test::save_chain(dir.path(), stored);
        auto started = node::NodeHandle::start(node_test::devnet_config(dir.path()),
                                               node_test::quiet_options(node::system_clocks(), log));
        ASSERT_TRUE(started);
        node::NodeState& st = *started->inner;
        const std::vector<consensus::Block>& blocks = node_test::devnet_blocks(stored + 2);
        Gate gate;
        gate.armed = false;
        node::PendingSave save;
        std::uint64_t grown = 0;
        {
            node::PoisonLock lock(st.mu);
            node::NodeInner& n = st.inner;
            ASSERT_EQ(n.chain.block_count(), stored);
            ASSERT_TRUE(
                n.chain.apply_block_inner(blocks[n.chain.block_count()], node::system_clocks().wall(), std::nullopt));
            grown = n.chain.block_count();
            save = node::begin_save(n, st.log, gate.options());
        }
        ASSERT_TRUE(save.pending()) << "the first save after the start was written whole under the node lock";
        EXPECT_EQ(save.tail->blocks.size(), 1u);
        gate.arm();
        auto writing = std::async(std::launch::async, [&] { return node::finish_save(st, std::move(save)); });
        ASSERT_TRUE(gate.wait_entered());
        auto locked = std::async(std::launch::async, [&] {
            node::PoisonLock lock(st.mu);
            return st.inner.chain.block_count();
        });
        const bool free = locked.wait_for(20s) == std::future_status::ready;
        gate.release();
        EXPECT_TRUE(free) << "the node lock was held while the save wrote";
        EXPECT_TRUE(writing.get());
        EXPECT_EQ(node_test::recorded_blocks(dir.path()), grown);
        EXPECT_TRUE(started->shutdown());
    }
}

TEST(ChainSave, SavesLandInTheOrderTheyWereTaken) {
    Saver s(4);
    std::mutex mu;
    std::vector<int> order;
    auto noting = [&](int which) {
        storage::StoreOptions o = quiet();
        o.seam.before = [&, which](storage::FileStep, const std::filesystem::path&) {
            std::lock_guard<std::mutex> lock(mu);
            if (order.empty() || order.back() != which) order.push_back(which);
            return 0;
        };
        return o;
    };
    node::PendingSave first = s.grow(noting(1));
    node::PendingSave second = s.grow(noting(2));
    // The later save is finished first; it must wait for the earlier one.
    auto later = std::async(std::launch::async, [&] { return node::finish_save(*s.state, std::move(second)); });
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(node::finish_save(*s.state, std::move(first)));
    EXPECT_TRUE(later.get());
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_EQ(s.stored(), 6u);
}

TEST(ChainSave, AFailedWriteIsReportedAndTheNextSaveIsWhole) {
    Saver s(4);
    storage::StoreOptions failing = quiet();
    failing.seam.before = [](storage::FileStep step, const std::filesystem::path&) {
        return step == storage::FileStep::Write ? ENOSPC : 0;
    };
    EXPECT_FALSE(node::finish_save(*s.state, s.grow(failing)));
    ASSERT_TRUE(s.save_error());
    EXPECT_NE(s.save_error()->find("No space left on device"), std::string::npos) << *s.save_error();
    EXPECT_EQ(s.stored(), 4u);

    // The files may hold less than the tails assume: the next save is made
    // whole under the lock, and its success clears the error.
    node::PendingSave next = s.grow(quiet());
    EXPECT_FALSE(next.pending());
    ASSERT_TRUE(next.outcome);
    EXPECT_TRUE(*next.outcome);
    EXPECT_TRUE(node::finish_save(*s.state, std::move(next)));
    EXPECT_FALSE(s.save_error());
    EXPECT_EQ(s.stored(), 6u);
    // And tails follow again.
    node::PendingSave tail = s.grow(quiet());
    EXPECT_TRUE(tail.pending());
    EXPECT_TRUE(node::finish_save(*s.state, std::move(tail)));
    EXPECT_EQ(s.stored(), 7u);
}

TEST(ChainSave, FilesThatLostBlocksGetTheWholeChain) {
    Saver s(6);
    // Another program (or a failed disk) left the directory with less than
    // the node last wrote.
    node_test::save_chain(s.dir.path(), 3);
    node::PendingSave save = s.grow(quiet());
    ASSERT_TRUE(save.pending());
    EXPECT_TRUE(node::finish_save(*s.state, std::move(save)));
    EXPECT_EQ(s.stored(), 7u);
    EXPECT_FALSE(s.save_error());
}

TEST(ChainSave, ADroppedSaveGivesUpItsTurn) {
    Saver s(4);
    { node::PendingSave dropped = s.grow(quiet()); }
    // Nothing waits for the dropped ticket, and the next save is whole.
    node::PendingSave next = s.grow(quiet());
    EXPECT_FALSE(next.pending());
    EXPECT_TRUE(node::finish_save(*s.state, std::move(next)));
    EXPECT_EQ(s.stored(), 6u);
}

// A save written behind its taker: the taker goes on (the node lock free to
// take, the chain free to grow) while the write is held; the next save it
// hands over waits for that one; both land, in the order taken.
TEST(SaveBehind, TheTakerGoesOnWhileTheSaveIsWrittenAndTheNextWaitsForIt) {
    Saver s(4);
    Gate gate;
    std::mutex mu;
    std::vector<int> order;
    storage::StoreOptions held = gate.options();
    held.seam.before = [&, first = held.seam.before](storage::FileStep step, const std::filesystem::path& path) {
        {
            std::lock_guard<std::mutex> lock(mu);
            if (order.empty() || order.back() != 1) order.push_back(1);
        }
        return first(step, path);
    };
    storage::StoreOptions noted = quiet();
    noted.seam.before = [&](storage::FileStep, const std::filesystem::path&) {
        std::lock_guard<std::mutex> lock(mu);
        if (order.empty() || order.back() != 2) order.push_back(2);
        return 0;
    };
    node::SaveBehind behind;
    behind.hand(*s.state, s.grow(held));
    ASSERT_TRUE(gate.wait_entered());
    // Handed over, the save is still being written: the next block is
    // applied and its save taken meanwhile.
    node::PendingSave next = s.grow(noted);
    ASSERT_TRUE(next.pending());
    auto handing = std::async(std::launch::async, [&] { behind.hand(*s.state, std::move(next)); });
    EXPECT_EQ(handing.wait_for(100ms), std::future_status::timeout) << "the next save did not wait for the one before";
    gate.release();
    handing.get();
    behind.wait();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_EQ(s.stored(), 6u);
    EXPECT_FALSE(s.save_error());
}

// What the save's thread throws reaches its taker at the next hand-over or
// wait, once; the save it broke off gives up its turn, and the one after it
// is written whole.
TEST(SaveBehind, WhatTheWriteThrowsReachesTheTakerAndTheNextSaveIsWhole) {
    for (const bool at_hand : {false, true}) {
        SCOPED_TRACE(at_hand ? "at the next hand-over" : "at a wait");
        Saver s(4);
        storage::StoreOptions throwing = quiet();
        throwing.seam.before = [](storage::FileStep step, const std::filesystem::path&) -> int {
            if (step == storage::FileStep::Write) throw std::runtime_error("write broke off");
            return 0;
        };
        node::SaveBehind behind;
        behind.hand(*s.state, s.grow(throwing));
        if (at_hand) {
            // The save handed over with the throw is dropped with it.
            EXPECT_THROW(behind.hand(*s.state, s.grow(quiet())), std::runtime_error);
        } else {
            EXPECT_THROW(behind.wait(), std::runtime_error);
        }
        node::PendingSave next = s.grow(quiet());
        // (The save dropped at the hand-over may have been taken whole
        // before the throw marked the files as behind.)
        if (!at_hand) {
            EXPECT_FALSE(next.pending()) << "a save after a broken one was left to a tail";
        }
        behind.hand(*s.state, std::move(next));
        EXPECT_NO_THROW(behind.wait());
        EXPECT_EQ(s.stored(), at_hand ? 7u : 6u);
    }
}

}  // namespace
