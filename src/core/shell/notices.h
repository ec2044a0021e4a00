// Small pieces several screens share: the compact coin amount, the reason
// shown under a peer count of zero and the dead-branch banner with its
// two-step resync confirmation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/app/app.h"

namespace core::views {

// Whole CORVA grouped by thousands, then "." and the fraction with its
// trailing zeros trimmed: 123,456,789,012 darks → "1,234.56789012". No
// sign, no unit.
std::string corva_compact(std::uint64_t darks);
// Whole CORVA grouped by thousands, ".", then exactly eight digits:
// 123,450,000,000 darks → "1,234.50000000".
std::string grouped_amount(std::uint64_t darks);

// Why a node shows no live peer, or none when it has peers or nothing is
// known yet. `blocks` is the caller's block count; while the chain loads
// the snapshot's own count is named instead.
std::optional<std::string> peers_zero_reason(const App& app, std::uint64_t live_peers, std::uint64_t blocks);

// The "Stuck on a dead branch" banner. Its first button only opens the
// confirmation (App::resync_confirm); "Resync now" there starts the resync,
// "Cancel" closes it again. `has_depth`: the fork depth is known.
void dead_branch_notice(App& app, ui::Ui& ui, bool has_depth, std::uint64_t depth);

}  // namespace core::views
