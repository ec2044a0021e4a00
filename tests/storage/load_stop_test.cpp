// A full replay that is asked to stop: the consensus replay ends before its
// next batch, and the chain store abandons the load.
#include <gtest/gtest.h>

#include <atomic>

#include "consensus/replay.h"
#include "storage/chain_fixture.h"
#include "storage/chain_store.h"
#include "storage/datadir.h"
#include "storage/temp_dir.h"

namespace {

using storage::StorageError;

// The log callback drops what it gets, so loads print nothing. Each call returns a new object, so
// setting stop on one leaves the others without it.
storage::StoreOptions quiet() {
    storage::StoreOptions o;
    o.log = [](storage::LogLevel, std::string_view, std::span<const storage::LogField>) {};
    return o;
}

TEST(ReplayStop, ReplayEndsBeforeTheNextBatch) {
    // Three blocks more than one batch make two batches, so the stop test is asked at least twice.
    const std::size_t n = consensus::REPLAY_BATCH + 3;
    const auto& blocks = storage_test::devnet_blocks(n);
    struct Case {
        int stop_at_call;  // the stop test's call (from 1) that answers true
        std::uint64_t want_blocks;
    };
    // A stop at the first call leaves the chain empty. At the second call one full batch is
    // applied and the last 3 blocks are not.
    const Case cases[] = {{1, 0}, {2, consensus::REPLAY_BATCH}};
    for (const auto& c : cases) {
        consensus::Chain chain = storage_test::fresh_chain();
        int calls = 0;
        const consensus::ReplayStop stop = [&] { return ++calls == c.stop_at_call; };
        auto r =
            consensus::replay_foreign_blocks(chain, {blocks.begin(), blocks.begin() + static_cast<long>(n)},
                                             storage::now_unix(), 2, {}, n, consensus::pins_for(chain.network), stop);
        // The replay does not report a stop as an error; the short block count is what shows it.
        // The store's load, in the next test, does turn it into an error.
        ASSERT_TRUE(r.has_value()) << c.stop_at_call;
        EXPECT_EQ(chain.block_count(), c.want_blocks) << c.stop_at_call;
    }
}

TEST(ReplayStop, StoreAbandonsAForeignLoadAndKeepsATrustedOne) {
    storage_test::TempDir dir;
    ASSERT_TRUE(storage::ChainStore::save(dir.path(), storage_test::devnet_chain(4), quiet()));
    auto stopping = quiet();
    // Answers true from the first call on, so a replay that asks would end before its first block.
    stopping.stop = [] { return true; };

    // Our own files are loaded on trust; there is no replay to stop.
    auto own = storage::ChainStore::load_or_new_with_progress(dir.path(), types::NetworkId::Devnet, {}, stopping);
    ASSERT_TRUE(own.has_value()) << own.error().message();
    EXPECT_EQ(own->block_count(), 4u);

    // With another id in place the files no longer count as this installation's own, so the load
    // has to replay them, and there the stop applies.
    storage_test::write_text(dir / "install-id", "0123456789abcdef0123456789abcdef\n");
    auto foreign = storage::ChainStore::load_or_new_with_progress(dir.path(), types::NetworkId::Devnet, {}, stopping);
    ASSERT_FALSE(foreign.has_value());
    EXPECT_EQ(foreign.error(), StorageError::of(StorageError::Kind::LoadStopped));
    EXPECT_EQ(foreign.error().message(), "chain load stopped before the replay finished");

    // The abandoned load must leave the directory usable: the same files now load to all 4 blocks.
    auto full = storage::ChainStore::load_or_new_with_progress(dir.path(), types::NetworkId::Devnet, {}, quiet());
    ASSERT_TRUE(full.has_value()) << full.error().message();
    EXPECT_EQ(full->block_count(), 4u);
}

}  // namespace
