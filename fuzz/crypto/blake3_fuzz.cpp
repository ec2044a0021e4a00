// Arbitrary inputs, fed whole and in pieces of a size taken from the input,
// through every BLAKE3 path the processor has: all must give the portable
// path's digest.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "crypto/blake3.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::size_t step = 1 + (static_cast<std::size_t>(data[0]) << 8 | data[1]);
    const std::span<const std::uint8_t> input(data + 2, size - 2);
    const crypto::Blake3Digest want = crypto::blake3(input, crypto::Blake3Path::portable);
    for (crypto::Blake3Path path : crypto::ALL_BLAKE3_PATHS) {
        if (!crypto::supported(path)) continue;
        if (crypto::blake3(input, path) != want) std::abort();
        crypto::Blake3 h(path);
        for (std::size_t at = 0; at < input.size(); at += step)
            h.update(input.subspan(at, std::min(step, input.size() - at)));
        if (h.finalize() != want) std::abort();
    }
    return 0;
}
