// The Receive page: the wallet's one receiving address as text and QR code,
// why it may be handed out again, and how far the wallet's scan has come,
// so that a payment not shown yet can be told from one never sent. It reads
// the published wallet view and the polled status only; nothing here waits
// on the wallet session.
#pragma once

#include <cstdint>
#include <string>

#include "core/app/app.h"

namespace core::views {

// The address the page offers, or why there is none. A text that is not
// `usable` is never encoded, copied or shown in the copy box: a payer
// could scan or paste it like an address.
struct ReceiveAddress {
    std::string text;
    bool usable = false;
};
ReceiveAddress receive_address(const WalletView& view);

// The wallet's scan is more than two blocks behind a known tip.
bool scan_catching_up(std::uint64_t scanned_to, std::uint64_t tip);

// Side by side from this width, stacked below it.
inline constexpr float RECEIVE_TWO_COLUMNS_FROM = 784.0f;

void receive_address_card(App& app, ui::Ctx& ctx, ui::Ui& ui, const ReceiveAddress& address);
void receiving_status_card(ui::Ui& ui, std::uint64_t tip, std::uint64_t scanned_to, std::uint64_t outputs);

}  // namespace core::views
