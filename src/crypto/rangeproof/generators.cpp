/*
 * Expands one SHAKE256 stream per family into the vector generators, lines them up behind G and H,
 * and builds the fixed-base tables from that list. bp_gens keeps one such set in a function-local
 * static, so later calls cost no derivation.
 */
#include "crypto/rangeproof/generators.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include <openssl/evp.h>

#include "crypto/generators.h"

namespace crypto::rangeproof {

namespace {

std::array<Point, BITS> generators_chain(std::uint8_t family) {
    constexpr std::string_view prefix = "GeneratorsChain";
    const std::array<std::uint8_t, 5> label = {family, 0, 0, 0, 0};  // party 0
    // Each generator takes 64 bytes of one continuous stream, 4,096 in all: generator 2 reads
    // bytes 128 to 191.
    std::array<std::uint8_t, 64 * BITS> stream{};
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_shake256(), nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), prefix.data(), prefix.size()) != 1 ||
        EVP_DigestUpdate(ctx.get(), label.data(), label.size()) != 1 ||
        EVP_DigestFinalXOF(ctx.get(), stream.data(), stream.size()) != 1) {
        // Without the generators no proof can be made or checked at all.
        std::abort();
    }
    std::array<Point, BITS> out;
    for (std::size_t i = 0; i < BITS; ++i) {
        out[i] = Point::from_uniform_bytes(std::span<const std::uint8_t, 64>(stream.data() + 64 * i, 64));
    }
    return out;
}

std::vector<Point> table_order(const std::array<Point, BITS>& g, const std::array<Point, BITS>& h) {
    std::vector<Point> all;
    all.reserve(BulletproofGens::TABLE_SIZE);
    // The push order must match the TABLE_ constants, because sums address bases by index: g_0
    // lands at 2, h_0 at 66, and the total is 130.
    all.push_back(G());
    all.push_back(H());
    all.insert(all.end(), g.begin(), g.end());
    all.insert(all.end(), h.begin(), h.end());
    return all;
}

}  // namespace

BulletproofGens make_bp_gens(msm::Arithmetic arithmetic) {
    auto g = generators_chain('G');
    auto h = generators_chain('H');
    const auto all = table_order(g, h);
    return BulletproofGens{g, h, msm::FixedBases(all, arithmetic)};
}

const BulletproofGens& bp_gens() {
    static const BulletproofGens gens = make_bp_gens();
    return gens;
}

}  // namespace crypto::rangeproof
