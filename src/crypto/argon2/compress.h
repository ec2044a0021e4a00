// The compression function G of Argon2 in each instruction set. Shared by
// the fills only.
#pragma once

#include "crypto/argon2/argon2.h"

namespace crypto::argon2::detail {

// Told the first word of the output as soon as it is known, before the
// rest of G is done, so that the fill can start fetching the block the next
// position refers to while G finishes.
struct EarlyWord {
    void (*call)(const void* context, std::uint64_t word0) noexcept;
    const void* context;
};

// out = G(x, y) when `accumulate` is false, out ^= G(x, y) when true (the
// passes after the first). out may not alias x or y. `early`, when given,
// is called once with out's first word; the portable form does not call it.
using Compress = void (*)(const Block& x, const Block& y, Block& out, bool accumulate, const EarlyWord* early) noexcept;

void compress_portable(const Block& x, const Block& y, Block& out, bool accumulate, const EarlyWord* early) noexcept;
// Only where supported(Fill::avx2).
void compress_avx2(const Block& x, const Block& y, Block& out, bool accumulate, const EarlyWord* early) noexcept;
// Only where supported(Fill::avx512).
void compress_avx512(const Block& x, const Block& y, Block& out, bool accumulate, const EarlyWord* early) noexcept;

}  // namespace crypto::argon2::detail
