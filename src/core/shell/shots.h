// The screenshot run: an unattended tour over a fixed plan of screens
// (pages, their workspaces and the getting-ready panel). Each screen is
// shown for eight frames, shot, written as a PNG, and a page taller than
// its view is scrolled and shot again, up to ten files a screen. When the
// plan is done the window closes.
//
// A run starts only when CORVANTIS_UI_SHOTS names an existing directory.
// Every step clears the Recovery reveals and wipes the secret inputs, so
// no screenshot can hold a recovery phrase or a password.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <imgui.h>
#include <imgui_internal.h>

#include "core/app/settings.h"
#include "core/ui/context.h"
#include "core/widgets/qr.h"

namespace core {
struct App;
}

namespace core::ui_shots {

inline constexpr std::uint32_t SETTLE_FRAMES = 8;
inline constexpr std::uint32_t MAX_PARTS = 10;
inline constexpr std::string_view STARTUP = "Startup";

struct Workspace {
    std::string key;  // the page's workspace identifier, "settings"
    std::uint32_t index = 0;
};

// The first-run panel's screens a step arranges.
enum class FirstRun : std::uint8_t { Choose, Create, CreateVerified, Restore, Refused, Resume, Backup };

struct Step {
    std::string screen;  // names the files: lower case, "-", part, ".png"
    std::uint8_t page = 0;
    std::optional<Workspace> workspace;
    std::optional<FirstRun> first_run = std::nullopt;
};

// What the page column (or the getting-ready panel) showed this frame.
struct CaptureArea {
    ImRect rect;
    float content_height = 0.0f;
    float offset = 0.0f;  // the scroll offset actually in force
};

struct UiShots {
    std::filesystem::path out;
    std::vector<Step> plan;  // taken from the back
    std::optional<Step> current;
    std::optional<CaptureArea> capture;
    float requested_offset = 0.0f;
    std::uint32_t frames_to_wait = 0;
    std::uint32_t part = 0;
    bool requested = false;
    // The window's image of the frame the request was made in, handed in
    // by the window runner.
    std::optional<widgets::Image> arrived;
};

// The fixed plan, "Startup" last so it is shot first.
std::vector<Step> default_plan();

// The first-run panel's screens, for a run that starts without a wallet:
// the choice, the create flow with its words hidden and once verified, the
// restore flow, a refusal, the resume state and the backup flow.
std::vector<Step> first_run_plan();

// A run when CORVANTIS_UI_SHOTS names an existing directory; none for an
// unset or empty variable or anything else.
std::optional<UiShots> install(const app::EnvLookup& env);

// "settings-vault-3.png"
std::string file_name(const Step& step, std::uint32_t part);

// The driver, last in every frame. Does nothing without a run. When the
// plan runs out the run is dropped and `App::shots_done` set, and the
// window closes as on "Quit".
void step(App& app, ui::Ctx& ctx);

// Whether the current step draws the getting-ready panel in place of the
// shell.
bool startup_shown(const App& app);

}  // namespace core::ui_shots
