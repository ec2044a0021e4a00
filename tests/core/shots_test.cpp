// The screenshot run's driver: its plan and installation, one file for a
// page that fits, parts -0 to -9 for a page taller than ten views, the
// getting-ready panel shot first, an empty plan closing the window, and
// nothing revealed or typed surviving into a shot.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "app_fixture.h"
#include "core/shell/shots.h"
#include "storage/temp_dir.h"

namespace {

using namespace core;
using namespace core::test;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

widgets::Image image(int w, int h) {
    widgets::Image img;
    img.width = w;
    img.height = h;
    img.rgba.assign(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4, 0x80);
    return img;
}

std::vector<std::string> files_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class Shots : public AppScreen {
protected:
    void install(std::vector<ui_shots::Step> plan) {
        ui_shots::UiShots run;
        run.out = out.path();
        run.plan = std::move(plan);
        app->ui_shots = std::move(run);
    }
    // One frame as the program runs it: the App's frame, the driver last,
    // and the window's image of a frame drawn after a request.
    void frame() {
        const bool shoot = app->ui_shots && app->ui_shots->requested && !app->ui_shots->arrived;
        now += std::chrono::milliseconds(16);
        screen().frame([&](ui::Ui&) {
            if (body) body();
            ui_shots::step(*app, ctx());
        });
        if (shoot && app->ui_shots) app->ui_shots->arrived = image(64, 40);
        ++frames;
    }
    // Frames until the run ends, at most `limit`.
    void run(int limit = 2000) {
        while (app->ui_shots && frames < limit) frame();
    }
    void shell_frames() {
        app->onboarding.reset();
        set_custody(Custody::Legacy);
        app->ready = true;
        body = [&] { app->update(ctx(), FrameInput{now, true, false}); };
    }

    storage_test::TempDir out;
    std::function<void()> body;
    Clock::time_point now = Clock::now();
    int frames = 0;
};

TEST_F(Shots, PlanAndInstall) {
    const std::vector<ui_shots::Step> plan = ui_shots::default_plan();
    ASSERT_FALSE(plan.empty());
    EXPECT_EQ(plan.back().screen, "Startup");  // taken first
    std::vector<std::string> names;
    for (auto it = plan.rbegin(); it != plan.rend(); ++it) names.push_back(ui_shots::file_name(*it, 0));
    const std::vector<std::string> want = {
        "startup-0.png",           "dashboard-0.png",      "send-0.png",
        "receive-0.png",           "activity-0.png",       "mining-0.png",
        "network-0.png",           "settings-vault-0.png", "settings-recovery-0.png",
        "settings-contacts-0.png", "settings-node-0.png",  "settings-about-0.png",
    };
    EXPECT_EQ(names, want);
    for (const auto& s : plan)
        if (s.workspace) EXPECT_EQ(s.workspace->key, "settings") << s.screen;

    const fs::path file = out.path() / "plain";
    write_text(file, "x");
    const struct {
        const char* what;
        std::optional<std::string> value;
        bool installed;
    } cases[] = {
        {"unset", std::nullopt, false},
        {"empty (only silences the sounds)", std::string(), false},
        {"missing directory", (out.path() / "absent").string(), false},
        {"a file", file.string(), false},
        {"an existing directory", out.path().string(), true},
    };
    for (const auto& c : cases) {
        const auto run = ui_shots::install([&](const char* name) -> std::optional<std::string> {
            if (std::string_view(name) == "CORVANTIS_UI_SHOTS") return c.value;
            return std::nullopt;
        });
        EXPECT_EQ(run.has_value(), c.installed) << c.what;
        if (run) EXPECT_EQ(run->plan.size(), plan.size());
    }
}

TEST_F(Shots, EmptyPlanClosesOnTheFirstFrame) {
    install({});
    frame();
    EXPECT_FALSE(app->ui_shots);
    EXPECT_TRUE(app->shots_done);
    EXPECT_TRUE(app->quitting);  // the close is never turned into a minimise
    EXPECT_TRUE(files_in(out.path()).empty());
}

TEST_F(Shots, APageThatFitsGivesOneFileAndStartupComesFirst) {
    shell_frames();
    // Receive without a wallet and an empty Contacts workspace are short
    // enough to fit one view.
    install({{"Receive", 2, std::nullopt},
             {"Settings-Contacts", 6, ui_shots::Workspace{"settings", 2}},
             {"Startup", 0, std::nullopt}});
    // Shown for eight frames before the shot: Startup is the getting-ready
    // panel even though the wallet is ready.
    frame();
    ASSERT_TRUE(app->ui_shots->current);
    EXPECT_EQ(app->ui_shots->current->screen, "Startup");
    for (int i = 0; i < 3; ++i) frame();
    EXPECT_EQ(app->shown, Shown::GettingReady);
    EXPECT_TRUE(fx::reduce_motion());
    ASSERT_TRUE(app->ui_shots->capture);
    EXPECT_EQ(app->ui_shots->capture->content_height, 0.0f);  // the panel is never parted
    // On a page the column reports its view, held at the top.
    while (app->ui_shots && !(app->ui_shots->current && app->ui_shots->current->screen == "Receive" &&
                              app->ui_shots->frames_to_wait < ui_shots::SETTLE_FRAMES))
        frame();
    ASSERT_TRUE(app->ui_shots && app->ui_shots->capture);
    EXPECT_EQ(app->shown, Shown::Shell);
    EXPECT_GT(app->ui_shots->capture->rect.GetHeight(), 400.0f);
    EXPECT_GT(app->ui_shots->capture->content_height, 0.0f);
    EXPECT_EQ(app->ui_shots->capture->offset, 0.0f);
    run();
    EXPECT_TRUE(app->shots_done);
    EXPECT_EQ(files_in(out.path()),
              (std::vector<std::string>{"receive-0.png", "settings-contacts-0.png", "startup-0.png"}));
    // The workspace step chose its workspace the way the switch reads it.
    const std::uint32_t* ws = ctx().memory.get<std::uint32_t>(ui::make_id("page-workspace", "settings"));
    ASSERT_NE(ws, nullptr);
    EXPECT_EQ(*ws, 2u);
    EXPECT_EQ(app->page, Page::Receive);
    // Each step: the switch, 8 frames to settle, the request, the frame
    // shot, the write; then one frame finds the plan empty.
    EXPECT_EQ(frames, 3 * 12 + 1);
}

TEST_F(Shots, TallPagesArePartedUpToTen) {
    const struct {
        const char* what;
        float content;  // the page's height; the view is 500
        std::vector<std::string> files;
    } cases[] = {
        {"fits", 400.0f, {"tall-0.png"}},
        {"one view exactly", 500.0f, {"tall-0.png"}},
        {"two and a half views", 1250.0f, {"tall-0.png", "tall-1.png", "tall-2.png"}},
        {"taller than ten views",
         20000.0f,
         {"tall-0.png", "tall-1.png", "tall-2.png", "tall-3.png", "tall-4.png", "tall-5.png", "tall-6.png",
          "tall-7.png", "tall-8.png", "tall-9.png"}},
    };
    for (const auto& c : cases) {
        for (const auto& f : files_in(out.path())) fs::remove(out.path() / f);
        std::vector<float> offsets;
        // The page column as it reports itself: a 500-point view, scrolled
        // where asked but never past the end.
        body = [&] {
            if (!app->ui_shots || !app->ui_shots->current) return;
            const float max = std::max(c.content - 500.0f, 0.0f);
            const float at = std::min(app->ui_shots->requested_offset, max);
            app->ui_shots->capture = ui_shots::CaptureArea{ImRect(0, 100, 800, 600), c.content, at};
            if (offsets.empty() || offsets.back() != at) offsets.push_back(at);
        };
        install({{"Tall", 2, std::nullopt}});
        frames = 0;
        run();
        EXPECT_EQ(files_in(out.path()), c.files) << c.what;
        EXPECT_FALSE(app->ui_shots) << c.what;
        // Each part starts one view below the last.
        for (std::size_t i = 1; i < offsets.size(); ++i) EXPECT_LE(offsets[i] - offsets[i - 1], 500.0f) << c.what;
    }
}

TEST_F(Shots, EveryStepClearsRevealsAndWipesSecrets) {
    shell_frames();
    install({{"Settings-Contacts", 6, ui_shots::Workspace{"settings", 2}},
             {"Settings-Recovery", 6, ui_shots::Workspace{"settings", 1}}});
    // Something revealed and typed while the run goes on, before each
    // step and again just before a shot is asked for.
    const auto reveal_all = [&] {
        app->recovery_reveal = RecoveryReveal{true, true, true};
        app->vault.password.assign("hunter2");
    };
    std::map<std::string, bool> revealed_at_shot;
    reveal_all();
    while (app->ui_shots && frames < 200) {
        const bool shoot = app->ui_shots->requested && !app->ui_shots->arrived;
        if (shoot) {
            // What the frame about to be shot would draw.
            revealed_at_shot[app->ui_shots->current->screen] =
                app->recovery_reveal.words || app->recovery_reveal.seed || app->recovery_reveal.view_key ||
                !app->vault.password.view().empty();
        }
        frame();
        if (app->ui_shots && app->ui_shots->current && app->ui_shots->frames_to_wait == 1) reveal_all();
    }
    ASSERT_EQ(revealed_at_shot.size(), 2u);
    for (const auto& [screen, revealed] : revealed_at_shot) EXPECT_FALSE(revealed) << screen;
}

TEST_F(Shots, AnImageThatDoesNotFitItsSizeIsSkipped) {
    install({{"Broken", 0, std::nullopt}});
    while (app->ui_shots && frames < 100) {
        const bool shoot = app->ui_shots->requested && !app->ui_shots->arrived;
        screen().frame([&](ui::Ui&) { ui_shots::step(*app, ctx()); });
        if (shoot && app->ui_shots) {
            widgets::Image short_image = image(10, 10);
            short_image.rgba.resize(10);
            app->ui_shots->arrived = short_image;
        }
        ++frames;
    }
    EXPECT_TRUE(app->shots_done);
    EXPECT_TRUE(files_in(out.path()).empty());
}

}  // namespace

// A run without a wallet tours the first-run panel: each step shows its own
// screen, and no shot holds the generated words, even when something
// revealed or typed them just before.
TEST_F(Shots, FirstRunStepsHideTheWords) {
    ASSERT_TRUE(app->onboarding);
    body = [&] { app->update(ctx(), FrameInput{now, true, false}); };
    install(ui_shots::first_run_plan());
    const std::map<std::string, std::string> expected = {
        {"Onboarding-Choose", "Your wallet. Protected from the start."},
        {"Onboarding-Create", "Back up, verify, protect"},
        {"Onboarding-Create-Verified", std::string(SETUP_VERIFIED)},
        {"Onboarding-Restore", "Restore your Corvantis wallet"},
        {"Onboarding-Refused", std::string(SETUP_NOT_ACKNOWLEDGED)},
        {"Onboarding-Resume", "Resume with your original recovery words"},
        {"Onboarding-Backup", "Recover from a backup"},
    };
    std::map<std::string, bool> shown_at_shot;
    std::map<std::string, bool> words_at_shot;
    const auto reveal = [&] {
        if (core::Setup* s = app->onboarding ? app->onboarding->setup() : nullptr) {
            s->revealed = true;
            s->password.assign("typed password");
        }
    };
    while (app->ui_shots && frames < 800) {
        const bool shoot = app->ui_shots->requested && !app->ui_shots->arrived;
        const std::string screen = app->ui_shots->current ? app->ui_shots->current->screen : "";
        frame();
        if (shoot) {
            shown_at_shot[screen] = drawn().find_text(expected.at(screen)) != nullptr;
            const core::Setup* s = app->onboarding->setup();
            bool words = s != nullptr && !s->password.view().empty();
            for (const ui::DrawnText& t : drawn().texts)
                words |= s != nullptr && !s->phrase.view().empty() && t.text == s->phrase.view();
            words_at_shot[screen] = words;
        }
        if (app->ui_shots && app->ui_shots->current && app->ui_shots->frames_to_wait == 1) reveal();
    }
    EXPECT_EQ(files_in(out.path()),
              (std::vector<std::string>{"onboarding-backup-0.png", "onboarding-choose-0.png", "onboarding-create-0.png",
                                        "onboarding-create-verified-0.png", "onboarding-refused-0.png",
                                        "onboarding-restore-0.png", "onboarding-resume-0.png"}));
    for (const auto& [screen, text] : expected) {
        EXPECT_TRUE(shown_at_shot[screen]) << screen;
        EXPECT_FALSE(words_at_shot[screen]) << screen;
    }
}
