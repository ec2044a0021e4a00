// The release text: every program's --version line and the agent of the
// hello a running node sends carry the one constant.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "child_process.h"
#include "devnet/node_fixture.h"
#include "devnet/peer_fixture.h"
#include "node/node.h"
#include "p2p/handshake.h"
#include "p2p/wire.h"
#include "types/version.h"

// Checks the version text from two sides. The first test runs the programs as children with
// --version and compares the captured output with the exact expected line. The second lets a node
// dial a loopback listener and reads the agent out of the first message it sends. Both build the
// expected text from types::VERSION, so a new release needs no edit here.
extern char** environ;

namespace {

TEST(Version, EveryProgramReportsTheOneConstant) {
#ifndef CV_CORVANTISD
    GTEST_SKIP() << "the programs are not part of this build";
#else
    struct Program {
        const char* name;
        const char* path;
    };
    const std::vector<Program> programs{
        {"corvantisd", CV_CORVANTISD},
        {"corvantis-wallet", CV_WALLET},
        {"corvantis-till", CV_TILL},
        {"corvantis-vevozev", CV_VEVOZEV},
    };
    node_test::TempDir dir;
    for (const auto& p : programs) {
        const auto out = dir.path() / (std::string(p.name) + ".out");
        const pid_t pid = test_process::spawn({p.path, "--version"}, environ, out, out);
        ASSERT_GT(pid, 0) << p.name;
        int status = 0;
        // The wait comes before the read: only once the child has ended is its output complete.
        ASSERT_EQ(::waitpid(pid, &status, 0), pid) << p.name;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << p.name;
        std::ifstream in(out);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The whole file is compared, not searched, so a missing newline or one extra line fails.
        EXPECT_EQ(text, std::string(p.name) + " " + types::VERSION + "\n") << p.name;
    }
#endif
}

TEST(Version, TheHelloOfARunningNodeCarriesIt) {
    // A listener the node is told to dial; the first line it sends is its hello.
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed port lets the kernel pick a free one; getsockname then writes it back into this
    // struct for the target text.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_TRUE(listener >= 0 && ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                ::listen(listener, 4) == 0 && ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) == 0);
    const std::string target = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

    node_test::LogCapture log;
    auto node = peer_test::start_node(1, log, {target});
    // accept4 on this blocking listener could wait forever, so poll bounds the wait at 20 s.
    pollfd p{listener, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 20'000), 1) << "the node never dialled";
    p2p::TcpStream conn(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    ::close(listener);
    ASSERT_TRUE(conn.set_read_timeout(std::chrono::seconds(10)));
    p2p::StreamSource source(conn);
    p2p::BufReader reader(source, 8192);
    auto msg = p2p::read_msg(reader);
    ASSERT_TRUE(msg) << msg.error().text;
    const auto* hello = msg->get<p2p::PeerMsg::Hello>();
    ASSERT_NE(hello, nullptr);
    // The first check pins the text itself, the second ties it to the constant, so the two cannot
    // drift apart together.
    EXPECT_EQ(hello->agent, std::string("corvantisd/") + types::VERSION);
    EXPECT_EQ(hello->agent, p2p::kAgent);
}

}  // namespace
