/*
 * Clears secret bytes through libsodium, starts that library once, and resizes secret buffers
 * without leaving old bytes behind.
 */
#include "crypto/secret.h"

#include <sodium.h>

#include <algorithm>

namespace crypto {

void wipe(void* p, std::size_t n) noexcept {
    if (p != nullptr && n != 0) sodium_memzero(p, n);
}

bool sodium_ready() noexcept {
    // sodium_init is idempotent and thread-safe.
    static const bool ok = sodium_init() >= 0;
    return ok;
}

void SecretBuffer::resize(std::size_t n) {
    if (n <= bytes_.capacity()) {
        // The vector keeps its capacity when it shrinks, and clear() wipes only up to size(), so
        // the cut tail is wiped here.
        if (n < bytes_.size()) wipe(bytes_.data() + n, bytes_.size() - n);
        bytes_.resize(n);
        return;
    }
    std::vector<std::uint8_t> grown(n);
    std::copy(bytes_.begin(), bytes_.end(), grown.begin());
    clear();
    bytes_ = std::move(grown);
}

void SecretBuffer::clear() noexcept {
    wipe(bytes_.data(), bytes_.size());
    bytes_.clear();
}

}  // namespace crypto
