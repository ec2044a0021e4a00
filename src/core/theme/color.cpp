/*
 * Converts colours between the unmultiplied form callers give and the premultiplied bytes kept in
 * `Color`. Both directions decode to linear light through a table, scale by alpha or its inverse,
 * and encode back to sRGB.
 */
#include "core/theme/color.h"

#include <array>
#include <cmath>

namespace core {
namespace {

// Maps bytes to linear 0 to 1. Being local, the table is built on first use, so colours made
// during static initialisation can rely on it.
const std::array<float, 256>& decode_table() {
    static const std::array<float, 256> table = [] {
        std::array<float, 256> t{};
        for (std::size_t i = 0; i < t.size(); ++i) {
            const float s = static_cast<float>(i);
            t[i] = s <= 10.0f ? s / 3294.6f : std::pow((s + 14.025f) / 269.025f, 2.4f);
        }
        return t;
    }();
    return table;
}

// The negated test also sends NaN to 0, keeping the cast in range.
std::uint8_t round_u8(float v) {
    if (!(v > 0.0f)) return 0;
    if (v >= 255.0f) return 255;
    return static_cast<std::uint8_t>(std::floor(v + 0.5f));
}

}  // namespace

float linear_from_srgb(std::uint8_t s) { return decode_table()[s]; }

std::uint8_t srgb_from_linear(float l) {
    if (!(l > 0.0f)) return 0;
    if (l <= 0.0031308f) return round_u8(3294.6f * l);
    if (l <= 1.0f) return round_u8(269.025f * std::pow(l, 1.0f / 2.4f) - 14.025f);
    return 255;
}

// White at alpha 128 has linear value 0.502, which encodes to 188, so the stored bytes are 188,
// 188, 188, 128.
Color Color::unmultiplied(std::uint8_t red, std::uint8_t green, std::uint8_t blue, std::uint8_t alpha) {
    if (alpha == 255) return rgb(red, green, blue);
    if (alpha == 0) return TRANSPARENT;
    const float a_lin = static_cast<float>(alpha) / 255.0f;
    return Color{srgb_from_linear(linear_from_srgb(red) * a_lin), srgb_from_linear(linear_from_srgb(green) * a_lin),
                 srgb_from_linear(linear_from_srgb(blue) * a_lin), alpha};
}

Color Color::hex(std::uint32_t rrggbb, std::uint8_t alpha) {
    const Color c = hex(rrggbb);
    return unmultiplied(c.r, c.g, c.b, alpha);
}

// Works on the encoded bytes directly, without going through linear light.
Color Color::scaled(float f) const {
    return Color{round_u8(static_cast<float>(r) * f), round_u8(static_cast<float>(g) * f),
                 round_u8(static_cast<float>(b) * f), round_u8(static_cast<float>(a) * f)};
}

std::uint32_t Color::to_draw() const {
    // Also keeps the division below from meeting a zero alpha.
    if (a == 0) return 0;
    std::uint8_t ur = r, ug = g, ub = b;
    if (a != 255) {
        const float inv = 255.0f / static_cast<float>(a);
        // Rounding can push the product just above 1, which the encoder caps at 255.
        ur = srgb_from_linear(linear_from_srgb(r) * inv);
        ug = srgb_from_linear(linear_from_srgb(g) * inv);
        ub = srgb_from_linear(linear_from_srgb(b) * inv);
    }
    return static_cast<std::uint32_t>(ur) | (static_cast<std::uint32_t>(ug) << 8) |
           (static_cast<std::uint32_t>(ub) << 16) | (static_cast<std::uint32_t>(a) << 24);
}

}  // namespace core
