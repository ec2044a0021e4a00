/*
 * Encodes text with libqrencode and paints the symbol as rectangles, and decodes the built-in logo
 * with stb_image and draws it as a texture. For a code, the encoder's result is reduced to one
 * dark flag per module; the painter draws the plain modules first and the three finder marks
 * separately in their own style. The logo's pixels are decoded once per process, while its texture
 * is cached in the context.
 */
#include "core/widgets/qr.h"

#include <cmath>
#include <memory>

#include <qrencode.h>
#include <stb_image.h>

#include "core/theme/palette.h"

namespace core::widgets {

// Every path leaves its result in one owning pointer, so a failed encoding, whatever the cause,
// shows up as null and becomes nullopt. Version 0 in the calls lets the encoder choose the size.
std::optional<QrSymbol> qr_encode(std::string_view text) {
    struct Free {
        void operator()(QRcode* q) const { QRcode_free(q); }
        void operator()(QRinput* i) const { QRinput_free(i); }
    };
    std::unique_ptr<QRcode, Free> code;
    if (text.empty()) {
        // The encoder refuses an empty string; an empty input is a version 1 code.
        std::unique_ptr<QRinput, Free> input(QRinput_new2(0, QR_ECLEVEL_M));
        if (!input) return std::nullopt;
        code.reset(QRcode_encodeInput(input.get()));
    } else {
        if (text.find('\0') != std::string_view::npos) {
            // A C string would end at the first NUL, so such texts go in as raw bytes with an
            // explicit length.
            code.reset(QRcode_encodeData(static_cast<int>(text.size()),
                                         reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_M));
        } else {
            // The view need not be terminated, and the string call takes a C string. Its last
            // argument keeps upper and lower case apart.
            const std::string s(text);
            code.reset(QRcode_encodeString(s.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
        }
    }
    if (!code || code->width <= 0) return std::nullopt;
    QrSymbol sym;
    sym.size = code->width;
    const auto n = static_cast<std::size_t>(code->width) * static_cast<std::size_t>(code->width);
    sym.modules.resize(n);
    // Only the lowest bit tells dark from light; the other bits of the encoder's byte describe the
    // module's role and are dropped.
    for (std::size_t i = 0; i < n; ++i) sym.modules[i] = code->data[i] & 1;
    return sym;
}

// With size 21 the far regions start at 14. The bottom right corner is left out, as a QR symbol
// has no finder there and those modules carry data.
bool in_finder(int size, int row, int column) {
    const bool top = row < 7, left = column < 7;
    const bool bottom = row >= size - 7, right = column >= size - 7;
    return (top && left) || (top && right) || (bottom && left);
}

void qr_code(ui::Ui& ui, std::string_view text, float size) {
    const std::optional<QrSymbol> sym = qr_encode(text);
    if (!sym) {
        ui::label(ui, "QR unavailable", ui::Text{14.0f, Palette::MUTED});
        return;
    }
    const ImRect rect = ui.allocate(ImVec2(size, size));
    ui.interact(rect, ImGui::GetID("qr"), ui::Sense::Hover);
    const int n = sym->size;
    // The 8 extra modules are the light quiet zone scanners need, 4 on each side. A 21-module code
    // drawn at 290 points gets modules of 290 / 29 = 10 points.
    const float m = size / static_cast<float>(n + 8);
    // Squares are rounded up to whole points while their positions keep the exact pitch, so
    // neighbours overlap slightly instead of showing hairline gaps: at a pitch of 7.3 each is 8
    // wide.
    const float c = std::ceil(m);
    ui::paint_rect(ui, ImRect(rect.Min.x + 6, rect.Min.y + 6 + 14, rect.Max.x - 6, rect.Max.y - 6 + 14), 24.0f,
                   Color::hex(0x7650D8, 150), TRANSPARENT, 0.0f, 34.0f);
    ui::paint_rect(ui, rect, 18.0f, Color::rgb(255, 255, 255));
    for (int r = 0; r < n; ++r) {
        for (int k = 0; k < n; ++k) {
            if (!sym->dark(r, k) || in_finder(n, r, k)) continue;
            const ImVec2 p(rect.Min.x + m * static_cast<float>(4 + k), rect.Min.y + m * static_cast<float>(4 + r));
            ui::paint_rect(ui, ImRect(p, ImVec2(p.x + c, p.y + c)), 0.0f, Palette::INK);
        }
    }
    const int corners[3][2] = {{0, 0}, {n - 7, 0}, {0, n - 7}};  // (column, row)
    for (const auto& corner : corners) {
        const ImVec2 p(rect.Min.x + m * static_cast<float>(4 + corner[0]),
                       rect.Min.y + m * static_cast<float>(4 + corner[1]));
        // Three nested squares of 7, 5 and 3 modules keep the proportions by which scanners find a
        // code. Each covers the middle of the one before, so the order matters.
        ui::paint_rect(ui, ImRect(p, ImVec2(p.x + 7 * m, p.y + 7 * m)), 2 * m, Palette::INK);
        ui::paint_rect(ui, ImRect(ImVec2(p.x + m, p.y + m), ImVec2(p.x + 6 * m, p.y + 6 * m)), 1.4f * m,
                       Color::rgb(255, 255, 255));
        ui::paint_rect(ui, ImRect(ImVec2(p.x + 2 * m, p.y + 2 * m), ImVec2(p.x + 5 * m, p.y + 5 * m)), m,
                       Palette::ACCENT);
    }
}

namespace {

constexpr unsigned char LOGO_PNG[] = {
#include "core/logo_png.inc"
};

}  // namespace

const Image& logo_image() {
    // Decoded on the first call; later calls return the same object, which lives until the program
    // ends.
    static const Image image = [] {
        Image img;
        int channels = 0;
        unsigned char* px =
            stbi_load_from_memory(LOGO_PNG, static_cast<int>(sizeof LOGO_PNG), &img.width, &img.height, &channels, 4);
        // The asset is part of the build; failing to decode it is a build fault.
        if (!px) std::abort();
        img.rgba.assign(px, px + static_cast<std::size_t>(img.width) * static_cast<std::size_t>(img.height) * 4);
        stbi_image_free(px);
        return img;
    }();
    return image;
}

ImTextureID logo_texture(ui::Ctx& ctx) {
    // Without a loader the result stays null. A null from the loader is not remembered either, so
    // the next call tries again.
    if (!ctx.logo_texture && ctx.load_texture) {
        const Image& img = logo_image();
        ctx.logo_texture = ctx.load_texture(img.rgba.data(), img.width, img.height);
    }
    return ctx.logo_texture;
}

ui::Response logo(ui::Ui& ui, float size) {
    const ImRect rect = ui.allocate(ImVec2(size, size));
    ui::Response r = ui.interact(rect, ImGui::GetID("logo"), ui::Sense::Hover);
    ui::note_widget(ui, r, "image", "logo");
    const ImTextureID tex = logo_texture(*ui.ctx);
    // The space and the widget note are already in place, so a missing texture leaves a gap of the
    // same size and the layout does not move.
    if (tex && ui.painter)
        ui.painter->AddImage(tex, rect.Min, rect.Max, ImVec2(0, 0), ImVec2(1, 1),
                             Color::white(255).scaled(ui.opacity).to_draw());
    return r;
}

}  // namespace core::widgets
