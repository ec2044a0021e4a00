/*
 * Computes the chime sample by sample as a sum of decaying sine notes and hands it to the shared
 * sound player. start_chime passes reward_wav as a function, so building the image falls to the
 * sound thread. The flag in play_reward_chime is static because the detached thread clears it
 * after the call has returned.
 */
#include "core/feedback/chime.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <utility>
#include <vector>

#include "core/feedback/wav.h"

namespace core::feedback {

namespace {

std::int16_t chime_sample(std::uint32_t n) {
    struct Note {
        double onset;
        double hz;
    };
    static constexpr std::array<Note, 3> notes{{{0.0, 783.99}, {0.1, 987.77}, {0.2, 1174.66}}};
    const double t = static_cast<double>(n) / CHIME_RATE;
    // Full level until 0.85 s, then linear to zero: at 0.9 s the factor is 0.5.
    const double fade = std::clamp((0.95 - t) / 0.1, 0.0, 1.0);
    double sum = 0.0;
    for (const auto& note : notes) {
        const double u = t - note.onset;
        // A note adds nothing before its onset; at 0.15 s only the first two sound.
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

}  // namespace

std::span<const std::uint8_t> reward_wav() {
    static const std::vector<std::uint8_t> wav = mono_wav(CHIME_RATE, CHIME_SAMPLES, &chime_sample);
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
