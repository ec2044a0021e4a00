/*
 * Writes a PCM WAV header and its samples byte by byte with shifts, so the little-endian layout
 * does not depend on the host.
 */
#include "core/feedback/wav.h"

namespace core::feedback {

namespace {

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
// The array type fits four-character literals; their closing NUL is left out.
void put_tag(std::vector<std::uint8_t>& out, const char (&tag)[5]) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(tag[i]));
}

}  // namespace

std::vector<std::uint8_t> mono_wav(std::uint32_t rate, std::uint32_t samples,
                                   const std::function<std::int16_t(std::uint32_t)>& sample) {
    const std::uint32_t data_bytes = 2 * samples;
    std::vector<std::uint8_t> out;
    out.reserve(44 + data_bytes);
    put_tag(out, "RIFF");
    // Counts everything after this field: the 44-byte header less its first 8, plus the data.
    put_u32(out, 36 + data_bytes);
    put_tag(out, "WAVE");
    put_tag(out, "fmt ");
    put_u32(out, 16);
    put_u16(out, 1);  // PCM
    put_u16(out, 1);  // mono
    put_u32(out, rate);
    put_u32(out, rate * 2);
    put_u16(out, 2);
    put_u16(out, 16);
    put_tag(out, "data");
    put_u32(out, data_bytes);
    // The cast keeps the two's-complement bits: -2 becomes 0xFFFE, stored as FE FF.
    for (std::uint32_t n = 0; n < samples; ++n) put_u16(out, static_cast<std::uint16_t>(sample(n)));
    return out;
}

}  // namespace core::feedback
