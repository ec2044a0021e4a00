// The start-time rules that read settings and the environment.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

#include "devnet/node_fixture.h"
#include "node/config.h"

namespace {

using types::NetworkId;

// Text that does not read as a positive whole number yields the second argument, here 7, and a
// number that does is capped at 64. So "1000" gives 64, but the twenty-digit value, too large for
// a 64-bit count, gives 7: overflow counts as unreadable, not as very large. A leading plus is
// accepted, a leading space is not.
TEST(StartRules, MiningThreadsFromTheEnvironment) {
    struct Case {
        std::optional<std::string> value;
        std::size_t want;
    };
    const Case cases[] = {
        {std::nullopt, 7},           {"0", 7},     {"abc", 7}, {"-3", 7},  {"", 7},    {"+", 7}, {" 8", 7},
        {"99999999999999999999", 7}, {"1000", 64}, {"+8", 8},  {"64", 64}, {"65", 64}, {"1", 1},
    };
    for (const auto& c : cases) {
        // The label keeps an unset variable apart from one set to an empty string, which are
        // separate cases with the same result.
        EXPECT_EQ(node::mining_threads_from(c.value, 7), c.want) << c.value.value_or("<unset>");
    }
    // 200 comes out as 64, so the cap applies after the choice between the setting and the
    // fallback.
    EXPECT_EQ(node::mining_threads_from(std::nullopt, 200), 64u) << "the fallback is capped too";
}

// The port is what follows the last colon, as "[::]:9000" shows. When it is missing, not a number
// or above 65535, the network's default is used instead: 17891 on mainnet, 17892 on testnet, 17893
// on devnet. An explicit 0 is a valid port and is kept, not replaced by the default.
TEST(StartRules, ListenPort) {
    struct Case {
        const char* listen;
        NetworkId network;
        std::uint16_t want;
    };
    const Case cases[] = {
        {"0.0.0.0:abc", NetworkId::Devnet, 17893}, {"0.0.0.0:abc", NetworkId::Mainnet, 17891},
        {"[::]:9000", NetworkId::Devnet, 9000},    {"127.0.0.1:+8", NetworkId::Devnet, 8},
        {"host:65536", NetworkId::Testnet, 17892}, {"nocolon", NetworkId::Devnet, 17893},
        {"0.0.0.0:", NetworkId::Devnet, 17893},    {"0.0.0.0:0", NetworkId::Devnet, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(node::listen_port_of(c.listen, c.network), c.want) << c.listen;
}

TEST(StartRules, LoopbackRpcAddresses) {
    struct Case {
        const char* addr;
        bool loopback;
    };
    const Case cases[] = {
        {"127.0.0.1:17881", true},
        {"127.5.5.5:17881", true},
        {"[::1]:17881", true},
        {"localhost:17881", false},
        {"0.0.0.0:17881", false},
        {"[::]:17881", false},
        {"[::ffff:127.0.0.1]:1", false},
        {"127.0.0.1", false},
        {"127.0.0.1:99999", false},
        {"128.0.0.1:17881", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(node::is_loopback_rpc(c.addr), c.loopback) << c.addr;
}

// A token that is too short is refused even on loopback, where no token is needed at all. A public
// address needs both the switch and a token, and each missing part has its own refusal. The switch
// counts by being present, so "0" and an empty value turn it on, while an empty token is the same
// as none.
TEST(StartRules, RpcBindingRule) {
    const std::string good_token(32, 't');
    // The refusals are compared whole, so a changed word, or an address not repeated as it was
    // given, fails the case.
    const std::string public_refusal =
        "refusing to bind RPC to non-loopback address 0.0.0.0:17881. Use 127.0.0.1, or set CV_ALLOW_PUBLIC_RPC=1 "
        "together with CV_RPC_TOKEN (32+ characters); every request must then carry \"auth\": \"<token>\"";
    const std::string no_token_refusal =
        "CV_ALLOW_PUBLIC_RPC needs CV_RPC_TOKEN (32+ characters) since 2.0.1; refusing to bind an unauthenticated "
        "RPC to 0.0.0.0:17881";
    const std::string short_refusal = "CV_RPC_TOKEN must be at least 32 characters";
    // The token is the one the rule hands back: a refused case expects none, and an allowed
    // loopback case may have none either. The refusal is empty whenever binding is allowed.
    struct Case {
        const char* name;
        const char* addr;
        std::map<std::string, std::string> env;
        bool allowed;
        std::optional<std::string> token;
        std::string refusal;
    };
    const Case cases[] = {
        {"loopback, no token", "127.0.0.1:17881", {}, true, std::nullopt, ""},
        {"loopback, token", "127.0.0.1:17881", {{"CV_RPC_TOKEN", good_token}}, true, good_token, ""},
        {"31-character token refused even on loopback",
         "127.0.0.1:17881",
         {{"CV_RPC_TOKEN", std::string(31, 't')}},
         false,
         std::nullopt,
         short_refusal},
        // 32 characters of two bytes each: counted as characters.
        {"characters, not bytes",
         "127.0.0.1:17881",
         {{"CV_RPC_TOKEN",
           [] {
               std::string s;
               // Each round adds one character of two UTF-8 bytes, so the token has 64 bytes but
               // 32 characters, exactly the minimum.
               for (int i = 0; i < 32; ++i) s += "\xC3\xA9";
               return s;
           }()}},
         true,
         [] {
             std::string s;
             for (int i = 0; i < 32; ++i) s += "\xC3\xA9";
             return s;
         }(),
         ""},
        {"empty token counts as absent", "127.0.0.1:17881", {{"CV_RPC_TOKEN", ""}}, true, std::nullopt, ""},
        {"non-UTF-8 token counts as absent", "127.0.0.1:17881", {{"CV_RPC_TOKEN", "\xFF"}}, true, std::nullopt, ""},
        {"public without the switch",
         "0.0.0.0:17881",
         {{"CV_RPC_TOKEN", good_token}},
         false,
         std::nullopt,
         public_refusal},
        {"switch set to 0 still counts",
         "0.0.0.0:17881",
         {{"CV_ALLOW_PUBLIC_RPC", "0"}},
         false,
         std::nullopt,
         no_token_refusal},
        {"switch set empty still counts",
         "0.0.0.0:17881",
         {{"CV_ALLOW_PUBLIC_RPC", ""}},
         false,
         std::nullopt,
         no_token_refusal},
        {"non-UTF-8 switch counts as unset",
         "0.0.0.0:17881",
         {{"CV_ALLOW_PUBLIC_RPC", "\xFF"}},
         false,
         std::nullopt,
         public_refusal},
        {"public with switch and token",
         "0.0.0.0:17881",
         {{"CV_ALLOW_PUBLIC_RPC", "1"}, {"CV_RPC_TOKEN", good_token}},
         true,
         good_token,
         ""},
    };
    for (const auto& c : cases) {
        // The rule reads its variables from the case's own map, where a name left out stands for
        // an unset variable.
        const auto got = node::rpc_binding_rule(c.addr, node_test::env_table(c.env));
        EXPECT_EQ(got.allowed, c.allowed) << c.name;
        EXPECT_EQ(got.token, c.token) << c.name;
        EXPECT_EQ(got.refusal, c.refusal) << c.name;
    }
}

// The setting is trimmed first. If nothing is left, mainnet uses the built-in address and the
// other networks use none; a given address is used on devnet too. The words off, none and false
// disable the directory only in lower case, so "OFF" is passed on as if it were an address.
TEST(StartRules, PeerDirectoryAddress) {
    struct Case {
        std::optional<std::string> url;
        NetworkId network;
        std::optional<std::string> want;
    };
    const std::string builtin(node::kPeerDirectoryUrl);
    const Case cases[] = {
        {std::nullopt, NetworkId::Mainnet, builtin},
        {std::nullopt, NetworkId::Devnet, std::nullopt},
        {"", NetworkId::Mainnet, builtin},
        {"  ", NetworkId::Testnet, std::nullopt},
        {" off ", NetworkId::Mainnet, std::nullopt},
        {"none", NetworkId::Mainnet, std::nullopt},
        {"false", NetworkId::Mainnet, std::nullopt},
        {"OFF", NetworkId::Mainnet, "OFF"},
        {" https://peers.test/peers\n", NetworkId::Devnet, "https://peers.test/peers"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(node::peer_directory_address(c.url, c.network), c.want) << c.url.value_or("<unset>");
    }
}

TEST(StartRules, BootstrapPeersHoldSeedsOnlyOnMainnetAndEachAddressOnce) {
    const std::vector<std::string> connect = {"10.0.0.1:17893", "10.0.0.2:17893"};
    const std::vector<std::string> book = {"10.0.0.2:17893", "10.0.0.3:17893"};
    auto devnet = node::bootstrap_peer_list(NetworkId::Devnet, connect, book);
    // Sorted before comparing, because the order of the list is not part of what is checked.
    std::sort(devnet.begin(), devnet.end());
    EXPECT_EQ(devnet, (std::vector<std::string>{"10.0.0.1:17893", "10.0.0.2:17893", "10.0.0.3:17893"}));
    EXPECT_EQ(node::bootstrap_peer_list(NetworkId::Testnet, {}, {}).size(), 0u);

    const auto mainnet = node::bootstrap_peer_list(NetworkId::Mainnet, connect, book);
    // The same three distinct addresses plus three seeds.
    EXPECT_EQ(mainnet.size(), 6u);
    for (const auto& seed : node::seed_endpoints(NetworkId::Mainnet)) {
        EXPECT_NE(std::find(mainnet.begin(), mainnet.end(), seed), mainnet.end()) << seed;
        EXPECT_TRUE(seed.ends_with(":17891")) << seed;
    }
}

}  // namespace
