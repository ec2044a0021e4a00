// The Vault gate in a real window under a window manager, with the
// embedded devnet node (P2P and RPC on loopback ports the OS chose): typed
// passwords answered, the unlock that starts the node and, once the wallet
// has caught up, opens the shell, Ctrl+L that locks while the node keeps
// listening, and "When I leave" locking when another window takes the focus.
// Needs a display, xdotool and xmessage (CTest runs it under
// scripts/gallery.sh as core_vault_window); without them it is skipped.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/app/window.h"
#include "core/ui/panel.h"
#include "devnet/node_fixture.h"
#include "vault_fixture.h"

namespace {

using namespace core;
using namespace core::test;
using Clock = std::chrono::steady_clock;

std::string capture(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    ::pclose(p);
    if (const auto nl = out.find('\n'); nl != std::string::npos) out.resize(nl);
    return out;
}

// A loopback port the OS hands out, read back and released for the node.
int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    int port = -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

bool listens(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

class VaultWindow : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
        if (capture("command -v xdotool").empty() || capture("command -v xmessage").empty())
            GTEST_SKIP() << "no xdotool or xmessage";
        auto w = app::Window::open(app::main_window_options(DEVNET));
        if (!w) GTEST_SKIP() << w.error().message();
        window = std::move(*w);
        ASSERT_NO_FATAL_FAILURE(vault_of_fresh_wallet());
        // One block for the node to load and the wallet to read.
        node_test::save_chain(data.dir, 1);
        rpc_port = free_port();
        ASSERT_GT(rpc_port, 0);
        AppEnv env;
        env.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
        env.args = {"corvantis-core",
                    "--network",
                    "devnet",
                    "--listen",
                    "127.0.0.1:0",
                    "--rpc-listen",
                    "127.0.0.1:" + std::to_string(rpc_port)};
        env.hardware_threads = 2;
        env.launch = app::embedded_node();
        app = App::construct(window->ctx(), data.lock, DEVNET, env);
        app->waker = window->waker();
        window_id = capture("xdotool search --sync --name 'CORVANTISCOIN Core' 2>/dev/null");
        ASSERT_FALSE(window_id.empty());
        activate(window_id);
        ASSERT_TRUE(frames_until([&] { return window->focused(); }));
    }
    void TearDown() override {
        if (xmessage > 0) {
            ::kill(xmessage, SIGTERM);
            ::waitpid(xmessage, nullptr, 0);
        }
        app.reset();  // stops and saves the node
        window.reset();
    }

    // A committed Vault of a wallet that has read nothing yet, its marker
    // over "core.seed". (The sample Vault's wallet claims to have read five
    // blocks, more than the chain here holds, so it would never catch up.)
    void vault_of_fresh_wallet() {
        std::string envelope;
        {
            DataDir scratch;
            auto store = wallet::VaultStore::open(scratch.lock, "core.seed", DEVNET);
            ASSERT_TRUE(store) << store.error().display();
            auto made = store->initialize(wallet_test::memory_wallet(3, DEVNET), VAULT_PASSWORD);
            ASSERT_TRUE(made) << made.error().display();
            envelope = read_text(scratch.envelope());
        }
        std::filesystem::create_directory(data.vault_dir());
        std::filesystem::permissions(data.vault_dir(), std::filesystem::perms::owner_all);
        write_text(data.envelope(), envelope);
        write_text(data.dir / "core.seed", std::string(wallet::vault_store::TOMBSTONE));
    }

    void frame() {
        ui::Ctx& ctx = window->ctx();
        ctx.recorder = &drawn;
        drawn.clear();
        window->draw([&](ui::Ctx& c) {
            app->update(c, FrameInput{Clock::now(), window->focused(), window->minimised()});
        });
    }
    // Frames until `done` holds, for at most `limit`.
    template <class F>
    bool frames_until(F done, std::chrono::seconds limit = std::chrono::seconds(30)) {
        const auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            glfwWaitEventsTimeout(0.02);
            frame();
            if (done()) return true;
        }
        return false;
    }
    bool shows(std::string_view text) { return drawn.find_text(text) != nullptr; }
    void activate(const std::string& id) { capture("xdotool windowactivate --sync " + id + " 2>/dev/null"); }
    void keys(const std::string& args) { capture("xdotool " + args + " 2>/dev/null"); }
    // A key held over a few frames: the toolkit reads key state once a
    // frame, so a press and release between two frames would be missed.
    void press(const std::string& key) {
        keys("keydown " + key);
        for (int i = 0; i < 4; ++i) {
            glfwWaitEventsTimeout(0.02);
            frame();
        }
        keys("keyup " + key);
        frame();
    }
    void type_and_enter(const std::string& text) {
        if (!text.empty()) keys("type --delay 5 '" + text + "'");
        frame();
        press("Return");
    }
    // The gate's locked card, its field holding the focus.
    bool locked_card() {
        return frames_until([&] {
            const auto* field = drawn.find_widget("Password");
            return app->vault.custody == Custody::Locked && !app->vault.busy && shows("Locked") &&
                   shows("Unlock to see your balance and send. A node or miner that is already running keeps going.") &&
                   field != nullptr && window->ctx().imgui->ActiveId == field->id;
        });
    }
    bool unlocked() {
        return frames_until([&] { return app->vault.custody == Custody::Unlocked && app->shown != Shown::VaultGate; });
    }

    DataDir data;
    std::unique_ptr<app::Window> window;
    std::unique_ptr<App> app;
    ui::Recorder drawn;
    std::string window_id;
    int rpc_port = -1;
    pid_t xmessage = -1;
};

TEST_F(VaultWindow, GateUnlockCtrlLAndLeaving) {
    ASSERT_TRUE(locked_card());
    EXPECT_EQ(app->shown, Shown::VaultGate);

    type_and_enter("");
    EXPECT_TRUE(frames_until([&] { return shows("Enter your password first."); }));
    type_and_enter("not the password");
    EXPECT_TRUE(frames_until(
        [&] { return !app->vault.busy && shows("Wrong password or damaged vault. Nothing was changed."); }));

    ASSERT_TRUE(locked_card());
    type_and_enter(VAULT_PASSWORD);
    ASSERT_TRUE(unlocked());
    ASSERT_TRUE(frames_until([&] { return app->node != nullptr && listens(rpc_port); }))
        << app->node_error.value_or("");
    // The node's first status opens the getting-ready panel; once the
    // wallet has read the chain's one block the shell follows, its top
    // bar, island and sidebar drawn from that status.
    EXPECT_TRUE(frames_until([&] { return app->shown == Shown::GettingReady && shows("Your wallet is catching up"); }));
    const char* shell_texts[] = {"1 blocks", "No peers \xC2\xB7 block 1", "DEVNET", "protocol v8", "Supply verified"};
    EXPECT_TRUE(frames_until([&] {
        if (app->shown != Shown::Shell) return false;
        for (const char* t : shell_texts)
            if (!shows(t)) return false;
        return true;
    }));
    for (const char* t : shell_texts) EXPECT_TRUE(shows(t)) << t;

    // Ctrl+L locks; the node keeps running and listening.
    press("ctrl+l");
    ASSERT_TRUE(locked_card());
    EXPECT_TRUE(listens(rpc_port));

    // Unlocked under "When I leave" (the choice stored), another window
    // taking the focus locks.
    app->set_auto_lock(app::AutoLock::Leave);
    EXPECT_EQ(read_text(data.dir / "auto_lock"), "leave");
    activate(window_id);
    ASSERT_TRUE(locked_card());
    type_and_enter(VAULT_PASSWORD);
    ASSERT_TRUE(unlocked());
    xmessage = ::fork();
    if (xmessage == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::execlp("xmessage", "xmessage", "-name", "vault-focus-thief", "-title", "vault-focus-thief", "elsewhere",
                 static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const std::string other = capture("xdotool search --sync --name vault-focus-thief 2>/dev/null");
    ASSERT_FALSE(other.empty());
    activate(other);
    EXPECT_TRUE(frames_until([&] { return app->vault.custody == Custody::Locked && !app->vault.busy; }));
    EXPECT_TRUE(listens(rpc_port));
}

// Review images of the gate with the card of each custody (the unlocked one
// with its backup section), drawn over a session another thread holds so
// the custody set here stands.
TEST_F(VaultWindow, CardOfEachCustodyForReview) {
    const std::filesystem::path dir = CV_VAULT_SHOTS;
    std::filesystem::create_directories(dir);
    keys("windowsize --sync " + window_id + " 1400 1000");
    ASSERT_TRUE(frames_until([&] { return window->ctx().screen_size().y > 900.0f; }, std::chrono::seconds(5)));
    const struct {
        const char* name;
        Custody custody;
        bool committed;
        std::optional<std::string> message;
    } cases[] = {
        {"0-no-wallet", Custody::None, false, std::nullopt},
        {"1-legacy", Custody::Legacy, false, std::nullopt},
        {"2-resume", Custody::Uncommitted, false, std::nullopt},
        {"2-verify-copy", Custody::Uncommitted, true, std::nullopt},
        {"3-locked", Custody::Locked, true, "Wrong password or damaged vault. Nothing was changed."},
        {"4-unlocked", Custody::Unlocked, true, std::nullopt},
        {"5-failed", Custody::Failed, true, std::string(JOB_STOPPED)},
    };
    SessionHolder holder(*app->wallet);
    for (const auto& c : cases) {
        app->vault.custody = c.custody;
        app->vault.committed = c.committed;
        app->vault.message = c.message;
        const std::filesystem::path file = dir / (std::string("vault-") + c.name + ".png");
        for (int i = 0; i < 30; ++i) {
            glfwWaitEventsTimeout(0.01);
            window->draw(
                [&](ui::Ctx& ctx) {
                    const ImVec2 size = ctx.screen_size();
                    app->paint_background(ctx);
                    ui::Panel panel(ctx, "##vault-gate", ImRect(ImVec2(28, 66), ImVec2(size.x - 28, size.y - 28)));
                    app->vault_gate(ctx, panel.ui());
                },
                [&] {
                    if (i == 29) ASSERT_TRUE(window->screenshot(file.string()));
                });
        }
        EXPECT_GT(std::filesystem::file_size(file), 1000u) << file;
    }
}

}  // namespace
