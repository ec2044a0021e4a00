#include "vevozev/upgrade.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "storage/dirlock.h"
#include "toolkit_fixture.h"

namespace vevozev {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::run_tool;
using testing::TempDir;
using testing::write_file;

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
        files[fs::relative(e.path(), dir).string()] = e.is_regular_file() ? read_file(e.path()) : "<dir>";
    }
    return files;
}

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
    auto r = run_tool({"upgrade-pruned", "--network", "testnet", "--datadir", "/nonexistent/corvantis"});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.out.empty());
    EXPECT_EQ(r.err, no_force);

    r = run_tool({"upgrade-pruned", "--force", "--datadir", "/nonexistent/corvantis"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "error: recover-stalled-fork requires an explicit --network (for example --network mainnet)\n");

    // Either spelling of an explicit network gets past the check.
    for (const std::vector<std::string>& net : {std::vector<std::string>{"--network=testnet"},
                                                std::vector<std::string>{"--network", "testnet"}}) {
        std::vector<std::string> args = {"upgrade-pruned", "--force", "--datadir", "/nonexistent/corvantis"};
        args.insert(args.end(), net.begin(), net.end());
        r = run_tool(args);
        EXPECT_EQ(r.err, "error: --datadir /nonexistent/corvantis does not exist: No such file or directory (os error 2)\n");
    }
    const std::vector<std::string> args = {"corvantis-vevozev", "upgrade-pruned", "--networkx"};
    EXPECT_FALSE(network_given_explicitly(args));
    // The program name itself is not an argument.
    EXPECT_FALSE(network_given_explicitly(std::vector<std::string>{"--network"}));
}

TEST(UpgradePrunedTest, DirectoryAndLockRefusals) {
    TempDir dir("upgrade");
    write_file(dir / "file", "x");
    fs::create_directory_symlink(dir.path(), dir / "link");
    const fs::path linked_lock = dir / "linked-lock";
    fs::create_directory(linked_lock);
    make_legacy(linked_lock);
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
            EXPECT_TRUE(r) << c.name << ": " << r.error().chain();
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().chain(), c.message) << c.name;
        }
    }
    TempDir dir("upgrade");
    write_file(dir / "chain-meta.json", "{\"pruned\":");
    auto r = legacy_pruned_check(dir.path());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().causes.empty());
    EXPECT_FALSE(r.error().message.empty());

    // Through the command, a sealed directory is refused and left alone.
    TempDir sealed("upgrade");
    make_legacy(sealed.path(), "{\"pruned\":false,\"first_height\":0}");
    const auto before = snapshot(sealed.path());
    const auto run = run_tool({"upgrade-pruned", "--force", "--network", "testnet", "--datadir", sealed.path().string()});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "error: " + NOT_LEGACY + "\n");
    EXPECT_EQ(snapshot(sealed.path()), before);
    EXPECT_FALSE(fs::exists(sealed / ".corvantis-lock"));
}

TEST(UpgradePrunedTest, ARunningNodeHoldsTheLock) {
    TempDir dir("upgrade");
    make_legacy(dir.path());
    auto held = storage::dirlock::acquire(dir.path());
    ASSERT_TRUE(held);
    const auto before = snapshot(dir.path());
    const auto r = run_tool({"upgrade-pruned", "--force", "--network", "testnet", "--datadir", dir.path().string()});
    EXPECT_EQ(r.status, 2);
    const storage::LockError busy{storage::LockError::Kind::Busy, dir.path(), {}};
    EXPECT_EQ(r.err, "error: " + busy.message() + "\n");
    EXPECT_EQ(snapshot(dir.path()), before);
}

// The reset itself belongs to the node's recovery routine; until this build
// carries it, a directory that passes every check is still left untouched.
TEST(UpgradePrunedTest, WithoutTheRecoveryRoutineNothingMoves) {
    TempDir dir("upgrade");
    make_legacy(dir.path());
    const auto before = snapshot(dir.path());
    const auto r = run_tool({"upgrade-pruned", "--force", "--network=testnet", "--datadir", dir.path().string()});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.out.empty());
    EXPECT_EQ(r.err,
              "error: this build cannot reset the chain yet: the node's recovery routine is not part of it. No files "
              "were changed.\n");
    EXPECT_EQ(snapshot(dir.path()), before);
    // The lock was released: it can be taken again at once.
    EXPECT_TRUE(storage::dirlock::acquire(dir.path()));
}

}  // namespace
}  // namespace vevozev
