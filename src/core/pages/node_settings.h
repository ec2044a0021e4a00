// The Node workspace of the Settings page: how far the wallet scanned, the
// data folder, the rescan and the chain resync behind confirmations, the
// prune switch and the UPnP switch; then the Window card.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/app/app.h"
#include "types/result.h"

namespace core::views {

inline constexpr std::string_view PRUNE_REFUSED_TEXT =
    "Already pruned — Resync chain from a seed to store full history again";
inline constexpr std::string_view PRUNE_ON_TEXT = "Prune on — bodies older than 500 blocks will be dropped";
inline constexpr std::string_view UPNP_ON_TEXT = "UPnP on — the router is asked at the next start";
inline constexpr std::string_view UPNP_OFF_TEXT =
    "UPnP off from the next start. A mapping that is already open closes when the wallet quits.";
inline constexpr std::string_view RESCAN_STARTED_TEXT = "Rescanning from genesis…";
inline constexpr std::string_view NO_NODE_TEXT = "Node is not running";

// The node's answer to a prune switch, filled once by its one-shot thread.
struct PruneSlot {
    std::mutex mu;
    bool on = false;
    std::optional<types::Result<void, std::string>> value;
};

void node_workspace(App& app, ui::Ctx& ctx, ui::Ui& ui);
void window_card(App& app, ui::Ui& ui);
void about_workspace(const App& app, ui::Ui& ui);

}  // namespace core::views
