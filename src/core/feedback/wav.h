// The desktop's sounds as WAV images: mono 16-bit PCM, synthesised sample
// by sample.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace core::feedback {

// The complete image: the 44-byte RIFF header, then `samples` samples of
// `sample(n)`.
std::vector<std::uint8_t> mono_wav(std::uint32_t rate, std::uint32_t samples,
                                   const std::function<std::int16_t(std::uint32_t)>& sample);

}  // namespace core::feedback
