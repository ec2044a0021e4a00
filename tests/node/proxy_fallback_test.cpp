// Which proxy a dial may bypass: the built-in Tor default falls back to a
// direct connection when nothing listens at 127.0.0.1:9050, while the same
// endpoint typed by the user never does. Port 9050 is fixed, so the nodes
// run inside a network namespace this test makes for itself, where nothing
// else can listen there; the test program runs itself again inside it.
#include <gtest/gtest.h>
#include <net/if.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "devnet/node_fixture.h"
#include "devnet/peer_fixture.h"
#include "node/node.h"

extern char** environ;

namespace {

constexpr const char* kInside = "CV_PROXY_FALLBACK_NETNS";
constexpr const char* kUnshare = "/usr/bin/unshare";

bool loopback_up() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    ::close(fd);
    return ok;
}

// A devnet node as the programs start it (the proxy parser of the default
// services and the peer plane) that dials `target`.
struct Dialler {
    node_test::TempDir dir;
    node_test::LogCapture log;
    std::optional<node::NodeHandle> h;

    Dialler(const std::string& target, std::optional<std::string> proxy) {
        node_test::save_chain(dir.path(), 1);
        node::NodeConfig c = node_test::devnet_config(dir.path());
        c.listen = "127.0.0.1:0";
        c.connect = {target};
        c.proxy = std::move(proxy);
        auto o = node_test::quiet_options(node::system_clocks(), log);
        o.services.parse_proxy = node::default_services().parse_proxy;
        node::install_peer_plane(o.services);
        auto started = node::NodeHandle::start(std::move(c), std::move(o));
        if (!started) std::abort();
        h = std::move(started).value();
    }
    ~Dialler() {
        if (h && !h->stop->requested()) (void)h->shutdown();
    }
    Dialler(const Dialler&) = delete;
    Dialler& operator=(const Dialler&) = delete;

    bool has_session_with(const std::string& target) const {
        node::PoisonLock lock(h->inner->mu);
        for (const auto& s : h->inner->inner.sessions->all()) {
            if (s.key() == "out:" + target) return true;
        }
        return false;
    }
    std::optional<std::string> last_dial_error() const {
        node::PoisonLock lock(h->inner->mu);
        return h->inner->inner.last_dial_error;
    }
};

void run_inside() {
    ASSERT_TRUE(loopback_up());
    node_test::LogCapture target_log;
    auto target = peer_test::start_node(1, target_log);

    {
        Dialler by_default(target->addr(), std::nullopt);
        ASSERT_TRUE(node_test::eventually([&] { return by_default.has_session_with(target->addr()); },
                                          std::chrono::seconds(20)))
            << "the default proxy was not bypassed: " << by_default.last_dial_error().value_or("");
        node::PoisonLock lock(by_default.h->inner->mu);
        EXPECT_FALSE(by_default.h->inner->inner.dial_via_proxy->load());
    }
    {
        Dialler typed(target->addr(), "127.0.0.1:9050");
        // A fallback would have connected at the first dial, and never
        // recorded an error.
        ASSERT_TRUE(
            node_test::eventually([&] { return typed.last_dial_error().has_value(); }, std::chrono::seconds(20)));
        EXPECT_FALSE(typed.has_session_with(target->addr())) << *typed.last_dial_error();
    }
}

TEST(ProxyFallback, OnlyTheDefaultFallsBackToADirectDial) {
    if (std::getenv(kInside) != nullptr) {
        run_inside();
        return;
    }
    if (!std::filesystem::exists(kUnshare)) GTEST_SKIP() << kUnshare << " is missing";
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
    env_text.push_back(std::string(kInside) + "=1");
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    node_test::TempDir dir;
    const auto out = dir.path() / "inside.out";
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const pid_t pid = test_process::spawn({kUnshare, "--net", "--map-root-user", self,
                                           "--gtest_filter=ProxyFallback.OnlyTheDefaultFallsBackToADirectDial"},
                                          envp.data(), out, out);
    ASSERT_GT(pid, 0);
    int status = 0;
    bool ended = false;
    for (int i = 0; i < 1200 && !ended; ++i) {  // at most two minutes
        ended = ::waitpid(pid, &status, WNOHANG) == pid;
        if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    std::ifstream in(out);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_TRUE(ended) << text;
    if (text.find("[ RUN      ]") == std::string::npos) GTEST_SKIP() << "no network namespace here: " << text;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
    EXPECT_NE(text.find("[  PASSED  ] 1 test"), std::string::npos) << text;
}

}  // namespace
