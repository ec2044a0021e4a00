#include "crypto/pow.h"

#include <argon2.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "crypto/hash.h"
#include "crypto/tags.h"

namespace crypto::pow {
namespace {

constexpr std::uint64_t MAX_NONCE = std::numeric_limits<std::uint64_t>::max();
// Accepts only hashes below about 2^192: never met by the few nonces a test tries.
constexpr std::uint64_t UNREACHABLE = std::numeric_limits<std::uint64_t>::max();
const PowParams DEVNET = params_for(types::NetworkId::Devnet);

std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t seed) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + 31 * i);
    return v;
}

// libargon2 as the oracle: argon2_ctx with the library's own allocation.
types::Hash256 reference_hash(const PowParams& p, ByteView preimage, std::uint64_t nonce) {
    std::vector<std::uint8_t> pwd(preimage.begin(), preimage.end());
    for (int i = 0; i < 8; ++i) pwd.push_back(static_cast<std::uint8_t>(nonce >> (8 * i)));
    types::Hash256 salt = hash_multi(tags::CORVAHASH_SALT, {preimage});
    types::Hash256 out;
    argon2_context ctx{};
    ctx.out = out.data();
    ctx.outlen = static_cast<std::uint32_t>(out.size());
    ctx.pwd = pwd.data();
    ctx.pwdlen = static_cast<std::uint32_t>(pwd.size());
    ctx.salt = salt.bytes.data();
    ctx.saltlen = static_cast<std::uint32_t>(salt.size());
    ctx.t_cost = p.t_cost;
    ctx.m_cost = p.m_cost;
    ctx.lanes = p.p_cost;
    ctx.threads = 1;
    ctx.version = ARGON2_VERSION_13;
    ctx.flags = ARGON2_DEFAULT_FLAGS;
    EXPECT_EQ(argon2_ctx(&ctx, Argon2_id), ARGON2_OK);
    return out;
}

// The fills this processor can run; the others are reported as skipped.
std::vector<argon2::Fill> runnable_fills() {
    std::vector<argon2::Fill> fills;
    for (argon2::Fill f : argon2::ALL_FILLS) {
        if (argon2::supported(f)) {
            fills.push_back(f);
        } else {
            std::printf("fill %s not supported here: not tested\n", argon2::name_of(f));
        }
    }
    return fills;
}

types::Hash256 hash_from_words(std::uint64_t w0, std::uint64_t w1, std::uint64_t w2, std::uint64_t w3) {
    types::Hash256 h;
    const std::uint64_t words[4] = {w0, w1, w2, w3};
    for (std::size_t i = 0; i < 32; ++i) h.bytes[i] = static_cast<std::uint8_t>(words[i / 8] >> (8 * (7 - i % 8)));
    return h;
}

// The first preimage (a counter in its first bytes) whose devnet hashes meet
// `difficulty` exactly at the nonces in `hits` and fail it at those in `misses`.
std::vector<std::uint8_t> find_preimage(std::uint64_t difficulty, const std::vector<std::uint64_t>& hits,
                                        const std::vector<std::uint64_t>& misses) {
    PowHasher hasher(DEVNET);
    std::vector<std::uint8_t> pre(32, 0);
    for (std::uint32_t counter = 0; counter < 20'000; ++counter) {
        for (std::size_t i = 0; i < 4; ++i) pre[i] = static_cast<std::uint8_t>(counter >> (8 * i));
        bool ok = true;
        for (std::uint64_t n : hits) ok = ok && meets_difficulty(hasher.hash(pre, n), difficulty);
        for (std::uint64_t n : misses) ok = ok && !meets_difficulty(hasher.hash(pre, n), difficulty);
        if (ok) return pre;
    }
    ADD_FAILURE() << "no preimage found";
    return pre;
}

struct CountingInterrupt {
    explicit CountingInterrupt(std::uint64_t stop_on_call) : stop_on(stop_on_call) {}
    Interrupt fn() {
        return [this] { return calls.fetch_add(1) + 1 >= stop_on; };
    }
    std::uint64_t stop_on;
    std::atomic<std::uint64_t> calls{0};
};

TEST(PowParams, NetworkTable) {
    EXPECT_EQ(params_for(types::NetworkId::Mainnet), (PowParams{32'768, 1, 1}));
    EXPECT_EQ(params_for(types::NetworkId::Testnet), (PowParams{8'192, 1, 1}));
    EXPECT_EQ(params_for(types::NetworkId::Devnet), (PowParams{1'024, 1, 1}));
}

// The hasher evaluates into its own reused buffer through argon2_ctx; the
// result must match libargon2's plain API with fresh memory every time, for
// several evaluations in a row on one hasher.
TEST(PowHasher, MatchesPlainArgon2idOnEveryNetwork) {
    const auto p32 = bytes(32, 1), p33 = bytes(33, 2), p300 = bytes(300, 3);
    const std::vector<std::uint8_t> empty;
    struct Eval {
        const std::vector<std::uint8_t>* preimage;
        std::uint64_t nonce;
    };
    const Eval evals[] = {{&p32, 0}, {&p32, 1}, {&empty, MAX_NONCE}, {&p33, 7}, {&p300, 1ull << 40}};
    for (types::NetworkId net : types::ALL_NETWORKS) {
        const PowParams params = params_for(net);
        PowHasher hasher(params);
        EXPECT_EQ(hasher.params(), params);
        EXPECT_EQ(hasher.memory_size(), std::size_t{params.m_cost} * 1024);
        for (const Eval& e : evals) {
            EXPECT_EQ(hasher.hash(*e.preimage, e.nonce), reference_hash(params, *e.preimage, e.nonce))
                << types::fmt(net) << " preimage " << e.preimage->size() << " nonce " << e.nonce;
        }
    }
}

// The hasher's memory is a mapping of its own, never the C library's heap:
// checkers start hashers on many threads at once, and a heap buffer of this
// size grows and trims an arena under its lock, holding up every other
// thread allocating from it. A hasher moved, or assigned over, hands on or
// frees its mapping and still hashes as before.
TEST(PowHasher, TheMemoryIsNotTakenFromTheHeap) {
    const auto heap_bytes = [] {
        const struct mallinfo2 m = mallinfo2();
        return m.uordblks + m.hblkhd;
    };
    const auto pre = bytes(32, 4);
    for (types::NetworkId net : types::ALL_NETWORKS) {
        SCOPED_TRACE(types::fmt(net));
        const PowParams params = params_for(net);
        const std::size_t before = heap_bytes();
        std::optional<PowHasher> hasher(std::in_place, params);
        const std::size_t after = heap_bytes();
        // The optional lives on the stack; a heap taken buffer shows as the
        // memory's size.
        EXPECT_LT(after > before ? after - before : 0, std::size_t{4096}) << "heap grew by " << after - before;
        PowHasher moved(std::move(*hasher));
        EXPECT_EQ(moved.memory_size(), std::size_t{params.m_cost} * 1024);
        EXPECT_EQ(moved.hash(pre, 3), reference_hash(params, pre, 3));
        PowHasher other({8, 1, 1});
        other = std::move(moved);
        EXPECT_EQ(other.hash(pre, 4), reference_hash(params, pre, 4));
        hasher.reset();
    }
}

// Argon2id rounds the memory down to a multiple of 4 blocks per lane; the
// lent buffer must have exactly that size or the evaluation is refused.
TEST(PowHasher, MemoryRoundsDownToWholeSegments) {
    const auto pre = bytes(32, 9);
    const struct {
        PowParams params;
        std::size_t blocks;
    } cases[] = {{{1030, 1, 1}, 1028}, {{100, 2, 3}, 96}, {{8, 3, 1}, 8}, {{64, 1, 8}, 64}};
    for (const auto& c : cases) {
        PowHasher hasher(c.params);
        EXPECT_EQ(hasher.memory_size(), c.blocks * 1024) << c.params.m_cost << "/" << c.params.p_cost;
        EXPECT_EQ(hasher.hash(pre, 5), reference_hash(c.params, pre, 5)) << c.params.m_cost << "/" << c.params.p_cost;
    }
}

// Every fill against libargon2 on random preimages (mostly the 32 bytes of a
// header preimage, some of other lengths) and random nonces, several
// evaluations in a row on one hasher so that a stale buffer would show.
TEST(PowHasher, EveryFillMatchesLibargon2OnRandomPreimages) {
    std::mt19937_64 rng(0xc0ffee16);
    for (argon2::Fill fill : runnable_fills()) {
        for (types::NetworkId net : types::ALL_NETWORKS) {
            const PowParams params = params_for(net);
            PowHasher hasher(params, fill);
            EXPECT_EQ(hasher.fill(), fill);
            for (int round = 0; round < 4; ++round) {
                std::vector<std::uint8_t> pre(round < 3 ? 32 : rng() % 200);
                for (auto& b : pre) b = static_cast<std::uint8_t>(rng());
                const std::uint64_t nonce = rng();
                EXPECT_EQ(hasher.hash(pre, nonce), reference_hash(params, pre, nonce))
                    << argon2::name_of(fill) << " " << types::fmt(net) << " length " << pre.size();
            }
        }
    }
}

// The costs where the indexing has its corners: the smallest memory (two
// blocks a segment), memory rounded down, several lanes (references into
// other lanes, the first-block exclusion), several passes (the window that
// wraps and the accumulating writes), and segments of exactly 128 and 129
// blocks around the address-block boundary.
TEST(PowHasher, EveryFillMatchesLibargon2AtEdgeCosts) {
    const PowParams cases[] = {{8, 1, 1},   {8, 3, 1},   {16, 1, 2}, {100, 2, 3},  {1030, 1, 1},
                               {512, 1, 1}, {516, 2, 1}, {64, 1, 8}, {2052, 2, 4}, {1100, 4, 3}};
    std::mt19937_64 rng(0xed6e);
    for (argon2::Fill fill : runnable_fills()) {
        for (const PowParams& c : cases) {
            PowHasher hasher(c, fill);
            for (int round = 0; round < 2; ++round) {
                std::vector<std::uint8_t> pre(round == 0 ? 0 : 32);
                for (auto& b : pre) b = static_cast<std::uint8_t>(rng());
                const std::uint64_t nonce = round == 0 ? MAX_NONCE : rng();
                EXPECT_EQ(hasher.hash(pre, nonce), reference_hash(c, pre, nonce))
                    << argon2::name_of(fill) << " m=" << c.m_cost << " t=" << c.t_cost << " p=" << c.p_cost;
            }
        }
    }
}

// A fill the processor lacks is replaced by a supported one below it.
TEST(PowHasher, UnsupportedFillFallsBack) {
    for (argon2::Fill f : argon2::ALL_FILLS) {
        const argon2::Fill used = argon2::usable(f);
        EXPECT_TRUE(argon2::supported(used)) << argon2::name_of(f);
        EXPECT_LE(static_cast<int>(used), static_cast<int>(f));
        EXPECT_EQ(used == f, argon2::supported(f));
        EXPECT_EQ(PowHasher(DEVNET, f).fill(), used);
    }
    EXPECT_TRUE(argon2::supported(argon2::best_fill()));
}

TEST(PowHasher, InputsSeparateTheHashes) {
    auto pre = bytes(32, 4);
    PowHasher main_hasher(params_for(types::NetworkId::Mainnet));
    PowHasher test_hasher(params_for(types::NetworkId::Testnet));
    const types::Hash256 base = test_hasher.hash(pre, 1);
    EXPECT_NE(main_hasher.hash(pre, 1), base);
    EXPECT_NE(test_hasher.hash(pre, 2), base);
    pre[31] ^= 1;
    EXPECT_NE(test_hasher.hash(pre, 1), base);
    // A moved-to hasher keeps working on the moved buffer.
    PowHasher moved(std::move(test_hasher));
    pre[31] ^= 1;
    EXPECT_EQ(moved.hash(pre, 1), base);
}

TEST(Difficulty, ExactProductTest) {
    const auto zero = hash_from_words(0, 0, 0, 0);
    const auto ones = hash_from_words(MAX_NONCE, MAX_NONCE, MAX_NONCE, MAX_NONCE);
    const auto half = hash_from_words(1ull << 63, 0, 0, 0);                          // 2^255
    const auto below_half = hash_from_words(MAX_NONCE >> 1, MAX_NONCE, MAX_NONCE, MAX_NONCE);  // 2^255 - 1
    const std::uint64_t fives = 0x5555555555555555;
    const auto third = hash_from_words(fives, fives, fives, fives);  // floor((2^256 - 1) / 3)
    const auto above_third = hash_from_words(fives, fives, fives, fives + 1);
    // (2^256 - 1) / (2^64 - 1) = 2^192 + 2^128 + 2^64 + 1 exactly.
    const auto max_quotient = hash_from_words(1, 1, 1, 1);
    const auto above_max_quotient = hash_from_words(1, 1, 1, 2);
    const struct {
        const char* name;
        types::Hash256 hash;
        std::uint64_t difficulty;
        bool meets;
    } cases[] = {
        {"zero d=0", zero, 0, true},
        {"zero d=max", zero, MAX_NONCE, true},
        {"ones d=0", ones, 0, true},
        {"ones d=1", ones, 1, true},
        {"ones d=2", ones, 2, false},
        {"ones d=max", ones, MAX_NONCE, false},
        {"2^255 d=1", half, 1, true},
        {"2^255 d=2", half, 2, false},
        {"2^255-1 d=2", below_half, 2, true},
        {"2^255-1 d=3", below_half, 3, false},
        {"third d=3", third, 3, true},
        {"third+1 d=3", above_third, 3, false},
        {"quotient d=max", max_quotient, MAX_NONCE, true},
        {"quotient+1 d=max", above_max_quotient, MAX_NONCE, false},
        {"quotient+1 d=max-1", above_max_quotient, MAX_NONCE - 1, true},
    };
    for (const auto& c : cases) EXPECT_EQ(meets_difficulty(c.hash, c.difficulty), c.meets) << c.name;
}

TEST(Search, TrivialDifficultyReturnsTheFirstNonce) {
    const auto pre = bytes(32, 5);
    PowHasher hasher(DEVNET);
    for (std::uint64_t d : {0ull, 1ull}) {
        const Found want{41, hasher.hash(pre, 41)};
        EXPECT_EQ(mine_interruptible(pre, d, 41, DEVNET), want) << d;
        HashCounter counter{0};
        EXPECT_EQ(mine_counted(pre, d, 41, DEVNET, {}, &counter), want) << d;
        EXPECT_EQ(counter.load(), 1u);
    }
    // Difficulty 0 in parallel: one evaluation per worker, any of them may win.
    HashCounter counter{0};
    const SearchResult r = mine_parallel(pre, 0, 41, DEVNET, 3, {}, &counter);
    ASSERT_TRUE(r.has_value());
    EXPECT_GE(r->nonce, 41u);
    EXPECT_LE(r->nonce, 43u);
    EXPECT_EQ(r->hash, hasher.hash(pre, r->nonce));
    EXPECT_EQ(counter.load(), 3u);
}

// The serial search returns the first qualifying nonce after the start; the
// result is always present when no interrupt is given.
TEST(Search, SerialFindsTheFirstQualifyingNonce) {
    const auto pre = bytes(32, 6);
    PowHasher hasher(DEVNET);
    const SearchResult r = mine_interruptible(pre, 16, 1000, DEVNET);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->hash, hasher.hash(pre, r->nonce));
    EXPECT_TRUE(meets_difficulty(r->hash, 16));
    for (std::uint64_t n = 1000; n < r->nonce; ++n) EXPECT_FALSE(meets_difficulty(hasher.hash(pre, n), 16)) << n;

    HashCounter counter{0};
    EXPECT_EQ(mine_counted(pre, 16, 1000, DEVNET, {}, &counter), r);
    EXPECT_EQ(counter.load(), r->nonce - 1000 + 1);  // the successful evaluation counts too
}

// A search that fails at 2^64 - 1 tries 0 next, whatever the worker count
// that reduces to the serial search.
TEST(Search, NonceWrapsAround) {
    const auto pre = find_preimage(2, {0}, {MAX_NONCE});
    PowHasher hasher(DEVNET);
    const Found want{0, hasher.hash(pre, 0)};
    EXPECT_EQ(mine_interruptible(pre, 2, MAX_NONCE, DEVNET), want);
    for (std::size_t workers : {0u, 1u}) {
        HashCounter counter{0};
        EXPECT_EQ(mine_parallel(pre, 2, MAX_NONCE, DEVNET, workers, {}, &counter), want) << workers;
        EXPECT_EQ(counter.load(), 2u) << workers;
    }
}

// Worker i starts at start + i modulo 2^64 and steps by the worker count.
// With three workers from 2^64 - 2 and a preimage where, of every nonce the
// workers reach before their first poll, only nonce 0 qualifies, worker 2
// must win at once and the other two stop at their poll after 8 evaluations.
TEST(Search, ParallelWorkersSplitTheNonceSpaceAcrossTheWrap) {
    std::vector<std::uint64_t> misses;
    for (std::uint64_t k = 0; k < 8; ++k) {
        misses.push_back(MAX_NONCE - 1 + 3 * k);  // worker 0
        misses.push_back(MAX_NONCE + 3 * k);      // worker 1
    }
    const auto pre = find_preimage(64, {0}, misses);
    PowHasher hasher(DEVNET);
    CountingInterrupt interrupt(1);
    HashCounter counter{0};
    const SearchResult r = mine_parallel(pre, 64, MAX_NONCE - 1, DEVNET, 3, interrupt.fn(), &counter);
    EXPECT_EQ(r, (Found{0, hasher.hash(pre, 0)}));
    EXPECT_EQ(counter.load(), 1u + 8u + 8u);
}

TEST(Search, InterruptIsPolledAfterEveryEightFailures) {
    const auto pre = bytes(32, 7);
    const struct {
        std::uint64_t stop_on_call;
        std::size_t workers;
    } cases[] = {{1, 0}, {1, 1}, {3, 1}, {1, 2}, {1, 4}};
    for (const auto& c : cases) {
        CountingInterrupt interrupt(c.stop_on_call);
        HashCounter counter{0};
        EXPECT_FALSE(mine_parallel(pre, UNREACHABLE, 0, DEVNET, c.workers, interrupt.fn(), &counter).has_value());
        const std::uint64_t w = std::max<std::size_t>(c.workers, 1);
        // An interrupt that answers true stops each worker at its own next
        // poll; one that answers false lets every worker run 8 more.
        EXPECT_EQ(counter.load(), 8 * w * c.stop_on_call) << c.workers << " workers";
        EXPECT_EQ(interrupt.calls.load(), w * c.stop_on_call) << c.workers << " workers";
    }
    // The single-block search, given an interrupt, stops the same way.
    CountingInterrupt interrupt(2);
    EXPECT_FALSE(mine_interruptible(pre, UNREACHABLE, 0, DEVNET, interrupt.fn()).has_value());
    EXPECT_EQ(interrupt.calls.load(), 2u);
    // Without a counter the search runs the same way.
    CountingInterrupt uncounted(1);
    EXPECT_FALSE(mine_counted(pre, UNREACHABLE, 0, DEVNET, uncounted.fn(), nullptr).has_value());
    EXPECT_EQ(uncounted.calls.load(), 1u);
}

TEST(Search, ParallelResultIsARealSolution) {
    const auto pre = bytes(32, 8);
    PowHasher hasher(DEVNET);
    HashCounter counter{0};
    const SearchResult r = mine_parallel(pre, 32, 5, DEVNET, 4, {}, &counter);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->hash, hasher.hash(pre, r->nonce));
    EXPECT_TRUE(meets_difficulty(r->hash, 32));
    EXPECT_GE(counter.load(), 1u);
}

TEST(DefaultThreads, AllButOneProcessor) {
    const struct {
        long online;
        std::size_t threads;
    } cases[] = {{-1, 1}, {0, 1}, {1, 1}, {2, 1}, {8, 7}, {64, 63}};
    for (const auto& c : cases) EXPECT_EQ(threads_for_processors(c.online), c.threads) << c.online;
    EXPECT_GE(default_threads(), 1u);
}

}  // namespace
}  // namespace crypto::pow
