// The incoming-payment sound: one bright struck-glass note of 0.6 s at a
// volume of 0.28, synthesised once per process and played through the
// desktop's sound player when a received payment is announced. The reward
// chime's sound switch does not apply to it; a screenshot run or a missing
// player keeps it silent as every sound.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>

#include "core/feedback/sound.h"

namespace core::feedback {

inline constexpr std::uint32_t RECEIPT_RATE = 24'000;
inline constexpr std::uint32_t RECEIPT_SAMPLES = 14'400;  // 0.6 s
inline constexpr double RECEIPT_VOLUME = 0.28;

// The sound's complete WAV image (mono, 16-bit PCM), built on first use.
std::span<const std::uint8_t> receipt_wav();

// Starts the sound on a thread of its own and returns at once; nothing
// when silent or while a sound of `playing` still plays.
bool start_receipt_sound(std::atomic<bool>& playing, SoundEnv sound);

// The process's incoming-payment sound, one at a time.
bool play_receipt_sound();

}  // namespace core::feedback
