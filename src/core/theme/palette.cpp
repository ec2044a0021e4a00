/*
 * Defines the shared colour constants, most of them opaque and three translucent.
 */
#include "core/theme/palette.h"

namespace core {

const Color Palette::SUCCESS = Color::hex(0x4AE0A8);
const Color Palette::DANGER = Color::hex(0xFF7B8A);
const Color Palette::NOTICE = Color::hex(0xDEC4FF);
const Color Palette::TEXT = Color::hex(0xF6F2FF);
const Color Palette::MUTED = Color::hex(0xD4C9E4);
const Color Palette::INK = Color::hex(0x251C3A);
const Color Palette::SURFACE = Color::hex(0x29213D);
const Color Palette::HOVER = Color::hex(0x514573);
const Color Palette::RAISED = Color::hex(0x362D50);
const Color Palette::ACCENT = Color::hex(0x7650D8);
const Color Palette::DISABLED = Color::hex(0xC8BCDB);
// The alpha overload stores premultiplied channels, so these bytes are darker than the hex digits.
const Color Palette::CARD = Color::hex(0x3E345A, 205);
const Color Palette::CONTROL = Color::hex(0x463C65, 232);
const Color Palette::CONTROL_HOVER = Color::hex(0x463C65, 240);
// `Palette::halo` repeats this hex value in the header, so change both together.
const Color Palette::HALO = Color::hex(0xBDA2FF);

}  // namespace core
