// The checkpoint export on a short mainnet chain pinned at its tip: the
// snapshot it builds, the file it writes (compared with the test's own
// field-by-field writer, and read back by the import), and every refusal,
// each leaving neither the output nor its temporary file behind.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "../storage/checkpoint_fixture.h"
#include "../storage/temp_dir.h"
#include "daemon/daemon.h"
#include "storage/chain_store.h"
#include "storage/checkpoint/export.h"
#include "storage/checkpoint/snapshot.h"

namespace {

namespace fs = std::filesystem;
using checkpoint_test::shared_chain;
using checkpoint_test::snapshot_of;
using storage::checkpoint::checkpoint_snapshot_from_chain;
using storage::checkpoint::CheckpointSnapshot;
using storage::checkpoint::export_checkpoint_snapshot;

// A file that cannot be opened reads as an empty vector rather than an error, so a missing export
// still differs from the non-empty bytes a test expects.
std::vector<std::uint8_t> read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// `+=` appends to the path's text without a separator, so "cp.bin" becomes "cp.bin.tmp" in the
// same directory. This has to be the name the exporter uses, or the checks that no temporary file
// is left would pass without proving anything; the test that plants a file at this name ties the
// two together.
fs::path tmp_of(const fs::path& out) {
    fs::path tmp = out;
    tmp += ".tmp";
    return tmp;
}

TEST(CheckpointExport, BuildsTheSnapshotAVerifierNeedsAndWritesItByteForByte) {
    const auto& t = shared_chain();
    auto built = checkpoint_snapshot_from_chain(t.chain, t.pin());
    ASSERT_TRUE(built) << built.error().message();
    EXPECT_EQ(*built, snapshot_of(t));
    // Block 0's only output was spent at 2, so its body is not kept; the
    // commitments come in ascending order.
    for (const auto& b : built->recent_bodies) EXPECT_NE(b.height, 0U);
    // The strict comparison also rules out two entries with the same commitment. Starting at 1
    // keeps `i - 1` in range and skips an empty or one-entry list.
    for (std::size_t i = 1; i < built->utxos.size(); ++i) EXPECT_LT(built->utxos[i - 1].commit, built->utxos[i].commit);

    storage_test::TempDir dir;
    // Neither "missing" nor "parents" exists in the new directory, so the export has to create
    // both before it can open its file.
    const fs::path out = dir.path() / "missing" / "parents" / "cp.bin";
    ASSERT_TRUE(export_checkpoint_snapshot(out, *built));
    // The expected bytes come from the fixture's snapshot and not from `*built`, so this side of
    // the comparison owes nothing to the builder under test.
    EXPECT_EQ(read_all(out), checkpoint_test::encode_v3(snapshot_of(t)));
    EXPECT_FALSE(fs::exists(tmp_of(out)));
}

// "cp.bin" has an empty parent path, the case in which there is no directory to create.
TEST(CheckpointExport, ABareFileNameIsWrittenInTheWorkingDirectory) {
    const auto& t = shared_chain();
    auto built = checkpoint_snapshot_from_chain(t.chain, t.pin());
    ASSERT_TRUE(built);
    storage_test::TempDir dir;
    const fs::path before = fs::current_path();
    fs::current_path(dir.path());
    const auto written = export_checkpoint_snapshot("cp.bin", *built);
    // The working directory belongs to the whole process. It is put back before the assertion
    // because a failed ASSERT returns at once and would leave later tests running inside this
    // test's temporary directory.
    fs::current_path(before);
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_TRUE(fs::is_regular_file(dir.path() / "cp.bin"));
    // Exactly one entry means that no temporary file remains under any name, which is wider than
    // looking for the ".tmp" name.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(CheckpointExport, TheBuilderRefusesWhatIsNotTheArchiveOfThePinnedChain) {
    const auto& t = shared_chain();
    const consensus::Checkpoint pin = t.pin();
    const std::string wrong_id(64, '0');
    // `change` damages a copy of the chain and `pin` is what the builder receives; an empty `pin`
    // passes no checkpoint at all.
    struct Case {
        const char* name;
        std::function<void(consensus::Chain&)> change;
        std::optional<consensus::Checkpoint> pin;
        std::string message;
    };
    // The shared chain has four blocks, at heights 0 to 3, and is pinned at 3, so an export needs
    // 3 + 1 = 4 of them. Dropping the last block leaves 3 and gives "reaches only 3 blocks;
    // checkpoint export needs 4". The case without a pin keeps all four and falls short of a far
    // larger count, which shows that the need does not come from the chain handed in.
    const std::vector<Case> cases{
        {"another network", [](consensus::Chain& c) { c.network = types::NetworkId::Testnet; }, pin,
         "checkpoint state snapshots are mainnet-only"},
        {"pruned", [](consensus::Chain& c) { c.first_height = 1; }, pin,
         "checkpoint state export requires an archive datadir with bodies from genesis"},
        {"no pin in this build: measured against the released height", [](consensus::Chain&) {}, std::nullopt,
         "archive reaches only 4 blocks; checkpoint export needs 540001"},
        {"one block short", [](consensus::Chain& c) { c.blocks.pop_back(); }, pin,
         "archive reaches only 3 blocks; checkpoint export needs 4"},
        {"another block at the pin", [](consensus::Chain&) {}, consensus::Checkpoint{pin.height, wrong_id},
         "local archive does not contain the compiled checkpoint hash at height 3"},
        {"body out of order",
         [](consensus::Chain& c) {
             // The swap keeps the same outputs and changes just their order. A failed ASSERT here
             // leaves the lambda, not the test; the chain then stays unswapped and the case fails
             // below as well.
             auto& outputs = c.blocks[2].body.outputs;
             ASSERT_GE(outputs.size(), 2U);
             std::swap(outputs[0], outputs[1]);
         },
         pin, "archive block 2 has a non-canonical body"},
        {"body that is not its header's", [](consensus::Chain& c) { c.blocks[1].body = c.blocks[3].body; }, pin,
         "archive block 1 body does not match its header body root"},
    };
    for (const auto& c : cases) {
        // Each case starts from a new copy, so its damage reaches neither the next case nor the
        // chain shared with the other tests.
        consensus::Chain chain = t.chain;
        c.change(chain);
        auto built = checkpoint_snapshot_from_chain(chain, c.pin);
        // This has to be an ASSERT: the next line reads the error, which exists only when the
        // builder refused.
        ASSERT_FALSE(built) << c.name;
        EXPECT_EQ(built.error().message(), c.message) << c.name;
    }
    // A pin below the tip exports the state there; later blocks play no part.
    const std::string lower_id = t.blocks[2].hash().fmt();
    const consensus::Checkpoint lower{2, lower_id};
    auto built = checkpoint_snapshot_from_chain(t.chain, lower);
    ASSERT_TRUE(built) << built.error().message();
    EXPECT_EQ(built->checkpoint_height, 2U);
    // Heights 0, 1 and 2 give three headers; the block at height 3 is left out.
    EXPECT_EQ(built->headers.size(), 3U);
}

TEST(CheckpointExport, TheWriterRefusesAnInconsistentSnapshotAndLeavesNothing) {
    const CheckpointSnapshot good = snapshot_of(shared_chain());
    // Two entries are needed because one case copies the key text of `utxos[1]` over that of
    // `utxos[0]`.
    ASSERT_GE(good.utxos.size(), 2U);
    struct Case {
        const char* name;
        std::function<void(CheckpointSnapshot&)> change;
        std::string message;
    };
    // Each case breaks one rule and leaves the rest of the snapshot as it was. Cutting the key to
    // 62 digits leaves 31 whole bytes, so the length is refused and not an odd digit count. The
    // XOR with 1 flips the lowest bit of the view tag, so the tag differs whatever its value was.
    // The in-memory version must be 2 although the file written is v3, so setting 3 is itself a
    // refusal.
    const std::vector<Case> cases{
        {"not authenticated", [](CheckpointSnapshot& s) { s.v = 3; },
         "only authenticated v2 in-memory snapshots may be exported"},
        {"bad hex", [](CheckpointSnapshot& s) { s.utxos[0].commit[5] = 'x'; }, "invalid hex"},
        {"short hex", [](CheckpointSnapshot& s) { s.utxos[0].output_pk.resize(62); }, "hash must be 32 bytes"},
        {"entry twice", [](CheckpointSnapshot& s) { s.utxos.push_back(s.utxos[0]); },
         "duplicate checkpoint output metadata"},
        {"texts of another output", [](CheckpointSnapshot& s) { s.utxos[0].output_pk = s.utxos[1].output_pk; },
         "checkpoint output metadata differs from full output"},
        {"body twice", [](CheckpointSnapshot& s) { s.recent_bodies.push_back(s.recent_bodies[0]); },
         "duplicate creation output in snapshot bodies"},
        {"body missing", [](CheckpointSnapshot& s) { s.recent_bodies.clear(); },
         "UTXO missing authenticated creation body"},
        {"output not the body's", [](CheckpointSnapshot& s) { s.utxos[0].output.view_tag ^= 1U; },
         "full output differs from creation body"},
    };
    storage_test::TempDir dir;
    const fs::path out = dir.path() / "cp.bin";
    for (const auto& c : cases) {
        CheckpointSnapshot s = good;
        c.change(s);
        auto written = export_checkpoint_snapshot(out, s);
        ASSERT_FALSE(written) << c.name;
        EXPECT_EQ(written.error().message(), c.message) << c.name;
        // All cases share one directory and one output name, so these checks also keep the cases
        // apart: a file left by one refusal would still be there for the next.
        EXPECT_FALSE(fs::exists(out)) << c.name;
        EXPECT_FALSE(fs::exists(tmp_of(out))) << c.name;
    }
}

TEST(CheckpointExport, ATemporaryFileAlreadyThereIsNeitherUsedNorRemoved) {
    storage_test::TempDir dir;
    const fs::path out = dir.path() / "cp.bin";
    { std::ofstream(tmp_of(out)) << "someone else's"; }
    auto written = export_checkpoint_snapshot(out, snapshot_of(shared_chain()));
    ASSERT_FALSE(written);
    // This is the system's EEXIST text, number 17 on Linux: creation must fail when the name is
    // taken, not open or truncate what is there.
    EXPECT_EQ(written.error().message(), "File exists (os error 17)");
    EXPECT_FALSE(fs::exists(out));
    // Reading the content back shows that the failed export neither truncated the file nor removed
    // it while cleaning up.
    const auto kept = read_all(tmp_of(out));
    EXPECT_EQ(std::string(kept.begin(), kept.end()), "someone else's");
    // Nor through a link planted at that name.
    fs::remove(tmp_of(out));
    // The link dangles, so opening it for creation in the ordinary way would follow it and create
    // "target". The check therefore looks at the target and not at the link.
    fs::create_symlink(dir.path() / "target", tmp_of(out));
    EXPECT_FALSE(export_checkpoint_snapshot(out, snapshot_of(shared_chain())));
    EXPECT_FALSE(fs::exists(dir.path() / "target"));
}

// The two daemon commands end to end: an archive directory exported, and
// the file imported into a fresh directory, which then starts at the pin.
TEST(CheckpointCommands, AnExportedSnapshotImportsIntoAFreshDirectory) {
    const auto& t = shared_chain();
    storage_test::TempDir dir;
    const fs::path archive = dir.path() / "archive";
    ASSERT_TRUE(storage::ChainStore::save(archive, t.chain));
    const fs::path file = dir.path() / "cp.bin";

    testing::internal::CaptureStdout();
    auto exported =
        corvantisd::export_checkpoint(archive, types::NetworkId::Mainnet, file, t.pin(), storage::StoreOptions{});
    const std::string export_out = testing::internal::GetCapturedStdout();
    // The command returns an optional failure, so an empty result means success. The capture is
    // ended before this assertion so that a failure cannot leave standard output captured for
    // later tests.
    ASSERT_FALSE(exported) << exported->message;
    EXPECT_NE(export_out.find("checkpoint..... 3\nheaders........ 4\n"), std::string::npos) << export_out;
    EXPECT_NE(export_out.find("network........ Mainnet\nverify......... anchored to compiled checkpoint\n"),
              std::string::npos);

    // A second export onto the same name is refused before the chain is read.
    testing::internal::CaptureStdout();
    auto again = corvantisd::export_checkpoint(dir.path() / "nowhere", types::NetworkId::Mainnet, file, t.pin(),
                                               storage::StoreOptions{});
    (void)testing::internal::GetCapturedStdout();
    ASSERT_TRUE(again);
    // The archive directory named in this call does not exist, yet the complaint is about the
    // output file, which fixes the order of the two checks.
    EXPECT_EQ(again->message, "refusing to overwrite " + file.string());
    EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));

    const fs::path fresh = dir.path() / "fresh";
    testing::internal::CaptureStdout();
    auto imported =
        corvantisd::import_checkpoint(fresh, types::NetworkId::Mainnet, file, t.pin(), storage::StoreOptions{});
    const std::string import_out = testing::internal::GetCapturedStdout();
    ASSERT_FALSE(imported) << imported->message;
    // `rfind` with position 0 can match only at the start, so this tests a prefix and lets more
    // output follow. The next height to sync is the pin plus one, 3 + 1 = 4.
    EXPECT_EQ(import_out.rfind("importing...... " + file.string() +
                                   "\nverify......... compiled checkpoint + authenticated state\nnext_sync...... "
                                   "height 4\n",
                               0),
              0U)
        << import_out;
    // The import keeps the checkpoint file in the new data directory byte for byte.
    EXPECT_EQ(read_all(fresh / storage::kCheckpointArchiveV3), read_all(file));

    // The imported directory holds chain files now; a second import is refused.
    testing::internal::CaptureStdout();
    auto twice =
        corvantisd::import_checkpoint(fresh, types::NetworkId::Mainnet, file, t.pin(), storage::StoreOptions{});
    (void)testing::internal::GetCapturedStdout();
    ASSERT_TRUE(twice);
    EXPECT_EQ(twice->message,
              "checkpoint state import requires fresh chain state; refusing to replace existing chain files.");
}

}  // namespace
