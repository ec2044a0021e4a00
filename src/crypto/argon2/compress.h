// The compression function G of Argon2 in each instruction set. Shared by
// the fills only.
#pragma once

#include "crypto/argon2/argon2.h"

namespace crypto::argon2::detail {

// out = G(x, y) when `accumulate` is false, out ^= G(x, y) when true (the
// passes after the first). out may not alias x or y.
using Compress = void (*)(const Block& x, const Block& y, Block& out, bool accumulate) noexcept;

void compress_portable(const Block& x, const Block& y, Block& out, bool accumulate) noexcept;
// Only where supported(Fill::avx2).
void compress_avx2(const Block& x, const Block& y, Block& out, bool accumulate) noexcept;
// Only where supported(Fill::avx512).
void compress_avx512(const Block& x, const Block& y, Block& out, bool accumulate) noexcept;

}  // namespace crypto::argon2::detail
