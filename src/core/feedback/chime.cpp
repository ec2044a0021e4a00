#include "core/feedback/chime.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <utility>
#include <vector>

namespace core::feedback {

namespace {

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put_tag(std::vector<std::uint8_t>& out, const char (&tag)[5]) { out.insert(out.end(), tag, tag + 4); }

std::int16_t chime_sample(std::uint32_t n) {
    struct Note {
        double onset;
        double hz;
    };
    static constexpr std::array<Note, 3> notes{{{0.0, 783.99}, {0.1, 987.77}, {0.2, 1174.66}}};
    const double t = static_cast<double>(n) / CHIME_RATE;
    const double fade = std::clamp((0.95 - t) / 0.1, 0.0, 1.0);
    double sum = 0.0;
    for (const auto& note : notes) {
        const double u = t - note.onset;
        if (u < 0.0) continue;
        const double w = 2.0 * std::numbers::pi * note.hz;
        const double attack = std::min(u / 0.008, 1.0);
        const double decay = std::exp(-u / 0.19);
        const double tone = std::sin(w * u) + 0.16 * std::sin(2.002 * w * u);
        sum += tone * decay * attack * fade * 0.14;
    }
    const double scaled = std::clamp(std::clamp(sum, -0.8, 0.8) * 32767.0, -32768.0, 32767.0);
    return static_cast<std::int16_t>(scaled);  // truncates toward zero
}

std::vector<std::uint8_t> synthesise() {
    constexpr std::uint32_t data_bytes = 2 * CHIME_SAMPLES;
    std::vector<std::uint8_t> out;
    out.reserve(CHIME_BYTES);
    put_tag(out, "RIFF");
    put_u32(out, static_cast<std::uint32_t>(CHIME_BYTES - 8));
    put_tag(out, "WAVE");
    put_tag(out, "fmt ");
    put_u32(out, 16);
    put_u16(out, 1);  // PCM
    put_u16(out, 1);  // mono
    put_u32(out, CHIME_RATE);
    put_u32(out, CHIME_RATE * 2);
    put_u16(out, 2);
    put_u16(out, 16);
    put_tag(out, "data");
    put_u32(out, data_bytes);
    for (std::uint32_t n = 0; n < CHIME_SAMPLES; ++n) put_u16(out, static_cast<std::uint16_t>(chime_sample(n)));
    return out;
}

}  // namespace

std::span<const std::uint8_t> reward_wav() {
    static const std::vector<std::uint8_t> wav = synthesise();
    return wav;
}

bool start_chime(std::atomic<bool>& playing, SoundEnv sound) {
    return play_async(playing, &reward_wav, "corvantis-reward", std::move(sound));
}

bool play_reward_chime() {
    static std::atomic<bool> playing{false};
    return start_chime(playing, SoundEnv{});
}

}  // namespace core::feedback
