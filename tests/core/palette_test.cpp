// The command palette: filtering by full Unicode lower-casing, the arrows,
// pointer, Enter and Escape, and what each command does.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "app_fixture.h"
#include "core/shell/palette.h"

namespace {

using namespace core;
using test::AppScreen;

std::vector<std::string> labels(const std::vector<shell::Command>& commands) {
    std::vector<std::string> out;
    for (const auto& c : commands) out.push_back(c.label);
    return out;
}

TEST(PaletteText, FullUnicodeLowerCasing) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"MOT", "mot"},
        {"ÀÉÎ", "àéî"},
        {"ΣΑΣ", "σας"},       // the final sigma of full lower-casing
        {"İ", "i̇"},          // one code point to two
        {"\xff", "\xef\xbf\xbd"},  // invalid UTF-8 is replaced, never passed on
    };
    for (const auto& c : cases) EXPECT_EQ(shell::lower_case(c.in), c.out) << c.in;
}

class Palette : public AppScreen {
protected:
    void frame() {
        screen().frame([&](ui::Ui&) { app->palette_window(ctx()); });
    }
    // A key pressed in one frame and released in the next.
    void tap(int key) {
        screen().key(key, true);
        frame();
        screen().key(key, false);
        frame();
    }
    void open() {
        app->toggle_palette();
        // The query field asks for the keyboard focus and has it a frame later.
        frame();
        frame();
    }
    // The list follows the query from the frame after the typing.
    void type(std::string_view text) {
        screen().type(text);
        frame();
        frame();
    }
    std::vector<std::string> shown() const {
        std::vector<std::string> out;
        for (const auto& w : harness->recorder().widgets)
            if (w.kind == "selectable") out.push_back(w.label);
        return out;
    }
    std::string selected() const {
        for (const auto& w : harness->recorder().widgets)
            if (w.kind == "selectable" && w.selected) return w.label;
        return {};
    }
};

TEST_F(Palette, Filtering) {
    const struct {
        const char* query;
        std::vector<std::string> want;
    } cases[] = {
        {"",
         {"Go to Dashboard", "Go to Send", "Go to Receive", "Go to Activity", "Go to Mining", "Go to Network",
          "Go to Settings", "Start mining", "Lock wallet", "Reduce motion"}},
        {"go",
         {"Go to Dashboard", "Go to Send", "Go to Receive", "Go to Activity", "Go to Mining", "Go to Network",
          "Go to Settings"}},
        {"MOT", {"Reduce motion"}},
        {"mining", {"Go to Mining", "Start mining"}},
        {"zzz", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(labels(shell::filter_commands(shell::palette_commands(*app, false), c.query)), c.want) << c.query;
        app->palette_query.reset();
        open();
        type(c.query);
        EXPECT_EQ(shown(), c.want) << c.query;
        EXPECT_EQ(drawn().count_text("Nothing matches."), c.want.empty() ? 1u : 0u) << c.query;
    }
    // The hints name the Linux shortcuts.
    for (int i = 1; i <= 7; ++i) EXPECT_EQ(drawn().count_text("Ctrl+" + std::to_string(i)), 0u);
    app->palette_query.reset();
    open();
    for (int i = 1; i <= 7; ++i) EXPECT_EQ(drawn().count_text("Ctrl+" + std::to_string(i)), 1u) << i;
}

TEST_F(Palette, LabelsFollowTheSwitches) {
    EXPECT_EQ(labels(shell::palette_commands(*app, true))[7], "Stop mining");
    app->reduce_motion = true;
    EXPECT_EQ(labels(shell::palette_commands(*app, false))[9], "Turn animations back on");
}

TEST_F(Palette, ArrowsAndPointerMoveTheSelection) {
    open();
    EXPECT_EQ(selected(), "Go to Dashboard");
    tap(ImGuiKey_UpArrow);
    EXPECT_EQ(selected(), "Go to Dashboard") << "Up on the first entry stays";
    // Up and Down in one frame: Up first (nothing to go up to), then Down.
    screen().key(ImGuiKey_UpArrow, true);
    screen().key(ImGuiKey_DownArrow, true);
    frame();
    screen().key(ImGuiKey_UpArrow, false);
    screen().key(ImGuiKey_DownArrow, false);
    frame();
    EXPECT_EQ(selected(), "Go to Send");
    for (int i = 0; i < 12; ++i) tap(ImGuiKey_DownArrow);
    EXPECT_EQ(selected(), "Reduce motion") << "Down on the last entry stays";

    // Filtering that removes the selected entry clamps to the new last one.
    type("go to");
    EXPECT_EQ(selected(), "Go to Settings");

    // Hovering an entry selects it.
    const auto* w = drawn().find_widget("Go to Receive");
    ASSERT_NE(w, nullptr);
    screen().pointer(w->rect.GetCenter());
    frame();
    frame();
    EXPECT_EQ(selected(), "Go to Receive");
}

TEST_F(Palette, EnterRunsAndCloses) {
    app->recovery_reveal.words = true;
    open();
    type("activity");
    tap(ImGuiKey_Enter);
    EXPECT_FALSE(app->palette_query);
    EXPECT_EQ(app->page, Page::Activity);
    EXPECT_FALSE(app->recovery_reveal.words);

    // The page already shown still clears the reveals.
    app->recovery_reveal.seed = true;
    open();
    type("activity");
    tap(ImGuiKey_Enter);
    EXPECT_FALSE(app->recovery_reveal.seed);

    open();
    type("mot");
    tap(ImGuiKey_Enter);
    EXPECT_TRUE(app->reduce_motion);
    std::ifstream file(app->data_dir / "reduce_motion");
    std::string stored;
    std::getline(file, stored);
    EXPECT_EQ(stored, "1");
    open();
    type("anim");
    EXPECT_EQ(shown(), std::vector<std::string>{"Turn animations back on"});

    app->palette_query.reset();
    open();
    type("lock");
    tap(ImGuiKey_Enter);
    EXPECT_TRUE(app->lock_requested);
}

TEST_F(Palette, ClickRunsTheEntry) {
    open();
    const auto* w = drawn().find_widget("Go to Network");
    ASSERT_NE(w, nullptr);
    click(w->rect.GetCenter(), [&](ui::Ui&) { app->palette_window(ctx()); });
    EXPECT_EQ(app->page, Page::Network);
    EXPECT_FALSE(app->palette_query);
}

TEST_F(Palette, MiningToggle) {
    node::StatusSnap s;
    s.mining = true;
    set_status(s);
    open();
    type("mining");
    EXPECT_EQ(shown(), (std::vector<std::string>{"Go to Mining", "Stop mining"}));
    tap(ImGuiKey_DownArrow);
    tap(ImGuiKey_Enter);
    EXPECT_FALSE(node.mining());
    EXPECT_EQ(node.calls(), 1);

    // Without a node the entry reads "Start mining" and only closes.
    app->node_ops = {};
    open();
    type("start");
    EXPECT_EQ(shown(), std::vector<std::string>{"Start mining"});
    tap(ImGuiKey_Enter);
    EXPECT_FALSE(app->palette_query);
    EXPECT_EQ(app->page, Page::Dashboard);
    EXPECT_EQ(node.calls(), 1);
}

TEST_F(Palette, EscapeAndNothingMatchingClose) {
    open();
    type("zzz");
    tap(ImGuiKey_Enter);
    EXPECT_TRUE(app->palette_query) << "Enter on nothing does nothing";
    EXPECT_EQ(app->page, Page::Dashboard);
    tap(ImGuiKey_Escape);
    EXPECT_FALSE(app->palette_query);
    EXPECT_EQ(app->page, Page::Dashboard);

    // Ctrl+K twice: open, then closed with nothing run.
    app->toggle_palette();
    frame();
    EXPECT_TRUE(app->palette_query);
    app->toggle_palette();
    frame();
    EXPECT_FALSE(app->palette_query);
    EXPECT_TRUE(shown().empty());
}

}  // namespace

namespace {

class Shortcuts : public core::test::AppScreen {
protected:
    // Keys held down for one frame with Ctrl, then released.
    void chord(std::initializer_list<int> keys, bool ctrl = true) {
        screen().ctrl(ctrl);
        for (int k : keys) screen().key(k, true);
        screen().frame([&](core::ui::Ui&) { app->shortcuts(ctx()); });
        for (int k : keys) screen().key(k, false);
        screen().ctrl(false);
        screen().frame([&](core::ui::Ui&) { app->shortcuts(ctx()); });
    }
};

TEST_F(Shortcuts, PagesAndPalette) {
    using core::Page;
    const struct {
        std::initializer_list<int> keys;
        bool ctrl;
        Page want;
    } cases[] = {
        // The digit is the page's place in the sidebar, as the palette's hints say.
        {{'4'}, true, Page::Activity}, {{'7'}, true, Page::Settings},    {{'1'}, true, Page::Dashboard},
        {{'3'}, true, Page::Receive},  {{'2', '5'}, true, Page::Mining},  // several in one frame: the last wins
        {{'4'}, false, Page::Mining},      // no Ctrl, no shortcut
    };
    for (const auto& c : cases) {
        app->recovery_reveal.words = true;
        chord(c.keys, c.ctrl);
        EXPECT_EQ(app->page, c.want) << *c.keys.begin();
        EXPECT_EQ(app->recovery_reveal.words, !c.ctrl) << "navigation clears the reveals";
    }
    chord({'K'});
    EXPECT_TRUE(app->palette_query);
    EXPECT_TRUE(app->palette_query->empty());
    chord({'K'});
    EXPECT_FALSE(app->palette_query) << "Ctrl+K twice closes it";
}

TEST_F(Shortcuts, HandledPressIsTaken) {
    screen().ctrl(true);
    screen().key('3', true);
    bool seen = true;
    screen().frame([&](core::ui::Ui&) {
        app->shortcuts(ctx());
        seen = ImGui::IsKeyDown('3');
    });
    EXPECT_FALSE(seen) << "widgets drawn after the shortcuts never see the key";
    screen().key('3', false);
    screen().ctrl(false);
}

}  // namespace
