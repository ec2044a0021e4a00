/*
 * Draws the Receive page: the address with its QR code, advice on reuse and the scan status, or
 * the counter workspace when that is selected. receive takes one wallet view for the frame and
 * turns it into a ReceiveAddress, whose usable flag decides whether the text is an address to
 * encode and copy or a notice to read. The cards only draw the values handed to them. The layout
 * is two columns where there is room and one stack otherwise.
 */
#include "core/pages/receive.h"

#include <array>
#include <string_view>

#include "core/pages/counter.h"
#include "core/shell/router.h"
#include "core/theme/palette.h"
#include "core/widgets/cards.h"
#include "core/widgets/format.h"
#include "core/widgets/qr.h"
#include "core/widgets/rows.h"

namespace core::views {

namespace {

constexpr Color WARNING = Color::hex(0xFFC85C);
// The order matters: receive compares the selected index with 1 to open the counter.
constexpr std::array<std::string_view, 2> WORKSPACES = {"Receive CORVA", "Invoices \xC2\xB7 Counter"};

void copy_address(App& app, ui::Ctx& ctx, const std::string& text) {
    ImGui::SetClipboardText(text.c_str());
    app.toasts.push(ctx, "Address copied", Palette::SUCCESS);
}

void reuse_card(ui::Ui& ui) {
    widgets::kicker(ui, "Safe to reuse");
    ui.space(10.0f);
    ui::Ui row = ui.child(ui::Dir::LeftToRight, ui.available_width(), 0.0f);
    row.spacing.x = 4.0f;
    const ui::Text line{12.5f, Palette::SUCCESS};
    const char* const headline = "Hand this address out as often as you like";
    // The row is as high as its headline, or 10 px if that is more, so it has room for the dot and
    // the text.
    row.row_height = std::max(10.0f, ui::measure(*ui.ctx, headline, line).y);
    widgets::dot(row, Palette::SUCCESS, false);
    ui::label(row, headline, line);
    ui.adopt(row);
    ui.space(6.0f);
    ui::label(ui,
              "Every payment creates a fresh one-time key on chain. Two payments to this address do not publish "
              "the shared receiving address. Keep in mind that a sender still knows the payments they made to you.",
              ui::Text{11.5f, Palette::MUTED}, true);
}

}  // namespace

// A reachable wallet gives its address, usable unless it is empty. Otherwise the text is a reason
// and usable is false, and callers must test the flag before treating the text as an address.
ReceiveAddress receive_address(const WalletView& view) {
    if (view.reachable) return {view.address, !view.address.empty()};
    switch (view.custody) {
        case Custody::Uncommitted:
        case Custody::Locked: return {"Wallet is locked", false};
        case Custody::Failed:
            // A failure shows its own reason when the view carries one and the general busy text
            // when it does not.
            return {view.unavailable.empty() ? std::string(WALLET_BUSY_TEXT) : view.unavailable, false};
        case Custody::None:
        case Custody::Legacy:
        // An unlocked wallet that cannot be reached right now also ends here and reads as busy.
        case Custody::Unlocked: break;
    }
    return {"Wallet is busy", false};
}

// Up to two blocks behind counts as level: at tip 100 a scan at 98 is level and one at 97 is
// catching up. The first test also keeps tip - 2 from wrapping, since for tip 1 it would become a
// huge number.
bool scan_catching_up(std::uint64_t scanned_to, std::uint64_t tip) {
    // Written so that a scan height near the top of the range cannot wrap.
    return tip > 2 && scanned_to < tip - 2;
}

void receive_address_card(App& app, ui::Ctx& ctx, ui::Ui& ui, const ReceiveAddress& address) {
    ui::Ui top = ui.child(ui::Dir::TopDown, ui.available_width());
    top.centred = true;
    top.spacing.y = 0.0f;
    if (address.usable) {
        // The bare address: a payment request would tie the QR to one amount.
        widgets::qr_code(top, address.text, 240.0f);
        top.space(12.0f);
        ui::label(top, "Scan to receive CORVA", ui::Text{12.5f, Palette::MUTED});
    } else {
        ui::label(top, address.text, ui::Text{15.0f, Palette::TEXT}, true);
    }
    ui.adopt(top);
    ui.space(24.0f);
    widgets::field_label(ui, "Your address");
    if (address.usable) {
        if (widgets::copyable(ui, address.text)) app.toasts.push(ctx, "Address copied", Palette::SUCCESS);
    } else {
        ui::label(ui, address.text, ui::Text{13.0f, Palette::MUTED}, true);
    }
    ui.space(10.0f);
    // The flag both disables the button and guards the action, so a notice such as "Wallet is
    // locked" does not reach the clipboard as an address.
    if (widgets::primary_button_width(ui, "Copy address", address.usable, false, 0.0f).clicked && address.usable)
        copy_address(app, ctx, address.text);
}

void receiving_status_card(ui::Ui& ui, std::uint64_t tip, std::uint64_t scanned_to, std::uint64_t outputs) {
    // One result picks both the colour of the scan height and the sentence below, so the two
    // cannot disagree.
    const bool behind = scan_catching_up(scanned_to, tip);
    widgets::kicker(ui, "Receiving status");
    ui.space(10.0f);
    widgets::data_row(ui, "Chain tip", widgets::Rich(widgets::format_int(tip)).mono(), false);
    widgets::data_row(ui, "Wallet scanned to",
                      widgets::Rich(widgets::format_int(scanned_to)).mono().in(behind ? WARNING : Palette::SUCCESS),
                      false);
    widgets::data_row(ui, "Outputs found", widgets::Rich(widgets::format_int(outputs)).mono(), true);
    ui.space(8.0f);
    ui::label(ui,
              behind ? "The wallet is still reading older blocks. A payment that has already arrived will appear "
                       "once the scan catches up — nothing is lost."
                     : "The wallet is level with the chain. A payment shows up as soon as it is in a block.",
              ui::Text{11.0f, Palette::MUTED}, true);
}

void receive(App& app, ui::Ctx& ctx, ui::Ui& ui) {
    // One view for the whole frame: the address and the figures agree.
    const std::shared_ptr<const WalletView> view = app.view();
    const ReceiveAddress address = receive_address(*view);
    if (workspace_switch(ui, "receive", WORKSPACES) == 1) {
        // An unusable address is passed as an empty view, so the notice text is not taken for an
        // address. The view points into the local address, which lives until this call returns.
        counter_card(app, ctx, ui, address.usable ? std::string_view(address.text) : std::string_view());
        return;
    }
    const std::uint64_t tip = app.status ? app.status->tip_height : 0;
    // Scan figures are taken only from a reachable wallet; otherwise zero is shown.
    const std::uint64_t scanned = view->reachable ? view->scanned_to : 0;
    const std::uint64_t outputs = view->reachable ? view->outputs.size() : 0;

    // Both columns capture locals by reference, which holds because they run before this function
    // returns. The wide and the narrow layout share them, so their content is the same.
    const auto left = [&](ui::Ui& col) {
        widgets::card(col, [&](ui::Ui& c) { receive_address_card(app, ctx, c, address); });
    };
    const auto right = [&](ui::Ui& col) {
        widgets::card(col, reuse_card);
        col.space(14.0f);
        widgets::card(col, [&](ui::Ui& c) { receiving_status_card(c, tip, scanned, outputs); });
    };
    if (ui.available_width() >= RECEIVE_TWO_COLUMNS_FROM) {
        // The wider gap applies between the two columns only and is undone afterwards for whatever
        // the caller draws next.
        const ImVec2 saved = ui.spacing;
        ui.spacing.x = 24.0f;
        widgets::two_columns(ui, left, right);
        ui.spacing = saved;
    } else {
        left(ui);
        ui.space(24.0f);
        right(ui);
    }
}

}  // namespace core::views
