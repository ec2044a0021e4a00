#include "crypto/generators.h"

#include <array>
#include <cstdlib>

#include <openssl/evp.h>

namespace crypto {

namespace {

Point derive_blinding_generator() {
    const Bytes32 g = Point::generator().encode();
    std::array<std::uint8_t, 64> digest{};
    unsigned int len = 0;
    if (EVP_Digest(g.data(), g.size(), digest.data(), &len, EVP_sha3_512(), nullptr) != 1 || len != 64) {
        // Without SHA3-512 no commitment can be made or checked at all.
        std::abort();
    }
    return Point::from_uniform_bytes(digest);
}

}  // namespace

const Point& G() noexcept { return Point::generator(); }

const Point& H() noexcept {
    static const Point h = derive_blinding_generator();
    return h;
}

}  // namespace crypto
