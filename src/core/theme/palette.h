// The house colours by role; every widget and screen uses these names.
#pragma once

#include "core/theme/color.h"

namespace core {

struct Palette {
    static const Color SUCCESS;
    static const Color DANGER;
    static const Color NOTICE;
    static const Color TEXT;
    static const Color MUTED;
    static const Color INK;
    static const Color SURFACE;
    static const Color HOVER;
    static const Color RAISED;
    static const Color ACCENT;
    static const Color DISABLED;
    static const Color CARD;
    static const Color CONTROL;
    static const Color CONTROL_HOVER;
    // Used at several alphas: HALO.with(a).
    static const Color HALO;

    static Color halo(std::uint8_t alpha) { return Color::hex(0xBDA2FF, alpha); }
};

}  // namespace core
