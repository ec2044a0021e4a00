// The Send page: the payment form with its checks recomputed every frame
// from the field texts, the request panel, the review window with the
// slide to send, and the hand-over of a confirmed payment to the job slot.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/app/app.h"
#include "crypto/keys.h"
#include "wallet/amount_input.h"
#include "wallet/payment_request.h"

namespace core::views {

// The fee of every payment from the form, in darks; burned.
inline constexpr std::uint64_t SEND_FEE_DARKS = 100'000;
inline constexpr std::size_t MEMO_MAX_CHARS = 64;
inline constexpr std::string_view OWN_ADDRESS_FORM_TEXT = "This is your own address";
inline constexpr std::string_view NODE_NOT_RUNNING_TEXT = "Node is not running";
inline constexpr std::string_view SLIDE_LABEL = "Slide to send";
// Slide geometry: the track's height, the knob's side, and the share of
// the travel a release must reach to send.
inline constexpr float SLIDE_TRACK_H = 56.0f;
inline constexpr float SLIDE_KNOB = 48.0f;
inline constexpr float SLIDE_SEND_SHARE = 0.9f;

// What the recipient field holds, checked.
struct RecipientCheck {
    enum class Kind : std::uint8_t { Nothing, Valid, Invalid };
    Kind kind = Kind::Nothing;
    std::optional<crypto::Address> address;  // Valid
    std::string message;                     // Invalid
};
// The trimmed text: empty or a request candidate → nothing to check; the
// own address byte for byte → invalid; a decodable address → valid; else
// the decoder's text.
RecipientCheck check_recipient(std::string_view text, std::string_view own);

// "{whole}.{eight digits}", the whole coins grouped with "," or not (input
// fields are never grouped).
std::string amount_text(std::uint64_t darks, bool grouped);

// Everything the form decides in one frame, from the App's texts.
struct SendChecks {
    std::uint64_t available = 0;
    std::string own;
    RecipientCheck recipient;
    types::Result<std::uint64_t, wallet::amount_input::AmountError> amount =
        types::fail(wallet::amount_input::AmountError::Empty);
    std::optional<std::string> amount_message;
    bool ready = false;
    std::optional<std::string> hint;  // none when ready
};
SendChecks send_checks(const App& app);

// The request panel's deadline row and whether the late-payment warning
// shows, for `now` in Unix seconds.
std::string deadline_text(std::uint64_t expires, std::uint64_t now);

// One frame of the slide control's offset. `released`: the drag ended this
// frame; `key`: Enter or Space with focus.
struct SlideFrame {
    bool enabled = true;
    bool dragging = false;
    bool released = false;
    bool key = false;
    float delta = 0.0f;
};
struct SlideStep {
    float offset = 0.0f;
    bool send = false;
};
SlideStep slide_step(float offset, float max_offset, const SlideFrame& in);

// The page's parts, for the router and the screenshot run.
void payment_form(App& app, ui::Ctx& ctx, ui::Ui& ui);
// The review window over the form and the send step after it.
void review_window(App& app, ui::Ctx& ctx);

}  // namespace core::views
