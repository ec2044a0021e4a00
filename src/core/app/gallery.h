// The widget gallery: every house widget on five pages, drawn in the main
// window until the real shell exists, and written out as PNG screenshots for
// review.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/fx/motion.h"
#include "core/reward/reward.h"
#include "core/theme/color.h"
#include "core/ui/context.h"
#include "core/widgets/buttons.h"
#include "core/widgets/toasts.h"

namespace core::app {

inline constexpr std::array<std::string_view, 5> GALLERY_PAGES = {"Controls", "Cards", "Displays", "QR and globe",
                                                                  "Notices"};

struct Gallery {
    std::size_t page = 0;
    std::optional<std::size_t> shown;  // the page drawn last frame
    double page_since = 0.0;
    bool switch_on = true;
    bool switch_off = false;
    bool switch_disabled = true;
    std::size_t segment = 1;
    widgets::SecretText password;
    widgets::Toasts toasts;
    reward::Rewards rewards;
    fx::Confetti confetti;
    std::uint64_t balance = 1'234'50000000;  // darks: 1,234.5 CORVA

    // One full frame: backdrop, the page selector, the page, notices.
    void draw(ui::Ctx& ctx);
};

// The gallery's backdrop, cleared rather than painted (filling the whole
// window through the shader costs a software renderer several milliseconds).
inline constexpr Color GALLERY_BACKDROP = Color::hex(0x191330);

// The file name of a page's screenshot: "gallery-1-controls.png".
std::string gallery_shot_name(std::size_t page);

}  // namespace core::app
