/*
 * Draws sample pages of the interface's widgets from fixed data and a little state kept in
 * Gallery. Once per frame, draw notes whether the page has changed, lays out the header with its
 * page selector, and hands the column below to the function for the current page. The page
 * functions write clicks back into Gallery, since the widgets are drawn anew on each frame.
 * Notices, rewards and confetti are only queued by the pages; draw shows them after the panel has
 * closed, whichever page is current.
 */
#include "core/app/gallery.h"

#include <cmath>
#include <numbers>

#include "core/theme/palette.h"
#include "core/theme/theme.h"
#include "core/ui/panel.h"
#include "core/widgets/cards.h"
#include "core/widgets/format.h"
#include "core/widgets/qr.h"
#include "core/widgets/rows.h"

namespace core::app {
namespace {

using widgets::Rich;

// One sample for the shortened rows, the copy field and the QR code. REQUEST repeats it in full,
// so the two have to be changed together.
constexpr std::string_view ADDRESS = "cv1q8x2m5hz0r6w3lk4f9t7c2ps5n8v0yd3j6gqe4u9aw2r7tx5ck8m3h0zl6fn9s4p";
// The memo is percent-encoded as a URL needs it: %20 is a space and %E2%80%94 the three UTF-8
// bytes of a dash.
constexpr std::string_view REQUEST =
    "https://wallet.corvantis.example/#pay=cv1q8x2m5hz0r6w3lk4f9t7c2ps5n8v0yd3j6gqe4u9aw2r7tx5ck8m3h0zl6fn9s4p"
    "&amount=12.5&memo=Invoice%2042%20%E2%80%94%20coffee%20beans";
constexpr std::string_view HASH = "9f2c4e1a7b3d5f608e9a1c2b3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f6a";

// A light sheet for the widgets that are drawn in ink (dashboard figures).
void hero_sheet(ui::Ui& ui, float height, const std::function<void(ui::Ui&)>& body) {
    const float w = ui.available_width();
    // The background has to lie behind the content, yet its height is known only once the content
    // is laid out. The slot is therefore opened before the body runs and filled after it.
    ui::ShapeSlot slot;
    slot.open(ui.painter);
    ui::Ui inner = ui.child(ui::Dir::TopDown, w);
    const ImVec2 origin = inner.max_rect.Min;
    // Insets of 24 at the sides and 20 at the top: a sheet 600 wide leaves 552 for the content.
    // The cursor is moved too, as it would otherwise still stand at the old corner.
    inner.max_rect.Min = ImVec2(origin.x + 24, origin.y + 20);
    inner.max_rect.Max.x = origin.x + w - 24;
    inner.cursor = inner.max_rect.Min;
    body(inner);
    // The 40 is the top inset and an equal one below. With a height of 120, content 60 tall keeps
    // the sheet at 120, while content 100 tall stretches it to 140.
    const ImRect r(origin, ImVec2(origin.x + w, origin.y + std::max(height, inner.used_height() + 40)));
    slot.begin_fill();
    ui::paint_gradient_rect(ui, r, 28.0f, false, [](float s) {
        return theme::lerp_color(theme::brand_gradient(s), Color::rgb(255, 255, 255), 0.25f);
    });
    slot.close();
    // The child is not adopted by its parent, so this call is what reserves the sheet's space and
    // moves later widgets below it.
    ui.allocate(r.GetSize());
}

// The buttons on this page do nothing when clicked: their results are dropped. The switches, the
// segment and the password are kept in Gallery and so last from frame to frame.
void controls_page(Gallery& g, ui::Ui& ui) {
    widgets::paired_cards(
        ui, "gallery-controls",
        [&](ui::Ui& col) {
            widgets::titled_card(col, "Buttons", [&](ui::Ui& c) {
                ui::horizontal(c, [&](ui::Ui& row) {
                    widgets::ghost_button(row, "Ghost button");
                    widgets::primary_button_width(row, "Primary action", true, false, 0.0f);
                    widgets::primary_button_width(row, "Disabled", false, false, 0.0f);
                });
                c.space(6.0f);
                const std::string_view row_labels[] = {"Confirm", "Edit", "Cancel"};
                widgets::button_row(c, row_labels);
            });
        },
        [&](ui::Ui& col) {
            widgets::titled_card(col, "Switches", [&](ui::Ui& c) {
                widgets::check(c, g.switch_on, "Reduce motion");
                widgets::check(c, g.switch_off, "Play a sound for mining rewards");
                // The flag belongs to the Ui and not to one widget, so it is set back right after
                // the row; otherwise whatever is added below would be disabled as well.
                c.enabled = false;
                widgets::check(c, g.switch_disabled, "Close to tray (unavailable here)");
                c.enabled = true;
            });
        });
    ui.space(24.0f);
    widgets::titled_card(ui, "Segmented control and workspaces", [&](ui::Ui& c) {
        const std::string_view options[] = {"Day", "Week", "Month", "Year"};
        // A value comes back only on a click, and the control keeps no choice of its own here, so
        // the index is stored for the next frame.
        if (auto clicked = widgets::segmented(c, "gallery-range", options, g.segment)) g.segment = *clicked;
        c.space(6.0f);
        const std::string_view spaces[] = {"Send", "Offline signing", "Address book"};
        views::workspace_switch(c, "gallery", spaces);
        widgets::text_field(c, "gallery-password", "Vault password", "At least 12 characters", g.password);
    });
    ui.space(24.0f);
    hero_sheet(ui, 120.0f, [&](ui::Ui& c) {
        ui::label(c, "Dashboard actions", ui::Text{13.0f, Palette::INK, ui::Family::Proportional, true});
        ui::horizontal(c, [&](ui::Ui& row) {
            fx::hero_button(row, "send", "Send", true);
            fx::hero_button(row, "receive", "Receive", false);
        });
    });
}

void cards_page(Gallery&, ui::Ui& ui) {
    widgets::paired_cards(
        ui, "gallery-cards",
        [&](ui::Ui& col) {
            widgets::titled_card(col, "Node", [&](ui::Ui& c) {
                widgets::kv(c, "Network", Rich{"mainnet"});
                // The banner further down spells out the same height as plain text; a new number
                // has to be entered in both places.
                widgets::kv(c, "Height", Rich{widgets::format_int(1'284'377)});
                widgets::kv(c, "Tip", Rich(widgets::short_hex(HASH)).mono());
            });
        },
        [&](ui::Ui& col) {
            widgets::titled_card(col, "Payment", [&](ui::Ui& c) {
                widgets::data_row(c, "Recipient", Rich{widgets::short_hex(ADDRESS)}, false);
                widgets::data_row(c, "Amount", Rich{"12.5 CORVA"}, false);
                widgets::data_row(c, "Fee", Rich{"0.0001 CORVA"}, false);
                widgets::data_row(c, "Memo", Rich{"Invoice 42 — coffee beans, roasted last Tuesday, two bags"}, true);
            });
        });
    ui.space(24.0f);
    widgets::two_columns(
        ui,
        [&](ui::Ui& col) {
            widgets::status_banner(col, Palette::SUCCESS, false, "Synced with the network", [&](ui::Ui& b) {
                b.space(6.0f);
                ui::label(b, "All 1,284,377 blocks are checked. New blocks arrive every 15 seconds or so.",
                          ui::Text{13.0f, Palette::MUTED}, true);
            });
        },
        [&](ui::Ui& col) {
            widgets::card(col, [&](ui::Ui& c) {
                // The three rows are literals and nothing adds them up: 12.50000000 and 0.00010000
                // give the 12.50010000 of the total, which must be kept right by hand.
                widgets::summary_row(c, "Amount", Rich{"12.50000000"}, false);
                widgets::summary_row(c, "Fee", Rich{"0.00010000"}, false);
                widgets::summary_row(c, "Total Σ", Rich{"12.50010000"}, true);
            });
        });
    ui.space(24.0f);
    const std::pair<std::string_view, Color> items[] = {{"Locked", Palette::MUTED},
                                                        {"Auto-lock 5 min", Palette::NOTICE}};
    widgets::screen_header(ui, "VAULT", items);
    ui.space(24.0f);
    widgets::card(ui, [&](ui::Ui& c) {
        widgets::empty_state(c, "No payments yet", "Payments you send or receive show up here, newest first.");
    });
}

void displays_page(Gallery& g, ui::Ui& ui) {
    hero_sheet(ui, 120.0f, [&](ui::Ui& c) {
        ui::label(c, "Balance", ui::Text{13.0f, Palette::INK, ui::Family::Proportional, true});
        fx::odometer(c, g.balance, 8, Palette::INK);
    });
    ui.space(24.0f);
    widgets::titled_card(ui, "Metrics", [&](ui::Ui& c) {
        widgets::metric_grid(c, {widgets::StatCell{"Hash rate", "1.50 kH/s", Palette::TEXT},
                                 widgets::StatCell{"Peers", "12", Palette::SUCCESS},
                                 widgets::StatCell{"Last block", widgets::ago(1000, 1042), Palette::TEXT},
                                 widgets::StatCell{"Mempool", "3 · 1.2 kB", Palette::NOTICE}});
    });
    ui.space(24.0f);
    widgets::paired_cards(
        ui, "gallery-displays",
        [&](ui::Ui& col) {
            widgets::titled_card(col, "Badges and dots", [&](ui::Ui& c) {
                ui::horizontal(c, [&](ui::Ui& row) {
                    widgets::badge(row, "SYNCED", Palette::SUCCESS);
                    widgets::badge(row, "STALLED", Palette::DANGER);
                    widgets::badge(row, "TESTNET", Palette::NOTICE);
                    widgets::dot(row, Palette::SUCCESS, false);
                    widgets::dot(row, Palette::DANGER, false);
                    widgets::dot(row, Palette::NOTICE, false);
                });
                // The three bars cover both ends of the range and a value between them, the first
                // with an empty label.
                widgets::progress(c, "", 0.0f);
                c.space(4.0f);
                widgets::progress(c, "Checking blocks — 35 %", 0.35f);
                c.space(4.0f);
                widgets::progress(c, "Done", 1.0f);
            });
        },
        [&](ui::Ui& col) {
            widgets::titled_card(col, "Formatters", [&](ui::Ui& c) {
                // The largest value 64 unsigned bits can hold, and so the longest number the
                // formatter can be given.
                widgets::kv(c, "format_int", Rich{widgets::format_int(18'446'744'073'709'551'615ull)});
                widgets::kv(c, "format_hashrate", Rich{widgets::format_hashrate(2.5e9)});
                // A gap of 7,300 seconds lies just past two hours, which are 7,200.
                widgets::kv(c, "ago", Rich{widgets::ago(1'000, 1'000 + 7'300)});
                widgets::kv(c, "compact_amount", Rich{reward::compact_amount(123'456'789)});
            });
        });
    ui.space(24.0f);
    widgets::titled_card(ui, "Receiving address", [&](ui::Ui& c) { widgets::copyable(c, ADDRESS); });
}

// Paints the points of fx::land_points as a sphere seen from the front: each is turned about the
// vertical axis, then tilted about the horizontal one, and dropped if it ends up behind. The
// arithmetic takes the points to lie on a sphere of radius 1.
void globe(ui::Ui& ui, float size, float turn) {
    const ImRect r = ui.allocate(ImVec2(size, size));
    const ImVec2 c = r.GetCenter();
    const float radius = size * 0.46f;
    // The glow reaches past the allocated square: at size 260 the radius is 119.6 and the glow
    // 149.5, against a half side of 130.
    widgets::paint_mesh(ui, widgets::radial_shape(c, radius * 1.25f, Color::hex(0x7650D8, 90)));
    ui::paint_circle(ui, c, radius, Color::hex(0x251C3A, 200));
    const float cs = std::cos(turn), sn = std::sin(turn);
    // Leans the top towards the viewer: the point (0, 1, 0) lands at y 0.94 and z 0.34, so it
    // stays visible at any turn.
    const float tilt = 0.35f, ct = std::cos(tilt), st = std::sin(tilt);
    for (const auto& p : fx::land_points()) {
        const float x = p[0] * cs + p[2] * sn;
        // The depth after the turn alone; the tilt below needs this value and not the point's own
        // p[2].
        const float z0 = -p[0] * sn + p[2] * cs;
        const float y = p[1] * ct - z0 * st;
        const float z = p[1] * st + z0 * ct;
        if (z < 0.0f) continue;  // the far side
        // Points fade towards the rim: 80 at z 0, 167 at z 0.5 and 255 at z 1. A z above 1 would
        // no longer fit the eight bits.
        const auto a = static_cast<std::uint8_t>(80 + 175 * z);
        // Screen y grows downwards, hence the minus. The colour follows x from left to right, with
        // -1 to 1 mapped onto 0 to 1 of the gradient.
        ui::paint_circle(ui, ImVec2(c.x + x * radius, c.y - y * radius), 1.6f,
                         theme::brand_gradient(0.5f + 0.5f * x).scaled(static_cast<float>(a) / 255.0f));
    }
}

void qr_page(Gallery&, ui::Ui& ui) {
    widgets::paired_cards(
        ui, "gallery-qr",
        [&](ui::Ui& col) {
            widgets::titled_card(col, "Address", [&](ui::Ui& c) {
                ui::horizontal(c, [&](ui::Ui& row) {
                    widgets::qr_code(row, ADDRESS, 200.0f);
                    // Empty text, to show what the widget draws when it has nothing to encode.
                    widgets::qr_code(row, "", 110.0f);
                });
                c.space(14.0f);
                ui::label(c, widgets::short_hex(ADDRESS), ui::Text{12.5f, Palette::MUTED, ui::Family::Monospace});
            });
        },
        [&](ui::Ui& col) {
            widgets::titled_card(col, "Payment request", [&](ui::Ui& c) {
                widgets::qr_code(c, REQUEST, 200.0f);
                c.space(14.0f);
                // Beyond what a QR code can hold: the largest one takes 2,953 bytes, and
                // lower-case letters need byte mode. The widget has to cope with text that has no
                // code.
                const std::string too_long(3000, 'x');
                widgets::qr_code(c, too_long, 200.0f);
            });
        });
    ui.space(24.0f);
    widgets::paired_cards(
        ui, "gallery-globe",
        [&](ui::Ui& col) {
            widgets::titled_card(col, "Logo", [&](ui::Ui& c) {
                ui::horizontal(c, [&](ui::Ui& row) {
                    widgets::logo(row, 18.0f);
                    widgets::logo(row, 48.0f);
                    widgets::logo(row, 96.0f);
                });
            });
        },
        [&](ui::Ui& col) {
            // The turn is a constant, so the globe stands still and looks the same in each frame.
            widgets::titled_card(col, "Peers around the world", [&](ui::Ui& c) { globe(c, 260.0f, 0.6f); });
        });
}

// `entered` is true for a single frame after a page change. Without that test the samples would be
// queued again on each frame the page is open.
void notices_page(Gallery& g, ui::Ui& ui, bool entered) {
    ui::Ctx& ctx = *ui.ctx;
    const Color burst[] = {Palette::SUCCESS, Palette::NOTICE, Color::hex(0xE79CEF), Color::hex(0x78DBEC)};
    if (entered) {
        g.toasts.push(ctx, "Copied", Palette::SUCCESS);
        g.toasts.push(ctx, "That address does not check out. Nothing was sent.", Palette::DANGER);
        g.toasts.push(ctx, "Payment submitted: " + reward::compact_amount(150'000'000), Palette::NOTICE);
        g.rewards.queue.push_back(reward::Reward{250'000'000, 3});
        // The burst starts at mid-width and a little above the middle: at 1280 by 720 that is
        // (640, 324).
        fx::celebrate(g.confetti, ctx, burst, ImVec2(ctx.screen_size().x * 0.5f, ctx.screen_size().y * 0.45f));
    }
    widgets::titled_card(ui, "Notices", [&](ui::Ui& c) {
        // The durations are plain text and not read from the widgets, so a change to their timing
        // has to be carried over here by hand.
        ui::label(c,
                  "Toasts stack in the bottom-right corner, newest lowest, and live four seconds. Reward notices show "
                  "in the top-right corner for 2.8 seconds each.",
                  ui::Text{13.0f, Palette::MUTED}, true);
        c.space(8.0f);
        const std::string_view labels[] = {"Push a toast", "Reward notice", "Confetti"};
        if (auto i = widgets::button_row(c, labels)) {
            if (*i == 0) g.toasts.push(ctx, "Saved. Nothing else was changed.", Palette::SUCCESS);
            if (*i == 1) g.rewards.queue.push_back(reward::Reward{100'000'000, 1});
            if (*i == 2) {
                // Cleared first, so that celebrate finds no earlier burst on record when the
                // button is pressed again.
                g.confetti.last_celebration.reset();
                fx::celebrate(g.confetti, ctx, burst, ImVec2(ctx.screen_size().x * 0.5f, ctx.screen_size().y * 0.45f));
            }
        }
    });
}

}  // namespace

// A page at index 2 titled "Two Words" would give "gallery-3-two-words.png". The modulo keeps the
// title lookup in range for a larger index, while the number is taken from the index as given.
std::string gallery_shot_name(std::size_t page) {
    std::string slug;
    for (char c : GALLERY_PAGES[page % GALLERY_PAGES.size()])
        slug.push_back(c == ' ' ? '-' : static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    return "gallery-" + std::to_string(page + 1) + "-" + slug + ".png";
}

void Gallery::draw(ui::Ctx& ctx) {
    // Compared before `shown` is updated, so this holds for one frame per change. It restarts the
    // page's entry animation and lets the notices page queue its samples.
    const bool entered = shown != page;
    if (entered) page_since = ctx.now();
    shown = page;
    const ImVec2 screen = ctx.screen_size();
    {
        // The block ends the panel's life before the overlays are drawn below, which keeps them
        // out of its layout.
        ui::Panel panel(ctx, "##gallery", ImRect(ImVec2(0, 0), screen), 18.0f);
        ui::Ui& ui = panel.ui();
        ui::Ui head = ui.child(ui::Dir::LeftToRight, ui.available_width(), 38.0f);
        widgets::logo(head, 28.0f);
        ui::label(head, "CORVANTIS · WIDGET GALLERY", ui::Text{13.0f, Palette::TEXT, ui::Family::Proportional, true});
        ui::Ui rest = head.child(ui::Dir::RightToLeft, head.available_width(), 38.0f);
        // The selector's area is pinned between the title's end and the header's right edge. Its
        // cursor starts at that right edge, because this child lays out from right to left.
        rest.max_rect.Min.x = head.cursor.x;
        rest.max_rect.Max.x = head.max_rect.Max.x;
        rest.cursor.x = rest.max_rect.Max.x;
        // Room for five segments of 130 and 8 more, 658 in all; another page needs a wider
        // selector.
        ui::Ui seg = rest.child(ui::Dir::TopDown, 5 * 130.0f + 8.0f);
        // A click changes `page` after the comparison above, so the new page is drawn in this
        // frame already but counts as entered only in the next one.
        if (auto clicked = widgets::segmented(seg, "gallery-page", GALLERY_PAGES, page)) page = *clicked;
        // Sizes are passed outwards step by step, selector to right part to header to panel, so
        // the space below starts under the finished header.
        rest.adopt(seg);
        head.used.Add(rest.used);
        ui.adopt(head);
        ui.space(8.0f);
        const float progress = fx::ease_since(ctx, page_since);
        // The title is looked up without a modulo here, so `page` must be a valid index, although
        // the switch would send a larger one to the notices page.
        widgets::page_column(ui, GALLERY_PAGES[page], std::nullopt, progress, [&](ui::Ui& col) {
            switch (page) {
                case 0: controls_page(*this, col); break;
                case 1: cards_page(*this, col); break;
                case 2: displays_page(*this, col); break;
                case 3: qr_page(*this, col); break;
                default: notices_page(*this, col, entered); break;
            }
            col.space(24.0f);
        });
    }
    // Called on each frame and for each page, so a notice queued on the notices page goes on
    // showing after a switch to another.
    rewards.show(ctx, false, false);
    toasts.show(ctx);
    confetti.show(ctx);
}

}  // namespace core::app
