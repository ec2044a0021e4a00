// Chain reset of a stopped node's directory and of a running node: the
// refusals that leave everything untouched, the files kept and moved, the
// journal that marks an interrupted reset at every crash point, and backup
// directories that never share a name.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <set>

#include "consensus/chain.h"
#include "devnet/node_fixture.h"
#include "node/node.h"
#include "node/recovery.h"
#include "storage/chain_store.h"
#include "storage/codec.h"

namespace {

namespace fs = std::filesystem;
using node::recovery::RecoveryError;
using node_test::TempDir;
using Kind = RecoveryError::Kind;

// Small enough to build quickly, yet above zero, so a reset chain, which reports 0 blocks, can't
// be mistaken for the one it replaced, which reports 3.
constexpr std::size_t kBlocks = 3;

// Replaces whatever the file held. Binary mode keeps the bytes exact for later comparison, and the
// stream closes on return, so the next read sees the full text. The parent directory must already
// exist, because opening a stream doesn't create it.
void put(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

// Every entry of a directory tree with its bytes (directories as "<dir>").
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    // Keyed by relative path and sorted by the map, so two snapshots compare equal whatever order
    // the file system lists the entries in. A file that was added, lost or changed makes them
    // differ.
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        const std::string rel = fs::relative(e.path(), dir).string();
        out[rel] = e.is_directory() ? "<dir>" : storage_test::read_text(e.path());
    }
    return out;
}

// Computed from the consensus code rather than written out as text, so the expected hash follows
// the chain rules of the network asked for.
std::string genesis_hex(types::NetworkId n) { return consensus::Chain::new_fair(n)->genesis_hash.fmt(); }

// A devnet directory with a chain of kBlocks and the files a reset keeps.
void make_datadir(const fs::path& dir, storage::codec::Format format) {
    fs::create_directories(dir);
    // This must come before save_chain, which isn't told the format: the empty blocks.jsonl
    // already in the directory is what selects Json. Without it the chain is saved as blocks.bin.
    if (format == storage::codec::Format::Json) put(dir / "blocks.jsonl", "");
    node_test::save_chain(dir, kBlocks);
    put(dir / "wallet.dat", "wallet bytes");
    put(dir / "peers.json", "{\"known\":[]}");
    put(dir / "settings.json", "{}");
}

// Returns bare names, not paths, so callers join them to `dir` again. Only direct children are
// looked at, and no match gives an empty vector.
std::vector<std::string> entries_with_prefix(const fs::path& dir, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        // Searching backwards from position 0 can only match at the very start:
        // "recovery-backup-1" gives 0 for the prefix "recovery-backup-", while
        // "x-recovery-backup-1" gives npos.
        if (name.rfind(prefix, 0) == 0) out.push_back(name);
    }
    return out;
}

TEST(Recovery, ResetKeepsTheStorageFormatAndEveryFileThatIsNotChain) {
    for (auto format : {storage::codec::Format::Binary, storage::codec::Format::Json}) {
        SCOPED_TRACE(format == storage::codec::Format::Json ? "Json" : "Binary");
        TempDir tmp;
        const fs::path dir = tmp / "data";
        make_datadir(dir, format);
        const auto before = snapshot(dir);
        // The install-id isn't among the files make_datadir writes itself; it is there once the
        // chain has been saved. It is read before the reset because the new commit record has to
        // name the same installation.
        const std::string install_id = storage_test::read_text(dir / "install-id");

        auto report = node::recovery::recover_stalled_fork({dir, true, types::NetworkId::Devnet});
        ASSERT_TRUE(report.has_value()) << report.error().message();

        EXPECT_EQ(report->format, format);
        EXPECT_EQ(report->genesis, genesis_hex(types::NetworkId::Devnet));
        EXPECT_EQ(report->old_block_count, kBlocks);
        // The expected tip comes from building the same three-block chain a second time, which
        // works only while devnet_chain and save_chain produce identical blocks for the same
        // count.
        EXPECT_EQ(report->old_tip, node_test::devnet_chain(kBlocks).tip_hash().fmt());
        // The report is compared as a vector, so order counts: the block file comes first, then
        // its commit record.
        const std::vector<std::string> expected_moved =
            format == storage::codec::Format::Json ? std::vector<std::string>{"blocks.jsonl", "chain-meta.json"}
                                                   : std::vector<std::string>{"blocks.bin", "chain-meta.json"};
        EXPECT_EQ(report->moved, expected_moved);

        // The backup holds exactly the moved files, byte for byte.
        std::set<std::string> in_backup;
        for (const auto& e : fs::directory_iterator(report->backup)) {
            const std::string name = e.path().filename().string();
            in_backup.insert(name);
            // Looking the name up with at() throws for a file the old directory never had, so a
            // stray file in the backup fails the test here, before the sets are compared.
            EXPECT_EQ(storage_test::read_text(e.path()), before.at(name)) << name;
        }
        // Directory iteration has no fixed order, so the names are compared as sets, unlike the
        // ordered list in the report.
        EXPECT_EQ(in_backup, std::set<std::string>(expected_moved.begin(), expected_moved.end()));

        for (const char* kept : {"wallet.dat", "peers.json", "settings.json"}) {
            EXPECT_EQ(storage_test::read_text(dir / kept), before.at(kept)) << kept;
        }
        EXPECT_EQ(storage_test::read_text(dir / "install-id"), install_id);
        EXPECT_FALSE(fs::exists(dir / storage::kRecoveryJournal));
        EXPECT_TRUE(entries_with_prefix(dir, node::recovery::kStagingPrefix).empty());
        // The format has to survive in the directory itself, since later starts detect it from the
        // files: a Json directory must not turn into a Binary one.
        EXPECT_EQ(storage::codec::detect(dir), format);

        // The installed record names this installation, so the node trusts
        // the files as its own.
        auto meta = storage::ChainStore::read_meta(dir);
        ASSERT_TRUE(meta.has_value());
        // Both sides are brought to exactly one trailing newline, because the file may end in one
        // while the record's field doesn't. With "abc\n" or "abc" in the file, the right side is
        // "abc\n" either way.
        EXPECT_EQ(meta->validated_by + "\n", install_id + (install_id.ends_with("\n") ? "" : "\n"));
        auto loaded = storage::ChainStore::load_or_new(dir, types::NetworkId::Devnet);
        ASSERT_TRUE(loaded.has_value());
        // The genesis isn't counted as a block, so a fresh chain reports 0 even though its genesis
        // is in place.
        EXPECT_EQ(loaded->block_count(), 0u);
    }
}

// One way to make a reset refuse. Each case starts from a good Binary directory, spoils it through
// `arrange`, and then names the exact error kind and a piece of the message, so a refusal for some
// other reason doesn't pass.
struct Refusal {
    const char* name;
    std::function<void(const fs::path& dir)> arrange;  // from a good directory
    types::NetworkId network;
    bool force;
    Kind kind;
    std::string fragment;  // a part of the message
};

TEST(Recovery, RefusalsLeaveTheDirectoryExactlyAsItWas) {
    const std::vector<Refusal> cases = {
        {"no force", [](const fs::path&) {}, types::NetworkId::Devnet, false, Kind::ForceRequired,
         "--force is required"},
        {"missing datadir", [](const fs::path& d) { fs::remove_all(d); }, types::NetworkId::Devnet, true,
         Kind::DatadirMissing, "does not exist: No such file"},
        {"datadir is a file",
         [](const fs::path& d) {
             // The whole tree has to go first, since a file can't be opened under a name that a
             // directory holds.
             fs::remove_all(d);
             put(d, "x");
         },
         types::NetworkId::Devnet, true, Kind::DatadirUnusable, "is not a usable directory"},
        {"datadir is a symlink",
         [](const fs::path& d) {
             // The rename frees the name for the link. The chain behind the link is still
             // complete, so the link itself is the only ground for refusing.
             fs::rename(d, d.string() + "-real");
             fs::create_directory_symlink(d.string() + "-real", d);
         },
         types::NetworkId::Devnet, true, Kind::DatadirUnusable, "is not a usable directory"},
        {"both block files", [](const fs::path& d) { put(d / "blocks.jsonl", ""); }, types::NetworkId::Devnet, true,
         Kind::MixedFormat, "an ambiguous mixed-format layout"},
        {"only install-id",
         [](const fs::path& d) {
             // With both chain files gone, the wallet, peers, settings and install-id remain: the
             // directory exists and isn't empty, but there is nothing to reset.
             fs::remove(d / "blocks.bin");
             fs::remove(d / "chain-meta.json");
         },
         types::NetworkId::Devnet, true, Kind::NoChain, "no CORVANTISCOIN chain found in"},
        {"chain file is a symlink",
         [](const fs::path& d) { fs::create_symlink(d / "wallet.dat", d / "headers.jsonl"); }, types::NetworkId::Devnet,
         true, Kind::Symlink, "headers.jsonl is a symlink; refusing to follow it"},
        {"chain file is a directory", [](const fs::path& d) { fs::create_directory(d / "chain.json"); },
         types::NetworkId::Devnet, true, Kind::NotRegular, "chain.json is not a regular file; refusing"},
        {"leftover journal", [](const fs::path& d) { put(d / storage::kRecoveryJournal, "{\"backup\":\"/b\"}"); },
         types::NetworkId::Devnet, true, Kind::Interrupted, "/b"},
        {"no commit record", [](const fs::path& d) { fs::remove(d / "chain-meta.json"); }, types::NetworkId::Devnet,
         true, Kind::NoMeta, "no readable chain-meta.json"},
        {"record not JSON", [](const fs::path& d) { put(d / "chain-meta.json", "{\"network\": }"); },
         types::NetworkId::Devnet, true, Kind::ParsingMeta, "parsing "},
        {"record without network", [](const fs::path& d) { put(d / "chain-meta.json", "{\"genesis_hash\":\"a\"}"); },
         types::NetworkId::Devnet, true, Kind::NoNetwork, "has no network field"},
        {"unknown network",
         [](const fs::path& d) { put(d / "chain-meta.json", "{\"network\":\"dev\\\"net\",\"genesis_hash\":\"a\"}"); },
         types::NetworkId::Devnet, true, Kind::UnknownNetwork, "names an unknown network \"dev\\\"net\""},
        {"no genesis",
         [](const fs::path& d) { put(d / "chain-meta.json", "{\"network\":\"devnet\",\"genesis_hash\":\"\"}"); },
         types::NetworkId::Devnet, true, Kind::NoGenesis, "has no valid genesis_hash"},
        {"wrong network", [](const fs::path&) {}, types::NetworkId::Testnet, true, Kind::WrongNetwork,
         "datadir holds a devnet chain but --network testnet was given"},
        {"foreign genesis",
         [](const fs::path& d) {
             // Sixty-four hex digits get past the check that rejects the empty hash in the "no
             // genesis" case, so the refusal comes from comparing the hash with the real devnet
             // genesis.
             put(d / "chain-meta.json", "{\"network\":\"devnet\",\"genesis_hash\":\"" + std::string(64, 'a') + "\"}");
         },
         types::NetworkId::Devnet, true, Kind::ForeignGenesis, "This is not a genuine devnet chain; refusing."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const fs::path dir = tmp / "data";
        make_datadir(dir, storage::codec::Format::Binary);
        c.arrange(dir);
        // The snapshot covers the parent, not `dir`, because some cases remove `dir`, turn it into
        // a file or rename it to "data-real". It also catches anything a refusal might leave
        // beside the directory.
        const auto before = snapshot(tmp.path());
        auto r = node::recovery::recover_stalled_fork({dir, c.force, c.network});
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, c.kind) << r.error().message();
        EXPECT_NE(r.error().message().find(c.fragment), std::string::npos) << r.error().message();
        EXPECT_EQ(snapshot(tmp.path()), before) << "a refusal creates, moves and removes nothing";
    }
}

// Fails step `at` and every step after it, as a crash at that instant would.
storage::FileSeam crash_at(std::size_t at, std::shared_ptr<std::size_t> seen) {
    // The count goes up on every call and is compared before the increment: with `at` = 2, calls 0
    // and 1 succeed and call 2 and all later ones return EIO. The counter is held by shared
    // pointer so that copies of the seam keep one count. Since later steps fail too, a rollback
    // that goes through the seam can't tidy up after the crash.
    return storage::FileSeam{[at, seen](storage::FileStep, const fs::path&) { return (*seen)++ >= at ? EIO : 0; }};
}

// Runs the reset again and again, each time on a fresh directory and one step further, until a run
// gets through. After every failed run the presence of the journal decides which promise is
// checked: without it, the directory must be usable as either the old chain or the new one; with
// it, the store must refuse the directory until someone deals with the backup.
TEST(Recovery, EveryCrashPointLeavesTheOldChainOrAJournalNamingItsBackup) {
    bool finished = false;
    std::size_t journaled_crashes = 0;
    // The limit of 400 only stops an endless loop if the reset never succeeds; the loop is meant
    // to end through `finished`.
    for (std::size_t at = 0; at < 400 && !finished; ++at) {
        SCOPED_TRACE("crash at step " + std::to_string(at));
        TempDir tmp;
        const fs::path dir = tmp / "data";
        make_datadir(dir, storage::codec::Format::Binary);
        const auto before = snapshot(dir);
        auto seen = std::make_shared<std::size_t>(0);
        auto r = node::recovery::run_with(dir, types::NetworkId::Devnet, crash_at(at, seen));
        if (r.has_value()) {
            finished = true;
            EXPECT_FALSE(fs::exists(dir / storage::kRecoveryJournal));
            break;
        }
        if (!fs::exists(dir / storage::kRecoveryJournal)) {
            // Before the journal the chain files are where they were; after
            // the journal is lifted (only the last flush failed) the fresh
            // genesis is in place and verifies.
            const bool untouched = storage_test::read_text(dir / "blocks.bin") == before.at("blocks.bin") &&
                                   storage_test::read_text(dir / "chain-meta.json") == before.at("chain-meta.json");
            const bool reset = node::recovery::verify_fresh_datadir(dir, genesis_hex(types::NetworkId::Devnet),
                                                                    storage::codec::Format::Binary)
                                   .has_value();
            // Either state is acceptable, but a mixture isn't: an old block file beside a new
            // record, say, satisfies neither condition.
            EXPECT_TRUE(untouched || reset);
            // With no journal left, the store must not treat the directory as interrupted, or a
            // harmless failure would lock the user out.
            EXPECT_TRUE(storage::ChainStore::refuse_if_interrupted_recovery(dir).has_value());
            continue;
        }
        ++journaled_crashes;
        // After it: the store refuses the directory and names the backup,
        // and every original is whole in the directory or the backup.
        auto refused = storage::ChainStore::refuse_if_interrupted_recovery(dir);
        ASSERT_FALSE(refused.has_value());
        auto backups = entries_with_prefix(dir, node::recovery::kRecoveryBackupPrefix);
        // Exactly one backup is required, because the checks below look for the originals in
        // backups[0].
        ASSERT_EQ(backups.size(), 1u);
        // A journal cut short by the crash cannot name it, and says where to look.
        const std::string said = refused.error().message();
        EXPECT_TRUE(said.find((dir / backups[0]).string()) != std::string::npos ||
                    said.find("recovery-backup-* directory") != std::string::npos)
            << said;
        // The refusal has to hold on the ordinary loading path as well, or a node could start on a
        // half-moved chain.
        EXPECT_FALSE(storage::ChainStore::load_or_new(dir, types::NetworkId::Devnet).has_value());
        for (const char* f : {"blocks.bin", "chain-meta.json"}) {
            const fs::path backed = dir / backups[0] / f;
            const bool whole_in_backup = fs::exists(backed) && storage_test::read_text(backed) == before.at(f);
            const bool whole_in_place = storage_test::read_text(dir / f) == before.at(f);
            // Each file is judged on its own, since a crash between two moves can leave one
            // original in the backup and the other still in place. A partial copy counts for
            // neither side.
            EXPECT_TRUE(whole_in_backup || whole_in_place) << f;
        }
        // A second attempt refuses too, instead of burying the first backup.
        auto again = node::recovery::run(dir, types::NetworkId::Devnet);
        // This attempt runs without the failing seam, so the journal left on disk is what stops
        // it, not an injected error.
        ASSERT_FALSE(again.has_value());
        EXPECT_EQ(again.error().kind, Kind::Interrupted);
    }
    EXPECT_TRUE(finished) << "with enough steps allowed the reset completes";
    // Guards against an empty success: if every failure had taken the branch without a journal,
    // the checks after it would never have run.
    EXPECT_GT(journaled_crashes, 3u) << "the crash points after the journal were reached";
}

TEST(Recovery, StagingFailureRemovesWhatItCreated) {
    TempDir tmp;
    const fs::path dir = tmp / "data";
    make_datadir(dir, storage::codec::Format::Binary);
    const auto before = snapshot(dir);
    // The first write of the staged chain fails.
    storage::FileSeam seam{[](storage::FileStep step, const fs::path& p) {
        // Only writes under the staging directory fail, as on a full disk; creating and removing
        // still work. Unlike crash_at, this lets the reset clean up after itself, which is what
        // the test is about.
        return step == storage::FileStep::Write && p.string().find(".recovery-staging-") != std::string::npos ? ENOSPC
                                                                                                              : 0;
    }};
    auto r = node::recovery::run_with(dir, types::NetworkId::Devnet, seam);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, Kind::Staging);
    EXPECT_NE(r.error().message().find("could not build a fresh genesis; the datadir was not changed: "),
              std::string::npos);
    // Equality with the earlier snapshot shows both that the old chain is intact and that no
    // staging directory, backup or journal was left behind.
    EXPECT_EQ(snapshot(dir), before);
}

TEST(Recovery, BackupNamesNeverRepeatWithinOneClockTick) {
    TempDir tmp;
    std::set<fs::path> names;
    for (int i = 0; i < 200; ++i) {
        auto p = node::recovery::unique_dir(tmp.path(), "recovery-backup-");
        ASSERT_TRUE(p.has_value());
        // The insert reports false for a path already in the set, so one repeat among the 200
        // calls, made as fast as the loop runs, fails the test.
        EXPECT_TRUE(names.insert(*p).second);
    }
    // The resync backup: the same second twice gives two directories.
    auto first = node::recovery::resync_backup_dir(tmp.path(), 1'700'000'000);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->filename(), "chain-backup-1700000000");
    // Marks the first directory as in use, so that a second call which reused or emptied it would
    // be noticed below.
    put(*first / "blocks.bin", "first");
    auto second = node::recovery::resync_backup_dir(tmp.path(), 1'700'000'000);
    ASSERT_TRUE(second.has_value());
    EXPECT_NE(*first, *second);
    EXPECT_EQ(storage_test::read_text(*first / "blocks.bin"), "first");

    // The parent doesn't exist, and unique_dir must report that as an error rather than create the
    // missing levels or keep trying new names.
    auto bad = node::recovery::unique_dir(tmp / "missing", "x-");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind, Kind::Creating);
}

TEST(Resync, TwoResetsInOneSecondKeepBothBackups) {
    TempDir tmp;
    const fs::path dir = tmp / "data";
    fs::create_directories(dir);
    // As in make_datadir, the empty file has to be there before the chain is saved, so that the
    // node works on a Json directory.
    put(dir / "blocks.jsonl", "");
    node_test::save_chain(dir, kBlocks);
    const std::string first_meta = storage_test::read_text(dir / "chain-meta.json");
    // The clock is never moved forward in this test, so both resets fall in the same second and
    // would want the same backup name.
    node::ManualClock clock;
    node_test::LogCapture log;
    auto options = node_test::quiet_options(clock.clocks(), log);
    auto asked = std::make_shared<std::atomic<int>>(0);
    // Stands in for asking peers for blocks. A reset must ask from height 0, and the counter goes
    // up only when the returned function is run, so the final count of 2 shows that both requests
    // were carried out and not just prepared.
    options.services.request_blocks_from = [asked](node::NodeInner&, std::uint64_t from) {
        EXPECT_EQ(from, 0u);
        return std::function<void()>([asked] { asked->fetch_add(1); });
    };
    auto h = node::NodeHandle::start(node_test::devnet_config(dir), std::move(options));
    ASSERT_TRUE(h.has_value()) << h.error().message();
    // Switched on beforehand so that the later check can show the reset turned it off; otherwise a
    // false value would prove nothing.
    h->mining->store(true);

    auto a = h->resync_chain();
    ASSERT_TRUE(a.has_value()) << a.error().message();
    auto b = h->resync_chain();
    ASSERT_TRUE(b.has_value()) << b.error().message();
    EXPECT_NE(*a, *b);
    // The first reset gets the plain name made from the clock's seconds; it is the second that has
    // to step aside.
    EXPECT_EQ(a->filename(), "chain-backup-" + std::to_string(clock.wall()));
    // The record was read before the node started, so this also shows that neither the start nor
    // the second reset altered what went into the first backup.
    EXPECT_EQ(storage_test::read_text(*a / "chain-meta.json"), first_meta) << "the first backup is untouched";
    EXPECT_TRUE(fs::exists(*a / "blocks.jsonl"));
    EXPECT_FALSE(h->mining->load());
    EXPECT_EQ(asked->load(), 2);
    // The message carries the backup path, so the second reset's line doesn't match, and the count
    // stays at one for the first.
    EXPECT_EQ(log.count("chain file moved aside — IBD from genesis, backup " + a->string()), 1u);

    auto s = h->status_snapshot();
    ASSERT_TRUE(s.has_value());
    // The running node and the directory are checked separately: the status shows the chain in
    // memory is back at genesis, and the checks below show that the files agree with it.
    EXPECT_EQ(s->blocks, 0u);
    EXPECT_EQ(storage::codec::detect(dir), storage::codec::Format::Json) << "an empty blocks.jsonl stays";
    EXPECT_EQ(node_test::recorded_blocks(dir), 0u);
    EXPECT_TRUE(h->shutdown().has_value());
}

}  // namespace
