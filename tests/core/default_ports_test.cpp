// The embedded node's default addresses: with no --listen or --rpc-listen a
// devnet desktop listens for peers on 0.0.0.0:17893 and for RPC on
// 127.0.0.1:17883. Fixed ports and the wildcard address are only bound
// inside a network namespace of the test's own, so the check runs in a
// child process that makes one (it needs the privilege to; without it the
// test is skipped).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "app_fixture.h"
#include "core/app/node_start.h"

namespace {

using namespace core;
using namespace core::test;
using Clock = std::chrono::steady_clock;

constexpr int SKIP = 77;

bool loopback_up() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq req{};
    std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ::ioctl(fd, SIOCGIFFLAGS, &req) == 0;
    if (ok) {
        req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
        ok = ::ioctl(fd, SIOCSIFFLAGS, &req) == 0;
    }
    ::close(fd);
    return ok;
}

// Whether /proc/net/tcp lists a listening socket at `address` (the kernel's
// hex form, "00000000:45E5" for 0.0.0.0:17893).
bool listening(const std::string& address) {
    std::ifstream in("/proc/net/tcp");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (local == address && state == "0A") return true;
    }
    return false;
}

std::string hex_address(const char* ip, std::uint16_t port) {
    in_addr a{};
    ::inet_pton(AF_INET, ip, &a);
    char out[32];
    (void)std::snprintf(out, sizeof out, "%08X:%04X", a.s_addr, port);
    return out;
}

// The child's whole run; its exit status says what went wrong.
int run_in_namespace() {
    if (::unshare(CLONE_NEWNET) != 0) return SKIP;
    if (!loopback_up()) return 10;
    auto h = ui::Harness::create(ImVec2(1280, 820));
    if (!h) return 11;
    DataDir data;
    data.legacy();
    AppEnv env;
    env.env = [](const char* name) -> std::optional<std::string> {
        if (std::string_view(name) == "CORVANTIS_PROXY") return "off";
        return std::nullopt;
    };
    env.args = {"corvantis-core", "--network", "devnet"};
    env.launch = app::embedded_node();
    env.hardware_threads = 2;
    std::unique_ptr<App> app = App::construct((*h)->ctx(), data.lock, DEVNET, env);
    const auto end = Clock::now() + std::chrono::seconds(30);
    while (!app->node && !app->node_error && Clock::now() < end) {
        app->take_node();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!app->node) {
        (void)std::fprintf(stderr, "no node: %s\n", app->node_error ? app->node_error->c_str() : "start timed out");
        return 12;
    }
    bool p2p = false;
    bool rpc = false;
    while (!(p2p && rpc) && Clock::now() < end) {
        p2p = listening(hex_address("0.0.0.0", 17893));
        rpc = listening(hex_address("127.0.0.1", 17883));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    app.reset();
    if (!p2p) return 13;
    if (!rpc) return 14;
    return 0;
}

TEST(DefaultPorts, ADevnetDesktopListensOnItsNetworksPortsInANamespace) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::_exit(run_in_namespace());
    }
    int status = 0;
    const auto end = Clock::now() + std::chrono::seconds(60);
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() > end) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            FAIL() << "the child did not finish within 60 s";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
    if (WEXITSTATUS(status) == SKIP) GTEST_SKIP() << "no network namespace (needs privilege)";
    const std::map<int, const char*> what = {{10, "loopback not brought up"},
                                             {11, "no harness"},
                                             {12, "the node did not start"},
                                             {13, "nothing listens on 0.0.0.0:17893"},
                                             {14, "nothing listens on 127.0.0.1:17883"}};
    const auto it = what.find(WEXITSTATUS(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << (it != what.end() ? it->second : "unknown failure");
}

}  // namespace
