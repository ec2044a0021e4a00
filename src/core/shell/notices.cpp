/*
 * Turns amounts and node status into the texts and the banner that several screens share. Both
 * amount formatters split a value with the same integer divisor, so no rounding takes place; they
 * differ in what they do with trailing zeros. The zero-peer text is picked from the network, the
 * last status snapshot and the caller's block count, in that order. The banner keeps no state of
 * its own: app.resync_confirm decides between its first button and the confirmation, which is how
 * the open step lasts from frame to frame.
 */
#include "core/shell/notices.h"

#include <string_view>

#include "core/theme/palette.h"
#include "core/widgets/buttons.h"
#include "core/widgets/cards.h"
#include "core/widgets/format.h"
#include "node/config.h"

namespace core::views {

namespace {

constexpr std::uint64_t DARKS_PER_CORVA = 100'000'000;
// How far back a node rewinds by itself; beyond it only a resync helps.
constexpr std::uint64_t REWIND_LIMIT = 500;

// The peer directory as the zero-peer texts name it: the build's own
// endpoint, whatever CORVANTIS_PEERS_URL points this process at.
std::string_view directory_without_scheme() {
    const std::string_view url = node::kPeerDirectoryUrl;
    // The view points into the URL constant and nothing is copied. The 3 skips "://" itself; a URL
    // without a scheme comes back whole.
    const auto at = url.find("://");
    return at == std::string_view::npos ? url : url.substr(at + 3);
}

}  // namespace

// For example 150,000,000 darks split into 1 and 50,000,000; the digits "50000000" are trimmed to
// "5" and the result is "1.5".
std::string corva_compact(std::uint64_t darks) {
    std::string out = widgets::format_int(darks / DARKS_PER_CORVA);
    std::uint64_t fraction = darks % DARKS_PER_CORVA;
    // A zero fraction must leave here: the trimming below would remove all eight digits and the
    // text would end in a bare point.
    if (fraction == 0) return out;
    std::string digits(8, '0');
    // Filling from the right keeps the leading zeros that give the fraction its value: 5,000
    // becomes "00005000", not "5000".
    for (std::size_t i = digits.size(); i-- > 0; fraction /= 10) digits[i] = static_cast<char>('0' + fraction % 10);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += '.';
    out += digits;
    return out;
}

std::string grouped_amount(std::uint64_t darks) {
    std::string digits(8, '0');
    std::uint64_t fraction = darks % DARKS_PER_CORVA;
    // The digits stay untrimmed, so amounts in a column keep the same number of decimals; a zero
    // fraction gives "00000000".
    for (std::size_t i = digits.size(); i-- > 0; fraction /= 10) digits[i] = static_cast<char>('0' + fraction % 10);
    return widgets::format_int(darks / DARKS_PER_CORVA) + "." + digits;
}

std::optional<std::string> peers_zero_reason(const App& app, std::uint64_t live_peers, std::uint64_t blocks) {
    if (live_peers != 0) return std::nullopt;
    // Tested before the status, so Devnet gets its explanation even when no snapshot has arrived.
    if (app.network == types::NetworkId::Devnet)
        return "Local Devnet: zero peers is expected. Start mining to create Devnet test coins; this app does not "
               "sync Mainnet and test coins have no value.";
    if (!app.status) return std::nullopt;
    const node::StatusSnap& s = *app.status;
    if (s.loading)
        return "P2P is closed until the chain file is loaded. Last tip on disk: block " +
               widgets::format_int(s.blocks) + ".";
    std::string text;
    if (s.last_dial_error) text = "Last dial failed: " + *s.last_dial_error + ". ";
    // Each network has its own port: the base plus the network's index.
    const std::string port = std::to_string(node::kP2pPortBase + types::index(app.network));
    // Counts 0 and 1 both pass for a node that has nothing beyond genesis.
    if (blocks < 2) {
        text += "This node is still at genesis. Allow outbound TCP " + port +
                " through your firewall. Other listeners are available from ";
        text += directory_without_scheme();
        text += ".";
    } else {
        text += "No live socket. Outbound to a seed on port " + port +
                " is enough — you do not have to be reachable. If this stays at zero, " + port +
                " is blocked or the compiled seed is full; Core asks ";
        text += node::kPeerDirectoryUrl;
        text += " for other listeners.";
    }
    return text;
}

// The depth is read only when has_depth is true; otherwise the text names no number and callers
// may pass any value.
void dead_branch_notice(App& app, ui::Ui& ui, bool has_depth, std::uint64_t depth) {
    const std::string body =
        has_depth ? "This copy of the chain left the network's chain " + widgets::format_int(depth) +
                        " blocks back — past the " + std::to_string(REWIND_LIMIT) +
                        "-block limit a node may rewind by itself, so it will not catch up on its own. Resync the "
                        "chain file. Your seed, wallet and pending payments stay. Coins mined on this branch do not "
                        "exist on the network's chain and are gone."
                  : std::string(
                        "The node keeps receiving a chain it cannot switch to, so it will not catch up on "
                        "its own. Resync the chain file. Your seed, wallet and pending payments stay. Coins "
                        "mined only on this copy of the chain are gone.");
    widgets::status_banner(ui, Palette::DANGER, true, "Stuck on a dead branch", [&](ui::Ui& inner) {
        inner.space(6.0f);
        ui::label(inner, body, ui::Text{13.0f, Palette::TEXT}, true);
        inner.space(10.0f);
        if (!app.resync_confirm) {
            if (widgets::ghost_button(inner, "Resync chain, keep wallet").clicked) app.resync_confirm = true;
            // Leaves only the banner's callback. A click on the button above therefore shows the
            // confirmation from the next frame on.
            return;
        }
        ui::label(inner,
                  "The current chain file is moved into a backup folder and the chain is downloaded again. This can "
                  "take minutes to hours.",
                  ui::Text{11.5f, Color::hex(0xFFC85C)}, true);
        inner.space(8.0f);
        bool resync = false;
        bool cancel = false;
        ui::horizontal(inner, [&](ui::Ui& row) {
            resync = widgets::primary_button_width(row, "  Resync now  ", true, false, 0.0f).clicked;
            cancel = widgets::ghost_button(row, "Cancel").clicked;
        });
        // Both buttons are drawn before either acts, so the row never loses
        // one in the frame of a click.
        if (resync) {
            app.resync_chain(*inner.ctx);
        } else if (cancel) {
            app.resync_confirm = false;
        }
    });
}

}  // namespace core::views
