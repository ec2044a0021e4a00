// The Mining page: places the mining card, the Difficulty and Rewards pair
// and the list of rewards still locked, handing each its inputs.
#include "core/pages/mining.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "core/app/settings.h"
#include "core/shell/notices.h"
#include "core/shell/router.h"
#include "core/theme/palette.h"
#include "core/widgets/buttons.h"
#include "core/widgets/cards.h"
#include "core/widgets/format.h"
#include "core/widgets/rows.h"

namespace core::views {

namespace {

// The page's keyboard stops in drawing order.
struct TabStop {
    ImGuiID id = 0;
    ImRect rect;
};
using TabStops = std::vector<TabStop>;

// The item the toolkit placed last (a control's own sensing area).
TabStop last_item(const ui::Ctx& ctx) { return TabStop{ctx.imgui->LastItemData.ID, ctx.imgui->LastItemData.Rect}; }

// Tab and Shift+Tab step through the page's controls, the ring shown. The
// toolkit's own tab request starts over at the first item whenever no item
// is active, so it never gets past the first control of a page like this
// one; it is cancelled and the step made here.
void step_focus(ui::Ctx& ctx, const TabStops& stops) {
    ImGuiContext& g = *ctx.imgui;
    // A text being edited (the palette's query among them) keeps its Tab.
    if (stops.empty() || g.ActiveId != 0 || g.IO.KeyCtrl || !ImGui::IsKeyPressedMap(ImGuiKey_Tab, true)) return;
    ImGui::NavMoveRequestCancel();
    const auto n = static_cast<std::ptrdiff_t>(stops.size());
    std::ptrdiff_t at = -1;
    for (std::ptrdiff_t i = 0; i < n; ++i)
        if (stops[static_cast<std::size_t>(i)].id == g.NavId) at = i;
    std::ptrdiff_t next = 0;
    if (g.IO.KeyShift)
        next = at <= 0 ? n - 1 : at - 1;
    else
        next = at < 0 || at + 1 >= n ? 0 : at + 1;
    const TabStop& stop = stops[static_cast<std::size_t>(next)];
    ImGui::SetFocusID(stop.id, ImGui::GetCurrentWindow());
    g.NavDisableHighlight = false;
    g.NavDisableMouseHover = true;
    ImGui::ScrollToRect(ImGui::GetCurrentWindow(), stop.rect);
}

void mining_card(App& app, ui::Ui& ui, bool mining_on, const WalletView& view, TabStops& stops) {
    ui::Ctx& ctx = *ui.ctx;
    const node::StatusSnap empty;
    const node::StatusSnap& s = app.status ? *app.status : empty;
    widgets::card(ui, [&](ui::Ui& c) {
        reward_sound_switch(app, c);
        stops.push_back(last_item(ctx));
        if (app.mining_notice) ui::label(c, *app.mining_notice, ui::Text{11.5f, Palette::MUTED}, true);
        c.space(4.0f);
        {
            ui::Ui column = c.child(ui::Dir::TopDown, c.available_width());
            column.centred = true;
            const ui::Response orb = mining_orb(app, column, mining_on);
            stops.push_back(TabStop{orb.id, orb.rect});
            c.adopt(column);
        }
        c.space(14.0f);
        block_strip(app, c, mining_on, tip_height(app));
        if (mining_on && app.status && !s.mining_hold.empty())
            ui::label(c, "Waiting: " + s.mining_hold, ui::Text{14.0f, Palette::MUTED}, true);
        c.space(16.0f);

        const std::string rate = widgets::format_hashrate(app.hashrate_smoothed);
        const std::string found = widgets::format_int(s.blocks_found);
        const std::string mined = corva_compact(view.reachable ? lifetime_mined(view) : 0);
        const std::string hashes = widgets::format_int(s.hashes_total);
        widgets::metric_grid(c, {{
                                    {"HASHRATE", rate, mining_on ? Palette::NOTICE : Palette::MUTED},
                                    {"THIS SESSION", found, Palette::SUCCESS},
                                    {"LIFETIME MINED", mined, Palette::TEXT},
                                    {"TOTAL HASHES", hashes, Palette::TEXT},
                                }});
        hashrate_chart(c, app.hashrate_history);

        c.space(16.0f);
        ui::label(c, "CPU threads", ui::Text{12.0f, Palette::MUTED});
        c.space(4.0f);
        const ui::Response slider = mining_threads_slider(app, c, max_mining_threads());
        stops.push_back(TabStop{slider.id, slider.rect});
        c.space(4.0f);
        ui::label(c,
                  "Each thread holds its own Argon2 workspace. Leave one core for the wallet. Change lands on the next "
                  "template — no restart.",
                  ui::Text{11.0f, Palette::MUTED}, true);
        c.space(14.0f);
        ui::label(c, "GPU", ui::Text{12.0f, Palette::MUTED});
        c.space(4.0f);
        bool gpu = app.gpu_mining;
        const bool flipped = widgets::check(c, gpu, "Mine with the GPU instead of CPU threads");
        stops.push_back(last_item(ctx));
        if (flipped) {
            app.gpu_mining = gpu;
            app::save_flag(app.data_dir, "gpu_mining", gpu);
            // The node's GPU switch is an atomic: no lock is taken.
            if (app.node_ops.set_gpu_mining) (void)app.node_ops.set_gpu_mining(gpu);
        }
        c.space(4.0f);
        ui::label(c,
                  "Experimental. Replaces the CPU threads above while on. The GPU must pass a self-test against the "
                  "CPU hash first, every GPU hit is recomputed on the CPU before a block is sent, and on any mismatch "
                  "or driver error the GPU switches itself off.",
                  ui::Text{11.0f, Palette::MUTED}, true);
    });
}

void unlocking_card(const App& app, ui::Ui& ui, const WalletView& view) {
    if (!view.reachable) return;
    const std::uint64_t maturity = coinbase_maturity(app);
    const std::vector<Unlocking> entries = unlocking(view, tip_height(app), maturity);
    if (entries.empty()) return;
    const auto m = static_cast<float>(std::max<std::uint64_t>(maturity, 1));
    ui.space(14.0f);
    widgets::card(ui, [&](ui::Ui& c) {
        widgets::kicker(c, "Rewards unlocking soon");
        c.space(10.0f);
        for (const Unlocking& e : entries) {
            immature_reward_row(c, e.value, e.blocks_left);
            c.space(3.0f);
            widgets::progress(c, "", 1.0f - std::min(static_cast<float>(e.blocks_left) / m, 1.0f));
            c.space(9.0f);
        }
    });
}

}  // namespace

void mining(App& app, ui::Ctx& ctx, ui::Ui& ui) {
    // One read of the node's switch serves the whole frame, also after the
    // orb has flipped it.
    const bool mining_on = node_mining(app);
    const std::shared_ptr<const WalletView> view = app.view();
    TabStops stops;
    mining_card(app, ui, mining_on, *view, stops);
    ui.space(14.0f);
    const std::uint64_t difficulty = app.status ? app.status->difficulty : 0;
    widgets::paired_cards(
        ui, "row-2623", [&](ui::Ui& left) { difficulty_card(left, difficulty, app.hashrate_smoothed); },
        [&](ui::Ui& right) { rewards_card(app, right); });
    unlocking_card(app, ui, *view);
    if (!app.palette_query) step_focus(ctx, stops);
}

}  // namespace core::views
