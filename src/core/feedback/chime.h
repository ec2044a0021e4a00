// The reward chime: a rising three-note arpeggio (G, B, D) of 0.95 s,
// synthesised once per process, played when a mining-reward notice starts.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>

#include "core/feedback/sound.h"

namespace core::feedback {

inline constexpr std::uint32_t CHIME_RATE = 24'000;
inline constexpr std::uint32_t CHIME_SAMPLES = 22'800;
inline constexpr std::size_t CHIME_BYTES = 44 + 2 * CHIME_SAMPLES;  // 45,644

// The chime's complete WAV image (mono, 16-bit PCM), built on first use and
// kept for the process.
std::span<const std::uint8_t> reward_wav();

// Starts the chime on a thread of its own and returns at once; nothing
// when silent or while a chime of `playing` still plays.
bool start_chime(std::atomic<bool>& playing, SoundEnv sound);

// The process's chime: one at a time, through the system's players.
bool play_reward_chime();

}  // namespace core::feedback
