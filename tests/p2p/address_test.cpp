// The address rules as tables: global reachability, publishable addresses,
// dial-back addresses, the lockdown switch and the proxy setting.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "p2p/address.h"
#include "p2p/dial.h"
#include "p2p/socks.h"

namespace {

// Holds the address rules as tables, each walked by a loop that prints the failing row's input as
// its label. The helper here turns a row's text into an address for the reachability and
// formatting checks, trying IPv4 first and IPv6 after. Text that is neither records a failure and
// yields a default IPv6 address, so the remaining rows still run. The tests share no state in
// memory, but the lockdown one changes the process environment and clears its variable when its
// loop is done.
p2p::IpAddr ip(const std::string& text) {
    if (auto v4 = p2p::parse_ipv4(text)) return *v4;
    auto v6 = p2p::parse_ipv6(text);
    EXPECT_TRUE(v6) << text;
    return v6.value_or(p2p::Ipv6{});
}

TEST(AddressRules, GlobalReachability) {
    struct Case {
        std::string ip;
        bool global;
    };
    const Case cases[] = {
        {"0.0.0.0", false},
        {"0.0.0.1", true},
        {"0.255.255.255", true},
        {"10.0.0.0", false},
        {"10.255.255.255", false},
        {"11.0.0.0", true},
        {"127.0.0.1", false},
        {"127.255.0.9", false},
        {"128.0.0.1", true},
        {"172.15.255.255", true},
        {"172.16.0.0", false},
        {"172.31.255.255", false},
        {"172.32.0.0", true},
        {"192.168.0.1", false},
        {"192.169.0.1", true},
        {"169.254.1.1", false},
        {"169.253.1.1", true},
        {"224.0.0.0", false},
        {"239.255.255.255", false},
        {"240.0.0.1", true},
        {"255.255.255.254", true},
        {"255.255.255.255", false},
        {"100.63.255.255", true},
        {"100.64.0.0", false},
        {"100.127.255.255", false},
        {"100.128.0.0", true},
        {"192.0.2.7", false},
        {"192.0.3.7", true},
        {"198.51.100.1", false},
        {"203.0.113.5", false},
        {"203.0.114.5", true},
        {"198.18.0.5", true},
        {"198.19.255.255", true},
        {"8.8.8.8", true},
        {"::", false},
        {"::1", false},
        {"::2", true},
        {"fc00::1", false},
        {"fdff::1", false},
        {"fe00::1", true},
        {"fe7f::1", true},
        {"fe80::1", false},
        {"febf::1", false},
        {"fec0::1", false},
        {"ff02::1", false},
        {"2001:db8::1", false},
        {"2001:db9::1", true},
        {"2001:4860::8888", true},
        {"::ffff:10.0.0.1", false},
        {"::ffff:8.8.8.8", true},
        {"::ffff:127.0.0.1", false},
    };
    for (const Case& c : cases) EXPECT_EQ(p2p::ip_is_globally_reachable(ip(c.ip)), c.global) << c.ip;
}

TEST(AddressRules, PublishableAddresses) {
    struct Case {
        std::string addr;
        bool ok;
    };
    // Blanks around the text are ignored, and port 0 is refused. An IPv6 address needs its
    // brackets: 2001:4860::8888 passes with them and fails without. A host name needs a dot, may
    // not hold an underscore, and is refused when "onion" is one of its labels, even if not the
    // last.
    const Case cases[] = {
        {"8.8.8.8:17891", true},
        {" 8.8.8.8:17891 ", true},
        {"10.1.2.3:17891", false},
        {"127.0.0.1:17891", false},
        {"192.168.1.4:17891", false},
        {"169.254.0.9:17891", false},
        {"[::1]:17891", false},
        {"[2001:4860::8888]:17891", true},
        {"[fe80::1]:17891", false},
        {"[not-an-ip]:17891", false},
        {"8.8.8.8:0", false},
        {"seed1.corvantis.example:17891", true},
        {"a-b.c9.example:1", true},
        {"localhost:17891", false},
        {"under_score.example:17891", false},
        {"abcdefghijklmnop.onion:17891", false},
        {"x.onion.example:17891", false},
        {"", false},
        {"host", false},
        {"fe80::1:17891", false},
        {"2001:4860::8888:17891", false},
    };
    for (const Case& c : cases) EXPECT_EQ(p2p::is_directory_addr(c.addr), c.ok) << c.addr;
}

TEST(AddressRules, DialBackAddress) {
    struct Case {
        std::string peer;
        std::uint16_t port;
        std::string addr;  // empty: none
    };
    // IPv6 text comes back in its short form, so 2001:0db8:0000::0002 becomes 2001:db8::2.
    // Unspecified and multicast addresses, host names and a peer without a port give none.
    const Case cases[] = {
        {"203.0.113.7:50123", 17891, "203.0.113.7:17891"},
        {"203.0.113.7:50123", 0, ""},
        {"[2001:db8::2]:4000", 17892, "[2001:db8::2]:17892"},
        {"[2001:0db8:0000::0002]:4000", 1, "[2001:db8::2]:1"},
        {"127.0.0.1:4000", 17893, "127.0.0.1:17893"},  // reachability is not judged here
        {"0.0.0.0:4000", 17891, ""},
        {"224.0.0.1:4000", 17891, ""},
        {"239.1.1.1:4000", 17891, ""},
        {"[::]:4000", 17891, ""},
        {"[ff02::1]:4000", 17891, ""},
        {"host.example:4000", 17891, ""},
        {"1.2.3.4", 17891, ""},
    };
    for (const Case& c : cases) {
        const auto got = p2p::dialable_addr(c.peer, c.port);
        EXPECT_EQ(got.value_or(""), c.addr) << c.peer << " " << c.port;
    }
}

TEST(AddressRules, PrivacyLockdownSwitch) {
    struct Case {
        const char* value;  // nullptr: unset
        bool on;
    };
    // Any set value turns the switch on except the empty text, 0, false and off. Case and
    // surrounding blanks do not matter for the words, yet a value of blanks alone counts as on, as
    // does "no".
    const Case cases[] = {
        {nullptr, false}, {"", false},    {"0", false},       {"false", false}, {"FALSE", false},
        {" off ", false}, {"Off", false}, {"\toff\n", false}, {"1", true},      {"no", true},
        {"  ", true},     {"on", true},   {"\xff", true},
    };
    for (const Case& c : cases) {
        // An unset variable and an empty one are separate cases, and setenv can only make the
        // second. The expected answer changes between rows, so the switch has to read the
        // environment on each call.
        if (c.value == nullptr) {
            ::unsetenv("CORVANTIS_PRIVACY_LOCKDOWN");
        } else {
            ::setenv("CORVANTIS_PRIVACY_LOCKDOWN", c.value, 1);
        }
        EXPECT_EQ(p2p::privacy_lockdown_enabled(), c.on) << (c.value ? c.value : "(unset)");
    }
    ::unsetenv("CORVANTIS_PRIVACY_LOCKDOWN");
}

TEST(AddressRules, ProxySetting) {
    struct Case {
        std::optional<std::string> text;
        std::string endpoint;  // empty: no proxy
        // False when the endpoint is the default used for absent or blank text, true when the text
        // named it. Compared only in rows that expect a proxy.
        bool explicit_setting;
        std::string error;
    };
    const std::string refused = "proxy must be host:port (Tor default is 127.0.0.1:9050)";
    const Case cases[] = {
        {std::nullopt, "127.0.0.1:9050", false, ""},
        {"", "127.0.0.1:9050", false, ""},
        {"  \t", "127.0.0.1:9050", false, ""},
        {"off", "", false, ""},
        {" none ", "", false, ""},
        {"clearnet", "", false, ""},
        {"socks5h://127.0.0.1:9050", "127.0.0.1:9050", true, ""},
        {"socks5://127.0.0.1:9150", "127.0.0.1:9150", true, ""},
        {"socks://[::1]:9050", "[::1]:9050", true, ""},
        {"socks5:// tor.example:9050 ", "tor.example:9050", true, ""},
        {"127.0.0.1:9050", "127.0.0.1:9050", true, ""},
        {"Off", "", false, refused},
        {"127.0.0.1", "", false, refused},
        {"127.0.0.1:0", "", false, refused},
    };
    for (const Case& c : cases) {
        // Keeps absent text apart from empty text, though both lead to the default.
        auto got = p2p::parse_proxy_cfg(c.text ? std::optional<std::string_view>(*c.text) : std::nullopt);
        const std::string label = c.text.value_or("(none)");
        if (!c.error.empty()) {
            ASSERT_FALSE(got) << label;
            EXPECT_EQ(got.error().kind, p2p::NetErrorKind::invalid_input);
            EXPECT_EQ(got.error().text, c.error);
            continue;
        }
        ASSERT_TRUE(got) << label;
        // Two layers are checked: the outer result says the text was accepted, the inner optional
        // whether it asks for a proxy. "off" is accepted and holds none.
        if (c.endpoint.empty()) {
            EXPECT_FALSE(got->has_value()) << label;
        } else {
            ASSERT_TRUE(got->has_value()) << label;
            EXPECT_EQ((*got)->endpoint, c.endpoint) << label;
            EXPECT_EQ((*got)->explicit_setting, c.explicit_setting) << label;
        }
    }
}

TEST(AddressRules, LiteralSocketAddresses) {
    EXPECT_TRUE(p2p::parse_socket_addr("1.2.3.4:5"));
    EXPECT_TRUE(p2p::parse_socket_addr("[::ffff:1.2.3.4]:5"));
    // Parsing is strict: no leading zero, exactly four parts, no sign before the port, and no port
    // above 65535. Without brackets "::1:5" is refused, since the 5 could also be the address's
    // last group.
    EXPECT_FALSE(p2p::parse_socket_addr("01.2.3.4:5"));
    EXPECT_FALSE(p2p::parse_socket_addr("1.2.3:5"));
    EXPECT_FALSE(p2p::parse_socket_addr("1.2.3.4:+5"));
    EXPECT_FALSE(p2p::parse_socket_addr("1.2.3.4:65536"));
    EXPECT_FALSE(p2p::parse_socket_addr("::1:5"));
    EXPECT_FALSE(p2p::parse_socket_addr("host:5"));
    EXPECT_EQ(p2p::fmt_ip(ip("2001:0db8::0001")), "2001:db8::1");
}

}  // namespace
