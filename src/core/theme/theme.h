// The house look: colour mixing, the two gradient ramps, the fonts and the
// style installed into the toolkit.
#pragma once

#include <string>

#include "core/error.h"
#include "core/theme/color.h"
#include "core/theme/palette.h"
#include "core/ui/context.h"
#include "types/result.h"

namespace core::theme {

Color lerp_color(Color a, Color b, float t);
Color hero_gradient(float t);
Color brand_gradient(float t);

// The five text styles, sizes in points.
enum class TextStyle : std::uint8_t { Heading, Body, Button, Small, Monospace };
float text_size(TextStyle style);
ui::Family text_family(TextStyle style);

// Where the typefaces come from: Inter for text with DejaVu Sans merged in
// for any sign Inter lacks, DejaVu Sans Mono for monospace.
struct FontFiles {
    std::string proportional = "/usr/share/fonts/opentype/inter/Inter-Regular.otf";
    std::string proportional_strong = "/usr/share/fonts/opentype/inter/Inter-SemiBold.otf";
    std::string fallback = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
    std::string fallback_strong = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";
    std::string monospace = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";
    std::string monospace_strong = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono-Bold.ttf";
};

// Bakes the fonts into the context's atlas (Latin-1 and the signs "…", "—",
// "−", "Σ", "·", "→", "≈" the texts use, and the odometer's figures) and
// records them in ctx.fonts. The atlas is built here; a renderer uploads it
// afterwards.
types::Result<void, UiError> install_fonts(ui::Ctx& ctx, const FontFiles& files = {});

// Rebuilds the style from the one in force; calling it again is harmless.
void apply(ui::Ctx& ctx);

}  // namespace core::theme
