// Keccak-f[1600] checked through the two sponges OpenSSL implements with it:
// a fault in any step mapping, round constant or lane order changes every
// digest, and the message lengths cross the rate boundaries where a sponge
// permutes.
#include "crypto/rangeproof/keccak.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace {

using crypto::rangeproof::keccak_f1600;
using crypto::rangeproof::KeccakState;

// A sponge over our permutation: FIPS 202 padding with the given domain
// bits, `out_len` bytes squeezed.
std::vector<std::uint8_t> sponge(const std::vector<std::uint8_t>& msg, std::size_t rate, std::uint8_t domain,
                                 std::size_t out_len) {
    KeccakState st{};
    auto xor_byte = [&st](std::size_t pos, std::uint8_t b) { st[pos / 8] ^= std::uint64_t{b} << (8 * (pos % 8)); };
    std::size_t pos = 0;
    for (const std::uint8_t b : msg) {
        xor_byte(pos++, b);
        if (pos == rate) {
            keccak_f1600(st);
            pos = 0;
        }
    }
    xor_byte(pos, domain);
    xor_byte(rate - 1, 0x80);
    keccak_f1600(st);
    std::vector<std::uint8_t> out;
    pos = 0;
    while (out.size() < out_len) {
        if (pos == rate) {
            keccak_f1600(st);
            pos = 0;
        }
        out.push_back(static_cast<std::uint8_t>(st[pos / 8] >> (8 * (pos % 8))));
        ++pos;
    }
    return out;
}

std::vector<std::uint8_t> openssl(const EVP_MD* md, const std::vector<std::uint8_t>& msg, std::size_t out_len,
                                  bool xof) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    std::vector<std::uint8_t> out(out_len);
    unsigned int n = 0;
    EXPECT_EQ(EVP_DigestInit_ex(ctx.get(), md, nullptr), 1);
    EXPECT_EQ(EVP_DigestUpdate(ctx.get(), msg.data(), msg.size()), 1);
    if (xof) {
        EXPECT_EQ(EVP_DigestFinalXOF(ctx.get(), out.data(), out.size()), 1);
    } else {
        EXPECT_EQ(EVP_DigestFinal_ex(ctx.get(), out.data(), &n), 1);
    }
    return out;
}

std::vector<std::uint8_t> message(std::size_t len) {
    std::vector<std::uint8_t> m(len);
    for (std::size_t i = 0; i < len; ++i) m[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return m;
}

TEST(Keccak, PermutationOfZeroStateIsTheKnownAnswer) {
    // The first lanes of Keccak-f[1600] applied to the all-zero state, as
    // published with the reference implementation.
    KeccakState st{};
    keccak_f1600(st);
    EXPECT_EQ(st[0], 0xF1258F7940E1DDE7ULL);
    EXPECT_EQ(st[1], 0x84D5CCF933C0478AULL);
    EXPECT_EQ(st[2], 0xD598261EA65AA9EEULL);
}

TEST(Keccak, Sha3_256MatchesOpenSslAcrossRateBoundaries) {
    for (const std::size_t len : {0u, 1u, 135u, 136u, 137u, 272u, 1000u}) {
        const auto msg = message(len);
        EXPECT_EQ(sponge(msg, 136, 0x06, 32), openssl(EVP_sha3_256(), msg, 32, false)) << "length " << len;
    }
}

TEST(Keccak, Shake256MatchesOpenSslOnLongOutput) {
    // Long squeezes permute between output blocks, as the generator streams do.
    for (const std::size_t len : {0u, 15u, 20u, 136u}) {
        const auto msg = message(len);
        EXPECT_EQ(sponge(msg, 136, 0x1F, 4096), openssl(EVP_shake256(), msg, 4096, true)) << "length " << len;
    }
}

}  // namespace
