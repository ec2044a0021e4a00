// The encrypted-wallet setup screen, drawn by the frame loop while the
// application holds an onboarding state: the header, the last Vault
// message, and the onboarding panel, whose request starts the setup job.
#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "core/app/app.h"
#include "core/app/provision_job.h"
#include "core/theme/palette.h"
#include "core/ui/panel.h"
#include "core/widgets/cards.h"
#include "core/widgets/rows.h"
#include "types/network.h"

namespace core {

namespace {

constexpr float PANEL_WIDTH = 620.0f;

}  // namespace

bool App::setup_available() const { return lock && !vault.job && !vault.pending; }

ProvisionShared App::provision_shared() const {
    ProvisionShared shared;
    shared.wallet = wallet;
    shared.lock = lock;
    shared.network = network;
    shared.waker = waker;
    shared.sync_hold = sync_hold;
    return shared;
}

void App::submit_provision(ui::Ctx& ctx, ProvisionRequest request) {
    // A second click while the first request's job runs or waits must not
    // start another: the request is dropped here and wipes itself.
    if (vault.job || vault.pending) return;
    if (!lock) {
        vault.message = std::string(PROVISION_NO_LOCK);
        return;
    }
    vault.start_provision(ctx, std::move(request), provision_shared());
}

std::optional<ProvisionRequest> App::setup_panel(ui::Ui& ui, float width, bool available) {
    if (!onboarding) return std::nullopt;
    onboarding->waker = waker;
    return onboarding->show_panel(ui, width, available, network);
}

void App::setup_screen(ui::Ctx& ctx, ui::Ui& ui) {
    const Color dim = Color::hex(0xC8BCDB);
    const std::array<std::pair<std::string_view, Color>, 2> badges = {{
        {"Nothing is written until your words are confirmed", dim},
        {"2.0.1", dim},
    }};
    widgets::screen_header(ui, types::fmt(network), badges);
    ui.space(24.0f);

    std::optional<ProvisionRequest> request;
    const float height = std::max(0.0f, ui.max_rect.Max.y - ui.cursor.y);
    ui::scroll_area(ui, ui::make_id("setup-screen", "outer"), height, [&](ui::Ui& outer) {
        if (vault.message) ui::label(outer, *vault.message, ui::Text{13.0f, Palette::DANGER}, true);
        const float inner_height = std::max(0.0f, outer.max_rect.Max.y - outer.cursor.y);
        ui::scroll_area(outer, ui::make_id("setup-screen", "panel"), inner_height, [&](ui::Ui& area) {
            const float width = std::min(area.available_width(), PANEL_WIDTH);
            request = setup_panel(area, width, setup_available());
        });
    });
    if (request) submit_provision(ctx, std::move(*request));
}

}  // namespace core
