// The download client behind a SOCKS5 proxy: with a proxy the request goes
// only through it and the proxy is handed the host name to resolve; without
// one the connection is direct.
#include <gtest/gtest.h>

#include "node/https.h"
#include "node/https_fixture.h"
#include "node/socks_fixture.h"

namespace {

using node_test::FakeSocks;
using node_test::HttpsServer;

TEST(HttpsProxy, TheProxyResolvesTheNameAndCarriesTheRequest) {
    HttpsServer server;
    ASSERT_TRUE(server.running());
    server.put("peers", "through the tunnel");
    FakeSocks proxy(server.port());
    ASSERT_NE(proxy.port(), 0);

    node::https::Options o;
    o.ca_file = server.ca_file().string();
    o.connect_timeout_ms = 10'000;
    o.deadline_ms = 20'000;
    o.proxy = proxy.endpoint();
    // No resolver on this machine knows the name: only the proxy can reach
    // the server by it, and the certificate is checked against it.
    auto got = node::https::get(server.name_url("/peers"), o);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->body, "through the tunnel");
    const auto asked = proxy.requests();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].atyp, 3) << "a name, not an address resolved here";
    EXPECT_EQ(asked[0].host, HttpsServer::kName);
    EXPECT_EQ(asked[0].port, server.port());
}

TEST(HttpsProxy, WithoutAProxyTheRequestIsDirect) {
    HttpsServer server;
    ASSERT_TRUE(server.running());
    server.put("peers", "direct");
    FakeSocks proxy(server.port());
    node::https::Options o;
    o.ca_file = server.ca_file().string();
    o.deadline_ms = 20'000;
    auto got = node::https::get(server.url("/peers"), o);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->body, "direct");
    EXPECT_TRUE(proxy.requests().empty());
}

}  // namespace
