// Arbitrary bytes as a range proof, and as a real proof with bytes
// changed: the verifier must refuse without crashing or reading out of
// bounds, whatever the length and content.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "crypto/rangeproof/rangeproof.h"

namespace {

constexpr std::string_view CTX = "corvantis:fuzz";

struct Made {
    std::vector<std::uint8_t> proof;
    crypto::Commitment commit;
};

const Made& made() {
    static const Made m = [] {
        auto r = crypto::rangeproof::prove(1234567, crypto::Scalar::random(), CTX);
        if (!r) std::abort();
        return Made{r->first, r->second};
    }();
    return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Made& m = made();
    if (size > 0 && data[0] % 2 == 0) {
        // The input as a whole proof.
        const std::span<const std::uint8_t> proof(data + 1, size - 1);
        const bool ok = crypto::rangeproof::verify(proof, m.commit, CTX);
        if (ok && !std::equal(proof.begin(), proof.end(), m.proof.begin(), m.proof.end())) std::abort();
        return 0;
    }
    // The real proof with the input written over it from an offset.
    std::vector<std::uint8_t> proof = m.proof;
    if (size >= 3) {
        const std::size_t offset = (std::size_t{data[1]} << 8 | data[2]) % proof.size();
        const std::size_t n = std::min(size - 3, proof.size() - offset);
        std::copy_n(data + 3, n, proof.begin() + static_cast<std::ptrdiff_t>(offset));
    }
    const bool ok = crypto::rangeproof::verify(proof, m.commit, CTX);
    if (ok != (proof == m.proof)) std::abort();
    return 0;
}
