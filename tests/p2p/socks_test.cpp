// SOCKS5 tunnels against a fake proxy on loopback, byte for byte, and the
// dial rules around them: fallback, lockdown, .onion.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "net_fixture.h"
#include "p2p/dial.h"
#include "p2p/socks.h"

namespace {

using p2p::NetErrorKind;

// Takes ints rather than a string literal so that zero bytes stay in the result: a literal
// converted to std::string would end at its first zero. Values above 127, such as 0xFF, keep their
// bit pattern through the cast to char.
std::string bytes(std::initializer_list<int> b) {
    std::string out;
    for (int x : b) out.push_back(static_cast<char>(x));
    return out;
}

// Sets or clears CORVANTIS_PRIVACY_LOCKDOWN for one test.
class LockdownEnv {
public:
    // A null value unsets the variable, so a test that needs lockdown off does not depend on the
    // environment it was started in. The environment belongs to the whole process, so the object
    // has to live as long as the dials it governs.
    explicit LockdownEnv(const char* value) {
        if (value == nullptr) {
            ::unsetenv("CORVANTIS_PRIVACY_LOCKDOWN");
        } else {
            ::setenv("CORVANTIS_PRIVACY_LOCKDOWN", value, 1);
        }
    }
    // The variable is unset even when the test set nothing, so the next test starts without
    // lockdown.
    ~LockdownEnv() { ::unsetenv("CORVANTIS_PRIVACY_LOCKDOWN"); }
};

TEST(Socks, ConnectRequestBytes) {
    struct Case {
        std::string target;
        std::string request;
    };
    // Each request is version 5, command 1 (CONNECT), a zero byte, then the address type: 1 for
    // four IPv4 bytes, 4 for sixteen IPv6 bytes, 3 for a name led by its length. The port follows
    // with its high byte first: 17891 is 0x45 * 256 + 0xE3, and 80 is 0, 0x50. An .onion name
    // travels as a name like any other.
    const Case cases[] = {
        {"seed.example.org:17891", bytes({5, 1, 0, 3, 16}) + "seed.example.org" + bytes({0x45, 0xE3})},
        {"[2001:db8::1]:80", bytes({5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0x50})},
        {"198.18.0.5:17891", bytes({5, 1, 0, 1, 0xC6, 0x12, 0, 5, 0x45, 0xE3})},
        {"abc.onion:1", bytes({5, 1, 0, 3, 9}) + "abc.onion" + bytes({0, 1})},
        {std::string(255, 'h') + ":65535", bytes({5, 1, 0, 3, 255}) + std::string(255, 'h') + bytes({0xff, 0xff})},
    };
    for (const Case& c : cases) {
        auto got = p2p::socks::connect_request(c.target);
        ASSERT_TRUE(got) << c.target;
        EXPECT_EQ(*got, c.request) << c.target;
    }
    // The length of a name is sent in one byte, so 255 characters, the last case above, is the
    // longest that fits and 256 has to be refused.
    auto too_long = p2p::socks::connect_request(std::string(256, 'h') + ":1");
    ASSERT_FALSE(too_long);
    EXPECT_EQ(too_long.error().kind, NetErrorKind::invalid_input);
    EXPECT_EQ(too_long.error().text, "hostname too long for SOCKS5");
}

TEST(Socks, SplitHostPort) {
    struct Case {
        std::string target;
        std::string host;  // empty: refused with `error`
        std::uint16_t port;
        std::string error;
    };
    // White space around the target is trimmed, brackets are stripped from an IPv6 host with its
    // zone kept, and a leading plus in the port is allowed. An IPv6 address without brackets is
    // refused. Port 65536 is one past sixteen bits and counts as a bad port, while zero parses and
    // gets its own error, also when written as +0.
    const Case cases[] = {
        {"example.org:17891", "example.org", 17891, ""},
        {"  1.2.3.4:80 \n", "1.2.3.4", 80, ""},
        {"[::1]:9050", "::1", 9050, ""},
        {"[fe80::1%eth0]:5", "fe80::1%eth0", 5, ""},
        {"h:+80", "h", 80, ""},
        {"fe80::1:17891", "", 0, "bad port"},
        {"[::1]9050", "", 0, "bad IPv6 dial target"},
        {"[::1]", "", 0, "bad IPv6 dial target"},
        {"host", "", 0, "dial target must be host:port"},
        {":80", "", 0, "dial target must be host:port"},
        {"h:", "", 0, "bad port"},
        {"h:+", "", 0, "bad port"},
        {"h:-1", "", 0, "bad port"},
        {"h:65536", "", 0, "bad port"},
        {"h:8o", "", 0, "bad port"},
        {"h:0", "", 0, "port must be non-zero"},
        {"h:+0", "", 0, "port must be non-zero"},
    };
    for (const Case& c : cases) {
        auto got = p2p::socks::split_host_port(c.target);
        // An empty host marks a case that must be refused, and its port is then not looked at.
        if (c.host.empty()) {
            ASSERT_FALSE(got) << c.target;
            EXPECT_EQ(got.error().kind, NetErrorKind::invalid_input);
            EXPECT_EQ(got.error().text, c.error) << c.target;
        } else {
            ASSERT_TRUE(got) << c.target << ": " << got.error().text;
            EXPECT_EQ(got->first, c.host);
            EXPECT_EQ(got->second, c.port);
        }
    }
}

TEST(Socks, ShapeTest) {
    struct Case {
        std::string text;
        bool ok;
    };
    // This test of shape is looser than split_host_port: fe80::1:17891 without brackets passes
    // here and is refused there. A true answer therefore does not promise that the target can be
    // split.
    const Case cases[] = {
        {"1.2.3.4:17891", true}, {"host:1", true},   {" host:65535 ", true}, {"fe80::1:17891", true},
        {"[::1]:80", true},      {"[x]:+7", true},   {"a.onion:80", true},   {"", false},
        {":80", false},          {"host:", false},   {"host", false},        {"host:0", false},
        {"host:65536", false},   {"[]:80", false},   {"[::1]", false},       {"[::1]:0", false},
        {"host:-1", false},      {"host:8a", false},
    };
    for (const Case& c : cases) EXPECT_EQ(p2p::socks::looks_like_dial_target(c.text), c.ok) << c.text;
}

// A proxy that answers from a script and records every byte it received.
struct FakeProxy {
    p2p_test::Listener listener;
    std::string greeting_reply;
    std::string connect_reply;  // sent after the request was read
    // Has to equal the length of the request the client will send. The thread reads exactly this
    // many bytes before it replies, so a larger number would leave both sides waiting for each
    // other.
    std::size_t request_size = 0;
    bool echo = true;  // else hang up right after the reply
    // Filled by the proxy thread without a lock, so a test may read it only after joining that
    // thread.
    std::string received;
    std::thread thread;

    // The thread works on this object through its pointer, so the script fields must be set before
    // the call and the object must stay where it is. It serves one connection and then ends.
    void start() {
        thread = std::thread([this] {
            p2p::TcpStream s = listener.accept();
            std::uint8_t buf[512];
            auto take = [&](std::size_t n) {
                // Bytes are recorded only when all n of them arrived, so a short read leaves no
                // trace in received.
                if (s.read_exact(buf, n)) received.append(reinterpret_cast<char*>(buf), n);
            };
            // The greeting is three bytes: the version, a count of one method, and method 0 for no
            // authentication.
            take(3);
            // Only the reply 5, 0 accepts the client. After any other scripted greeting the
            // function returns and the stream goes with it, so a client that was sent a single
            // byte meets the end of the stream instead of waiting for the second.
            if (!s.write_all(greeting_reply) || greeting_reply != bytes({5, 0})) return;
            take(request_size);
            if (!s.write_all(connect_reply) || !echo) return;
            // Past the tunnel: echo one line so the caller can see it works.
            auto n = s.read(buf, sizeof buf);
            if (n && *n > 0) (void)s.write_all(std::string_view(reinterpret_cast<char*>(buf), *n));
        });
    }
    // Destroying a joinable std::thread ends the program, and the thread uses the members, so it
    // is joined before they go. This also covers a test left early by a failed ASSERT; a test that
    // has already joined passes the check.
    ~FakeProxy() {
        if (thread.joinable()) thread.join();
    }
    // The true flag makes this a chosen proxy, the kind for which the dial tests expect no fall
    // back to a direct connection.
    p2p::SocksProxy proxy() const { return p2p::SocksProxy{listener.addr(), true}; }
};

TEST(Socks, TunnelThroughAFakeProxy) {
    const std::string target = "198.18.0.5:17891";
    const std::string request = bytes({5, 1, 0, 1, 0xC6, 0x12, 0, 5, 0x45, 0xE3});
    // Three successful replies that differ in the address they carry: IPv4 with four bytes, a name
    // with a length byte and four characters, IPv6 with sixteen bytes, each followed by a two-byte
    // port. The client has to read past the right number of bytes for each type.
    const std::string replies[] = {
        bytes({5, 0, 0, 1, 10, 0, 0, 1, 0x1f, 0x90}),
        bytes({5, 0, 0, 3, 4}) + "host" + bytes({0, 80}),
        bytes({5, 0, 0, 4}) + std::string(16, '\x01') + bytes({0, 80}),
    };
    for (const std::string& reply : replies) {
        FakeProxy fp;
        fp.greeting_reply = bytes({5, 0});
        fp.connect_reply = reply;
        fp.request_size = request.size();
        fp.start();
        auto s = fp.proxy().connect(target, 2000);
        ASSERT_TRUE(s) << s.error().text;
        ASSERT_TRUE(s->write_all("ping\n"));
        std::uint8_t echo[5];
        // Address bytes left unread by connect would turn up here ahead of the echo, so this also
        // shows that the whole reply was consumed.
        ASSERT_TRUE(s->read_exact(echo, 5));
        EXPECT_EQ(std::string(reinterpret_cast<char*>(echo), 5), "ping\n");
        s->close();
        // Joined before received is read, so the thread has finished writing to it.
        fp.thread.join();
        EXPECT_EQ(fp.received, bytes({5, 1, 0}) + request);
    }
}

TEST(Socks, ProxyRefusals) {
    struct Case {
        std::string greeting;
        std::string reply;
        NetErrorKind kind;
        std::string text;
    };
    // An empty reply belongs to cases that end at the greeting. The failure codes come with only
    // four bytes and no address, and the code is still what gets reported, so the client judges it
    // before reading further. The last case sends two of the six bytes that an IPv4 address and
    // port take.
    const Case cases[] = {
        {bytes({5, 0xFF}), "", NetErrorKind::invalid_data, "refused unauthenticated CONNECT"},
        {bytes({5, 2}), "", NetErrorKind::invalid_data, "refused unauthenticated CONNECT"},
        {bytes({4, 0}), "", NetErrorKind::invalid_data, "refused unauthenticated CONNECT"},
        {bytes({5}), "", NetErrorKind::unexpected_eof, "failed to fill whole buffer"},
        {bytes({5, 0}), bytes({5, 5, 0, 1}), NetErrorKind::other, "CONNECT failed (code 5)"},
        {bytes({5, 0}), bytes({5, 1, 0, 1}), NetErrorKind::other, "CONNECT failed (code 1)"},
        {bytes({5, 0}), bytes({5, 0xff, 0, 1}), NetErrorKind::other, "CONNECT failed (code 255)"},
        {bytes({5, 0}), bytes({5, 0, 1, 1}), NetErrorKind::invalid_data, "reply has a nonzero reserved byte"},
        // The version is judged first, then the reserved byte, then the code.
        {bytes({5, 0}), bytes({4, 5, 1, 1}), NetErrorKind::invalid_data, "not a SOCKS5 reply"},
        {bytes({5, 0}), bytes({5, 5, 1, 1}), NetErrorKind::invalid_data, "reply has a nonzero reserved byte"},
        {bytes({5, 0}), bytes({5, 0, 0, 2}), NetErrorKind::invalid_data, "unknown SOCKS5 address type"},
        {bytes({5, 0}), bytes({5, 0, 0, 1, 1, 2}), NetErrorKind::unexpected_eof, "failed to fill whole buffer"},
    };
    for (const Case& c : cases) {
        FakeProxy fp;
        fp.greeting_reply = c.greeting;
        fp.connect_reply = c.reply;
        // The request for an IPv4 target has four leading bytes, four of address and two of port.
        fp.request_size = 10;
        // Hanging up after the reply turns a reply that is too short into an end of stream; with
        // the connection open the client would wait for the rest.
        fp.echo = false;
        fp.start();
        auto s = fp.proxy().connect("198.18.0.5:17891", 2000);
        ASSERT_FALSE(s) << c.text;
        EXPECT_EQ(s.error().kind, c.kind) << c.text;
        // Every failure on the way names the proxy, once.
        EXPECT_EQ(s.error().text, "SOCKS5 proxy " + fp.proxy().endpoint + ": " + c.text);
        fp.thread.join();
    }
}

TEST(Dial, DefaultProxyFallsBackButAChosenOneNeverDoes) {
    LockdownEnv env(nullptr);
    p2p_test::Listener target;
    // The false flag marks a default proxy. Nothing listens at its address, so the dial has to go
    // on to the target directly.
    const p2p::SocksProxy dead_default{p2p_test::closed_loopback_addr(), false};
    auto d = p2p::connect_peer_via(target.addr(), 2000, dead_default);
    ASSERT_TRUE(d) << d.error().text;
    EXPECT_FALSE(d->via_proxy);
    // The accept that follows empties the queue, so the later has_pending check can only see a
    // connection made by the dial through the chosen proxy.
    EXPECT_TRUE(target.has_pending());
    (void)target.accept();

    const p2p::SocksProxy dead_chosen{p2p_test::closed_loopback_addr(), true};
    auto refused = p2p::connect_peer_via(target.addr(), 2000, dead_chosen);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, NetErrorKind::connection_refused);
    // The refusal came from the proxy, and says so.
    EXPECT_EQ(refused.error().text, "SOCKS5 proxy " + dead_chosen.endpoint + ": Connection refused (os error 111)");
    EXPECT_FALSE(target.has_pending());

    // Without a proxy the dial is direct.
    auto direct = p2p::connect_peer_via(target.addr(), 2000, std::nullopt);
    ASSERT_TRUE(direct);
    EXPECT_FALSE(direct->via_proxy);
}

TEST(Dial, OnionNeedsTheProxy) {
    LockdownEnv env(nullptr);
    auto none = p2p::connect_peer_via("abcdef.onion:17891", 2000, std::nullopt);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind, NetErrorKind::addr_not_available);
    EXPECT_EQ(none.error().text, "onion destinations require SOCKS5");
    const p2p::SocksProxy dead_default{p2p_test::closed_loopback_addr(), false};
    // The same kind of proxy that is passed over for an ordinary target is not passed over here:
    // the caller gets the refusal from the proxy.
    auto failed = p2p::connect_peer_via("abcdef.onion:17891", 2000, dead_default);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, NetErrorKind::connection_refused);
}

TEST(Dial, LockdownNeverDialsDirectly) {
    LockdownEnv env("1");
    p2p_test::Listener target;
    auto none = p2p::connect_peer_via(target.addr(), 2000, std::nullopt);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind, NetErrorKind::permission_denied);
    EXPECT_EQ(none.error().text, "outbound P2P requires SOCKS5; no proxy configured");
    const p2p::SocksProxy dead_default{p2p_test::closed_loopback_addr(), false};
    // Without lockdown this default proxy would be skipped in favour of a direct dial. The check
    // on the listener below covers this dial and the one without a proxy.
    EXPECT_FALSE(p2p::connect_peer_via(target.addr(), 2000, dead_default));
    EXPECT_FALSE(target.has_pending());

    FakeProxy fp;
    fp.greeting_reply = bytes({5, 0});
    // A successful reply with an all-zero IPv4 address and port; the dial does not need a usable
    // address in it.
    fp.connect_reply = bytes({5, 0, 0, 1, 0, 0, 0, 0, 0, 0});
    fp.request_size = 10;
    fp.start();
    auto via = p2p::connect_peer_via("198.18.0.5:17891", 2000, fp.proxy());
    ASSERT_TRUE(via) << via.error().text;
    EXPECT_TRUE(via->via_proxy);
    // The proxy thread is still waiting to read a line to echo. Closing this end lets that read
    // return, so the join in the FakeProxy destructor can finish.
    via->stream.close();
}

TEST(Dial, DirectDialErrors) {
    const std::string dead = p2p_test::closed_loopback_addr();
    auto refused = p2p::connect_direct(dead, 2000);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, NetErrorKind::connection_refused);
    EXPECT_FALSE(p2p::connect_direct("127.0.0.1:notaport", 2000));
    EXPECT_FALSE(p2p::connect_direct("no-colon", 2000));
    p2p_test::Listener l;
    auto s = p2p::connect_direct(l.addr(), 2000);
    ASSERT_TRUE(s) << s.error().text;
    // A stop that is already requested dials nothing.
    std::atomic<bool> stop{true};
    // The listener has just accepted a dial at this address, so the error can only come from the
    // flag.
    auto stopped = p2p::connect_direct(l.addr(), 2000, &stop);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().text, "shutting down");
}

}  // namespace
