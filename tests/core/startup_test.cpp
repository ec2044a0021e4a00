// corvantis-core started as a user starts it. Without a display: --help and
// --version answer on standard output. Under a display with a window
// manager (CTest runs these under scripts/gallery.sh as core_startup): a
// first start on an empty directory leaves only the lock; a second start on
// the same directory shows the "already running" window, which xdotool
// closes through its button, and exits 1 while the first runs on; a linked
// lock file gets the lock's own refusal; a screenshot run walks its plan
// and exits; a close with close-to-tray on and no tray quits; a wallet that
// cannot be opened leaves its files alone. Without a display those are
// skipped. The "already running" window is saved as a PNG for review.
#include <gtest/gtest.h>
#include <signal.h>
#include <stb_image_write.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/main/start.h"
#include "core/ui/harness.h"
#include "loopback_port.h"
#include "program_fixture.h"
#include "storage/dirlock.h"
#include "storage/temp_dir.h"
#include "wallet/wallet.h"
#include "xdotool.h"

namespace {

using namespace core;
using storage_test::read_text;
using storage_test::TempDir;
using storage_test::write_text;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using program_test::capture;
using program_test::Child;
using program_test::environment;
using program_test::find_window;
using program_test::wait_for_text;

Child start(const fs::path& dir, const std::vector<std::string>& args, const std::vector<std::string>& env) {
    return program_test::start(CV_CORE_BIN, dir, args, env);
}

// Where the harness lays out the Close button for this text: the window
// draws the same panel at the same size with the same fonts.
ImVec2 close_button_at(const std::string& text) {
    auto h = ui::Harness::create(ImVec2(520, 260));
    if (!h) return ImVec2(-1, -1);
    ImVec2 at(-1, -1);
    (*h)->frames(2, [&](ui::Ui& u) {
        already_running_panel(*u.ctx, text);
        if (const ui::WidgetInfo* w = (*h)->recorder().find_widget("  Close  ")) at = w->rect.GetCenter();
    });
    return at;
}

}  // namespace

// Xlib's macros (None, Bool, Status…) would break the test framework's
// headers, so they come in only here, after them.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

// The window's pixels as a PNG (24-bit TrueColor, as Xvfb's screen is).
bool save_window(const std::string& id, const fs::path& png) {
    Display* d = XOpenDisplay(nullptr);
    if (d == nullptr) return false;
    const ::Window w = std::stoul(id);
    XWindowAttributes a{};
    bool ok = false;
    if (XGetWindowAttributes(d, w, &a) != 0) {
        if (XImage* img = XGetImage(d, w, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height),
                                    AllPlanes, ZPixmap)) {
            std::vector<unsigned char> rgba(static_cast<std::size_t>(a.width) * static_cast<std::size_t>(a.height) * 4);
            for (int y = 0; y < a.height; ++y) {
                for (int x = 0; x < a.width; ++x) {
                    const unsigned long px = XGetPixel(img, x, y);
                    unsigned char* o = &rgba[(static_cast<std::size_t>(y) * static_cast<std::size_t>(a.width) +
                                              static_cast<std::size_t>(x)) *
                                             4];
                    o[0] = static_cast<unsigned char>((px & img->red_mask) >> 16);
                    o[1] = static_cast<unsigned char>((px & img->green_mask) >> 8);
                    o[2] = static_cast<unsigned char>(px & img->blue_mask);
                    o[3] = 255;
                }
            }
            ok = stbi_write_png(png.c_str(), a.width, a.height, 4, rgba.data(), a.width * 4) != 0;
            XDestroyImage(img);
        }
    }
    XCloseDisplay(d);
    return ok;
}

#undef None
#undef Bool
#undef Status
#undef True
#undef False

// Clicks the Close button of the "already running" window `id`.
void click_close(const std::string& id, const std::string& text) {
    const ImVec2 at = close_button_at(text);
    const std::string x = std::to_string(static_cast<int>(at.x));
    const std::string y = std::to_string(static_cast<int>(at.y));
    capture("xdotool windowactivate --sync " + id + " mousemove --window " + id + " " + x + " " + y +
            " sleep 0.2 click 1 2>/dev/null");
}

TEST(CoreProgram, HelpAndVersionNeedNoDisplay) {
    TempDir tmp;
    const auto env = environment({{"DISPLAY", nullptr}, {"WAYLAND_DISPLAY", nullptr}});
    for (const std::string flag : {"--help", "-h"}) {
        Child r = start(tmp.path(), {flag}, env);
        ASSERT_TRUE(r.wait_end(std::chrono::seconds(20)));
        EXPECT_EQ(r.status, 0) << flag;
        const std::string out = read_text(r.out);
        EXPECT_EQ(out.rfind("Usage: corvantis-core", 0), 0u) << out;
        EXPECT_NE(out.find("--datadir"), std::string::npos);
        EXPECT_EQ(out.find("DISPLAY"), std::string::npos);
    }
    for (const std::string flag : {"--version", "-V"}) {
        Child r = start(tmp.path(), {flag, "--datadir", (tmp.path() / "never").string()}, env);
        ASSERT_TRUE(r.wait_end(std::chrono::seconds(20)));
        EXPECT_EQ(r.status, 0) << flag;
        EXPECT_EQ(read_text(r.out), "corvantis-core 2.0.1\n");
        EXPECT_FALSE(fs::exists(tmp.path() / "never"));  // no lock taken, nothing made
    }
    // Without a display the window cannot open: the start line, then the
    // error and status 1. The log filter's last level word holds.
    const std::string line = "CORVANTISCOIN Core — devnet — " + (tmp.path() / "d").string();
    const struct {
        const char* filter;  // nullptr: unset
        bool start_line;
    } filters[] = {{nullptr, true},
                   {"warn", false},
                   {"corvantis=debug", true},
                   {"info,nonsense", true},
                   {"info, core=error", false}};
    for (const auto& f : filters) {
        auto with_filter =
            environment({{"DISPLAY", nullptr}, {"WAYLAND_DISPLAY", nullptr}, {"CORVANTIS_LOG", f.filter}});
        Child r = start(tmp.path(), {"--network", "devnet", "--datadir", (tmp.path() / "d").string()}, with_filter);
        ASSERT_TRUE(r.wait_end(std::chrono::seconds(20)));
        EXPECT_EQ(r.status, 1);
        const std::string out = read_text(r.out);
        EXPECT_NE(out.find("Error: the GUI cannot run: "), std::string::npos) << out;
        EXPECT_EQ(out.find(line) != std::string::npos, f.start_line) << (f.filter ? f.filter : "(unset)") << out;
    }
}

TEST(AlreadyRunningWindow, Layout) {
    auto h = ui::Harness::create(ImVec2(520, 260));
    ASSERT_TRUE(h);
    const std::string text = "another CORVANTISCOIN process is already using /x";
    bool clicked = false;
    (*h)->frame([&](ui::Ui& u) { clicked = already_running_panel(*u.ctx, text); });
    const ui::Recorder& rec = (*h)->recorder();
    const ui::DrawnText* heading = rec.find_text("Already running");
    const ui::DrawnText* body = rec.find_text(text);
    ASSERT_TRUE(heading && body);
    EXPECT_EQ(heading->font_size, 20.0f);
    EXPECT_EQ(body->font_size, 13.0f);
    EXPECT_GE(body->pos.y - (heading->pos.y + heading->size.y), 10.0f);
    const ui::WidgetInfo* close = rec.find_widget("  Close  ");
    ASSERT_TRUE(close);
    EXPECT_GE(close->rect.Min.y - (body->pos.y + body->size.y), 16.0f);
    EXPECT_LE(close->rect.Max.y, 260.0f);
    EXPECT_FALSE(clicked);
}

class UnderDisplay : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no display";
        if (capture("command -v xdotool").empty()) GTEST_SKIP() << "no xdotool";
    }
    // Whatever a failed test left running is killed; the children live on
    // the test body's stack, so only their pids are kept here.
    void TearDown() override {
        for (const pid_t pid : pids) {
            if (::waitpid(pid, nullptr, WNOHANG) == 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
    }
    std::vector<pid_t> pids;
    const std::vector<std::string> env = environment({{"NO_COLOR", "1"}, {"LIBGL_ALWAYS_SOFTWARE", "1"}});
};

TEST_F(UnderDisplay, SecondStartShowsAlreadyRunningAndLeavesTheFirst) {
    TempDir tmp;
    const fs::path dir = tmp.path() / "data";
    const std::vector<std::string> args{"--network", "devnet", "--datadir", dir.string()};
    Child first = start(tmp.path(), args, env);
    pids.push_back(first.pid);
    ASSERT_TRUE(wait_for_text(first.out, "CORVANTISCOIN Core — devnet — " + dir.string(), std::chrono::seconds(30)))
        << read_text(first.out);
    ASSERT_FALSE(find_window("CORVANTISCOIN Core 2.0.1 — devnet", std::chrono::seconds(30)).empty())
        << read_text(first.out);
    EXPECT_EQ(read_text(first.out).find('\x1b'), std::string::npos);
    // Only the lock, holding its holder's pid.
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{".corvantis-lock"});
    EXPECT_EQ(read_text(dir / ".corvantis-lock"), "pid " + std::to_string(first.pid) + "\n");

    Child second = start(tmp.path(), args, env);
    pids.push_back(second.pid);
    const std::string busy = find_window("already running", std::chrono::seconds(30));
    ASSERT_FALSE(busy.empty()) << read_text(second.out);
    const std::string message = "another CORVANTISCOIN process is already using " + dir.string();
    EXPECT_NE(read_text(second.out).find(message), std::string::npos) << read_text(second.out);
    EXPECT_FALSE(second.ended());  // it waits for the window to close
    // The window as a reviewer sees it, once it has drawn.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    fs::create_directories(CV_SHOT_DIR);
    EXPECT_TRUE(save_window(busy, fs::path(CV_SHOT_DIR) / "already-running.png"));

    // The lock's message, as the window shows it: the first instance's lock
    // line names its pid.
    storage::LockError e{storage::LockError::Kind::Busy, dir, {}, static_cast<std::uint64_t>(first.pid)};
    click_close(busy, e.message());
    ASSERT_TRUE(second.wait_end(std::chrono::seconds(20))) << "the window did not close";
    EXPECT_EQ(second.status, 1) << read_text(second.out);
    EXPECT_FALSE(first.ended());
    EXPECT_EQ(read_text(dir / ".corvantis-lock"), "pid " + std::to_string(first.pid) + "\n");
}

TEST_F(UnderDisplay, LinkedLockFileIsRefused) {
    TempDir tmp;
    const fs::path dir = tmp.path() / "data";
    fs::create_directories(dir);
    write_text(tmp.path() / "target", "keep");
    fs::create_symlink(tmp.path() / "target", dir / ".corvantis-lock");
    Child r = start(tmp.path(), {"--network", "devnet", "--datadir", dir.string()}, env);
    pids.push_back(r.pid);
    const std::string busy = find_window("already running", std::chrono::seconds(30));
    ASSERT_FALSE(busy.empty()) << read_text(r.out);
    const std::string out = read_text(r.out);
    EXPECT_NE(out.find("could not open the data directory lock: "), std::string::npos) << out;
    const std::string shown = "could not open the data directory lock: " + (dir / ".corvantis-lock").string() +
                              " is a symlink, hard link or non-regular lock; refusing to write it";
    EXPECT_NE(out.find(shown), std::string::npos) << out;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    click_close(busy, shown);
    ASSERT_TRUE(r.wait_end(std::chrono::seconds(20))) << "the window did not close";
    EXPECT_EQ(r.status, 1) << read_text(r.out);
    EXPECT_EQ(read_text(tmp.path() / "target"), "keep");
}

// A plaintext wallet starts the embedded node at once; the window manager's
// close, or a stop signal (which closes the window as "Quit" does, also
// with close-to-tray on), ends the program, and the drop of the
// application stops and saves the node and frees the lock.
TEST_F(UnderDisplay, AStopSignalClosesTheWindowAndSavesTheNode) {
    const struct {
        int signal;  // 0: the window manager's close (Alt+F4)
        bool close_to_tray;
    } cases[] = {{0, false}, {SIGTERM, false}, {SIGINT, false}, {SIGTERM, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "signal " << c.signal << " close_to_tray " << c.close_to_tray);
        TempDir tmp;
        const fs::path dir = tmp.path() / "data";
        fs::create_directories(dir);
        {
            auto w = wallet::Wallet::open_at(dir, types::NetworkId::Devnet, "core.seed");
            ASSERT_TRUE(w);
            ASSERT_TRUE(w->save());
        }
        if (c.close_to_tray) write_text(dir / "close_to_tray", "true");
        const std::uint16_t p2p = test_ports::free_loopback_port();
        const std::uint16_t rpc = test_ports::free_loopback_port();
        ASSERT_TRUE(p2p != 0 && rpc != 0);
        std::vector<std::string> node_env = env;
        node_env.emplace_back("CORVANTIS_PROXY=off");
        Child r = start(tmp.path(),
                        {"--network", "devnet", "--datadir", dir.string(), "--listen",
                         "127.0.0.1:" + std::to_string(p2p), "--rpc-listen", "127.0.0.1:" + std::to_string(rpc)},
                        node_env);
        pids.push_back(r.pid);
        ASSERT_TRUE(wait_for_text(r.out, "p2p listening on 127.0.0.1:" + std::to_string(p2p), std::chrono::seconds(60)))
            << read_text(r.out);
        const std::string id = find_window("CORVANTISCOIN Core 2.0.1 — devnet", std::chrono::seconds(30));
        ASSERT_FALSE(id.empty());
        if (c.signal == 0)
            capture("xdotool windowactivate --sync " + id + " key --clearmodifiers alt+F4 2>/dev/null");
        else
            ASSERT_EQ(::kill(r.pid, c.signal), 0);
        ASSERT_TRUE(r.wait_end(std::chrono::seconds(15))) << read_text(r.out);
        EXPECT_EQ(r.status, 0) << read_text(r.out);
        EXPECT_TRUE(fs::exists(dir / "chain-meta.json"));
        EXPECT_EQ(std::system(("flock -n '" + (dir / ".corvantis-lock").string() + "' true").c_str()), 0);
        const std::string out = read_text(r.out);
        EXPECT_EQ(out.find("shutdown failed"), std::string::npos) << out;
    }
}

// A legacy devnet wallet in a fresh data directory, and the arguments that
// start it on loopback ports of its own.
std::vector<std::string> legacy_wallet(const fs::path& dir) {
    fs::create_directories(dir);
    auto w = wallet::Wallet::open_at(dir, types::NetworkId::Devnet, "core.seed");
    if (!w || !w->save()) return {};
    const std::uint16_t p2p = test_ports::free_loopback_port();
    const std::uint16_t rpc = test_ports::free_loopback_port();
    if (p2p == 0 || rpc == 0) return {};
    return {"--network",    "devnet",
            "--datadir",    dir.string(),
            "--listen",     "127.0.0.1:" + std::to_string(p2p),
            "--rpc-listen", "127.0.0.1:" + std::to_string(rpc)};
}

// Width and height from a PNG's header.
std::pair<std::uint32_t, std::uint32_t> png_size(const fs::path& file) {
    const std::string bytes = read_text(file);
    if (bytes.size() < 24 || bytes.compare(1, 3, "PNG") != 0) return {0, 0};
    const auto be = [&](std::size_t at) {
        std::uint32_t v = 0;
        for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
        return v;
    };
    return {be(16), be(20)};
}

// The lines `ui shot "PATH" WxH` of a log, in order.
std::vector<std::pair<std::string, std::string>> shot_lines(const std::string& log) {
    std::vector<std::pair<std::string, std::string>> shots;
    const std::string mark = "ui shot \"";
    for (std::size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
        const std::size_t open = at + mark.size();
        const std::size_t close = log.find('"', open);
        const std::size_t eol = log.find('\n', close);
        if (close == std::string::npos || eol == std::string::npos) break;
        shots.emplace_back(log.substr(open, close - open), log.substr(close + 2, eol - close - 2));
    }
    return shots;
}

// The screenshot run on an empty devnet directory tours the first-run
// panel instead, one file a screen (kept beside the other startup shots for
// review), and writes nothing into the data directory but its lock.
TEST_F(UnderDisplay, ScreenshotRunWithoutAWalletToursTheFirstRun) {
    TempDir tmp;
    const fs::path out = fs::path(CV_SHOT_DIR) / "first-run";
    fs::remove_all(out);
    fs::create_directories(out);
    const fs::path dir = tmp.path() / "data";
    fs::create_directories(dir);
    const std::uint16_t p2p = test_ports::free_loopback_port();
    const std::uint16_t rpc = test_ports::free_loopback_port();
    ASSERT_TRUE(p2p != 0 && rpc != 0);
    const std::vector<std::string> run_env = environment({{"NO_COLOR", "1"},
                                                          {"LIBGL_ALWAYS_SOFTWARE", "1"},
                                                          {"CORVANTIS_PROXY", "off"},
                                                          {"CORVANTIS_UI_SHOTS", out.c_str()}});
    Child r = start(tmp.path(),
                    {"--network", "devnet", "--datadir", dir.string(), "--listen", "127.0.0.1:" + std::to_string(p2p),
                     "--rpc-listen", "127.0.0.1:" + std::to_string(rpc)},
                    run_env);
    pids.push_back(r.pid);
    ASSERT_TRUE(r.wait_end(std::chrono::seconds(120))) << read_text(r.out);
    EXPECT_EQ(r.status, 0) << read_text(r.out);
    std::vector<std::string> names;
    for (const auto& [path, size] : shot_lines(read_text(r.out))) {
        const auto [w, h] = png_size(path);
        EXPECT_GT(w, 0u) << path;
        EXPECT_EQ(size, std::to_string(w) + "x" + std::to_string(h)) << path;
        names.push_back(fs::path(path).filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names,
              (std::vector<std::string>{"onboarding-backup-0.png", "onboarding-choose-0.png", "onboarding-create-0.png",
                                        "onboarding-create-verified-0.png", "onboarding-refused-0.png",
                                        "onboarding-restore-0.png", "onboarding-resume-0.png"}))
        << read_text(r.out);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(dir)) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{".corvantis-lock"});
}

// CORVANTIS_UI_SHOTS naming a directory: the run shoots the getting-ready
// panel first, then every planned screen, logs each file with the size of
// the PNG written, plays nothing and ends the program by itself.
TEST_F(UnderDisplay, ScreenshotRunWalksThePlanAndExits) {
    TempDir tmp;
    const fs::path out = tmp.path() / "shots";
    const fs::path scratch = tmp.path() / "tmp";
    fs::create_directories(out);
    fs::create_directories(scratch);
    const std::vector<std::string> args = legacy_wallet(tmp.path() / "data");
    ASSERT_FALSE(args.empty());
    std::vector<std::string> run_env = environment({{"NO_COLOR", "1"},
                                                    {"LIBGL_ALWAYS_SOFTWARE", "1"},
                                                    {"CORVANTIS_PROXY", "off"},
                                                    {"CORVANTIS_UI_SHOTS", out.c_str()},
                                                    {"TMPDIR", scratch.c_str()}});
    Child r = start(tmp.path(), args, run_env);
    pids.push_back(r.pid);
    ASSERT_TRUE(r.wait_end(std::chrono::seconds(120))) << read_text(r.out);
    EXPECT_EQ(r.status, 0) << read_text(r.out);

    const auto shots = shot_lines(read_text(r.out));
    ASSERT_FALSE(shots.empty()) << read_text(r.out);
    EXPECT_EQ(shots.front().first, (out / "startup-0.png").string());
    std::vector<std::string> names;
    for (const auto& [path, size] : shots) {
        const auto [w, h] = png_size(path);
        EXPECT_GT(w, 0u) << path;
        EXPECT_EQ(size, std::to_string(w) + "x" + std::to_string(h)) << path;
        names.push_back(fs::path(path).filename().string());
    }
    for (const char* want : {"dashboard-0.png", "activity-0.png", "settings-vault-0.png", "settings-recovery-0.png",
                             "settings-about-0.png"})
        EXPECT_NE(std::find(names.begin(), names.end(), want), names.end()) << want;
    // Every file logged is there, and nothing else.
    std::size_t files = 0;
    for (const auto& e : fs::directory_iterator(out)) {
        EXPECT_NE(std::find(names.begin(), names.end(), e.path().filename().string()), names.end()) << e.path();
        ++files;
    }
    EXPECT_EQ(files, names.size());
    // No chime was written for a player.
    for (const auto& e : fs::directory_iterator(scratch))
        EXPECT_NE(e.path().filename().string().rfind("corvantis-reward-", 0), 0u) << e.path();
}

// With close-to-tray on and no status-notifier host (none under Xvfb) a
// close from the window manager ends the program, node saved, instead of
// minimising a window the user could then never quit.
TEST_F(UnderDisplay, CloseToTrayWithoutATrayQuits) {
    TempDir tmp;
    const fs::path dir = tmp.path() / "data";
    const std::vector<std::string> args = legacy_wallet(dir);
    ASSERT_FALSE(args.empty());
    write_text(dir / "close_to_tray", "true");
    std::vector<std::string> node_env = env;
    node_env.emplace_back("CORVANTIS_PROXY=off");
    Child r = start(tmp.path(), args, node_env);
    pids.push_back(r.pid);
    ASSERT_TRUE(wait_for_text(r.out, "p2p listening on", std::chrono::seconds(60))) << read_text(r.out);
    const std::string id = find_window("CORVANTISCOIN Core 2.0.1 — devnet", std::chrono::seconds(30));
    ASSERT_FALSE(id.empty());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    capture("xdotool windowactivate --sync " + id + " key alt+F4 2>/dev/null");
    ASSERT_TRUE(r.wait_end(std::chrono::seconds(20))) << read_text(r.out);
    EXPECT_EQ(r.status, 0) << read_text(r.out);
    EXPECT_TRUE(fs::exists(dir / "chain-meta.json"));
}

// A wallet that cannot be opened: the screen that preserves its files is
// all the program shows (here through a screenshot run, so it ends by
// itself); no node starts and nothing is created but the locks.
TEST_F(UnderDisplay, WalletThatCannotBeOpenedTouchesNothing) {
    const struct {
        const char* what;
        std::function<void(const fs::path&, const fs::path&)> make;
        const char* error;  // the text the screen shows
        std::vector<std::string> listing;
    } cases[] = {
        {"outputs without their seed",
         [](const fs::path& dir, const fs::path&) { write_text(dir / "core.seed.outputs.json", "[]"); },
         "Wallet database exists but its seed is missing.",
         {".corvantis-lock", "core.seed.lock", "core.seed.outputs.json"}},
        {"a linked Vault directory",
         [](const fs::path& dir, const fs::path& tmp) {
             fs::create_directories(tmp / "elsewhere");
             fs::create_directory_symlink(tmp / "elsewhere", dir / "core.seed.vault");
         },
         "Vault directory is not a real directory.",
         {".corvantis-lock", "core.seed.vault"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        const fs::path dir = tmp.path() / "data";
        const fs::path out = tmp.path() / "shots";
        fs::create_directories(dir);
        fs::create_directories(out);
        c.make(dir, tmp.path());
        std::vector<std::string> run_env =
            environment({{"NO_COLOR", "1"}, {"LIBGL_ALWAYS_SOFTWARE", "1"}, {"CORVANTIS_UI_SHOTS", out.c_str()}});
        Child r = start(tmp.path(), {"--network", "devnet", "--datadir", dir.string()}, run_env);
        pids.push_back(r.pid);
        ASSERT_TRUE(r.wait_end(std::chrono::seconds(60))) << read_text(r.out);
        EXPECT_EQ(r.status, 0) << read_text(r.out);
        const std::string log = read_text(r.out);
        EXPECT_EQ(log.find("p2p listening"), std::string::npos) << log;
        EXPECT_NE(log.find("[error] wallet: " + std::string(c.error)), std::string::npos) << log;
        EXPECT_FALSE(shot_lines(log).empty()) << log;
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, c.listing);
        EXPECT_TRUE(!fs::exists(tmp.path() / "elsewhere") || fs::is_empty(tmp.path() / "elsewhere"));
    }
}

}  // namespace
