/*
 * Mixes colours, evaluates two gradient ramps, bakes the font atlas and sets ImGui's style and IO
 * options. The mixers clamp their parameter first and pass each channel through one saturating
 * conversion to a byte. install_fonts calls bake once per face and size, fills the lists that
 * ctx.fonts.pick searches, and then builds the atlas. Both install_fonts and apply work through
 * ctx.imgui, which must point to a context before either runs.
 */
#include "core/theme/theme.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

namespace core::theme {
namespace {

// Bounds are handled before the cast because converting a float outside the byte range is
// undefined. The negated test also sends NaN to 0, which `v <= 0.0f` would let through.
std::uint8_t channel(float v) {
    // Clamped to [0, 255] and truncated toward zero.
    if (!(v > 0.0f)) return 0;
    if (v >= 255.0f) return 255;
    return static_cast<std::uint8_t>(v);
}

float clamp01(float t) {
    // std::clamp hands NaN back unchanged, since its comparisons are all false, so NaN is mapped
    // to the start of the range first.
    if (std::isnan(t)) return 0.0f;
    return std::clamp(t, 0.0f, 1.0f);
}

// Moves each channel from one colour towards the other by s and ignores the alpha of both ends.
// Only the lower bound of s is enforced here; a value a hair over 1 from rounding is absorbed by
// the saturation in channel. From 0x6A (106) to 0x8A (138) at s = 0.5 gives 122.
Color ramp(Color from, Color to, float s) {
    s = std::max(s, 0.0f);
    auto mix = [s](std::uint8_t a, std::uint8_t b) {
        const float fa = static_cast<float>(a);
        return channel(fa + (static_cast<float>(b) - fa) * s);
    };
    return Color::rgb(mix(from.r, to.r), mix(from.g, to.g), mix(from.b, to.b));
}

}  // namespace

// Mixes the four channels independently; t = 0 and t = 1 give the stored channel values of a and b
// exactly. Alpha is settled first because it picks the constructor: 0 returns TRANSPARENT whatever
// the hue, and 255 needs no alpha. Going from alpha 0 to 255 at t = 0.5 gives 127.5, truncated to
// 127.
Color lerp_color(Color a, Color b, float t) {
    t = clamp01(t);
    auto mix = [t](std::uint8_t x, std::uint8_t y) {
        const float fx = static_cast<float>(x);
        return channel(fx + (static_cast<float>(y) - fx) * t);
    };
    const std::uint8_t alpha = mix(a.a, b.a);
    if (alpha == 0) return TRANSPARENT;
    const std::uint8_t r = mix(a.r, b.r), g = mix(a.g, b.g), bl = mix(a.b, b.b);
    if (alpha == 255) return Color::rgb(r, g, bl);
    return Color::unmultiplied(r, g, bl, alpha);
}

Color hero_gradient(float t) {
    t = clamp01(t);
    constexpr Color a = Color::hex(0x6A43D6), m = Color::hex(0x8A3DAE), b = Color::hex(0x2B7A96);
    // Each half of the range is stretched to 0..1, so the ramps meet at m when t = 0.5. For
    // example, t = 0.75 becomes s = 0.5, halfway between m and b.
    return t < 0.5f ? ramp(a, m, 2.0f * t) : ramp(m, b, (t - 0.5f) * 2.0f);
}

Color brand_gradient(float t) {
    t = clamp01(t);
    constexpr Color a = Color::hex(0xBDA2FF), m = Color::hex(0xE79CEF), b = Color::hex(0x78DBEC);
    // The middle colour sits at 0.55, so the two parts are divided by their own lengths, 0.55 and
    // 0.45. At t = 0.775 the second part is half done: 0.225 / 0.45 = 0.5.
    return t < 0.55f ? ramp(a, m, t / 0.55f) : ramp(m, b, (t - 0.55f) / 0.45f);
}

float text_size(TextStyle style) {
    switch (style) {
        case TextStyle::Heading: return 24.0f;
        // NOLINTNEXTLINE(bugprone-branch-clone) each style has its own size; body and button text happen to match.
        case TextStyle::Body: return 14.0f;
        case TextStyle::Button: return 14.0f;
        case TextStyle::Small: return 11.5f;
        case TextStyle::Monospace: return 12.5f;
    }
    // Reached only by a value outside the enumerators, which takes the body size.
    return 14.0f;
}

ui::Family text_family(TextStyle style) {
    return style == TextStyle::Monospace ? ui::Family::Monospace : ui::Family::Proportional;
}

namespace {

// Latin-1 and the few signs beyond it that the texts use.
constexpr ImWchar GLYPH_RANGES[] = {
    0x0020, 0x00FF,  // Basic Latin and Latin-1 ("·" is U+00B7)
    0x03A3, 0x03A3,  // Σ
    0x2014, 0x2014,  // —
    0x2022, 0x2022,  // •
    0x2026, 0x2026,  // …
    0x2192, 0x2192,  // →
    0x2212, 0x2212,  // −
    0x2248, 0x2248,  // ≈
    0x25CF, 0x25CF,  // ●
    0,
};
// The balance odometer's faces: digits and the two separators only.
constexpr ImWchar FIGURE_RANGES[] = {
    0x002C, 0x002C,  // ,
    0x002E, 0x002E,  // .
    0x0030, 0x0039,  // 0-9
    0,
};

// Adds one face at one size to the atlas, with the fallback merged into the same ImFont. The
// returned font belongs to the atlas. ImGui keeps the ranges pointer until the atlas is built, so
// the array must live that long; both tables here are namespace constants.
types::Result<ImFont*, UiError> bake(ImFontAtlas* atlas, const std::string& main, const std::string& fallback,
                                     float size, const ImWchar* ranges = GLYPH_RANGES) {
    // Checked up front because ImGui asserts on a font file it cannot open, while callers expect
    // an error naming the path. An empty path skips the check; for the fallback it means that
    // nothing is merged.
    for (const std::string* path : {&main, &fallback})
        if (!path->empty() && !std::filesystem::exists(*path))
            return types::fail(UiError{UiErrorKind::FontMissing, *path});
    ImFontConfig cfg;
    // Two horizontal samples per pixel keep glyphs smooth at fractional x positions, and with
    // PixelSnapH off their advances are not rounded to whole pixels.
    cfg.OversampleH = 2;
    cfg.OversampleV = 1;
    cfg.PixelSnapH = false;
    ImFont* font = atlas->AddFontFromFileTTF(main.c_str(), size, &cfg, ranges);
    if (!font) return types::fail(UiError{UiErrorKind::FontMissing, main});
    if (!fallback.empty()) {
        // Merge mode adds to the font added last, so this must directly follow the main face.
        // Glyphs the main face already supplied are kept; the fallback only fills gaps.
        ImFontConfig merge = cfg;
        merge.MergeMode = true;
        if (!atlas->AddFontFromFileTTF(fallback.c_str(), size, &merge, ranges))
            return types::fail(UiError{UiErrorKind::FontMissing, fallback});
    }
    return font;
}

}  // namespace

types::Result<void, UiError> install_fonts(ui::Ctx& ctx, const FontFiles& files) {
    ImFontAtlas* atlas = ctx.imgui->IO.Fonts;
    // Clearing the atlas destroys its fonts, so the pointers recorded in ctx.fonts are dropped
    // along with it.
    atlas->Clear();
    ctx.fonts = ui::Fonts{};
    // Bakes at the sizes the kit uses most; other sizes draw the nearest
    // larger bake scaled down.
    for (float size : {11.0f, 12.5f, 14.0f, 17.0f, 24.0f, 46.0f}) {
        // Sizes within each list must ascend: pick takes the first bake that is large enough and
        // falls back on the last one.
        auto f = bake(atlas, files.proportional, files.fallback, size);
        if (!f) return types::fail(f.error());
        ctx.fonts.regular.push_back({size, *f});
    }
    for (float size : {13.0f, 15.0f, 20.0f}) {
        auto f = bake(atlas, files.proportional_strong, files.fallback_strong, size);
        if (!f) return types::fail(f.error());
        ctx.fonts.strong.push_back({size, *f});
    }
    for (float size : {12.5f}) {
        // No fallback is merged into the monospace faces, so a sign their file lacks shows ImGui's
        // replacement glyph.
        auto f = bake(atlas, files.monospace, "", size);
        if (!f) return types::fail(f.error());
        ctx.fonts.mono.push_back({size, *f});
    }
    for (float size : {17.0f}) {
        auto f = bake(atlas, files.monospace_strong, "", size);
        if (!f) return types::fail(f.error());
        ctx.fonts.mono_strong.push_back({size, *f});
    }
    // Exactly the odometer's two sizes, so its digits are never scaled.
    for (float size : {21.16f, 46.0f}) {
        auto f = bake(atlas, files.proportional, "", size, FIGURE_RANGES);
        if (!f) return types::fail(f.error());
        ctx.fonts.figures.push_back({size, *f});
    }
    // Rasterizes all faces added above. No single file is to blame for a failure here, so the
    // error carries a label in place of a path.
    if (!atlas->Build()) return types::fail(UiError{UiErrorKind::FontMissing, "(atlas build)"});
    // Must come after the regular list is filled. Body text asks for 14, pick accepts bakes from
    // 12.88 up, and so the 14.0 one is chosen.
    ctx.imgui->IO.FontDefault = ctx.fonts.pick(ui::Family::Proportional, false, text_size(TextStyle::Body));
    return {};
}

// Every value is set outright and none is scaled from its old one, so repeated calls give the same
// style. Harness::frame calls this before each NewFrame.
void apply(ui::Ctx& ctx) {
    // A copy of the style in force, changed and installed whole.
    ImGuiStyle s = ctx.imgui->Style;
    s.WindowPadding = ImVec2(18, 18);
    s.ItemSpacing = ImVec2(10, 10);
    s.ItemInnerSpacing = ImVec2(10, 10);
    s.FramePadding = ImVec2(16, 9);
    s.ScrollbarSize = 9;
    s.GrabMinSize = 36;
    // Half of ScrollbarSize, which makes the ends of the handle full semicircles.
    s.ScrollbarRounding = 4.5f;
    s.FrameRounding = 10;
    s.GrabRounding = 10;
    s.ChildRounding = 10;
    s.PopupRounding = 10;
    // For ordinary windows and popups drawn by ImGui; Panel overrides this with 0 for its own
    // window.
    s.WindowRounding = 28;
    s.WindowBorderSize = 0;
    s.ChildBorderSize = 0;
    s.PopupBorderSize = 0;
    s.FrameBorderSize = 0;
    s.TabRounding = 10;

    auto set = [&s](ImGuiCol col, Color c) { s.Colors[col] = ImGui::ColorConvertU32ToFloat4(c.to_draw()); };
    // Held in a variable because the scroll bar handles reuse its channels with their own alpha,
    // truncated to a byte: 0.3 * 255 = 76.5 becomes 76, and the other two become 140 and 216.
    const Color text = Palette::TEXT;
    set(ImGuiCol_Text, text);
    set(ImGuiCol_TextDisabled, Palette::DISABLED);
    set(ImGuiCol_WindowBg, Palette::RAISED);
    set(ImGuiCol_ChildBg, TRANSPARENT);
    set(ImGuiCol_PopupBg, Palette::RAISED);
    set(ImGuiCol_Border, TRANSPARENT);
    set(ImGuiCol_BorderShadow, TRANSPARENT);
    set(ImGuiCol_FrameBg, Palette::CARD);
    set(ImGuiCol_FrameBgHovered, Palette::CONTROL_HOVER);
    set(ImGuiCol_FrameBgActive, Palette::CONTROL);
    set(ImGuiCol_Button, Palette::CARD);
    set(ImGuiCol_ButtonHovered, Palette::CONTROL_HOVER);
    set(ImGuiCol_ButtonActive, Palette::CONTROL);
    set(ImGuiCol_Header, Palette::CONTROL);
    set(ImGuiCol_HeaderHovered, Palette::CONTROL_HOVER);
    set(ImGuiCol_HeaderActive, Palette::CONTROL);
    // Separators are invisible.
    set(ImGuiCol_Separator, TRANSPARENT);
    set(ImGuiCol_SeparatorHovered, TRANSPARENT);
    set(ImGuiCol_SeparatorActive, TRANSPARENT);
    set(ImGuiCol_TextSelectedBg, Color::hex(0x58407B));
    set(ImGuiCol_NavHighlight, Palette::NOTICE);
    set(ImGuiCol_CheckMark, Palette::TEXT);
    set(ImGuiCol_TableRowBgAlt, Palette::CONTROL);
    // Scroll bars drawn in the foreground colour: no track, a faint handle
    // that firms up under the pointer and while dragged.
    set(ImGuiCol_ScrollbarBg, TRANSPARENT);
    set(ImGuiCol_ScrollbarGrab, Color::unmultiplied(text.r, text.g, text.b, static_cast<std::uint8_t>(0.3f * 255)));
    set(ImGuiCol_ScrollbarGrabHovered,
        Color::unmultiplied(text.r, text.g, text.b, static_cast<std::uint8_t>(0.55f * 255)));
    set(ImGuiCol_ScrollbarGrabActive,
        Color::unmultiplied(text.r, text.g, text.b, static_cast<std::uint8_t>(0.85f * 255)));
    ctx.imgui->Style = s;

    ImGuiIO& io = ctx.imgui->IO;
    io.ConfigInputTextCursorBlink = false;  // a blinking caret would keep the window repainting
    // Or-ed in so that flags set elsewhere survive.
    io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
    // A null name stops ImGui from loading or saving window settings. The load happens in the
    // first NewFrame, so this has to be set before it.
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
}

}  // namespace core::theme
