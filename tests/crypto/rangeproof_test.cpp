// Range proofs: an independent prover's proof is accepted and every one-bit
// change of it refused; our own proofs verify; every malformed or mismatched
// input is refused.
#include "crypto/rangeproof/rangeproof.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "crypto/commit.h"
#include "crypto/rangeproof/internal.h"
#include "vector_file.h"

namespace {

using crypto::Commitment;
using crypto::Scalar;
using crypto::rangeproof::RangeProofBytes;
namespace rp = crypto::rangeproof;

// The two contexts differ only in the network name, so a proof refused under the other one shows
// that the context is bound.
constexpr std::string_view MAINNET = "corvantis:mainnet:v8";
constexpr std::string_view TESTNET = "corvantis:testnet:v8";

// Reads two digits at a time, so "0aff" gives 10 and 255. A last unpaired digit is dropped; the
// loader's size checks catch a result that is too short.
std::vector<std::uint8_t> from_hex(const std::string& hex) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// One known proof with its commitment. The label starts the transcript directly, in place of the
// context string the public functions take.
struct Vector {
    std::string label;
    Commitment commit;
    RangeProofBytes proof;
};

// Loads the independent prover's proof; any missing piece fails the caller.
void load_independent_vector(Vector& v) {
    std::string json;
    ASSERT_TRUE(corvantis_test::read_vector_file("rangeproof-64-vector.json", json));
    // Finds the first string member with this key and takes everything up to the next quote. It is
    // a pattern match, not a JSON parser, so escaped quotes and nested objects are not understood.
    auto member = [&json](const std::string& key, std::string& out) {
        std::smatch m;
        if (!std::regex_search(json, m, std::regex("\"" + key + "\"\\s*:\\s*\"([^\"]*)\""))) return false;
        out = m[1].str();
        return true;
    };
    std::string commit_hex;
    std::string proof_hex;
    // ASSERT macros return from the function they stand in, which must therefore return void; the
    // result goes out through v, and callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop as
    // well.
    ASSERT_TRUE(member("transcript_label", v.label)) << "transcript_label missing";
    ASSERT_TRUE(member("commitment_hex", commit_hex)) << "commitment_hex missing";
    ASSERT_TRUE(member("proof_hex", proof_hex)) << "proof_hex missing";
    const auto c = from_hex(commit_hex);
    // The size must be checked before the copy, which reads 32 bytes whatever the vector holds.
    ASSERT_EQ(c.size(), 32u);
    std::copy_n(c.begin(), 32, v.commit.bytes.begin());
    v.proof = from_hex(proof_hex);
    ASSERT_EQ(v.proof.size(), rp::PROOF_BYTES);
}

// Starts a new transcript from the vector's label for every call, so no check depends on an
// earlier one and calls can run on several threads. It goes to the internal verifier because the
// public one puts its own label and context first.
bool verify_independent(const Vector& v, std::span<const std::uint8_t> proof, const Commitment& commit,
                        const rp::BulletproofGens& gens = rp::bp_gens()) {
    rp::Transcript t(v.label);
    return rp::internal::verify_with(t, proof, commit, gens);
}

// Runs `check(i)` for i in [0, n) on every core; returns the indices for
// which it returned false.
template <class F>
std::vector<std::size_t> failing(std::size_t n, F check) {
    // Workers draw indices from this shared counter, so each index is checked once and slow checks
    // do not hold up the rest. The check runs on several threads at once and must not change
    // shared state without synchronization.
    std::atomic<std::size_t> next{0};
    // Each worker appends to its own list, so no lock is needed. The outer vector has its full
    // size before any thread starts, which keeps the references to its elements valid.
    // hardware_concurrency may return 0, hence the minimum of one worker.
    std::vector<std::vector<std::size_t>> found(std::max(1u, std::thread::hardware_concurrency()));
    std::vector<std::thread> workers;
    for (auto& out : found) {
        workers.emplace_back([&, &mine = out] {
            while (true) {
                const std::size_t i = next.fetch_add(1);
                if (i >= n) break;
                if (!check(i)) mine.push_back(i);
            }
        });
    }
    // All threads must be joined before their lists are read, and before the counter and lists
    // they refer to go out of scope.
    for (auto& w : workers) w.join();
    std::vector<std::size_t> all;
    for (const auto& f : found) all.insert(all.end(), f.begin(), f.end());
    // Which worker gets which index varies between runs; sorting makes the report stable and puts
    // the lowest failing index first.
    std::sort(all.begin(), all.end());
    return all;
}

// First in the file, so in a fresh process the threads also race for the
// generators' first-use construction.
TEST(RangeProof, ConcurrentProversAndVerifiersAgree) {
    // An index passes when its proof is made, verifies under its own context and is refused under
    // the other, so the returned list holds the indices where one of these went wrong.
    const auto refused = failing(16, [](std::size_t i) {
        const auto made = rp::prove(i, Scalar::random(), MAINNET);
        return made.has_value() && rp::verify(made->first, made->second, MAINNET) &&
               !rp::verify(made->first, made->second, TESTNET);
    });
    EXPECT_TRUE(refused.empty());
}

TEST(IndependentVector, IsAcceptedAndEveryBitFlipRefused) {
    Vector v;
    ASSERT_NO_FATAL_FAILURE(load_independent_vector(v));
    // The unchanged proof must pass first; otherwise the refusals below would show nothing.
    ASSERT_TRUE(verify_independent(v, v.proof, v.commit));
    // Through the public entry the system's own label and ctx precede the
    // protocol, so the same bytes are refused there.
    EXPECT_FALSE(rp::verify(v.proof, v.commit, ""));

    // The check returns true for a refusal, so the list collects flips that were wrongly accepted.
    // Bit 10, for example, is mask 4 in byte 1. With 672 bytes there are 5376 flips, which is why
    // they are spread over the cores.
    const auto accepted_flips = failing(v.proof.size() * 8, [&v](std::size_t bit) {
        RangeProofBytes flipped = v.proof;
        flipped[bit / 8] = static_cast<std::uint8_t>(flipped[bit / 8] ^ (1u << (bit % 8)));
        return !verify_independent(v, flipped, v.commit);
    });
    // The streamed message is evaluated only when the expectation fails, so front() is not called
    // on an empty list.
    EXPECT_TRUE(accepted_flips.empty()) << accepted_flips.size() << " flipped proofs accepted, first bit "
                                        << accepted_flips.front();

    // The same for the 32 bytes of the commitment: a flip gives either bytes that do not decode or
    // another point, and both must be refused.
    const auto accepted_commits = failing(256, [&v](std::size_t bit) {
        Commitment c = v.commit;
        c.bytes[bit / 8] = static_cast<std::uint8_t>(c.bytes[bit / 8] ^ (1u << (bit % 8)));
        return !verify_independent(v, v.proof, c);
    });
    EXPECT_TRUE(accepted_commits.empty());
}

// Proofs made in one arithmetic verify in the other, and both agree with the
// independent prover, whichever the processor picks by default.
TEST(IndependentVector, BothArithmeticsAgree) {
    Vector v;
    ASSERT_NO_FATAL_FAILURE(load_independent_vector(v));
    // Both generator sets are built explicitly, since the default argument of verify_independent
    // would test a single set.
    const rp::BulletproofGens portable = rp::make_bp_gens(rp::msm::Arithmetic::portable);
    const rp::BulletproofGens vector = rp::make_bp_gens(rp::msm::Arithmetic::ifma);
    const rp::BulletproofGens* both[] = {&portable, &vector};
    for (const auto* gens : both) {
        EXPECT_TRUE(verify_independent(v, v.proof, v.commit, *gens));
        RangeProofBytes flipped = v.proof;
        // Byte 300 lies in L_1, which covers bytes 288 to 319, so the change hits a point of the
        // inner-product part.
        flipped[300] ^= 0x10;
        EXPECT_FALSE(verify_independent(v, flipped, v.commit, *gens));
    }
    for (const auto* prover : both) {
        rp::Transcript t = rp::internal::start_transcript(MAINNET);
        const auto made = rp::internal::prove_with(t, 0xfedcba9876543210ULL, Scalar::random(), *prover);
        ASSERT_TRUE(made.has_value());
        for (const auto* verifier : both) {
            // The verifier needs a fresh transcript started just like the prover's, because its
            // challenges must be derived from the same sequence of messages. All four pairings of
            // prover and verifier are run.
            rp::Transcript tv = rp::internal::start_transcript(MAINNET);
            EXPECT_TRUE(rp::internal::verify_with(tv, made->first, made->second, *verifier));
        }
    }
}

struct Made {
    RangeProofBytes proof;
    Commitment commit;
};

// A function that returns a value cannot use ASSERT, so a failed proof is recorded with EXPECT and
// an empty Made comes back instead of reading an empty optional. The test then carries on and
// should expect an empty proof in that case.
Made make(std::uint64_t value, const Scalar& blind, std::string_view ctx) {
    auto r = rp::prove(value, blind, ctx);
    EXPECT_TRUE(r.has_value());
    if (!r) return {};
    return {std::move(r->first), r->second};
}

TEST(RangeProof, ProvesAndVerifiesTheEndsOfTheRange) {
    // The values cover no bits set, the lowest alone, the highest alone (2^63), and all 64 (2^64 -
    // 1).
    for (const std::uint64_t value : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{1} << 63, ~std::uint64_t{0}}) {
        const Scalar blind = Scalar::random();
        const Made m = make(value, blind, MAINNET);
        EXPECT_EQ(m.proof.size(), rp::PROOF_BYTES);
        // The prover computes the commitment itself; it must equal the one made separately from
        // the same value and blind.
        EXPECT_EQ(m.commit, Commitment::create(value, blind));
        EXPECT_TRUE(rp::verify(m.proof, m.commit, MAINNET)) << value;
    }
}

TEST(RangeProof, IdentityCommitmentIsAnOrdinaryStatement) {
    const Made m = make(0, Scalar::zero(), MAINNET);
    // Value 0 with blind 0 commits to the identity, whose encoding is 32 zero bytes. It is
    // accepted as a commitment, whereas identity points inside a proof are refused in
    // RefusesMalformedProofs.
    EXPECT_EQ(m.commit.bytes, crypto::Bytes32{});
    EXPECT_TRUE(rp::verify(m.proof, m.commit, MAINNET));
}

TEST(RangeProof, TwoProofsOfOneOpeningDifferAndBothVerify) {
    const Scalar blind = Scalar::random();
    const Made a = make(123456789, blind, MAINNET);
    const Made b = make(123456789, blind, MAINNET);
    // The proofs differ because the prover draws fresh randomness each time, which hiding the
    // value depends on. The commitment is fixed by value and blind, so it stays equal.
    EXPECT_NE(a.proof, b.proof);
    EXPECT_EQ(a.commit, b.commit);
    EXPECT_TRUE(rp::verify(a.proof, a.commit, MAINNET));
    EXPECT_TRUE(rp::verify(b.proof, b.commit, MAINNET));
}

TEST(RangeProof, BindsTheContext) {
    const Scalar blind = Scalar::random();
    const Made testnet = make(42, blind, TESTNET);
    EXPECT_TRUE(rp::verify(testnet.proof, testnet.commit, TESTNET));
    EXPECT_FALSE(rp::verify(testnet.proof, testnet.commit, MAINNET));
    EXPECT_FALSE(rp::verify(testnet.proof, testnet.commit, ""));

    // The empty context is a context like the others, not a wildcard: a proof made under it fails
    // under a named one, and the checks above show the reverse.
    const Made empty = make(42, blind, "");
    EXPECT_TRUE(rp::verify(empty.proof, empty.commit, ""));
    EXPECT_FALSE(rp::verify(empty.proof, empty.commit, MAINNET));
}

TEST(RangeProof, BindsTheCommitment) {
    const Scalar blind = Scalar::random();
    const Made m = make(1000, blind, MAINNET);
    Commitment undecodable;
    undecodable.bytes.fill(0xFF);
    // The first two others change just the value or just the blind, so neither part of the opening
    // can vary unnoticed. The last is all 0xFF, which is no valid point encoding and must give a
    // plain refusal.
    for (const Commitment& other :
         {Commitment::create(1001, blind), Commitment::create(1000, Scalar::random()), Commitment{}, undecodable}) {
        EXPECT_FALSE(rp::verify(m.proof, other, MAINNET));
    }
}

// Adds the group order to the 32-byte little-endian field at `offset`: the
// same residue, no longer canonical.
void add_order(RangeProofBytes& p, std::size_t offset) {
    // Adds byte by byte from the low end; the carry is at most 1, since 255 + 255 + 1 = 511 leaves
    // 255 and carries 1. No carry is lost at the top: a canonical scalar plus the order stays
    // below 2^254 and fits the field.
    unsigned carry = 0;
    for (std::size_t i = 0; i < 32; ++i) {
        const unsigned sum = p[offset + i] + crypto::GROUP_ORDER_BYTES[i] + carry;
        p[offset + i] = static_cast<std::uint8_t>(sum);
        carry = sum >> 8;
    }
}

TEST(RangeProof, RefusesMalformedProofs) {
    const Made good = make(77, Scalar::random(), MAINNET);
    ASSERT_TRUE(rp::verify(good.proof, good.commit, MAINNET));
    const auto& p = good.proof;
    // The 672 bytes split into seven 32-byte words (224), six L and R pairs of 64 bytes (384), and
    // the two closing scalars (64). The ASSERT above keeps these offsets from being applied to an
    // empty proof.
    const std::vector<std::uint8_t> head(p.begin(), p.begin() + 224);
    const std::vector<std::uint8_t> pairs(p.begin() + 224, p.end() - 64);
    const std::vector<std::uint8_t> tail(p.end() - 64, p.end());
    // Rebuilds the proof with another number of rounds. Past six the real pairs repeat through k %
    // 6, so every point still decodes and the round count is what is wrong: seven rounds give 224
    // + 448 + 64 = 736 bytes.
    auto with_rounds = [&](std::size_t rounds) {
        RangeProofBytes out = head;
        for (std::size_t k = 0; k < rounds; ++k) {
            const auto from = pairs.begin() + static_cast<std::ptrdiff_t>(64 * (k % 6));
            out.insert(out.end(), from, from + 64);
        }
        out.insert(out.end(), tail.begin(), tail.end());
        return out;
    };
    // Each edit works on its own copy, so cases do not affect one another or the good proof.
    auto edited = [&p](auto edit) {
        RangeProofBytes out = p;
        edit(out);
        return out;
    };
    auto fill_at = [&](std::size_t offset, std::uint8_t byte) {
        return edited(
            [=](RangeProofBytes& q) { std::fill_n(q.begin() + static_cast<std::ptrdiff_t>(offset), 32, byte); });
    };

    struct Case {
        std::string what;
        RangeProofBytes proof;
    };
    std::vector<Case> cases = {
        {"empty", {}},
        {"671 bytes", RangeProofBytes(p.begin(), p.end() - 1)},
        {"673 bytes", edited([](RangeProofBytes& q) { q.push_back(0); })},
        {"704 bytes: odd number of inner-product words", edited([](RangeProofBytes& q) { q.insert(q.end(), 32, 0); })},
        {"224 bytes: no inner-product part", head},
        {"2336 bytes: too long", with_rounds(32)},
        {"288 bytes: no rounds", with_rounds(0)},
        {"736 bytes: seven rounds", with_rounds(7)},
        {"2272 bytes: 31 rounds", with_rounds(31)},
        {"five rounds", with_rounds(5)},
    };
    const std::vector<std::pair<std::string, std::size_t>> scalar_fields = {
        {"t_x", 128}, {"t_x_blinding", 160}, {"e_blinding", 192}, {"a", 608}, {"b", 640}};
    for (const auto& [name, offset] : scalar_fields) {
        // The residue is unchanged, so a verifier that silently reduced the field would see the
        // same scalar. Refusing it keeps a proof from having a second valid encoding.
        cases.push_back({name + " not canonical", edited([o = offset](RangeProofBytes& q) { add_order(q, o); })});
    }
    std::vector<std::pair<std::string, std::size_t>> point_fields = {{"A", 0}, {"S", 32}, {"T_1", 64}, {"T_2", 96}};
    // Round k has L at 224 + 64k and R 32 bytes later; R_5 starts at 576 and ends at 608, where
    // the scalar a begins.
    for (std::size_t k = 0; k < 6; ++k) {
        point_fields.emplace_back("L_" + std::to_string(k), 224 + 64 * k);
        point_fields.emplace_back("R_" + std::to_string(k), 256 + 64 * k);
    }
    for (const auto& [name, offset] : point_fields) {
        // Zero bytes are a valid encoding of the identity, so decoding alone does not stop them;
        // the 0xFF fill below fails at decoding instead.
        cases.push_back({name + " identity", fill_at(offset, 0x00)});
        cases.push_back({name + " undecodable", fill_at(offset, 0xFF)});
    }
    // L and R swapped within a round: every point valid, the equation not.
    cases.push_back({"L_0 and R_0 swapped", edited([](RangeProofBytes& q) {
                         std::swap_ranges(q.begin() + 224, q.begin() + 256, q.begin() + 256);
                     })});

    for (const auto& c : cases) {
        EXPECT_FALSE(rp::verify(c.proof, good.commit, MAINNET)) << c.what;
    }
    EXPECT_EQ(with_rounds(6), good.proof);  // the builder itself is sound
}

// A batch holds exactly when every member does: each kind of bad member
// (a changed proof byte, another commitment, a malformed length, another
// context) fails the whole batch wherever it stands.
TEST(RangeProof, BatchesHoldExactlyWhenEveryProofDoes) {
    constexpr std::size_t N = 5;
    std::vector<RangeProofBytes> proofs;
    std::vector<Commitment> commits;
    for (std::size_t i = 0; i < N; ++i) {
        // The values are 7, 1007, 2007 and so on, all different, so exchanging commitments gives a
        // real mismatch.
        auto made = rp::prove(1000 * i + 7, Scalar::random(), MAINNET);
        ASSERT_TRUE(made.has_value());
        proofs.push_back(made->first);
        commits.push_back(made->second);
    }
    auto batch = [&](const std::vector<RangeProofBytes>& ps, const std::vector<Commitment>& cs) {
        std::vector<rp::BatchItem> items;
        // Each item keeps a pointer to the caller's commitment, so the vectors passed in must
        // outlive the returned batch.
        for (std::size_t i = 0; i < ps.size(); ++i) items.push_back({ps[i], &cs[i]});
        return items;
    };
    EXPECT_TRUE(rp::verify_batch(batch(proofs, commits), MAINNET));
    EXPECT_FALSE(rp::verify_batch(batch(proofs, commits), TESTNET));
    // An empty batch has no member that could fail, so it holds.
    EXPECT_TRUE(rp::verify_batch({}, MAINNET));
    for (std::size_t bad = 0; bad < N; ++bad) {
        auto flipped = proofs;
        flipped[bad][300] ^= 1;
        EXPECT_FALSE(rp::verify_batch(batch(flipped, commits), MAINNET)) << "changed byte at " << bad;
        auto swapped = commits;
        // Takes the next member's commitment, with the last wrapping to the first: valid in itself
        // and already in the batch, but not the one this proof was made for.
        swapped[bad] = commits[(bad + 1) % N];
        EXPECT_FALSE(rp::verify_batch(batch(proofs, swapped), MAINNET)) << "other commitment at " << bad;
        auto short_one = proofs;
        short_one[bad].resize(rp::PROOF_BYTES - 32);
        EXPECT_FALSE(rp::verify_batch(batch(short_one, commits), MAINNET)) << "short proof at " << bad;
    }
}

}  // namespace
