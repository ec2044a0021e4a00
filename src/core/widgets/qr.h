// QR codes as white rounded cards with the house finder marks, and the logo.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/ui/ui.h"

namespace core::widgets {

// An n × n symbol, row-major, true for dark modules.
struct QrSymbol {
    int size = 0;
    std::vector<std::uint8_t> modules;
    bool dark(int row, int column) const {
        return modules[static_cast<std::size_t>(row) * static_cast<std::size_t>(size) +
                       static_cast<std::size_t>(column)] != 0;
    }
};

// Level M, the smallest version that holds the text, mode segments and mask
// chosen by the encoder; none when even version 40 cannot hold it.
std::optional<QrSymbol> qr_encode(std::string_view text);
// True for modules inside one of the three 7 × 7 finder regions.
bool in_finder(int size, int row, int column);

void qr_code(ui::Ui& ui, std::string_view text, float size);

struct Image {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;
};
// The built-in logo, decoded (unmultiplied RGBA); also the window icon.
const Image& logo_image();
ImTextureID logo_texture(ui::Ctx& ctx);
ui::Response logo(ui::Ui& ui, float size);

}  // namespace core::widgets
