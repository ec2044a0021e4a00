// The two fixed generators of the coin's group.
//
//   G: the standard Ristretto255 generator. It carries the value in a
//      commitment and is the generator of every wallet public key.
//   H: the blinding generator, derived from G by hashing its encoding with
//      SHA3-512 and mapping the 64 bytes with the RFC 9496 element
//      derivation, so nobody knows its discrete logarithm to base G. It
//      carries the blinding factor and is the generator of kernel excesses.
#pragma once

#include "crypto/group.h"

namespace crypto {

const Point& G() noexcept;
const Point& H() noexcept;

}  // namespace crypto
