#include "crypto/generators.h"

#include <gtest/gtest.h>

namespace crypto {
namespace {

TEST(Generators, BlindingGeneratorIsFixedAndIndependentOfG) {
    // The value other Ristretto255 Pedersen implementations derive the same way:
    // SHA3-512 of the encoded base point through the RFC 9496 element derivation.
    const Bytes32 expected = {0x8c, 0x92, 0x40, 0xb4, 0x56, 0xa9, 0xe6, 0xdc, 0x65, 0xc3, 0x77,
                              0xa1, 0x04, 0x8d, 0x74, 0x5f, 0x94, 0xa0, 0x8c, 0xdb, 0x7f, 0x44,
                              0xcb, 0xcd, 0x7b, 0x46, 0xf3, 0x40, 0x48, 0x87, 0x11, 0x34};
    EXPECT_EQ(H().encode(), expected);
    EXPECT_FALSE(H() == G());
    EXPECT_FALSE(H().is_identity());
}

}  // namespace
}  // namespace crypto
