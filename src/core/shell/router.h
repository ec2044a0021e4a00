// The page body: the node-error box with the legacy pruned-chain banner,
// then exactly one page view for App::page. Pages whose screens come later
// are stubs that name themselves.
#pragma once

#include <optional>
#include <string_view>

#include "core/app/app.h"

namespace core::shell {

inline constexpr std::string_view LEGACY_PRUNED_TEXT =
    "This pruned chain cannot be migrated safely. Core can back up its chain state and start a verified resync. "
    "Wallet keys and history are preserved.";

// What the legacy pruned-chain banner shows, tested in this order.
enum class LegacyBanner : std::uint8_t { Hidden, Running, Confirming, Offering };
LegacyBanner legacy_banner(const App& app);

// The spinner's box, the radius its dots sit on and their own radius.
struct SpinnerSize {
    float box = 18.0f;
    float ring = 7.0f;
    float dot = 1.8f;
};
// Eight dots round a circle, the brightest one turning once a second.
void spinner(ui::Ui& ui, SpinnerSize size = {});

}  // namespace core::shell

namespace core {

// The page column's width limit: 720 points on Send and Settings.
std::optional<float> page_max_width(Page page);

}  // namespace core

namespace core::views {

void dashboard(App& app, ui::Ui& ui);
void send(App& app, ui::Ctx& ctx, ui::Ui& ui);
void receive(App& app, ui::Ctx& ctx, ui::Ui& ui);
void activity(App& app, ui::Ctx& ctx, ui::Ui& ui);
void mining(App& app, ui::Ctx& ctx, ui::Ui& ui);
void network(App& app, ui::Ctx& ctx, ui::Ui& ui);
void settings(App& app, ui::Ctx& ctx, ui::Ui& ui);

}  // namespace core::views
