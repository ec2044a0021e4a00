#include "crypto/blake3.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "types/hash256.h"
#include "vector_file.h"

namespace crypto {
namespace {

std::vector<std::uint8_t> standard_input(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i % 251);
    return v;
}

std::string hex(const Blake3Digest& d) { return types::to_hex(d.data(), d.size()); }

// Known answers across the chunk (1,024) and tree boundaries, fed whole and in
// uneven pieces so every buffering path of the incremental hasher is crossed.
TEST(Blake3, PublishedVectorsWholeAndPiecewise) {
    std::string text;
    ASSERT_TRUE(corvantis_test::read_vector_file("blake3-vectors.json", text));
    const auto doc = nlohmann::json::parse(text, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << corvantis_test::vector_path("blake3-vectors.json") << " is not JSON";
    ASSERT_TRUE(doc.contains("cases") && doc["cases"].is_array() && !doc["cases"].empty())
        << corvantis_test::vector_path("blake3-vectors.json") << " has no cases";
    for (const auto& c : doc["cases"]) {
        const std::size_t n = c["input_len"].get<std::size_t>();
        const std::string want = c["hash"].get<std::string>();
        const auto input = standard_input(n);
        EXPECT_EQ(hex(blake3(input)), want) << "length " << n;
        for (std::size_t step : {1u, 63u, 64u, 65u, 1023u, 1024u, 1025u}) {
            Blake3 h;
            for (std::size_t at = 0; at < n; at += step) {
                h.update(std::span<const std::uint8_t>(input).subspan(at, std::min(step, n - at)));
            }
            EXPECT_EQ(hex(h.finalize()), want) << "length " << n << " step " << step;
        }
        if (n <= 1024) {
            EXPECT_EQ(hex(blake3_single_chunk(input)), want) << "length " << n;
        }
    }
}

// Debian's b3sum is an independent implementation: random inputs of random lengths.
TEST(Blake3, AgreesWithB3sumOnRandomInputs) {
    if (std::system("command -v b3sum >/dev/null 2>&1") != 0) GTEST_SKIP() << "b3sum not installed";
    std::mt19937_64 rng(0xb1a4e3);
    char path[] = "/tmp/cv-blake3-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    for (int round = 0; round < 24; ++round) {
        const std::size_t n = round < 4 ? static_cast<std::size_t>(round) : rng() % 20000;
        std::vector<std::uint8_t> input(n);
        for (auto& b : input) b = static_cast<std::uint8_t>(rng());
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(n));
        }
        const std::string cmd = std::string("b3sum --no-names ") + path;
        FILE* p = popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        char line[128] = {};
        ASSERT_NE(fgets(line, sizeof line, p), nullptr);
        pclose(p);
        EXPECT_EQ(hex(blake3(input)), std::string(line, 64)) << "length " << n;
    }
    EXPECT_EQ(std::remove(path), 0);
}

}  // namespace
}  // namespace crypto
