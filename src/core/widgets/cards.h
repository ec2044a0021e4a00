// Containers every screen is built from: cards on a painted sheet, pairs of
// cards that share one height, two columns, the scrolling page column, the
// narrow centred column, gutter panels, status banners and the framed header
// strip of the Vault screens.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/theme/color.h"
#include "core/ui/panel.h"
#include "core/ui/ui.h"

namespace core::widgets {

// Card bookkeeping of the GUI thread: nesting depth, the floor a pair sets
// for its outermost cards, and the outer heights those cards reached.
inline thread_local std::uint32_t CARD_DEPTH = 0;
inline thread_local float CARD_FLOOR = 0.0f;
inline thread_local std::vector<float> ROW_HEIGHTS;

// Painted behind a card: shadow (elevated only), base, the top sheen and the
// pointer halo. Paints through `ui` into the current channel.
void card_sheet(ui::Ui& ui, const ImRect& rect, bool elevated);

void card(ui::Ui& ui, const std::function<void(ui::Ui&)>& body);
void titled_card(ui::Ui& ui, std::string_view title, const std::function<void(ui::Ui&)>& body);
void paired_cards(ui::Ui& ui, std::string_view pair_key, const std::function<void(ui::Ui&)>& left,
                  const std::function<void(ui::Ui&)>& right);
void two_columns(ui::Ui& ui, const std::function<void(ui::Ui&)>& left, const std::function<void(ui::Ui&)>& right);
// `max_width` of none: no limit. `progress` below 1 fades the column in and
// slides it up from 26 points below. A probe forces the scroll offset and
// reads back the view.
void page_column(ui::Ui& ui, std::string_view page, std::optional<float> max_width, float progress,
                 const std::function<void(ui::Ui&)>& body, ui::ScrollProbe* probe = nullptr);
void narrow_column(ui::Ui& ui, const std::function<void(ui::Ui&)>& body);
// The empty gutter panels around the page; returns the rectangle left for it.
ImRect plate_gutters(ui::Ctx& ctx, const ImRect& screen);
// A frame: `margin` inside it on each side, the body at the width left,
// and the fill painted behind the body once its height is known.
void framed(ui::Ui& ui, ImVec2 margin, float rounding, Color fill, const std::function<void(ui::Ui&)>& body);
// The framed notice of the chain and backup banners; the fill is the
// caller's (the dead-branch notice keeps the default).
void status_banner(ui::Ui& ui, Color colour, bool live, std::string_view title,
                   const std::function<void(ui::Ui&)>& body, Color fill = Color::hex(0x3A2E51, 246));
void screen_header(ui::Ui& ui, std::string_view badge_text, std::span<const std::pair<std::string_view, Color>> items);

}  // namespace core::widgets
