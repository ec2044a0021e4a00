// The peer directory fetch against a local HTTPS server: what a directory
// may teach the peer book, the genesis check, hostile bodies (oversized,
// too many addresses, not JSON), and the client rules (https only, at most
// five redirects, the deadline, no proxy from the environment).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>

#include "devnet/node_fixture.h"
#include "node/directory.h"
#include "node/https.h"
#include "node/https_fixture.h"
#include "node/services.h"

namespace {

using node_test::HttpsServer;
using node_test::LogCapture;

// Handed to each fetch as the node's own genesis. A directory that names no genesis is accepted;
// one that names another is ignored whole.
const std::string kGenesis = "a2078a5d78fb9aad915b96b63ef4552247f78ea833d32d24dd0f432d1712ceef";

// One HTTPS server and one fresh node state per object, so a test can fetch a body and then look
// at the peer book and the log it left behind.
struct Directory {
    HttpsServer server;
    LogCapture log;
    node::ManualClock clock;
    // Built from the clock and the log, so both must be declared above it: members are initialised
    // in the order of declaration.
    std::shared_ptr<node::NodeState> state = std::make_shared<node::NodeState>(
        clock.clocks(), node::Logger{log.sink()}, std::make_shared<const node::NodeServices>());
    std::shared_ptr<node::Shutdown> stop = std::make_shared<node::Shutdown>();

    // Starts from the options the directory fetch normally uses, so its own limits are what gets
    // tested. Only the CA file is replaced, without which the local server's certificate would be
    // rejected.
    node::https::Options http() const {
        auto o = node::directory_http_options();
        o.ca_file = server.ca_file().string();
        return o;
    }
    // The tests read the peer book and the log as soon as this returns, so the fetch must have
    // finished by then.
    void fetch(const std::string& path, node::https::Options o) {
        node::fetch_directory_peers(node::PeerDirectoryStart{server.url(path), kGenesis, state, stop}, o);
    }
    void fetch(const std::string& path) { fetch(path, http()); }
    // Returns a copy made under the node lock, so the caller can inspect it after the lock is
    // released.
    std::set<std::string> known() {
        node::PoisonLock lock(state->mu);
        return state->inner.known_peers;
    }
    std::vector<std::string> bootstrap() {
        node::PoisonLock lock(state->mu);
        return state->inner.bootstrap_peers;
    }
};

// A bad entry costs only itself, while a foreign genesis or a body that does not parse discards
// the whole list, good addresses included. What is learned goes to the known peers and not to the
// bootstrap peers.
TEST(PeerDirectory, LearnsPublicAddressesWithoutPinningThem) {
    struct Case {
        const char* name;
        std::string body;
        std::set<std::string> learned;
        std::string log_line;  // "" for none at info level
    };
    const std::string up = [] {
        std::string s = kGenesis;
        // The cast to unsigned char matters because toupper is undefined for negative values,
        // which a plain char can hold.
        for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return s;
    }();
    // A bare array, or "peers" holding a string, is valid JSON of the wrong shape: it counts as an
    // empty directory, not as an error, and the address inside the string is not learned.
    const std::vector<Case> cases = {
        {"private dropped",
         R"({"peers":["10.0.0.5:17891","8.8.8.8:17891"]})",
         {"8.8.8.8:17891"},
         "1 listening node(s) to dial"},
        {"genesis in upper case",
         R"({"genesis":")" + up + R"(","peers":["8.8.4.4:17891"]})",
         {"8.8.4.4:17891"},
         "1 listening node(s) to dial"},
        {"foreign genesis",
         R"({"genesis":"ab","peers":["8.8.4.4:17891"]})",
         {},
         "directory genesis ab does not match ours"},
        {"non-strings and bad shapes dropped",
         R"({"peers":[1,null,"seed.corvantis.example:17891","no-port",".onion:1"]})",
         {"seed.corvantis.example:17891"},
         "1 listening node(s) to dial"},
        {"empty array", "[]", {}, ""},
        {"peers is a string", R"({"peers":"8.8.8.8:17891"})", {}, ""},
        {"not JSON", "{\"peers\": [", {}, "Failed to read JSON: "},
        {"trailing garbage", R"({"peers":[]} x)", {}, "Failed to read JSON: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new object for each case, since an address learned earlier would already be known and
        // would no longer be counted or logged.
        Directory d;
        ASSERT_TRUE(d.server.running());
        d.server.put("peers.json", c.body);
        d.fetch("/peers.json");
        EXPECT_EQ(d.known(), c.learned);
        EXPECT_TRUE(d.bootstrap().empty()) << "directory addresses are never pinned";
        const auto events = d.log.events();
        // An empty directory is still noted once, but at a level other than info.
        if (c.log_line.empty()) {
            EXPECT_TRUE(std::none_of(events.begin(), events.end(),
                                     [](const node::LogEvent& e) { return e.level == node::LogLevel::Info; }));
            EXPECT_EQ(d.log.count("directory " + d.server.url("/peers.json") + ": empty"), 1u);
        } else {
            // A single event must have the level, the text and the URL prefix. Only part of the
            // message is matched, as the JSON parser's own words follow "Failed to read JSON: ".
            EXPECT_TRUE(std::any_of(events.begin(), events.end(), [&](const node::LogEvent& e) {
                return e.level == node::LogLevel::Info && e.message.find(c.log_line) != std::string::npos &&
                       e.message.starts_with("directory " + d.server.url("/peers.json") + ": ");
            }));
        }
    }
}

TEST(PeerDirectory, HostileBodiesAreBounded) {
    Directory d;
    ASSERT_TRUE(d.server.running());
    // 300 distinct public addresses: only the first 64 are learned.
    std::string body = R"({"peers":[)";
    for (int i = 0; i < 300; ++i)
        body += (i ? "," : "") + std::string("\"8.8.") + std::to_string(i / 200) + "." + std::to_string(i % 200 + 1) +
                ":17891\"";
    body += "]}";
    // The body must stay under the size limit, or it would be refused whole and the cap on the
    // number of addresses would not be reached.
    ASSERT_LT(body.size(), node::kDirectoryMaxBody);
    d.server.put("many.json", body);
    d.fetch("/many.json");
    EXPECT_EQ(d.known().size(), node::kDirectoryMaxAdded);
    EXPECT_TRUE(d.known().contains("8.8.0.1:17891"));

    // Known and removed addresses do not count; a repeat logs nothing.
    Directory e;
    ASSERT_TRUE(e.server.running());
    {
        // The inner block releases the lock before the fetch, which works on the same state.
        node::PoisonLock lock(e.state->mu);
        e.state->inner.known_peers.insert("8.8.8.8:17891");
        // An address in the removed set must not come back through a directory.
        e.state->inner.removed_peers.insert("8.8.4.4:17891");
    }
    e.server.put("peers.json", R"({"peers":["8.8.8.8:17891","8.8.4.4:17891"]})");
    e.fetch("/peers.json");
    EXPECT_EQ(e.known(), std::set<std::string>{"8.8.8.8:17891"});
    EXPECT_EQ(e.log.count("directory " + e.server.url("/peers.json") + ": 1 listening node(s) to dial"), 0u);

    // A body over 64 KiB is refused whole, even when it starts well.
    Directory f;
    ASSERT_TRUE(f.server.running());
    f.server.put("big.json", R"({"peers":["8.8.8.8:17891"],"pad":")" + std::string(70'000, 'x') + "\"}");
    f.fetch("/big.json");
    EXPECT_TRUE(f.known().empty());
    EXPECT_EQ(f.log.count("directory " + f.server.url("/big.json") + ": response body exceeds 65536 bytes"), 1u);
}

// The directory served here is a good one, so the empty peer book comes from the stop request
// alone. Nothing is logged either: stopping is not reported as a failed fetch.
TEST(PeerDirectory, FetchEndsAtOnceWhenTheNodeIsStopping) {
    Directory d;
    ASSERT_TRUE(d.server.running());
    d.server.put("peers.json", R"({"peers":["8.8.8.8:17891"]})");
    d.stop->request();
    d.fetch("/peers.json");
    EXPECT_TRUE(d.known().empty());
    EXPECT_TRUE(d.log.events().empty());
}

TEST(HttpsClient, FollowsOnlyFewHttpsRedirectsAndHonoursItsLimits) {
    HttpsServer server;
    ASSERT_TRUE(server.running());
    server.put("peers.json", "{}");
    node::https::Options o;
    o.ca_file = server.ca_file().string();
    o.deadline_ms = 3'000;

    struct Case {
        std::string path;
        bool ok;
        std::string error;  // a part of it
    };
    // The two redirect paths sit on either side of the limit: /redirect/4 still arrives,
    // /redirect/5 is cut off after five. A 404 or 500 comes back as an error, not as a response
    // for the caller to check.
    const std::vector<Case> cases = {
        {"/peers.json", true, ""},
        {"/redirect/4", true, ""},
        {"/redirect/5", false, "Maximum (5) redirects followed"},
        {"/to-http", false, "Protocol \"http\" not supported"},
        {"/status/404", false, "HTTP status 404"},
        {"/status/500", false, "HTTP status 500"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto r = node::https::get(server.url(c.path), o);
        EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error());
        // The error is read only if there is one; a request that succeeded against expectation has
        // already failed the check above.
        if (!c.ok && !r) {
            EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
        }
    }

    // Without our CA file the test certificate is not trusted.
    node::https::Options untrusted;
    untrusted.deadline_ms = 3'000;
    // The same URL succeeded above with the CA file, so the certificate is what makes this one
    // fail.
    EXPECT_FALSE(node::https::get(server.url("/peers.json"), untrusted).has_value());

    // The whole-request deadline and the stall time-out.
    node::https::Options quick = o;
    // A copy of the working options with a shorter deadline, so the failure is the time-out and
    // not the certificate.
    quick.deadline_ms = 300;
    auto slow = node::https::get(server.url("/slow"), quick);
    ASSERT_FALSE(slow.has_value());
    EXPECT_NE(slow.error().find("timed out"), std::string::npos) << slow.error();
    node::https::Options stall = o;
    // With the deadline out of the way, only the stall limit can end the request, and the error is
    // "too slow" instead of "timed out".
    stall.deadline_ms = 0;
    stall.read_timeout_ms = 1'000;
    auto drip = node::https::get(server.url("/drip"), stall);
    ASSERT_FALSE(drip.has_value());
    EXPECT_NE(drip.error().find("too slow"), std::string::npos) << drip.error();

    // A proxy named by the environment is not used.
    ::setenv("https_proxy", "http://127.0.0.1:1", 1);
    ::setenv("HTTPS_PROXY", "http://127.0.0.1:1", 1);
    ::setenv("ALL_PROXY", "http://127.0.0.1:1", 1);
    // A request sent through port 1 of this host would be expected to fail, so success means the
    // client connected directly. The variables belong to the whole process and are removed before
    // the result is checked, so that they do not reach later tests.
    auto direct = node::https::get(server.url("/peers.json"), o);
    ::unsetenv("https_proxy");
    ::unsetenv("HTTPS_PROXY");
    ::unsetenv("ALL_PROXY");
    EXPECT_TRUE(direct.has_value()) << direct.error();

    // Resuming: a range asks for the rest of the file.
    server.put("archive.bin", "0123456789");
    node::https::Options resume = o;
    // An open range: it skips the four bytes "0123" and asks for everything from offset 4 to the
    // end.
    resume.range = "4-";
    auto rest = node::https::get(server.url("/archive.bin"), resume);
    ASSERT_TRUE(rest.has_value()) << rest.error();
    // 206 means the server honoured the range. With a 200 the body would be the whole file, and
    // appending it to a partial download would repeat its start.
    EXPECT_EQ(rest->status, 206);
    EXPECT_EQ(rest->body, "456789");
}

}  // namespace
