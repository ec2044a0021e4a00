// Colours of the desktop: 8-bit RGBA held premultiplied, gamma-correct.
//
// A colour is built from unmultiplied channels by premultiplying in linear
// light and encoding back to sRGB, so a half-transparent white is not the
// muddy grey a plain gamma-space product gives. The GUI toolkit blends
// unmultiplied sRGB, so colours are converted exactly back when drawn.
#pragma once

#include <cstdint>

namespace core {

struct Color {
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
    std::uint8_t a = 0;

    // Opaque #RRGGBB.
    static constexpr Color rgb(std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
        return Color{red, green, blue, 255};
    }
    static constexpr Color hex(std::uint32_t rrggbb) {
        return rgb(static_cast<std::uint8_t>(rrggbb >> 16), static_cast<std::uint8_t>(rrggbb >> 8),
                   static_cast<std::uint8_t>(rrggbb));
    }
    static constexpr Color premultiplied(std::uint8_t red, std::uint8_t green, std::uint8_t blue, std::uint8_t alpha) {
        return Color{red, green, blue, alpha};
    }
    // Premultiplies in linear light; alpha 0 is transparent, 255 opaque as given.
    static Color unmultiplied(std::uint8_t red, std::uint8_t green, std::uint8_t blue, std::uint8_t alpha);
    // #RRGGBB at an unmultiplied alpha.
    static Color hex(std::uint32_t rrggbb, std::uint8_t alpha);
    static Color white(std::uint8_t alpha) { return unmultiplied(255, 255, 255, alpha); }

    // Every stored channel, alpha included, times f, rounded to nearest and
    // clamped: the fade of a whole area and the dimmed fills of badges and dots.
    Color scaled(float f) const;
    // The toolkit's vertex colour: unmultiplied sRGB with alpha (IM_COL32 layout).
    std::uint32_t to_draw() const;

    friend constexpr bool operator==(const Color&, const Color&) = default;
};

inline constexpr Color TRANSPARENT{};

// sRGB transfer functions on the 8-bit scale.
float linear_from_srgb(std::uint8_t s);
std::uint8_t srgb_from_linear(float l);

}  // namespace core
