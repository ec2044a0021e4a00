// The chain check: reading the network description, the tip comparison,
// and whole checks from the App against the loopback HTTPS server, directly
// or through a fake SOCKS5 proxy, under the lockdown and on a double click.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "app_fixture.h"
#include "core/app/chain_check.h"
#include "core/pages/network.h"
#include "loopback_port.h"
#include "node/https_fixture.h"
#include "node/socks_fixture.h"
#include "scoped_env.h"

namespace core::test {
namespace {

using app::ChainCheck;

// Exercises the chain check at three depths: pure parsing and comparison of bodies,
// run_chain_check with a stub fetch, and the App's background check against a local server. The
// App tests follow one path: the fixture publishes a CA file and a status holding this tip, the
// test sets the endpoint and the proxy, start_chain_check starts the work, and finish polls until
// the record arrives. The tip is 64 lower-case hex digits ending in 6, which the upper-case and
// last-digit cases rely on.
const std::string TIP = "7f3a0c9e5b1d42f8a6e0c3b9d7f1a2e4c6b8d0f2a4c6e8b0d2f4a6c8e0b2d4f6";

// Works on its own copy, so TIP stays lower-case; digits pass through, and 7f3a becomes 7F3A.
std::string upper(std::string s) {
    for (char& c : s) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return s;
}

TEST(ChainCheckRead, DescriptionBodies) {
    struct Case {
        const char* name;
        std::string local;
        std::string body;
        std::optional<std::string> error;  // a prefix of it
        std::string seed_tip;
        std::uint64_t seed_height;
        std::string genesis;
        bool same;
    };
    // Only the tip is required. A height of -3 reads as 0 and a genesis of 7 as empty, while the
    // tip "aa" beside them is still taken. When the tip is missing, empty or no string, the record
    // has an error and its seed fields stay empty or 0.
    const Case cases[] = {
        {"upper-case tip equals",
         TIP,
         R"({"tip":")" + upper(TIP) + R"(","tip_height":41,"genesis":"ab"})",
         {},
         upper(TIP),
         41,
         "ab",
         true},
        {"no tip_height", TIP, R"({"tip":")" + TIP + R"("})", {}, TIP, 0, "", true},
        {"negative or text height", TIP, R"({"tip":"aa","tip_height":-3,"genesis":7})", {}, "aa", 0, "", false},
        {"different tip",
         TIP,
         R"({"tip":")" + TIP.substr(0, 63) + R"(0","tip_height":9})",
         {},
         TIP.substr(0, 63) + "0",
         9,
         "",
         false},
        {"empty local tip never equal", "", R"({"tip":")" + TIP + R"("})", {}, TIP, 0, "", false},
        {"empty tip", TIP, R"({"tip":"","tip_height":3})", "seed.test returned no tip", "", 0, "", false},
        {"numeric tip", TIP, R"({"tip":12})", "seed.test returned no tip", "", 0, "", false},
        {"not an object", TIP, R"(["tip"])", "seed.test returned no tip", "", 0, "", false},
        {"not JSON", TIP, "<html>", "Failed to read JSON: ", "", 0, "", false},
    };
    for (const Case& c : cases) {
        ChainCheck base;
        base.local_tip = c.local;
        // No body uses 7 as its tip_height, so finding it in the result shows that the local side
        // came through from base.
        base.local_height = 7;
        const ChainCheck got = app::read_description(base, "seed.test", c.body);
        // Fatal, because the prefix test below dereferences the error.
        ASSERT_EQ(got.error.has_value(), c.error.has_value()) << c.name;
        if (c.error) {
            // rfind from position 0 can match only at index 0, so this is a prefix test. The JSON
            // case needs one, since the parser's own message follows the fixed words.
            EXPECT_EQ(got.error->rfind(*c.error, 0), 0U) << c.name << ": " << *got.error;
        }
        EXPECT_EQ(got.seed_tip, c.seed_tip) << c.name;
        EXPECT_EQ(got.seed_height, c.seed_height) << c.name;
        EXPECT_EQ(got.seed_genesis, c.genesis) << c.name;
        EXPECT_EQ(got.same_tip, c.same) << c.name;
        EXPECT_EQ(got.local_height, 7U) << c.name;
    }
}

TEST(ChainCheckRead, SameTipFoldsOnlyAsciiCase) {
    EXPECT_TRUE(app::same_tip("abc", "ABC"));
    // Two empty strings are equal as text, but an unknown tip must not count as a match.
    EXPECT_FALSE(app::same_tip("", ""));
    EXPECT_FALSE(app::same_tip("abc", "abcd"));
    // The last bytes, A9 and 89, differ by 0x20 just as 'a' and 'A' do, so a fold that flipped
    // that bit without a range check would call these equal.
    EXPECT_FALSE(app::same_tip("ab\xC3\xA9", "AB\xC3\x89"));  // é and É differ outside ASCII
}

TEST(ChainCheckRead, EndpointFromTheEnvironment) {
    const auto env = [](std::optional<std::string> v) {
        // Captures v by value because the returned lambda outlives the call that made it. Any
        // other variable name reads as unset.
        return [v](const char* name) -> std::optional<std::string> {
            if (std::string(name) == "CORVANTIS_NETWORK_URL") return v;
            return std::nullopt;
        };
    };
    EXPECT_EQ(app::network_url(env(std::nullopt)), app::DEFAULT_NETWORK_URL);
    EXPECT_EQ(app::network_url(env("   ")), app::DEFAULT_NETWORK_URL);
    // Blanks around the value and the final slash are dropped, so appending "/network.json" to the
    // base gives a single slash.
    EXPECT_EQ(app::network_url(env(" https://127.0.0.1:4431/ ")), "https://127.0.0.1:4431");
    EXPECT_EQ(app::url_host("https://127.0.0.1:4431"), "127.0.0.1");
    EXPECT_EQ(app::url_host("https://network.corvantis.example"), "network.corvantis.example");
    // The brackets stay on, and the colons inside them are not taken for the start of a port.
    EXPECT_EQ(app::url_host("https://[::1]:8443/x"), "[::1]");
}

TEST(ChainCheckRun, LockdownSendsNothing) {
    int fetched = 0;
    const app::Fetch fetch = [&](const std::string&,
                                 const node::https::Options&) -> types::Result<node::https::Response, std::string> {
        ++fetched;
        return node::https::Response{200, "{}"};
    };
    app::ChainCheckRequest req;
    req.base_url = "https://network.corvantis.example";
    req.local_tip = TIP;
    req.local_height = 3;
    // The second argument is the lockdown. The check has to return before it calls fetch, and the
    // record still carries the local tip.
    const ChainCheck got = app::run_chain_check(req, true, fetch);
    EXPECT_EQ(fetched, 0);
    EXPECT_EQ(got.error, "privacy lockdown is on: Core does not contact network.corvantis.example directly");
    EXPECT_FALSE(got.same_tip);
    EXPECT_EQ(got.local_tip, TIP);
}

TEST(ChainCheckRun, RequestCarriesTheProxyAndTheLimit) {
    node::https::Options seen;
    std::string url;
    const app::Fetch fetch = [&](const std::string& u,
                                 const node::https::Options& o) -> types::Result<node::https::Response, std::string> {
        url = u;
        seen = o;
        // Fails on purpose: the transport's message must reach the record unchanged, and no seed
        // tip may appear beside it.
        return types::fail(std::string("HTTP status 503"));
    };
    app::ChainCheckRequest req;
    req.base_url = "https://seed.test";
    req.proxy = "127.0.0.1:9050";
    const ChainCheck got = app::run_chain_check(req, false, fetch);
    EXPECT_EQ(url, "https://seed.test/network.json");
    EXPECT_EQ(seen.proxy, "127.0.0.1:9050");
    EXPECT_EQ(seen.deadline_ms, 8000);
    EXPECT_EQ(got.error, "HTTP status 503");
    EXPECT_TRUE(got.seed_tip.empty());
}

class ChainCheckApp : public AppScreen {
protected:
    void SetUp() override {
        AppScreen::SetUp();
        // A fatal failure in the base SetUp returns only from that function, so without this test
        // the lines below would go on with a fixture that is not ready.
        if (HasFatalFailure()) return;
        ASSERT_TRUE(server.running());
        app->network_ca = server.ca_file().string();
        node::StatusSnap s;
        s.tip_hash = TIP;
        s.tip_height = 41;
        set_status(s);
    }
    // Replaces the App's whole lookup, so every variable but the URL reads as unset. The base is
    // captured by value because the lambda outlives this call.
    void point_at(const std::string& base) {
        app->env = [base](const char* name) -> std::optional<std::string> {
            if (std::string(name) == "CORVANTIS_NETWORK_URL") return base;
            return std::nullopt;
        };
    }
    // An empty optional means no proxy, which makes the check go direct.
    void proxy(std::optional<p2p::SocksProxy> p) {
        node::PeerView v;
        v.proxy = std::move(p);
        app->peers = v;
    }
    // Waits (at most 20 s) for the running check and takes its record.
    const ChainCheck& finish() {
        // The record appears only when take_chain_check is called here, so the loop has to poll
        // it. A record left from an earlier check would end the loop at once, which is why tests
        // that run two checks reset it in between.
        for (int i = 0; i < 2000 && !app->chain_check; ++i) {
            app->take_chain_check();
            if (!app->chain_check) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(app->chain_check.has_value());
        EXPECT_FALSE(app->chain_check_busy->load());
        // Gives a valid reference to return after a timeout. The checks above are non-fatal
        // because gtest's ASSERT macros work only in functions returning void.
        static const ChainCheck none;
        return app->chain_check ? *app->chain_check : none;
    }

    node_test::HttpsServer server;
};

TEST_F(ChainCheckApp, ThroughTheProxyTheNameGoesToTheProxy) {
    node_test::FakeSocks socks(server.port());
    server.put("network.json", R"({"tip":")" + upper(TIP) + R"(","tip_height":41,"genesis":"00ff"})");
    point_at(server.name_url(""));
    proxy(p2p::SocksProxy{socks.endpoint(), true});
    app->start_chain_check();
    app->start_chain_check();  // a double click: one check
    const ChainCheck& got = finish();
    ASSERT_FALSE(got.error) << *got.error;
    EXPECT_TRUE(got.same_tip);
    EXPECT_EQ(got.seed_height, 41U);
    EXPECT_EQ(got.local_height, 41U);
    const auto asked = socks.requests();
    // Exactly one request also shows that the second click started nothing.
    ASSERT_EQ(asked.size(), 1U);
    EXPECT_EQ(asked[0].atyp, 3);  // a name, resolved by the proxy
    EXPECT_EQ(asked[0].host, node_test::HttpsServer::kName);
    EXPECT_EQ(asked[0].port, server.port());
    EXPECT_EQ(views::chain_check_line(got).first, "Same tip as the public seed (height 41). Genesis 00ff.");
}

TEST_F(ChainCheckApp, TheBuiltInDefaultCarriesTheCheckWithoutFallBack) {
    server.put("network.json", R"({"tip":")" + TIP + R"("})");
    point_at(server.url(""));
    {
        // Scoped to the block, so this proxy is gone before the second half begins.
        node_test::FakeSocks socks(server.port());
        proxy(p2p::SocksProxy{socks.endpoint(), false});
        app->start_chain_check();
        EXPECT_FALSE(finish().error);
        EXPECT_EQ(socks.requests().size(), 1U);
    }
    // The default's Tor client is down: the direct way would work, but the
    // check fails with the connect error instead.
    app->chain_check.reset();
    // A port with no listener, so the connection to the proxy fails while the HTTPS server itself
    // is still up. A fallback to the direct way would therefore show as a seed tip.
    proxy(p2p::SocksProxy{"127.0.0.1:" + std::to_string(test_ports::free_loopback_port()), false});
    app->start_chain_check();
    const ChainCheck& got = finish();
    ASSERT_TRUE(got.error);
    EXPECT_TRUE(got.seed_tip.empty());
}

TEST_F(ChainCheckApp, DirectWhenOffAndEveryFailureAsTheRecordsError) {
    node_test::FakeSocks socks(server.port());
    point_at(server.url(""));
    proxy(std::nullopt);
    struct Case {
        const char* name;
        std::optional<std::string> body;  // none: no such file
        std::string line;                 // the chain card's result line
    };
    // The line shortens a tip to its first 10 and last 6 characters. The oversized body is 70 *
    // 1024 = 71,680 bytes, above the cap of 65,536.
    const Case cases[] = {
        {"different tip", R"({"tip":")" + std::string(64, 'e') + R"(","tip_height":2})",
         "Different tip. Yours 7f3a0c9e5b…b2d4f6 @ 41. Seed eeeeeeeeee…eeeeee @ 2."},
        {"missing description", std::nullopt, "HTTP status 404"},
        {"body over the cap", std::string(70 * 1024, ' '), "response body exceeds 65536 bytes"},
    };
    for (const Case& c : cases) {
        // Clears the file of the previous case, so that the case without a body really gets a 404;
        // removing a file that is not there is no error.
        std::filesystem::remove(server.docs() / "network.json");
        if (c.body) server.put("network.json", *c.body);
        app->chain_check.reset();
        app->start_chain_check();
        const ChainCheck& got = finish();
        EXPECT_FALSE(got.same_tip) << c.name;
        EXPECT_EQ(views::chain_check_line(got).first, c.line) << c.name;
    }
    // The fake proxy was listening all along but was never configured, so silence here proves the
    // direct way.
    EXPECT_TRUE(socks.requests().empty());
}

TEST_F(ChainCheckApp, BeforeTheFirstStatusTheLocalTipIsEmpty) {
    // Drops the status that SetUp installed. The seed's answer is still read without an error, but
    // an empty local tip matches nothing.
    app->status.reset();
    server.put("network.json", R"({"tip":")" + TIP + R"(","tip_height":41})");
    point_at(server.url(""));
    proxy(std::nullopt);
    app->start_chain_check();
    const ChainCheck& got = finish();
    EXPECT_FALSE(got.error);
    EXPECT_TRUE(got.local_tip.empty());
    EXPECT_EQ(got.local_height, 0U);
    EXPECT_FALSE(got.same_tip);
}

TEST_F(ChainCheckApp, LockdownReachesNoServer) {
    // Set in the process environment, because the lookup installed by point_at answers for the URL
    // alone.
    const ScopedEnv lockdown("CORVANTIS_PRIVACY_LOCKDOWN", "1");
    node_test::FakeSocks socks(server.port());
    point_at(server.name_url(""));
    proxy(p2p::SocksProxy{socks.endpoint(), true});
    app->start_chain_check();
    EXPECT_EQ(finish().error, std::string("privacy lockdown is on: Core does not contact ") +
                                  node_test::HttpsServer::kName + " directly");
    EXPECT_TRUE(socks.requests().empty());
}

TEST_F(ChainCheckApp, ARunningCheckIgnoresAClick) {
    // Raises the flag by hand, as if a check were under way, so the click has to return before it
    // creates a slot.
    app->chain_check_busy->store(true);
    app->start_chain_check();
    EXPECT_FALSE(app->chain_check_slot);
    app->chain_check_busy->store(false);
}

}  // namespace
}  // namespace core::test
