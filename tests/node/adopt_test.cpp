// Adopting a checkpoint snapshot into a running node: the descriptor rules,
// who may adopt, the refusals that leave the node and its directory as they
// were, and the fatal path that keeps the crash marker and stops the node.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>

#include "devnet/node_fixture.h"
#include "node/adopt.h"
#include "node/node.h"
#include "storage/chain_store.h"
#include "storage/checkpoint_fixture.h"

namespace {

namespace fs = std::filesystem;
using node::AdoptError;
using node::CheckpointAsset;
using node_test::TempDir;
using K = AdoptError::Kind;

// A name is the fixed prefix, 1 to 40 digits or hyphens, and .bin: 40 ones pass and 41 are
// refused. The size runs from 1 to kMaxCheckpointBytes inclusive, and the hash is 64 hex digits in
// either case. A name that lacks both the number and the extension is refused for the extension,
// which shows that this rule comes before the one on the number.
TEST(CheckpointAsset, RulesInOrder) {
    const std::string good_sha(64, 'a');
    struct Case {
        std::string file;
        std::uint64_t bytes;
        std::string sha;
        std::optional<K> refusal;
    };
    const std::vector<Case> cases = {
        {"corvantis-checkpoint-540000.bin", 1, good_sha, std::nullopt},
        {"corvantis-checkpoint-540000-2.bin", node::kMaxCheckpointBytes, std::string(64, 'F'), std::nullopt},
        {"corvantis-checkpoint-.bin", 1, good_sha, K::InvalidName},
        {"corvantis-checkpoint-", 1, good_sha, K::InvalidExtension},
        {"corvantis-checkpoin-5400000.bin", 1, good_sha, K::InvalidName},
        {"corvantis-checkpoint-540000.json", 1, good_sha, K::InvalidExtension},
        {"corvantis-checkpoint-54a000.bin", 1, good_sha, K::InvalidName},
        {"corvantis-checkpoint-" + std::string(41, '1') + ".bin", 1, good_sha, K::InvalidName},
        {"corvantis-checkpoint-" + std::string(40, '1') + ".bin", 1, good_sha, std::nullopt},
        {"corvantis-checkpoint-540000.bin", 0, good_sha, K::InvalidSize},
        {"corvantis-checkpoint-540000.bin", node::kMaxCheckpointBytes + 1, good_sha, K::InvalidSize},
        {"corvantis-checkpoint-540000.bin", 1, std::string(63, 'a'), K::InvalidSha256},
        {"corvantis-checkpoint-540000.bin", 1, std::string(63, 'a') + "g", K::InvalidSha256},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file + " " + std::to_string(c.bytes) + " " + c.sha);
        auto r = CheckpointAsset{c.file, 540'000, c.bytes, c.sha}.check();
        if (!c.refusal) {
            EXPECT_TRUE(r.has_value()) << r.error().message();
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().kind, *c.refusal);
        }
    }
}

// A fresh mainnet node and a snapshot file of the shared test chain.
struct Fresh {
    // Declared first, so the paths below can be built from it and the directory is removed last,
    // after the node that works in it is gone.
    TempDir tmp;
    fs::path dir = tmp / "data";
    fs::path snapshot = tmp / "snapshot.bin";
    node::ManualClock clock;
    node_test::LogCapture log;
    // The counters are shared with the callbacks given to the node, which hold their own
    // references, so a late call does not touch a destroyed fixture.
    std::shared_ptr<std::atomic<int>> asked = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<std::atomic<std::uint64_t>> asked_from = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<std::atomic<int>> announced = std::make_shared<std::atomic<int>>(0);
    std::optional<node::NodeHandle> node;

    Fresh() {
        checkpoint_test::write_file(
            snapshot, checkpoint_test::encode_v3(checkpoint_test::snapshot_of(checkpoint_test::shared_chain())));
        auto config = node_test::mainnet_config(dir);
        auto o = node_test::quiet_options(clock.clocks(), log);
        // Works in two stages: the height is noted when the node asks for the action, and the
        // count rises when the returned function is run. A test that sees both knows the request
        // was planned and also carried out.
        o.services.request_blocks_from = [a = asked, f = asked_from](node::NodeInner&, std::uint64_t from) {
            f->store(from);
            return std::function<void()>([a] { a->fetch_add(1); });
        };
        o.services.announce_tip = [a = announced](node::NodeInner&) {
            return std::function<void()>([a] { a->fetch_add(1); });
        };
        auto h = node::NodeHandle::start(config, std::move(o));
        // ASSERT cannot be used in a constructor, so a failed start is thrown and GoogleTest
        // reports it as a failure of the test.
        if (!h) throw std::runtime_error(h.error().message());
        node.emplace(std::move(*h));
    }
    ~Fresh() {
        // Stops the node while its directory still exists. A test that has already reset the node
        // skips this.
        if (node) (void)node->shutdown();
    }
    // Uses the pin of the shared test chain, so the snapshot written by the constructor matches
    // unless a test alters the file. The seam lets a test make a chosen file step fail.
    auto adopt(const storage::FileSeam& seam = {}) {
        return node->adopt_checkpoint_snapshot_with_pin(snapshot, checkpoint_test::shared_chain().pin(), seam);
    }
    // Names the staging entries and pending copies still in the data directory. The order of a
    // directory listing is unspecified, so comparing two results relies on there being at most one
    // such name, as in the cases below.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir)) {
            const std::string name = e.path().filename().string();
            if (name.starts_with(".checkpoint-") || name.ends_with(".pending")) out.push_back(name);
        }
        return out;
    }
};

TEST(Adoption, InstallsTheSnapshotSwapsTheChainAndTellsThePeers) {
    Fresh f;
    ASSERT_TRUE(f.node->can_adopt_checkpoint_snapshot());
    auto adopted = f.adopt();
    ASSERT_TRUE(adopted.has_value()) << adopted.error().message();
    const auto& chain = checkpoint_test::shared_chain();
    // The result is the number of blocks. With heights from 0, that is also the next height
    // needed, which is why the block request below starts at the same number.
    EXPECT_EQ(*adopted, chain.blocks.size());
    auto s = f.node->status_snapshot();
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->tip_hash, chain.tip_id);
    EXPECT_EQ(f.announced->load(), 1);
    EXPECT_EQ(f.asked->load(), 1);
    EXPECT_EQ(f.asked_from->load(), chain.blocks.size()) << "blocks are asked for from the next needed height";
    EXPECT_TRUE(fs::exists(f.dir / storage::kCheckpointArchiveV3));
    EXPECT_TRUE(storage::ChainStore::is_own_file_trusted(f.dir));
    EXPECT_TRUE(f.leftovers().empty());
    EXPECT_FALSE(f.node->can_adopt_checkpoint_snapshot()) << "the scan archive now exists";
    // Adoption works once per directory: the archive installed by the first call makes the second
    // one refuse before it touches the chain.
    auto again = f.adopt();
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().kind, K::NotAdoptable);
}

TEST(Adoption, RefusalsLeaveTheNodeAndItsDirectoryAsTheyWere) {
    struct Case {
        const char* name;
        std::function<void(Fresh&)> arrange;
        K kind;
    };
    const std::vector<Case> cases = {
        {"mining on", [](Fresh& f) { f.node->mining->store(true); }, K::NotAdoptable},
        {"scan archive present",
         [](Fresh& f) { checkpoint_test::write_file(f.dir / "checkpoint-wallet-v2.json", "{}"); }, K::NotAdoptable},
        {"pending copy present",
         [](Fresh& f) { checkpoint_test::write_file(f.dir / "checkpoint-wallet-v3.bin.pending", "x"); },
         K::ArchiveExists},
        {"staging name taken in the same second",
         [](Fresh& f) {
             // The staging name is built from the process id and the wall clock. The manual clock
             // stands still, so the name made here is the one the adoption will pick, and creating
             // it first forces the collision.
             fs::create_directory(
                 f.dir / (".checkpoint-stage-" + std::to_string(::getpid()) + "-" + std::to_string(f.clock.wall())));
         },
         K::Io},
        {"snapshot does not match the pin",
         [](Fresh& f) {
             auto bytes = checkpoint_test::encode_v3(checkpoint_test::snapshot_of(checkpoint_test::shared_chain()));
             // Flips one bit in the middle and keeps the length, so the refusal has to come from
             // the contents.
             bytes[bytes.size() / 2] ^= 0x01;
             checkpoint_test::write_file(f.snapshot, bytes);
         },
         K::Import},
        {"interrupted recovery", [](Fresh& f) { checkpoint_test::write_file(f.dir / storage::kRecoveryJournal, "{}"); },
         K::Refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh f;
        c.arrange(f);
        // Taken after the arrangement, because two cases plant a leftover themselves. Those must
        // survive: a refused adoption clears up its own files, not ones it found there.
        const auto before = f.leftovers();
        auto r = f.adopt();
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, c.kind) << r.error().message();
        auto s = f.node->status_snapshot();
        ASSERT_TRUE(s.has_value());
        EXPECT_EQ(s->blocks, 0u);
        EXPECT_EQ(f.leftovers(), before) << "staging and the pending copy are cleaned up";
        EXPECT_FALSE(fs::exists(f.dir / storage::kCheckpointArchiveV3));
        // A refusal is not fatal: the node keeps running with its empty chain, and peers are told
        // nothing.
        EXPECT_FALSE(f.node->stop->requested());
        EXPECT_EQ(f.announced->load(), 0);
    }
}

TEST(Adoption, FailureUnderTheMarkerStopsTheNodeAndRefusesTheNextStart) {
    Fresh f;
    // The seam is asked before a file step, and a nonzero errno makes that step fail. Only a
    // rename involving the v3 archive is hit, so staging and the pending copy succeed and the
    // failure falls after the marker is written.
    storage::FileSeam seam{[](storage::FileStep step, const fs::path& p) {
        return step == storage::FileStep::Rename && p.string().find("checkpoint-wallet-v3.bin") != std::string::npos
                   ? EIO
                   : 0;
    }};
    auto r = f.adopt(seam);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, K::Io);
    // The marker stays on disk as the record that the directory may be half changed, and its text
    // tells that an adoption left it.
    EXPECT_TRUE(fs::exists(f.dir / storage::kImportMarker));
    EXPECT_EQ(storage_test::read_text(f.dir / storage::kImportMarker), node::kAdoptMarkerText);
    EXPECT_TRUE(fs::exists(f.dir / "checkpoint-wallet-v3.bin.pending")) << "the marker guards the pending copy";
    EXPECT_TRUE(f.node->stop->requested());
    EXPECT_FALSE(f.node->mining->load());
    auto s = f.node->status_snapshot();
    ASSERT_TRUE(s.has_value());
    EXPECT_TRUE(s->loading) << "a loading chain is not saved by the stop";
    (void)f.node->shutdown();
    // The node is destroyed before the directory is opened again, and the fixture's destructor
    // then finds nothing to shut down.
    f.node.reset();
    // Both ways in must refuse while the marker is there: the explicit check and the load, which
    // would otherwise start from files that were only partly replaced.
    EXPECT_FALSE(storage::ChainStore::refuse_if_interrupted_recovery(f.dir).has_value());
    EXPECT_FALSE(storage::ChainStore::load_or_new(f.dir, types::NetworkId::Mainnet).has_value());
}

}  // namespace
