/*
 * Drives the screenshot run as a state machine that makes at most one move a frame. step first
 * deals with an image that has arrived, else takes the next step off the plan, else counts down
 * the settling frames, else requests a shot. The state between calls lives in App::ui_shots:
 * page_body scrolls to requested_offset and fills capture, and step works out the next part's
 * offset from that.
 */
#include "core/shell/shots.h"

#include <spdlog/spdlog.h>
#include <stb_image_write.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "core/app/app.h"
#include "core/shell/palette.h"

namespace core::ui_shots {

namespace {

// The index into this list is what a step stores as its workspace, so it must match the Settings
// page's own list entry for entry. In another order, files would carry the name of the wrong
// workspace.
constexpr std::array<std::string_view, 5> SETTINGS_WORKSPACES = {"Vault", "Recovery", "Contacts", "Node", "About"};

// Nothing revealed or typed survives into a screenshot: the Recovery
// switches go off and every secret input is wiped before each step and
// each shot.
void scrub(App& app, ui::Ctx& ctx) {
    app.recovery_reveal.clear();
    app.vault.clear_fields(ctx);
    if (Setup* s = app.onboarding ? app.onboarding->setup() : nullptr) {
        s->revealed = false;
        widgets::wipe_secret(ctx, s->backup_check);
        widgets::wipe_secret(ctx, s->password);
        widgets::wipe_secret(ctx, s->confirmation);
        // A generated phrase stays in place and is only hidden through revealed; a typed one is
        // wiped.
        if (!s->generated) widgets::wipe_secret(ctx, s->phrase);
    }
}

// The first-run panel in the state a step shows. Generated words are new
// ones of this run, and stay hidden.
void arrange(App& app, FirstRun screen, std::chrono::steady_clock::time_point now) {
    if (!app.onboarding) return;
    Onboarding& o = *app.onboarding;
    o.replacement.reset();
    switch (screen) {
        case FirstRun::Choose: o.state = Onboarding::Choose{}; return;
        case FirstRun::Create:
        case FirstRun::CreateVerified: {
            std::unique_ptr<Setup> s = Setup::create(now);
            // Without a new Setup the onboarding state stays as it was before this step.
            if (!s) return;
            s->verified = screen == FirstRun::CreateVerified;
            o.state = Onboarding::Words{std::move(s)};
            return;
        }
        case FirstRun::Restore:
        case FirstRun::Refused: {
            auto s = std::make_unique<Setup>();
            s->touched_at = now;
            if (screen == FirstRun::Refused) s->error = std::string(SETUP_NOT_ACKNOWLEDGED);
            o.state = Onboarding::Words{std::move(s)};
            return;
        }
        // Replaces the whole object, where the other cases set only its state. setup_panel hands
        // it the waker again when it next draws the panel.
        case FirstRun::Resume: o = Onboarding::resume(now); return;
        case FirstRun::Backup: o.state = Onboarding::backup(false); return;
    }
}

void write(const UiShots& run, const Step& step, const widgets::Image& image) {
    const std::string path = (run.out / file_name(step, run.part)).string();
    // Four bytes a pixel. Negative sizes are raised to 0 before the cast, where they would
    // otherwise become huge; 1280 by 720 needs 3686400 bytes.
    const std::size_t want =
        static_cast<std::size_t>(std::max(image.width, 0)) * static_cast<std::size_t>(std::max(image.height, 0)) * 4;
    // stbi_write_png takes no buffer length and would read past the end of a short one.
    if (image.width <= 0 || image.height <= 0 || image.rgba.size() < want) {
        spdlog::warn("ui shot \"{}\": image did not fit its own size", path);
        return;
    }
    if (stbi_write_png(path.c_str(), image.width, image.height, 4, image.rgba.data(), image.width * 4) == 0) {
        spdlog::warn("ui shot \"{}\": cannot encode or write the PNG", path);
        return;
    }
    spdlog::info("ui shot \"{}\" {}x{}", path, image.width, image.height);
}

}  // namespace

std::vector<Step> default_plan() {
    std::vector<Step> tour;
    tour.push_back(Step{std::string(STARTUP), 0, std::nullopt});
    for (const PageRow& row : PAGES) {
        const auto page = static_cast<std::uint8_t>(row.page);
        if (row.page != Page::Settings) {
            tour.push_back(Step{std::string(row.name), page, std::nullopt});
            continue;
        }
        for (std::uint32_t i = 0; i < SETTINGS_WORKSPACES.size(); ++i)
            tour.push_back(Step{std::string(row.name) + "-" + std::string(SETTINGS_WORKSPACES.at(i)), page,
                                Workspace{"settings", i}});
    }
    // Steps are taken from the back.
    std::reverse(tour.begin(), tour.end());
    return tour;
}

std::vector<Step> first_run_plan() {
    std::vector<Step> tour = {
        {"Onboarding-Choose", 0, std::nullopt, FirstRun::Choose},
        {"Onboarding-Create", 0, std::nullopt, FirstRun::Create},
        {"Onboarding-Create-Verified", 0, std::nullopt, FirstRun::CreateVerified},
        {"Onboarding-Restore", 0, std::nullopt, FirstRun::Restore},
        {"Onboarding-Refused", 0, std::nullopt, FirstRun::Refused},
        {"Onboarding-Resume", 0, std::nullopt, FirstRun::Resume},
        {"Onboarding-Backup", 0, std::nullopt, FirstRun::Backup},
    };
    // Steps are taken from the back.
    std::reverse(tour.begin(), tour.end());
    return tour;
}

std::optional<UiShots> install(const app::EnvLookup& env) {
    if (!env) return std::nullopt;
    const std::optional<std::string> dir = env("CORVANTIS_UI_SHOTS");
    if (!dir || dir->empty()) return std::nullopt;
    std::error_code ec;
    // The overload with an error code does not throw; a path that cannot be examined counts as no
    // directory, so no run starts.
    if (!std::filesystem::is_directory(*dir, ec)) return std::nullopt;
    UiShots run;
    run.out = *dir;
    run.plan = default_plan();
    return run;
}

std::string file_name(const Step& step, std::uint32_t part) {
    return shell::lower_case(step.screen) + "-" + std::to_string(part) + ".png";
}

bool startup_shown(const App& app) {
    return app.ui_shots && app.ui_shots->current && app.ui_shots->current->screen == STARTUP;
}

void step(App& app, ui::Ctx& ctx) {
    if (!app.ui_shots) return;
    UiShots& run = *app.ui_shots;
    ctx.request_repaint();
    // Taking the image out means it is looked at once; one that arrives with no request open is
    // dropped.
    std::optional<widgets::Image> image = std::exchange(run.arrived, std::nullopt);

    if (image && run.requested) {
        run.requested = false;
        const float s = run.capture ? run.capture->offset : run.requested_offset;
        if (run.current) {
            write(run, *run.current, *image);
            ++run.part;
            const float h = run.capture ? run.capture->rect.GetHeight() : 0.0f;
            const float c = run.capture ? run.capture->content_height - 1.0f : -1.0f;
            // Another part follows while more than one point of content lies below the view. With
            // content 1500 and view 600, offset 0 gives 1499 > 600, so 600 is next; 600 gives 1499
            // > 1200, so 1200 is next. If the column stops at 900, 1499 > 1500 fails and the
            // screen ends after three files. Without a capture h is 0 and one file is enough.
            if (run.part < MAX_PARTS && h > 1.0f && c > s + h) {
                run.requested_offset = s + h;
                run.frames_to_wait = SETTLE_FRAMES;
            } else {
                run.current.reset();
                run.capture.reset();
            }
        }
        return;
    }

    if (!run.current) {
        run.requested = false;
        if (run.plan.empty()) {
            // run refers into ui_shots, so nothing may use it after this reset.
            app.ui_shots.reset();
            app.quitting = true;
            app.shots_done = true;
            return;
        }
        Step next = std::move(run.plan.back());
        run.plan.pop_back();
        app.go_to(static_cast<Page>(std::min<std::uint8_t>(next.page, static_cast<std::uint8_t>(Page::Settings))));
        if (next.workspace) ctx.memory.put(ui::make_id("page-workspace", next.workspace->key), next.workspace->index);
        if (next.first_run) arrange(app, *next.first_run, std::chrono::steady_clock::now());
        // Comes after arrange, so that a Setup just created is scrubbed too.
        scrub(app, ctx);
        run.current = std::move(next);
        run.requested_offset = 0.0f;
        run.frames_to_wait = SETTLE_FRAMES;
        run.part = 0;
        run.capture.reset();
        return;
    }
    // An open request blocks a second one until its image arrives. A new step thus waits eight
    // frames and makes its request on the ninth.
    if (run.frames_to_wait > 0 || run.requested) {
        if (run.frames_to_wait > 0) --run.frames_to_wait;
        return;
    }
    // Scrubbed again because fields could have been filled while the screen settled.
    scrub(app, ctx);
    run.requested = true;
}

}  // namespace core::ui_shots
