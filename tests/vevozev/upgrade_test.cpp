/*
 * Drives the upgrade-pruned command through run_tool and checks its exit status, exact messages
 * and the bytes left on disk. Most tests build a data directory with make_legacy, take a snapshot,
 * run the command and compare: a refusal must leave the snapshot equal, while a success archives
 * the chain files in a backup and writes a genesis record. The tests work inward through the
 * command's checks: flags, the directory, the legacy record, the lock, then the recovery routine.
 * An input aimed at a later check has to satisfy the earlier ones.
 */
#include "vevozev/upgrade.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "codec/json/read.h"
#include "node/recovery.h"
#include "storage/dirlock.h"
#include "toolkit_fixture.h"
#include "vevozev/genesis.h"

namespace vevozev {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::run_tool;
using testing::TempDir;
using testing::write_file;

// Passes the legacy check, being pruned from height 500 with an empty horizon fingerprint. Its
// genesis hash of "00" is not the one this build computes, so the recovery routine still refuses
// it; a test that needs the reset to succeed uses testnet_legacy_record instead.
const std::string LEGACY_RECORD =
    "{\"network\":\"testnet\",\"genesis_hash\":\"00\",\"block_count\":900,\"pruned\":true,\"first_height\":500,"
    "\"validated_bytes\":3,\"validated_tip\":\"ab\",\"validated_horizon_fingerprint\":\"\","
    "\"validated_headers_fingerprint\":\"cd\"}\n";
const std::string NOT_LEGACY =
    "upgrade-pruned only accepts legacy pruned data without complete seals; this datadir is not such a case";

// Every file below the directory with its bytes, the lock file aside (taking
// the lock writes the taker's pid into it).
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (e.path().filename() == ".corvantis-lock") continue;
        // Directories are entered too, so a stray empty one shows up in a comparison. fs::relative
        // resolves symlinks first, so a link is keyed by its target's path: a link back to the
        // directory itself appears as ".". The iterator does not descend into linked directories,
        // which keeps such a link from recursing.
        files[fs::relative(e.path(), dir).string()] = e.is_regular_file() ? read_file(e.path()) : "<dir>";
    }
    return files;
}

// Lays out both kinds of file the command must tell apart: the chain record and blocks, which a
// reset archives, and the install id and wallet seed, which it must leave in place.
void make_legacy(const fs::path& dir, const std::string& record = LEGACY_RECORD) {
    write_file(dir / "chain-meta.json", record);
    write_file(dir / "blocks.bin", "old");
    write_file(dir / "install-id", "0123456789abcdef0123456789abcdef\n");
    write_file(dir / "wallet.seed", "secret");
}

TEST(UpgradePrunedTest, RefusesWithoutForceOrExplicitNetwork) {
    const std::string no_force =
        "error: Legacy pruned 1.1.x state cannot be safely sealed without its deleted historical bodies. Stop the node, "
        "back up the wallet, and re-run upgrade-pruned with --force to preserve the old chain in a recovery backup and "
        "start a fresh verified resync. No files were changed.\n";
    // The directory does not exist, yet the error is about --force, which shows that the flags are
    // checked before the disk is looked at. The next call shows the same for the missing network.
    auto r = run_tool({"upgrade-pruned", "--network", "testnet", "--datadir", "/nonexistent/corvantis"});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.out.empty());
    EXPECT_EQ(r.err, no_force);

    r = run_tool({"upgrade-pruned", "--force", "--datadir", "/nonexistent/corvantis"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "error: recover-stalled-fork requires an explicit --network (for example --network mainnet)\n");

    // Either spelling of an explicit network gets past the check.
    for (const std::vector<std::string>& net :
         {std::vector<std::string>{"--network=testnet"}, std::vector<std::string>{"--network", "testnet"}}) {
        std::vector<std::string> args = {"upgrade-pruned", "--force", "--datadir", "/nonexistent/corvantis"};
        args.insert(args.end(), net.begin(), net.end());
        r = run_tool(args);
        // Getting as far as the complaint about the directory is the proof that both flags were
        // accepted.
        EXPECT_EQ(r.err,
                  "error: --datadir /nonexistent/corvantis does not exist: No such file or directory (os error 2)\n");
    }
    // An option that merely begins with "--network" must not count, so matching by bare prefix
    // would fail here.
    const std::vector<std::string> args = {"corvantis-vevozev", "upgrade-pruned", "--networkx"};
    EXPECT_FALSE(network_given_explicitly(args));
    // The program name itself is not an argument.
    EXPECT_FALSE(network_given_explicitly(std::vector<std::string>{"--network"}));
}

TEST(UpgradePrunedTest, DirectoryAndLockRefusals) {
    TempDir dir("upgrade");
    write_file(dir / "file", "x");
    // The link leads to a real directory, so a check that followed it would accept the path; the
    // refusal has to come from looking at the link itself.
    fs::create_directory_symlink(dir.path(), dir / "link");
    const fs::path linked_lock = dir / "linked-lock";
    fs::create_directory(linked_lock);
    // With a legacy record in place, the directory cannot be refused as "not such a case", which
    // leaves the lock link as the reason.
    make_legacy(linked_lock);
    // The target does not exist. Opening the lock through the link with creation enabled would
    // make "elsewhere", and its absence is checked after each run.
    fs::create_symlink(dir / "elsewhere", linked_lock / ".corvantis-lock");
    const std::pair<fs::path, std::string> cases[] = {
        {dir / "file", "--datadir " + (dir / "file").string() + " is not a directory"},
        {dir / "link", "--datadir " + (dir / "link").string() + " is a symlink; refusing to follow it"},
        {linked_lock,
         (linked_lock / ".corvantis-lock").string() + " is a symlink; refusing (lock acquisition would follow it)"},
    };
    for (const auto& [path, message] : cases) {
        const auto before = snapshot(dir.path());
        const auto r = run_tool({"upgrade-pruned", "--force", "--network", "testnet", "--datadir", path.string()});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "error: " + message + "\n");
        EXPECT_EQ(snapshot(dir.path()), before);
        EXPECT_FALSE(fs::exists(dir / "elsewhere"));
    }
}

TEST(UpgradePrunedTest, LegacyPrecondition) {
    struct Case {
        const char* name;
        std::string record;  // empty: no record at all
        std::string message;  // empty: the record passes
    };
    // A record passes when "pruned" is the boolean true, "first_height" is above zero and at least
    // one of the two fingerprints is absent, empty or not text. So a start of 1 with a horizon
    // fingerprint but no headers fingerprint passes, while 0 and -5 fail whatever else is there,
    // and two non-empty fingerprints count as sealed.
    const std::vector<Case> cases = {
        {"legacy with an empty horizon fingerprint", LEGACY_RECORD, ""},
        {"legacy without a headers fingerprint",
         "{\"pruned\":true,\"first_height\":1,\"validated_horizon_fingerprint\":\"ab\"}", ""},
        {"legacy with a fingerprint that is not text",
         "{\"pruned\":true,\"first_height\":1,\"validated_horizon_fingerprint\":\"ab\","
         "\"validated_headers_fingerprint\":7}",
         ""},
        {"not pruned", "{\"pruned\":false,\"first_height\":5}", NOT_LEGACY},
        {"pruned as text", "{\"pruned\":\"true\",\"first_height\":5}", NOT_LEGACY},
        {"bodies from genesis", "{\"pruned\":true,\"first_height\":0}", NOT_LEGACY},
        {"negative start", "{\"pruned\":true,\"first_height\":-5}", NOT_LEGACY},
        {"sealed",
         "{\"pruned\":true,\"first_height\":5,\"validated_horizon_fingerprint\":\"ab\","
         "\"validated_headers_fingerprint\":\"cd\"}",
         NOT_LEGACY},
        {"an array", "[true]", NOT_LEGACY},
        {"no record", "", "No such file or directory (os error 2)"},
    };
    for (const Case& c : cases) {
        TempDir dir("upgrade");
        if (!c.record.empty()) write_file(dir / "chain-meta.json", c.record);
        auto r = legacy_pruned_check(dir.path());
        if (c.message.empty()) {
            // The streamed text is evaluated only when the expectation fails, so error() is not
            // called on a successful result.
            EXPECT_TRUE(r) << c.name << ": " << r.error().chain();
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().chain(), c.message) << c.name;
        }
    }
    TempDir dir("upgrade");
    // Cut off in the middle of an object. The parser's wording is not pinned down: there must be a
    // message, and no chain of causes under it.
    write_file(dir / "chain-meta.json", "{\"pruned\":");
    auto r = legacy_pruned_check(dir.path());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().causes.empty());
    EXPECT_FALSE(r.error().message.empty());

    // Through the command, a sealed directory is refused and left alone.
    TempDir sealed("upgrade");
    make_legacy(sealed.path(), "{\"pruned\":false,\"first_height\":0}");
    const auto before = snapshot(sealed.path());
    const auto run =
        run_tool({"upgrade-pruned", "--force", "--network", "testnet", "--datadir", sealed.path().string()});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "error: " + NOT_LEGACY + "\n");
    EXPECT_EQ(snapshot(sealed.path()), before);
    // The snapshot leaves the lock file out, so it needs its own check. Its absence shows that the
    // record is judged before the lock is taken.
    EXPECT_FALSE(fs::exists(sealed / ".corvantis-lock"));
}

TEST(UpgradePrunedTest, ARunningNodeHoldsTheLock) {
    TempDir dir("upgrade");
    make_legacy(dir.path());
    // The result stays in a variable so that the lock is still held during the run. The snapshot
    // is taken after this, with the lock already in place.
    auto held = storage::dirlock::acquire(dir.path());
    ASSERT_TRUE(held);
    const auto before = snapshot(dir.path());
    const auto r = run_tool({"upgrade-pruned", "--force", "--network", "testnet", "--datadir", dir.path().string()});
    EXPECT_EQ(r.status, 2);
    // The tool runs inside this process, so the holder it reports is the test's own pid. Running
    // it as a child process would not change that, since the lock is taken here.
    const storage::LockError busy{
        storage::LockError::Kind::Busy, dir.path(), {}, static_cast<std::uint64_t>(::getpid())};
    EXPECT_EQ(r.err, "error: " + busy.message() + "\n");
    EXPECT_EQ(snapshot(dir.path()), before);
}

// A legacy record of this build's testnet: the reset needs the genesis the
// record names to be the one this build computes.
// Without "protocol_version" it is no commit record the chain store can
// read, so it names no old tip.
std::string testnet_legacy_record(bool readable) {
    auto genesis = pinned_genesis(types::NetworkId::Testnet);
    // A fatal assertion cannot be used in a function that returns a value. A missing genesis is
    // recorded as a failure and value_or("") lets the record be built anyway.
    EXPECT_TRUE(genesis);
    return "{\"network\":\"testnet\",\"genesis_hash\":\"" + genesis.value_or("") + "\",\"block_count\":900," +
           (readable ? "\"protocol_version\":1," : "") +
           "\"pruned\":true,\"first_height\":500,\"validated_bytes\":3,"
           "\"validated_tip\":\"ab\",\"validated_horizon_fingerprint\":\"\",\"validated_headers_fingerprint\":\"cd\"}\n";
}

// Finds the backup directory and also fails the test if a staging directory is left over or if the
// number of backups is not one. With no backup it returns an empty path, so the caller's file
// comparisons fail rather than the lookup itself.
fs::path only_backup(const fs::path& dir) {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        EXPECT_FALSE(name.starts_with(".recovery-staging-")) << name;
        if (name.starts_with("recovery-backup-")) found.push_back(e.path());
    }
    EXPECT_EQ(found.size(), 1u);
    return found.empty() ? fs::path() : found.front();
}

TEST(UpgradePrunedTest, ArchivesTheChainAndResetsToGenesis) {
    struct Case {
        bool json;
        bool readable;
        // A raw piece of JSON, spliced into the expected output as it stands: the tip carries its
        // own quotes and null has none. It is empty for the text form, which does not print the
        // old tip.
        const char* old_tip;
    };
    for (const Case& c : {Case{false, true, ""}, Case{true, true, "\"ab\""}, Case{true, false, "null"}}) {
        const bool json = c.json;
        SCOPED_TRACE(std::string(json ? "json" : "text") + (c.readable ? "" : ", unreadable record"));
        TempDir dir("upgrade");
        const std::string record = testnet_legacy_record(c.readable);
        make_legacy(dir.path(), record);
        const auto before = snapshot(dir.path());
        std::vector<std::string> args = {"upgrade-pruned", "--force", "--network=testnet", "--datadir",
                                         dir.path().string()};
        // The flag goes ahead of the subcommand here, while the verify tests pass it after theirs,
        // so both positions are in use.
        if (json) args.insert(args.begin(), "--json");
        const auto r = run_tool(args);
        // Fatal, because everything below reads a backup that exists only after a successful run.
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(r.err.empty());

        const fs::path backup = only_backup(dir.path());
        if (json) {
            EXPECT_EQ(r.out, "{\"backup\":\"" + backup.string() + "\",\"network\":\"testnet\",\"old_tip\":" +
                                 c.old_tip + ",\"resync_required\":true,\"wallet_preserved\":true}\n");
        } else {
            EXPECT_EQ(r.out, "Legacy pruned chain archived in " + backup.string() +
                                 "\nWallet preserved. Restart the node with mining off until the whole chain is "
                                 "independently verified and synchronized.\nNo unverified old storage seals were "
                                 "trusted or minted.\n");
        }
        // The old chain files are in the backup as they were; the install id
        // and the wallet seed are untouched.
        EXPECT_EQ(read_file(backup / "chain-meta.json"), record);
        EXPECT_EQ(read_file(backup / "blocks.bin"), "old");
        EXPECT_EQ(read_file(dir / "install-id"), before.at("install-id"));
        EXPECT_EQ(read_file(dir / "wallet.seed"), before.at("wallet.seed"));
        // The recovery journal must be gone once the reset has finished.
        EXPECT_FALSE(fs::exists(dir / ".recovery-journal.json"));

        // The new record is a fresh testnet genesis that no longer passes as
        // legacy pruned data.
        auto meta = codec::json::parse_value(read_file(dir / "chain-meta.json"));
        ASSERT_TRUE(meta);
        // Each lookup is asserted non-null before it is dereferenced, so a missing key ends the
        // test with a message instead of a crash.
        ASSERT_NE(meta->find("network"), nullptr);
        EXPECT_EQ(meta->find("network")->as_string(), "testnet");
        ASSERT_NE(meta->find("genesis_hash"), nullptr);
        EXPECT_EQ(meta->find("genesis_hash")->as_string(), pinned_genesis(types::NetworkId::Testnet).value_or(""));
        ASSERT_NE(meta->find("block_count"), nullptr);
        // The old record said 900 blocks; the reset starts the count again from 0.
        EXPECT_EQ(meta->find("block_count")->as_u64(), 0u);
        ASSERT_NE(meta->find("pruned"), nullptr);
        EXPECT_FALSE(meta->find("pruned")->as_bool());
        // A second upgrade of the same directory would therefore be turned away by the legacy
        // check.
        EXPECT_FALSE(legacy_pruned_check(dir.path()));
        // Taking the lock here shows that the command gave it up on success.
        EXPECT_TRUE(storage::dirlock::acquire(dir.path()));
    }
}

// A refusal of the recovery routine is the command's error; it comes before
// the routine creates anything, so the directory is as it was.
TEST(UpgradePrunedTest, ARefusedResetChangesNothing) {
    TempDir dir("upgrade");
    make_legacy(dir.path());  // names a genesis of "00"
    const auto before = snapshot(dir.path());
    const auto r = run_tool({"upgrade-pruned", "--force", "--network", "testnet", "--datadir", dir.path().string()});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.out.empty());
    auto genesis = pinned_genesis(types::NetworkId::Testnet);
    ASSERT_TRUE(genesis);
    // The expected text is built from the same error type, with the record's "00" against the
    // computed genesis, so the test pins the kind and its values without repeating the wording.
    const node::recovery::RecoveryError foreign{
        node::recovery::RecoveryError::Kind::ForeignGenesis, "00", "testnet", *genesis, {}};
    EXPECT_EQ(r.err, "error: " + foreign.message() + "\n");
    EXPECT_EQ(snapshot(dir.path()), before);
    // The lock was released: it can be taken again at once.
    EXPECT_TRUE(storage::dirlock::acquire(dir.path()));
}

}  // namespace
}  // namespace vevozev
