// The first run in a real window under a window manager, on an empty devnet
// directory with the embedded node, driven through the X server's pointer
// and keyboard (xdotool): the choice screen writes nothing, a restore from a
// known phrase leaves a locked Vault with the node not yet started, the
// unlock opens the phrase's wallet, and neither the files nor the log hold
// the phrase or any four of its words in a row. Then the words revealed on
// the Recovery workspace are hidden again after a visit to Contacts.
// Needs a display and xdotool (CTest runs it under scripts/gallery.sh as
// core_onboarding_window); without them it is skipped.
#include <gtest/gtest.h>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app_fixture.h"
#include "core/app/window.h"
#include "loopback_port.h"
#include "window_driver.h"

namespace {

using namespace core;
using namespace core::test;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A phrase of the mnemonic test vectors and the seed it encodes.
constexpr std::string_view PHRASE =
    "panda eyebrow bullet gorilla call smoke muffin taste mesh discover soft ostrich alcohol speed nation flash "
    "devote level hobby quick inner drive ghost inside";
constexpr std::string_view SEED_HEX = "9f6a2878b2520799a44ef18bc7df394e7061a224d2c33cd015b157d746869863";
constexpr std::string_view PASSWORD = "window test passphrase";

std::vector<std::string> words_of(std::string_view phrase) {
    std::vector<std::string> out;
    std::istringstream in{std::string(phrase)};
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// The first leak of the phrase in `text`: the phrase itself or four of its
// words in a row; empty when there is none.
std::string leak_in(std::string_view text) {
    const std::vector<std::string> w = words_of(PHRASE);
    if (text.find(PHRASE) != std::string_view::npos) return "the phrase";
    for (std::size_t i = 0; i + 4 <= w.size(); ++i) {
        const std::string run = w[i] + " " + w[i + 1] + " " + w[i + 2] + " " + w[i + 3];
        if (text.find(run) != std::string_view::npos) return run;
    }
    return {};
}

unsigned mode_of(const fs::path& p) { return static_cast<unsigned>(fs::status(p).permissions()) & 0777u; }

class OnboardingWindow : public ::testing::Test {
protected:
    void SetUp() override {
        if (const std::string why = WindowDriver::missing(); !why.empty()) GTEST_SKIP() << why;
        if (const std::string why = win.open(DEVNET); !why.empty()) GTEST_SKIP() << why;
        window = win.window.get();
        // Every log line of the App and its node, at every level.
        sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log);
        spdlog::default_logger()->sinks().push_back(sink);
        level = spdlog::default_logger()->level();
        spdlog::set_level(spdlog::level::trace);

        rpc_port = test_ports::free_loopback_port();
        const std::uint16_t p2p_port = test_ports::free_loopback_port();
        ASSERT_NE(rpc_port, 0);
        app = App::construct(win.ctx(), data.lock, DEVNET, devnet_node_env(p2p_port, rpc_port));
        app->waker = window->waker();
        win.app = app.get();
        id = win.id();
        ASSERT_FALSE(id.empty());
        // Tall enough for the restore flow without scrolling.
        capture("xdotool windowactivate --sync " + id + " windowsize --sync " + id + " 1400 990 2>/dev/null");
        ASSERT_TRUE(frames_until([&] { return window->ctx().screen_size().y > 900.0f; }, std::chrono::seconds(5)));
    }
    void TearDown() override {
        app.reset();
        if (sink) {
            auto& sinks = spdlog::default_logger()->sinks();
            sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());
            spdlog::set_level(level);
        }
    }

    void frame() { win.frame(); }
    // Frames until `done`, each one checked after it is drawn.
    template <class F>
    bool frames_until(F done, std::chrono::seconds limit = std::chrono::seconds(60)) {
        const auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            frame();
            if (done()) return true;
        }
        return false;
    }
    bool shows(std::string_view text) { return drawn.find_text(text) != nullptr; }
    void xdo(const std::string& actions) { win.xdo(actions); }
    void click(std::string_view label) {
        ASSERT_TRUE(frames_until([&] { return drawn.find_widget(label) != nullptr; }, std::chrono::seconds(10)))
            << label;
        // Off the view: the wheel over the page brings it in (bounded).
        for (int i = 0; i < 20; ++i) {
            const ImRect r = drawn.find_widget(label)->rect;
            const ImVec2 screen = window->ctx().screen_size();
            const bool below = r.Max.y > screen.y - 8.0f;
            if (!below && r.Min.y >= 150.0f) break;  // clear of the top bar
            xdo("mousemove --window " + id + " " + std::to_string(static_cast<int>(screen.x / 2)) + " " +
                std::to_string(static_cast<int>(screen.y / 2)) + (below ? " click 5" : " click 4"));
            // The scroll eases in over a few frames.
            for (int k = 0; k < 30; ++k) {
                frame();
            }
            ASSERT_TRUE(frames_until([&] { return drawn.find_widget(label) != nullptr; }, std::chrono::seconds(5)));
        }
        const ImVec2 at = drawn.find_widget(label)->rect.GetCenter();
        xdo("windowactivate --sync " + id + " mousemove --window " + id + " " + std::to_string(static_cast<int>(at.x)) +
            " " + std::to_string(static_cast<int>(at.y)) + " sleep 0.2 click 1");
    }
    void type(std::string_view text) {
        xdo("windowactivate --sync " + id + " type --delay 8 '" + std::string(text) + "'");
    }
    // A key held over a few frames: the toolkit reads key state once a
    // frame, so a press and release between two frames could be missed.
    void key(const std::string& name) {
        xdo("windowactivate --sync " + id + " keydown " + name);
        for (int i = 0; i < 4; ++i) {
            frame();
        }
        xdo("keyup " + name);
    }
    // Clicks a field, then types into it.
    void fill(std::string_view label, std::string_view text) {
        click(label);
        type(text);
    }
    // Every regular file under the data directory that leaks the phrase.
    std::vector<std::string> leaking_files() {
        std::vector<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(data.dir)) {
            if (!e.is_regular_file()) continue;
            std::ifstream in(e.path(), std::ios::binary);
            const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (const std::string leak = leak_in(bytes); !leak.empty()) out.push_back(e.path().string() + ": " + leak);
        }
        return out;
    }

    DataDir data;
    WindowDriver win;
    app::Window* window = nullptr;  // the driver's
    ui::Recorder& drawn = win.drawn;
    std::unique_ptr<App> app;
    std::string id;
    std::uint16_t rpc_port = 0;
    std::ostringstream log;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink;
    spdlog::level::level_enum level = spdlog::level::info;
};

TEST_F(OnboardingWindow, RestoreLeavesALockedVaultOfThePhrase) {
    // The choice screen, with nothing written but the directory lock.
    const char* choice[] = {"Nothing is written until your words are confirmed", "2.0.1", "Welcome to Corvantis Vault",
                            "Your wallet. Protected from the start."};
    ASSERT_TRUE(frames_until([&] {
        if (app->shown != Shown::Onboarding) return false;
        for (const char* t : choice)
            if (!shows(t)) return false;
        return true;
    }));
    for (const char* t : {"Create an encrypted wallet", "Restore my 24 words", "Recover from encrypted backup"})
        EXPECT_NE(drawn.find_widget(t), nullptr) << t;
    EXPECT_EQ(data.listing(), ".corvantis-lock ");

    // Restore: the words, the password twice and the notice, as typed.
    click("Restore my 24 words");
    fill("Corvantis recovery words", PHRASE);
    fill("Vault password", PASSWORD);
    fill("Vault password again", PASSWORD);
    click("I have an offline copy of my words and understand there is no password reset.");
    ASSERT_TRUE(app->onboarding && app->onboarding->setup());
    EXPECT_TRUE(app->onboarding->setup()->acknowledged);
    EXPECT_EQ(data.listing(), ".corvantis-lock ");  // still nothing written
    click("Save encrypted wallet");

    // A locked Vault; the node waits for the unlock.
    ASSERT_TRUE(frames_until([&] {
        return app->vault.custody == Custody::Locked && !app->vault.busy && app->shown == Shown::VaultGate &&
               shows("Locked");
    })) << app->vault.message.value_or("");
    EXPECT_FALSE(app->onboarding);
    EXPECT_EQ(app->node_starts, 0u);
    EXPECT_FALSE(app->node);
    EXPECT_EQ(mode_of(data.vault_dir()), 0700u);
    EXPECT_EQ(mode_of(data.envelope()), 0600u);
    EXPECT_EQ(read_text(data.envelope()).substr(0, 15), std::string("CVVAULT\0\x01\x01\x02\x08\0\0\0", 15));
    EXPECT_EQ(read_text(data.dir / "backup_acked"), "1");

    // The unlock opens the phrase's wallet and starts the node.
    ASSERT_TRUE(frames_until([&] { return drawn.find_widget("Password") != nullptr; }));
    fill("Password", PASSWORD);
    key("Return");
    ASSERT_TRUE(frames_until([&] { return app->vault.custody == Custody::Unlocked && !app->vault.busy; }))
        << app->vault.message.value_or("");
    std::array<std::uint8_t, 32> seed{};
    for (std::size_t i = 0; i < seed.size(); ++i)
        seed[i] = static_cast<std::uint8_t>(std::stoi(std::string(SEED_HEX.substr(2 * i, 2)), nullptr, 16));
    const std::string address = crypto::WalletKeys::from_seed(seed).address().encode();
    EXPECT_TRUE(frames_until([&] { return app->view()->address == address; })) << app->view()->address;
    EXPECT_TRUE(frames_until([&] { return app->node != nullptr; })) << app->node_error.value_or("");

    // "Reveal 24 words" on the Recovery workspace, then Contacts and back:
    // the words are hidden again.
    ASSERT_TRUE(frames_until([&] { return app->shown == Shown::Shell; })) << static_cast<int>(app->shown);
    click("Settings");
    click("Recovery");
    click("Reveal 24 words");
    fill("Vault password", PASSWORD);
    click("Reveal");
    ASSERT_TRUE(frames_until([&] { return shows(PHRASE); }))
        << app->recovery_reveal.failure.value_or("") << " asking " << static_cast<int>(app->recovery_reveal.asking)
        << " words " << app->recovery_reveal.words << " job " << (app->recovery_reveal.job != nullptr) << " texts "
        << (app->recovery_reveal.texts != nullptr) << " page " << static_cast<int>(app->page);
    click("Contacts");
    const auto* contacts = drawn.find_widget("Contacts");
    ASSERT_TRUE(contacts != nullptr && contacts->selected);
    click("Recovery");
    frame();
    EXPECT_FALSE(shows(PHRASE));
    EXPECT_FALSE(app->recovery_reveal.words);
    EXPECT_NE(drawn.find_widget("Reveal 24 words"), nullptr);

    // Nothing on disk or in the log holds the words.
    app.reset();  // the node saves and stops
    EXPECT_EQ(leaking_files(), std::vector<std::string>{});
    const std::string lines = log.str();
    EXPECT_FALSE(lines.empty());
    EXPECT_EQ(leak_in(lines), "");
}

}  // namespace
