// The fast start: who is offered it and which way its downloads travel,
// and the job itself against a local HTTPS server and a running devnet
// node: the archive road end to end, a stop and a resume, the refusals
// with their texts, the proxy it must go through; and on a fresh mainnet
// node the checkpoint road, passed over without a pin and taken with one. The release description says "mainnet" with the devnet
// genesis, since only mainnet archives pass its check.
#include <gtest/gtest.h>
#include <sodium.h>

// First: its chain builder calls a function named like the wallet
// namespace the desktop's headers bring in.
#include "storage/checkpoint_fixture.h"

#include <array>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <vector>

#include "core/app/fast_start_job.h"
#include "devnet/devnet_node.h"
#include "devnet/node_fixture.h"
#include "node/https_fixture.h"
#include "node/socks_fixture.h"
#include "storage/temp_dir.h"
#include "wallet/wallet_fixture.h"

namespace {

using namespace core;
namespace fs = std::filesystem;
using types::NetworkId;

TEST(FastStartOffer, MainnetWithoutLockdownOrAProxyTheUserSet) {
    const p2p::SocksProxy tor_default{"127.0.0.1:9050", false};
    const struct Case {
        const char* why;
        NetworkId network;
        bool lockdown;
        std::optional<p2p::SocksProxy> proxy;
        bool offered;
    } cases[] = {
        {"the built-in Tor default", NetworkId::Mainnet, false, tor_default, true},
        {"proxy off", NetworkId::Mainnet, false, std::nullopt, true},
        {"a typed proxy", NetworkId::Mainnet, false, p2p::SocksProxy{"10.1.1.1:1080", true}, false},
        {"the default endpoint typed", NetworkId::Mainnet, false, p2p::SocksProxy{"127.0.0.1:9050", true}, false},
        {"lockdown", NetworkId::Mainnet, true, std::nullopt, false},
        {"testnet", NetworkId::Testnet, false, tor_default, false},
        {"devnet", NetworkId::Devnet, false, std::nullopt, false},
    };
    for (const auto& c : cases) EXPECT_EQ(fast_start_offer_allowed(c.network, c.lockdown, c.proxy), c.offered) << c.why;

    // Whatever is in force carries the downloads; only "off" goes direct.
    const FastStartRoute via_default = fast_start_route(tor_default);
    EXPECT_EQ(via_default.proxy, "127.0.0.1:9050");
    EXPECT_TRUE(via_default.tor_default);
    const FastStartRoute typed = fast_start_route(p2p::SocksProxy{"10.1.1.1:1080", true});
    EXPECT_EQ(typed.proxy, "10.1.1.1:1080");
    EXPECT_FALSE(typed.tor_default);
    // No proxy at all tests false here, which is how a route says that the connection is direct.
    EXPECT_FALSE(fast_start_route(std::nullopt).proxy);
}

// The description override is a host to which the path is added, while the releases override is a
// base that must end in exactly one slash, whether or not it was typed with one. Blanks around a
// value are trimmed. A value that is blank, or that holds the byte 0xff, falls back to the
// built-in host, each variable on its own.
TEST(FastStartHosts, TheEnvironmentOverridesTheBuiltInHosts) {
    const struct Case {
        std::map<std::string, std::string> env;
        std::string description, releases;
    } cases[] = {
        {{}, node::bootstrap::kDescriptionUrl, node::bootstrap::kReleaseBaseUrl},
        {{{"CORVANTIS_BOOTSTRAP_URL", " https://h.test:8443/ "}},
         "https://h.test:8443/chain/bootstrap.json",
         node::bootstrap::kReleaseBaseUrl},
        {{{"CORVANTIS_RELEASES_URL", "https://r.test/dl"}}, node::bootstrap::kDescriptionUrl, "https://r.test/dl/"},
        {{{"CORVANTIS_RELEASES_URL", "https://r.test/dl/"}, {"CORVANTIS_BOOTSTRAP_URL", "https://h.test"}},
         "https://h.test/chain/bootstrap.json",
         "https://r.test/dl/"},
        {{{"CORVANTIS_BOOTSTRAP_URL", "  "}, {"CORVANTIS_RELEASES_URL", "\xff"}},
         node::bootstrap::kDescriptionUrl,
         node::bootstrap::kReleaseBaseUrl},
    };
    for (const auto& c : cases) {
        // The variables come from the case's own map, so the cases do not depend on the shell that
        // runs the tests.
        const FastStartHosts h = fast_start_hosts(node_test::env_table(c.env));
        EXPECT_EQ(h.description, c.description);
        EXPECT_EQ(h.releases, c.releases);
    }
    // The fixture serves its description under DESCRIPTION_PATH, so this ties the path used by the
    // local runs to the one in the built-in address.
    EXPECT_TRUE(std::string_view(node::bootstrap::kDescriptionUrl).ends_with(DESCRIPTION_PATH));
}

// The number agrees with the height stated below, 4 - 1 = 3, but the two need not match: the
// refusal cases use chain-9 with the same height and still get as far as the download.
constexpr const char* ARCHIVE = "corvantis-chain-3.bin";
constexpr std::size_t ARCHIVE_BLOCKS = 4;  // the genesis and three more

// What the release description states; every field its own so a case can
// spoil one.
struct Description {
    std::string network = "mainnet";
    std::string genesis;
    std::string archive = ARCHIVE;
    std::uint64_t bytes = 0;
    std::string sha;
    std::string checkpoint;  // the "checkpoint" member's JSON, or empty
    std::size_t pad_to = 0;  // trailing blanks up to this length

    // The values are pasted in without escaping. The "not JSON" case needs this: a network of "x
    // with its leading quote ends the string early and breaks the document.
    std::string text() const {
        // The tip is a placeholder and not a hash. The archive road is expected to finish all the
        // same, so no test here may lean on it.
        std::string t = R"({"network":")" + network + R"(","height":)" + std::to_string(ARCHIVE_BLOCKS - 1) +
                        R"(,"tip":"t","genesis":")" + genesis + R"(","archive":")" + archive + R"(","archive_bytes":)" +
                        std::to_string(bytes) + R"(,"blocks_bin_sha256":")" + sha + "\"";
        // An empty checkpoint leaves the whole member out, since a name without a value would make
        // the document invalid.
        if (!checkpoint.empty()) t += ",\"checkpoint\":" + checkpoint;
        t += "}";
        // Blanks after the closing brace are legal JSON, so the size can be set to the byte
        // without changing the meaning. A pad_to below the natural length does nothing.
        if (t.size() < pad_to) t.append(pad_to - t.size(), ' ');
        return t;
    }
};

// A devnet node on its genesis block, a local HTTPS server holding the
// block file of a four-block devnet chain and its description, and the
// job's shared cells, with every state the job reports kept in order.
class FastStartRun : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.running());
        node = devnet_test::DevnetNode::start({.blocks = 1});
        node_test::save_chain(tmp / "src", ARCHIVE_BLOCKS);
        archive = storage_test::read_text(tmp / "src" / "blocks.bin");
        fs::create_directories(server.docs() / "chain");
        server.put(ARCHIVE, archive);
        // The genesis is taken from the running node and the size and checksum from the very bytes
        // served, so the unspoiled description passes each check and a case fails only for what it
        // changes.
        described.genesis = node->handle()->genesis_hex();
        described.bytes = archive.size();
        described.sha = node_test::sha256_hex(archive);
        describe(described);
    }

    // Calling this again replaces the served text. A job holds only the address, so it may be
    // built before the description it will read is in place.
    void describe(const Description& d) const { server.put("chain/bootstrap.json", d.text()); }

    // Each call gives a new job on the same shared cells. The test can still read them after the
    // job has been moved away, but whatever one run leaves there, such as a set cancel flag, is
    // also what the next run starts with.
    FastStartJob job() {
        FastStartJob j;
        // FastStartCheckpoint replaces SetUp and never starts this node, so the pointer is null
        // there and checkpoint_job() supplies its own.
        if (node) j.node = node->handle();
        j.network = NetworkId::Devnet;
        j.hosts = {server.url(DESCRIPTION_PATH), server.url("/")};
        j.staging = staging();
        j.http.ca_file = server.ca_file().string();
        // Reports each variable as unset, so nothing in the tester's shell can alter what the job
        // looks up through this function.
        j.getenv = [](const char*) -> const char* { return nullptr; };
        j.cell = cell;
        j.cancel = cancel;
        j.scan_lock = scan_lock;
        j.scan_held = scan_held;
        // record() locks cell->mu, which is not recursive, so the job must have released that
        // mutex by the time it wakes.
        j.waker = std::make_shared<app::Waker>([this] { record(); });
        return j;
    }
    // Runs a job on this thread; gives the state it ended in.
    FastStart run(FastStartJob j) {
        run_fast_start(std::move(j));
        const std::lock_guard<std::mutex> g(cell->mu);
        return cell->state;
    }
    // Copies the state under the cell's lock and lets go before calling the hook, so a hook may
    // call states() or change the cancel flag without a deadlock. The hook runs before the state
    // is stored, because storing it moves it away.
    void record() {
        FastStart s;
        {
            const std::lock_guard<std::mutex> g(cell->mu);
            s = cell->state;
        }
        if (on_state) on_state(s);
        const std::lock_guard<std::mutex> g(seen_mu);
        seen.push_back(std::move(s));
    }
    // Gives a copy, so a test can walk through it without holding the lock.
    std::vector<FastStart> states() {
        const std::lock_guard<std::mutex> g(seen_mu);
        return seen;
    }
    // Keeps the order of the reports, so front() is the first report of that kind and back() the
    // last. Reports from earlier runs are included unless the test clears seen in between.
    template <class T>
    std::vector<T> states_of() {
        std::vector<T> out;
        for (const auto& s : states())
            if (const auto* t = std::get_if<T>(&s)) out.push_back(*t);
        return out;
    }
    // Only for tests that use the devnet node; in FastStartCheckpoint the pointer is null.
    std::uint64_t node_blocks() const { return node->handle()->status_snapshot()->blocks; }
    fs::path staging() const { return tmp / FAST_START_DIR; }

    // Members are destroyed in reverse order, so the folder declared first outlives the server and
    // the node.
    storage_test::TempDir tmp;
    node_test::HttpsServer server;
    std::unique_ptr<devnet_test::DevnetNode> node;
    std::string archive;
    Description described;
    std::shared_ptr<FastStartCell> cell = std::make_shared<FastStartCell>();
    std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::mutex> scan_lock = std::make_shared<std::mutex>();
    std::shared_ptr<std::atomic<bool>> scan_held = std::make_shared<std::atomic<bool>>(false);
    // May be left empty. A test that sets it must clear it before a second run that should go
    // undisturbed.
    std::function<void(const FastStart&)> on_state;
    std::mutex seen_mu;
    std::vector<FastStart> seen;
};

TEST_F(FastStartRun, TheArchiveRoadDownloadsReplaysAndAdopts) {
    // A description of exactly the largest size is still read.
    described.pad_to = node::bootstrap::kMaxDescriptionBytes;
    describe(described);
    bool held_while_checking = false;
    on_state = [&](const FastStart& s) {
        // The first report, with nothing checked yet, is passed over, since only a replay under
        // way has to hold the scan. Each later report overwrites the value, so the last one
        // decides.
        if (const auto* c = std::get_if<FastStartChecking>(&s); c && c->checked > 0)
            held_while_checking = scan_held->load();
    };
    const FastStart end = run(job());
    ASSERT_TRUE(std::holds_alternative<FastStartFinished>(end)) << std::get_if<FastStartFailed>(&end)->error;
    EXPECT_EQ(std::get<FastStartFinished>(end).blocks, ARCHIVE_BLOCKS);
    EXPECT_EQ(node_blocks(), ARCHIVE_BLOCKS);

    const auto downloads = states_of<FastStartDownloading>();
    ASSERT_FALSE(downloads.empty());
    EXPECT_EQ(downloads.front().received, 0u);
    EXPECT_EQ(downloads.back().received, archive.size());
    EXPECT_EQ(downloads.back().expected, archive.size());
    const auto checks = states_of<FastStartChecking>();
    ASSERT_GE(checks.size(), 2u) << "the replay reports its progress";
    EXPECT_EQ(checks.front().checked, 0u);
    // Progress is counted in heights and the genesis is height 0, so four blocks give a total of
    // 3.
    EXPECT_EQ(checks.front().total, ARCHIVE_BLOCKS - 1) << "the height the description states";
    EXPECT_TRUE(held_while_checking) << "the wallet scan waits while the chain is replaced";
    EXPECT_FALSE(scan_held->load());
    EXPECT_FALSE(fs::exists(staging()));
    EXPECT_EQ(node->log().count("continuing from a chain archive: 4 blocks, next height 4"), 1u);

    // The same archive again is not ahead; its staging copy goes too.
    const FastStart again = run(job());
    ASSERT_TRUE(std::holds_alternative<FastStartFailed>(again));
    // An equal length is refused too: 4 blocks against 4 is not ahead, so the archive has to be
    // strictly longer.
    EXPECT_EQ(std::get<FastStartFailed>(again).error,
              "the archive is not ahead of the chain this node already has (4 blocks here, 4 in the archive)");
    EXPECT_FALSE(fs::exists(staging()));
}

TEST_F(FastStartRun, AStoppedDownloadIsIdleKeepsItsPartAndResumes) {
    // Half the file from an earlier run; the stop comes before any more.
    fs::create_directories(staging());
    // The part is a true prefix of the served file. Any other bytes would make the completed file
    // fail its checksum after the resume.
    const std::size_t half = archive.size() / 2;
    // The stream is a temporary that closes at the end of the statement, so the bytes are on disk
    // before the job looks for them.
    std::ofstream(staging() / node::bootstrap::kPartFile, std::ios::binary) << archive.substr(0, half);
    on_state = [&](const FastStart& s) {
        if (std::holds_alternative<FastStartDownloading>(s)) cancel->store(true);
    };
    const FastStart stopped = run(job());
    EXPECT_TRUE(std::holds_alternative<FastStartIdle>(stopped)) << "a stop is no failure";
    EXPECT_TRUE(fs::exists(staging() / node::bootstrap::kPartFile));
    EXPECT_FALSE(fs::exists(staging() / node::bootstrap::kDoneFile));
    EXPECT_EQ(node_blocks(), 1u);

    // All three must be reset. The old hook would cancel the second run at its first download
    // report, the flag is still true from the first run, and the old reports would put a stale
    // entry at downloads.front().
    on_state = {};
    cancel->store(false);
    seen.clear();
    const FastStart end = run(job());
    ASSERT_TRUE(std::holds_alternative<FastStartFinished>(end)) << std::get_if<FastStartFailed>(&end)->error;
    const auto downloads = states_of<FastStartDownloading>();
    ASSERT_FALSE(downloads.empty());
    // At least half and not exactly half, because more bytes may have arrived by the first report.
    EXPECT_GE(downloads.front().received, half) << "resumed, not started over";
    EXPECT_EQ(node_blocks(), ARCHIVE_BLOCKS);
    EXPECT_FALSE(fs::exists(staging()));
}

TEST_F(FastStartRun, RefusalsNameTheirCauseAndLeaveTheNodeAlone) {
    const struct Case {
        const char* why;
        // Receives the description, the job and the server, because some cases spoil the text, one
        // points the job at another address and one adds a file to the server.
        std::function<void(Description&, FastStartJob&, const node_test::HttpsServer&)> spoil;
        std::string error;  // the start of the text
        // False when the refusal comes before the download, and also when the replay rejects a
        // complete file, as there is nothing worth resuming in either case. True when the download
        // itself failed.
        bool staging_kept;
    } cases[] = {
        {"a description one byte over the cap",
         [](Description& d, FastStartJob&, const node_test::HttpsServer&) {
             d.pad_to = node::bootstrap::kMaxDescriptionBytes + 1;
         },
         "the archive description is implausibly large", false},
        {"no description",
         [](Description&, FastStartJob& j, const node_test::HttpsServer& s) {
             j.hosts.description = s.url("/status/503");
         },
         "could not read the archive description: HTTP status 503", false},
        {"not JSON", [](Description& d, FastStartJob&, const node_test::HttpsServer&) { d.network = "\"x"; },
         "the archive description is not valid: ", false},
        {"another network", [](Description& d, FastStartJob&, const node_test::HttpsServer&) { d.network = "testnet"; },
         "the archive is for testnet, not mainnet", false},
        {"another genesis",
         [](Description& d, FastStartJob&, const node_test::HttpsServer&) { d.genesis = std::string(64, '0'); },
         "the archive is for a chain with a different genesis block", false},
        {"a file name off the pattern",
         [](Description& d, FastStartJob&, const node_test::HttpsServer&) { d.archive = "chain.bin"; },
         "the archive has an unexpected file name", false},
        {"no such file",
         [](Description& d, FastStartJob&, const node_test::HttpsServer&) { d.archive = "corvantis-chain-9.bin"; },
         "could not download the chain archive: HTTP status 404", true},
        {"another checksum",
         [](Description& d, FastStartJob&, const node_test::HttpsServer&) { d.sha = std::string(64, 'a'); },
         "the downloaded archive does not match its checksum", true},
        {"a longer file than stated",
         [](Description& d, FastStartJob&, const node_test::HttpsServer&) { d.bytes -= 1; },
         "the server sent more than the archive is supposed to hold", true},
        {"checksummed bytes that are no chain",
         [](Description& d, FastStartJob&, const node_test::HttpsServer& s) {
             // The size and checksum below are those of the junk, so the download succeeds and
             // only the replay can refuse it. It gets a file name of its own so that the good
             // archive stays on the server.
             const std::string junk(4'096, 'j');
             s.put("corvantis-chain-7.bin", junk);
             d.archive = "corvantis-chain-7.bin";
             d.bytes = junk.size();
             d.sha = node_test::sha256_hex(junk);
         },
         "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Some cases leave their staging folder behind, and without this the next case would start
        // from that part and could fail for the wrong reason.
        fs::remove_all(staging());
        // A fresh copy for each case, so that one case's damage does not carry over into the next.
        Description d = described;
        FastStartJob j = job();
        c.spoil(d, j, server);
        describe(d);
        const FastStart end = run(std::move(j));
        ASSERT_TRUE(std::holds_alternative<FastStartFailed>(end));
        const std::string& error = std::get<FastStartFailed>(end).error;
        EXPECT_FALSE(error.empty());
        // Only the start is compared, since some texts go on with details such as what the parser
        // objected to.
        EXPECT_TRUE(error.starts_with(c.error)) << error;
        EXPECT_EQ(fs::exists(staging()), c.staging_kept) << "kept for a resume only after a failed download";
        EXPECT_EQ(node_blocks(), 1u);
        EXPECT_FALSE(scan_held->load());
    }
}

TEST_F(FastStartRun, TheDefaultProxyCarriesEveryRequestAndIsNeverBypassed) {
    // Through the proxy, by a name only the proxy can resolve.
    {
        node_test::FakeSocks tor(server.port());
        FastStartJob j = job();
        j.route = {tor.endpoint(), true};
        j.hosts = {server.name_url(DESCRIPTION_PATH), server.name_url("/")};
        const FastStart end = run(std::move(j));
        ASSERT_TRUE(std::holds_alternative<FastStartFinished>(end)) << std::get_if<FastStartFailed>(&end)->error;
        const auto asked = tor.requests();
        ASSERT_GE(asked.size(), 2u) << "the description and the archive";
        for (const auto& r : asked) {
            // In SOCKS5, address type 3 is a domain name. Types 1 and 4 are IP addresses and would
            // mean that the name had been looked up on this side.
            EXPECT_EQ(r.atyp, 3) << "the proxy resolves the name";
            EXPECT_EQ(r.host, node_test::HttpsServer::kName);
        }
    }
    // A proxy that is gone: the server is reachable directly, yet nothing
    // goes there. The built-in default's silence has its own text.
    std::string gone;
    {
        // Exists only to obtain an endpoint. It is destroyed at the end of the block, which leaves
        // an address where the proxy no longer answers.
        const node_test::FakeSocks stopped;
        gone = stopped.endpoint();
    }
    const struct Case {
        bool tor_default;
        bool tor_text;
    } cases[] = {{true, true}, {false, false}};
    // The node already holds the four blocks from the first part. That does not matter here,
    // because both runs fail while reading the description, before chain lengths are compared.
    for (const auto& c : cases) {
        FastStartJob j = job();
        j.route = {gone, c.tor_default};
        const FastStart end = run(std::move(j));
        ASSERT_TRUE(std::holds_alternative<FastStartFailed>(end));
        const std::string& error = std::get<FastStartFailed>(end).error;
        // Compares two truths, so it checks both directions: the Tor text must appear for the
        // built-in default and must not appear for any other proxy.
        EXPECT_EQ(error == TOR_NOT_ANSWERING, c.tor_text) << error;
        if (!c.tor_text) {
            EXPECT_TRUE(error.starts_with("could not read the archive description: ")) << error;
        }
    }
}

TEST_F(FastStartRun, LockdownSwitchedOnAfterTheStartSendsNoRequest) {
    node_test::FakeSocks tor(server.port());
    FastStartJob j = job();
    // The request goes by way of the proxy so that its log can show whether anything was sent.
    j.route = {tor.endpoint(), true};
    ::setenv("CORVANTIS_PRIVACY_LOCKDOWN", "1", 1);
    // The variable is in the real process environment, because the job's own getenv finds nothing.
    // It is removed again before the first ASSERT, which would leave the function on failure and
    // let lockdown leak into later tests.
    const FastStart end = run(std::move(j));
    ::unsetenv("CORVANTIS_PRIVACY_LOCKDOWN");
    ASSERT_TRUE(std::holds_alternative<FastStartFailed>(end));
    EXPECT_EQ(std::get<FastStartFailed>(end).error, node::bootstrap::kLockdownRefusal);
    EXPECT_TRUE(tor.requests().empty());
    EXPECT_FALSE(fs::exists(staging()));
}

// A fresh mainnet node, a wallet that has seen nothing, and a description
// offering the storage tests' checkpoint snapshot beside a block file that
// is no chain (so an archive road taken instead fails in its replay).
class FastStartCheckpoint : public FastStartRun {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.running());
        auto config = node_test::devnet_config(tmp / "mainnet");
        config.network = NetworkId::Mainnet;
        // Both listen addresses depend on the network, so they are set again after the devnet
        // configuration has been switched to mainnet.
        config.listen = node::default_listen(config.network);
        config.rpc_listen = node::default_rpc_listen(config.network);
        auto h = node::NodeHandle::start(config, node_test::quiet_options(clock.clocks(), log));
        ASSERT_TRUE(h.has_value()) << h.error().message();
        mainnet = std::make_shared<node::NodeHandle>(std::move(*h));
        // The later tests rest on this: if the node could not adopt a snapshot to begin with,
        // passing over the checkpoint would prove nothing about the pin.
        ASSERT_TRUE(mainnet->can_adopt_checkpoint_snapshot());

        const auto& chain = checkpoint_test::shared_chain();
        const std::string name = "corvantis-checkpoint-" + std::to_string(chain.pin().height) + ".bin";
        checkpoint_test::write_file(server.docs() / name,
                                    checkpoint_test::encode_v3(checkpoint_test::snapshot_of(chain)));
        // Read back from the served file, so the stated size and checksum are those of the bytes
        // the job will receive.
        snapshot = storage_test::read_text(server.docs() / name);
        const std::string junk(4'096, 'j');
        server.put(ARCHIVE, junk);
        fs::create_directories(server.docs() / "chain");
        described.genesis = mainnet->genesis_hex();
        described.bytes = junk.size();
        described.sha = node_test::sha256_hex(junk);
        described.checkpoint = R"({"file":")" + name + R"(","height":)" + std::to_string(chain.pin().height) +
                               R"(,"bytes":)" + std::to_string(snapshot.size()) + R"(,"sha256":")" +
                               node_test::sha256_hex(snapshot) + "\"}";
        describe(described);
    }
    // Runs even when SetUp has failed, and the node may not exist by then.
    void TearDown() override {
        if (mainnet) (void)mainnet->shutdown();
    }
    // Leaves the pin to the test, since that is what the two tests vary. The wallet is new for
    // each job.
    FastStartJob checkpoint_job() {
        FastStartJob j = job();
        j.node = mainnet;
        j.network = NetworkId::Mainnet;
        j.checkpoint_safe = true;
        j.checkpoint_height = checkpoint_test::shared_chain().pin().height;
        j.wallet = std::make_shared<WalletSession>(WalletState{"", wallet_test::memory_wallet(1, NetworkId::Mainnet)});
        return j;
    }

    // The clock and the log are declared before the node that is started with them, so they are
    // destroyed after it.
    node::ManualClock clock;
    node_test::LogCapture log;
    std::shared_ptr<node::NodeHandle> mainnet;
    std::string snapshot;
};

TEST_F(FastStartCheckpoint, WithoutAPinNothingIsDownloadedForIt) {
    bool snapshot_dir_seen = false;
    // The result accumulates over all reports. Looking only at the end would miss the folder,
    // because the whole staging folder is gone by then.
    on_state = [&](const FastStart&) { snapshot_dir_seen |= fs::exists(staging() / FAST_START_CHECKPOINT_DIR); };
    FastStartJob j = checkpoint_job();
    j.pin.reset();  // as this build ships: no pinned checkpoint
    const FastStart end = run(std::move(j));
    ASSERT_TRUE(std::holds_alternative<FastStartFailed>(end)) << "the archive road ran and refused the junk";
    EXPECT_FALSE(snapshot_dir_seen);
    // The stated size tells the two files apart: the junk archive has 4,096 bytes, so a download
    // expecting the snapshot's size would be the snapshot.
    for (const auto& d : states_of<FastStartDownloading>()) EXPECT_NE(d.expected, snapshot.size());
    EXPECT_TRUE(mainnet->can_adopt_checkpoint_snapshot()) << "the node is as it was";
    EXPECT_FALSE(fs::exists(staging()));
}

TEST_F(FastStartCheckpoint, WithAPinTheSnapshotIsAdopted) {
    const auto& chain = checkpoint_test::shared_chain();
    FastStartJob j = checkpoint_job();
    j.pin = chain.pin();
    const FastStart end = run(std::move(j));
    ASSERT_TRUE(std::holds_alternative<FastStartFinished>(end)) << std::get_if<FastStartFailed>(&end)->error;
    EXPECT_EQ(std::get<FastStartFinished>(end).blocks, chain.blocks.size());
    EXPECT_EQ(mainnet->status_snapshot()->tip_hash, chain.tip_id);
    const auto downloads = states_of<FastStartDownloading>();
    ASSERT_FALSE(downloads.empty());
    EXPECT_EQ(downloads.back().expected, snapshot.size()) << "only the snapshot was fetched";
    const auto checks = states_of<FastStartChecking>();
    // One report only, unlike the archive road, which reports its progress through the replay.
    ASSERT_EQ(checks.size(), 1u);
    EXPECT_EQ(checks.front().total, chain.pin().height);
    EXPECT_FALSE(fs::exists(staging()));

    // A wallet that saw a block keeps the checkpoint road shut: the
    // snapshot is left alone and the archive road runs.
    FastStartJob used = checkpoint_job();
    used.pin = chain.pin();
    // The pin stays set, so this flag alone has to shut the road.
    used.checkpoint_safe = false;
    // Without this the first run's snapshot download would still be listed and fail the loop
    // below.
    seen.clear();
    (void)run(std::move(used));
    for (const auto& d : states_of<FastStartDownloading>()) EXPECT_NE(d.expected, snapshot.size());
}

}  // namespace
