#include "core/feedback/receipt.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <utility>
#include <vector>

#include "core/feedback/wav.h"

namespace core::feedback {

namespace {

// A glass struck once: the fundamental with two inharmonic partials that
// die away faster, a 4 ms attack and a 60 ms fade at the end.
std::int16_t receipt_sample(std::uint32_t n) {
    const double t = static_cast<double>(n) / RECEIPT_RATE;
    const double w = 2.0 * std::numbers::pi * 1567.98;  // G6
    const double attack = std::min(t / 0.004, 1.0);
    const double fade = std::clamp((0.6 - t) / 0.06, 0.0, 1.0);
    const double tone = 0.62 * std::sin(w * t) * std::exp(-t / 0.22) +
                        0.26 * std::sin(2.76 * w * t) * std::exp(-t / 0.09) +
                        0.12 * std::sin(5.40 * w * t) * std::exp(-t / 0.05);
    const double v = std::clamp(tone * attack * fade, -1.0, 1.0) * RECEIPT_VOLUME * 32767.0;
    return static_cast<std::int16_t>(v);  // truncates toward zero
}

}  // namespace

std::span<const std::uint8_t> receipt_wav() {
    static const std::vector<std::uint8_t> wav = mono_wav(RECEIPT_RATE, RECEIPT_SAMPLES, &receipt_sample);
    return wav;
}

bool start_receipt_sound(std::atomic<bool>& playing, SoundEnv sound) {
    return play_async(playing, &receipt_wav, "corvantis-receipt", std::move(sound));
}

bool play_receipt_sound() {
    static std::atomic<bool> playing{false};
    return start_receipt_sound(playing, SoundEnv{});
}

}  // namespace core::feedback
