/*
 * Checks BLAKE3 on each code path this processor supports, against a file of known answers and
 * against the b3sum program. Each input is hashed in one call and again through the incremental
 * hasher in pieces of several sizes, and the results must agree. A separate test covers the choice
 * of a replacement when a path is not supported.
 */
#include "crypto/blake3.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "types/hash256.h"
#include "vector_file.h"

namespace crypto {
namespace {

// Byte i is i mod 251, so the pattern restarts at i = 251. As 251 is prime, it does not line up
// with 64-byte blocks or 1,024-byte chunks: byte 1,024 is 20, not 0, so swapped chunks change the
// hash.
std::vector<std::uint8_t> standard_input(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i % 251);
    return v;
}

std::string hex(const Blake3Digest& d) { return types::to_hex(d.data(), d.size()); }

// The paths this processor can run; the others are reported as skipped.
std::vector<Blake3Path> runnable_paths() {
    std::vector<Blake3Path> paths;
    for (Blake3Path p : ALL_BLAKE3_PATHS) {
        if (supported(p)) {
            paths.push_back(p);
        } else {
            std::printf("path %s not supported here: not tested\n", name_of(p));
        }
    }
    return paths;
}

// The incremental hasher fed in pieces of `step` bytes.
Blake3Digest piecewise(std::span<const std::uint8_t> input, std::size_t step, Blake3Path path) {
    Blake3 h(path);
    // The last piece may be short: 130 bytes in steps of 64 go in as 64, 64 and 2. Empty input
    // skips the loop, which tests finalize with no update before it.
    for (std::size_t at = 0; at < input.size(); at += step)
        h.update(input.subspan(at, std::min(step, input.size() - at)));
    return h.finalize();
}

// Known answers across the chunk (1,024) and tree boundaries, fed whole and in
// uneven pieces so every buffering path of the incremental hasher is crossed,
// on every path.
TEST(Blake3, PublishedVectorsWholeAndPiecewise) {
    std::string text;
    ASSERT_TRUE(corvantis_test::read_vector_file("blake3-vectors.json", text));
    // The false turns off exceptions; bad JSON comes back as a discarded value, which the next
    // line reports.
    const auto doc = nlohmann::json::parse(text, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << corvantis_test::vector_path("blake3-vectors.json") << " is not JSON";
    // An empty list would let the test pass without comparing anything.
    ASSERT_TRUE(doc.contains("cases") && doc["cases"].is_array() && !doc["cases"].empty())
        << corvantis_test::vector_path("blake3-vectors.json") << " has no cases";
    for (Blake3Path path : runnable_paths()) {
        for (const auto& c : doc["cases"]) {
            const std::size_t n = c["input_len"].get<std::size_t>();
            const std::string want = c["hash"].get<std::string>();
            const auto input = standard_input(n);
            EXPECT_EQ(hex(blake3(input, path)), want) << name_of(path) << " length " << n;
            // The sizes sit on and beside the 64-byte block and the 1,024-byte chunk; 3,000 spans
            // several chunks and stops inside one.
            for (std::size_t step : {1u, 63u, 64u, 65u, 1023u, 1024u, 1025u, 3000u}) {
                EXPECT_EQ(hex(piecewise(input, step, path)), want)
                    << name_of(path) << " length " << n << " step " << step;
            }
            // The single-chunk function is only for inputs of up to one chunk, with 1,024 itself
            // included. It takes no path argument.
            if (n <= 1024) {
                EXPECT_EQ(hex(blake3_single_chunk(input)), want) << "length " << n;
            }
        }
    }
}

// A path the processor lacks is replaced by a supported one below it.
TEST(Blake3, UnsupportedPathFallsBack) {
    for (Blake3Path p : ALL_BLAKE3_PATHS) {
        const Blake3Path used = usable(p);
        EXPECT_TRUE(supported(used)) << name_of(p);
        // The enum's numeric order serves as the ranking of paths, so a new path must be placed
        // with that in mind.
        EXPECT_LE(static_cast<int>(used), static_cast<int>(p));
        EXPECT_EQ(used == p, supported(p));
        EXPECT_EQ(Blake3(p).path(), used);
    }
    EXPECT_TRUE(supported(best_blake3_path()));
}

// Owns a temporary directory and removes it with its contents. If creation fails, path stays empty
// and the destructor does nothing. Copying is deleted because a second owner would delete the
// files early.
struct TempDir {
    TempDir() {
        // A writable array, because mkdtemp replaces the X characters in place.
        char templ[] = "/tmp/cv-blake3-XXXXXX";
        if (mkdtemp(templ) != nullptr) path = templ;
    }
    ~TempDir() {
        if (!path.empty()) std::filesystem::remove_all(path);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string path;
};

// Debian's b3sum is an independent implementation. Random inputs at lengths
// around chunk boundaries where the lane batches start and end (1, 2, 8, 9,
// 16, 17, 24, 25, 33, 64, 65 and 129 chunks), a megabyte, and random lengths;
// every path, whole and in uneven pieces.
TEST(Blake3, AgreesWithB3sumOnRandomInputs) {
    if (std::system("command -v b3sum >/dev/null 2>&1") != 0) GTEST_SKIP() << "b3sum not installed";
    // The fixed seed gives the same lengths and bytes on each run, so a failure can be reproduced.
    std::mt19937_64 rng(0xb1a4e3);
    std::vector<std::size_t> lengths = {0, 1, 2, 3, std::size_t{1} << 20, (std::size_t{1} << 20) + 1};
    for (std::size_t chunks : {1u, 2u, 3u, 8u, 9u, 16u, 17u, 24u, 25u, 33u, 64u, 65u, 129u}) {
        // The cast of -1 wraps to the largest size_t and the addition wraps back, so one chunk
        // gives 1,023, 1,024 and 1,025.
        for (int delta : {-1, 0, 1}) lengths.push_back(chunks * 1024 + static_cast<std::size_t>(delta));
    }
    for (int i = 0; i < 20; ++i) lengths.push_back(rng() % 70000);

    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    std::vector<std::vector<std::uint8_t>> inputs;
    std::string cmd = "b3sum --no-names";
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        std::vector<std::uint8_t> input(lengths[i]);
        for (auto& b : input) b = static_cast<std::uint8_t>(rng());
        const std::string file = dir.path + "/" + std::to_string(i);
        // The stream is closed at the end of each pass, so the data is flushed before b3sum is
        // started below.
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
        ASSERT_TRUE(out.good());
        // Files are named in the same order as inputs is filled, so output line i belongs to
        // inputs[i].
        cmd += " " + file;
        inputs.push_back(std::move(input));
    }
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::vector<std::string> want;
    // A line is 64 hex digits and a newline, which fits the buffer; only the 64 digits are kept.
    char line[128] = {};
    while (want.size() < inputs.size() && fgets(line, sizeof line, p) != nullptr) want.emplace_back(line, 64);
    EXPECT_EQ(pclose(p), 0);
    // Must hold before want is indexed by input number below.
    ASSERT_EQ(want.size(), inputs.size());

    for (Blake3Path path : runnable_paths()) {
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            const std::size_t n = inputs[i].size();
            EXPECT_EQ(hex(blake3(inputs[i], path)), want[i]) << name_of(path) << " length " << n;
            // None of these is a multiple of 1,024: 4,097 is one byte past four chunks and 20,000
            // ends midway through the twentieth.
            for (std::size_t step : {100u, 4097u, 20000u}) {
                EXPECT_EQ(hex(piecewise(inputs[i], step, path)), want[i])
                    << name_of(path) << " length " << n << " step " << step;
            }
        }
    }
}

}  // namespace
}  // namespace crypto
