// The tray's rules over a fake icon: the menu, the clicks, and closing with
// close-to-tray on, with and without a tray.
#include <gtest/gtest.h>

#include <deque>
#include <optional>

#include "core/shell/tray.h"

namespace {

using namespace core::shell;
using Button = TrayClick::Button;
using Kind = TrayClick::Kind;

// Queued events, taken one per read, and whether a host shows the icon.
struct FakeTray {
    // Read on each call of available, so a test can set it before or after making the backend.
    bool host = true;
    std::deque<TrayMenu> menu;
    std::deque<TrayClick> clicks;
    // The read counters go up even when a queue is empty. They show whether tray_step asked for an
    // event, not whether it got one.
    int menu_reads = 0;
    int click_reads = 0;

    // Copies the front element before popping it, since pop_front destroys what the reference
    // points to. An empty queue gives nullopt, which stands for a frame without an event.
    template <class T>
    static std::optional<T> take(std::deque<T>& queue, int& reads) {
        ++reads;
        if (queue.empty()) return std::nullopt;
        T first = queue.front();
        queue.pop_front();
        return first;
    }

    // The three callbacks capture this, so the fake must stay in place and outlive each backend
    // made from it. Backends made from the same fake share its queues and counters.
    TrayBackend backend() {
        TrayBackend b;
        b.available = [this] { return host; };
        b.next_menu = [this] { return take(menu, menu_reads); };
        b.next_click = [this] { return take(clicks, click_reads); };
        return b;
    }
};

TEST(Tray, MenuAndClicks) {
    // One event per row, from the menu or from the icon. A left click counts on its release and
    // not on its press, so one click acts once, and a double click brings the window forward even
    // with the right button.
    const struct {
        const char* what;
        std::optional<TrayMenu> menu;
        std::optional<TrayClick> click;
        bool forward;
        bool close;
    } cases[] = {
        {"show", TrayMenu::Show, std::nullopt, true, false},
        {"quit", TrayMenu::Quit, std::nullopt, false, true},
        {"another item", TrayMenu::Other, std::nullopt, false, false},
        {"left release", std::nullopt, TrayClick{Button::Left, Kind::Release}, true, false},
        {"left press", std::nullopt, TrayClick{Button::Left, Kind::Press}, false, false},
        {"double click", std::nullopt, TrayClick{Button::Right, Kind::DoubleClick}, true, false},
        {"right release", std::nullopt, TrayClick{Button::Right, Kind::Release}, false, false},
        {"pointer moves", std::nullopt, TrayClick{Button::Left, Kind::Move}, false, false},
    };
    for (const auto& c : cases) {
        // A new fake for each row, so no event is left over from the row before.
        FakeTray fake;
        if (c.menu) fake.menu.push_back(*c.menu);
        if (c.click) fake.clicks.push_back(*c.click);
        bool quitting = false;
        // Close-to-tray is off and the window was not asked to close, so an outcome here can come
        // from the queued event alone.
        const TrayOutcome out = tray_step(fake.backend(), false, quitting, false);
        EXPECT_EQ(out.bring_forward, c.forward) << c.what;
        EXPECT_EQ(out.close, c.close) << c.what;
        // The quitting flag is set through the reference argument, and in this table it goes with
        // the Quit row, the one that closes.
        EXPECT_EQ(quitting, c.close) << c.what;
        EXPECT_FALSE(out.minimise) << c.what;
    }
}

TEST(Tray, OneEventPerFrameMenuFirst) {
    FakeTray fake;
    fake.menu = {TrayMenu::Show, TrayMenu::Quit};
    fake.clicks = {TrayClick{Button::Left, Kind::Release}};
    bool quitting = false;
    // One backend serves all three steps: the first takes Show, the second Quit, and the third
    // finds the menu empty and goes on to the click.
    auto b = fake.backend();
    EXPECT_TRUE(tray_step(b, false, quitting, false).bring_forward);
    EXPECT_EQ(fake.click_reads, 0) << "a handled menu item leaves the icon's events for later";
    EXPECT_FALSE(quitting);
    EXPECT_TRUE(tray_step(b, false, quitting, false).close);
    EXPECT_TRUE(tray_step(b, false, quitting, false).bring_forward) << "then the click";
    EXPECT_EQ(fake.clicks.size(), 0u);
}

TEST(Tray, CloseToTray) {
    const struct {
        const char* what;
        bool close_to_tray;
        bool host;
        // Runs a step with Quit before the close request, so that quitting is already true when
        // the request arrives.
        bool quit_first;
        bool minimise;
        bool close;
    } cases[] = {
        {"close-to-tray with a tray minimises", true, true, false, true, false},
        {"close-to-tray without a tray closes", true, false, false, false, true},
        {"close-to-tray off closes", false, true, false, false, true},
        {"after Quit a close is never cancelled", true, true, true, false, true},
    };
    for (const auto& c : cases) {
        FakeTray fake;
        fake.host = c.host;
        // Declared per row and kept across both steps, because it carries the Quit from the first
        // step into the second.
        bool quitting = false;
        auto b = fake.backend();
        if (c.quit_first) {
            fake.menu.push_back(TrayMenu::Quit);
            (void)tray_step(b, c.close_to_tray, quitting, false);
        }
        // The last argument is the window's own close request. With close-to-tray on, a host
        // present and no Quit before, it becomes a minimise and close stays false.
        const TrayOutcome out = tray_step(b, c.close_to_tray, quitting, true);
        EXPECT_EQ(out.minimise, c.minimise) << c.what;
        EXPECT_EQ(out.close, c.close) << c.what;
    }
    // No backend at all is no tray.
    bool quitting = false;
    // A default backend has no callbacks set, so this also covers asking it whether a tray is
    // there. With close-to-tray on the window must still close, or the user could not get it back.
    EXPECT_TRUE(tray_step(TrayBackend{}, true, quitting, true).close);
}

}  // namespace
