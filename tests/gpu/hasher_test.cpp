/*
 * Checks the batch hasher and the nonce search built on it, using the serial CPU code in
 * crypto::pow as the reference. Tests of hash_batch and search run the real CPU backend, while
 * those of search_with plug in evaluators that record, lie or fail, so the batch loop can be
 * watched without hashing. A search result has two layers: an error when the backend fails or
 * gives a wrong tag, and otherwise an optional hit that is empty when the search was stopped. The
 * remaining tests cover how the batch size is read and limited, which backend is chosen, and the
 * error texts. The Metal cases expect a machine or build that offers no Metal device.
 */
#include "gpu/hasher.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "gpu/metal_backend.h"

namespace gpu {
namespace {

using crypto::pow::Found;
using crypto::pow::PowHasher;
using crypto::pow::SearchResult;
using types::Hash256;

constexpr std::uint64_t MAX_NONCE = std::numeric_limits<std::uint64_t>::max();
// Met by about one hash in 2^64: never by the few nonces a test tries.
constexpr std::uint64_t UNREACHABLE = std::numeric_limits<std::uint64_t>::max();
const PowParams DEVNET = crypto::pow::params_for(types::NetworkId::Devnet);

// Uses the low byte of one 64-bit draw per output byte, so the amount drawn from the generator
// follows the length asked for.
std::vector<std::uint8_t> random_bytes(std::mt19937_64& rng, std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (std::uint8_t& b : v) b = static_cast<std::uint8_t>(rng());
    return v;
}

GpuHasher cpu_hasher(PowParams params, std::size_t threads, std::size_t batch) {
    types::Result<GpuHasher, GpuError> h = new_cpu_hasher(params, threads);
    EXPECT_TRUE(h.has_value());
    // Replaces the size that construction took from the environment, so a CV_GPU_BATCH set by the
    // user does not change these tests.
    h->batch = batch;
    return std::move(h).value();
}

Hash256 filled(std::uint8_t byte) {
    Hash256 h;
    h.bytes.fill(byte);
    return h;
}

// Every nonce each evaluation was given, with 0xff.. tags (which meet only
// difficulties 0 and 1), and a hook run before it answers. With honour_stop
// it asks the stop test once before answering, as a backend that can abandon
// a batch does.
struct RecordingEvaluator {
    std::vector<std::vector<std::uint64_t>> calls;
    std::function<void()> before_answer;
    bool honour_stop = false;

    // The returned function captures this object by pointer, so the evaluator must outlive every
    // search that uses it.
    BatchEvaluator fn() {
        return [this](ByteView, std::span<const std::uint64_t> nonces,
                      const Interrupt& stop) -> types::Result<std::vector<Hash256>, GpuError> {
            // Recorded before the hook runs, so inside the hook calls.size() is the number of the
            // current evaluation, counted from 1. An evaluation that is then abandoned is recorded
            // too.
            calls.emplace_back(nonces.begin(), nonces.end());
            if (before_answer) before_answer();
            if (honour_stop && stop && stop()) return types::fail(GpuError::of(GpuError::Kind::BatchInterrupted));
            return std::vector<Hash256>(nonces.size(), filled(0xff));
        };
    }
};

// The first n asks answer false and every later one true. fetch_add returns the old count, so
// adding 1 gives the number of this ask: with n = 2, asks 1 and 2 pass and ask 3 stops. The
// counter is atomic because the CPU backend asks from several threads, and it is captured by
// reference, so it must outlive the interrupt.
Interrupt after_calls(std::atomic<int>& calls, int n) {
    return [&calls, n] { return calls.fetch_add(1) + 1 > n; };
}

// ---- the CPU backend gives PowHasher's bytes ---------------------------------

TEST(CpuBackend, EqualsPowHasherOnRandomInputsForEveryNetwork) {
    // A fixed seed makes the preimages and nonces the same on every run, so a failure can be
    // repeated.
    std::mt19937_64 rng(0x9e3779b97f4a7c15);
    struct Case {
        types::NetworkId network;
        std::size_t nonces;
    };
    // Fewer nonces than threads, as many, and more (lanes reused within a batch).
    for (const Case c :
         {Case{types::NetworkId::Devnet, 23}, Case{types::NetworkId::Testnet, 7}, Case{types::NetworkId::Mainnet, 4}}) {
        SCOPED_TRACE("network " + std::to_string(types::index(c.network)));
        const PowParams params = crypto::pow::params_for(c.network);
        GpuHasher gpu = cpu_hasher(params, 3, c.nonces);
        PowHasher reference(params);
        // The lengths include an empty preimage and a single byte, besides two longer ones.
        for (const std::size_t preimage_len : {std::size_t{0}, std::size_t{1}, std::size_t{112}, std::size_t{301}}) {
            const std::vector<std::uint8_t> preimage = random_bytes(rng, preimage_len);
            std::vector<std::uint64_t> nonces(c.nonces);
            for (std::uint64_t& n : nonces) n = rng();
            // The first and last slots are pinned to the two ends of the nonce range, which random
            // draws would practically never hit.
            nonces[0] = 0;
            nonces[c.nonces - 1] = MAX_NONCE;
            const auto tags = hash_batch(gpu, preimage, nonces);
            ASSERT_TRUE(tags.has_value()) << tags.error().message();
            ASSERT_EQ(tags->size(), nonces.size());
            for (std::size_t i = 0; i < nonces.size(); ++i) {
                // Tags are compared by position, so a backend that returned the right tags in the
                // wrong order would fail here.
                EXPECT_EQ((*tags)[i], reference.hash(preimage, nonces[i])) << "nonce " << nonces[i];
            }
        }
    }
}

TEST(CpuBackend, EmptyBatchAndRepeatedNonces) {
    GpuHasher gpu = cpu_hasher(DEVNET, 4, 8);
    const std::vector<std::uint8_t> preimage(80, 0x11);
    // An empty batch is a success with no tags, not an error.
    const auto none = hash_batch(gpu, preimage, {});
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());

    // The same nonce on different lanes gives the same tag.
    const std::vector<std::uint64_t> same(6, 42);
    // Six nonces on four threads make at least one lane hash twice, so memory left over from an
    // earlier hash must not change the tag.
    const auto tags = hash_batch(gpu, preimage, same);
    ASSERT_TRUE(tags.has_value());
    PowHasher reference(DEVNET);
    for (const Hash256& t : *tags) EXPECT_EQ(t, reference.hash(preimage, 42));
}

TEST(CpuBackend, StopIsAskedBeforeEachNonceAndAbandonsTheBatch) {
    GpuHasher gpu = cpu_hasher(DEVNET, 3, 16);
    const std::vector<std::uint8_t> preimage(32, 0x22);
    std::vector<std::uint64_t> nonces(16);
    for (std::size_t i = 0; i < nonces.size(); ++i) nonces[i] = i;

    std::atomic<int> asked{0};
    // The limit of 1,000 is out of reach for 16 nonces, so here the interrupt does nothing but
    // count.
    const auto whole = hash_batch(gpu, preimage, nonces, after_calls(asked, 1'000));
    ASSERT_TRUE(whole.has_value());
    EXPECT_EQ(asked.load(), 16);  // once per nonce, never after the last one

    std::atomic<int> asked_again{0};
    // Five asks are answered false. After that each of the three workers can see at most one true
    // answer before it quits, which gives the bound of 8 below.
    const auto stopped = hash_batch(gpu, preimage, nonces, after_calls(asked_again, 5));
    ASSERT_FALSE(stopped.has_value());
    // An abandoned batch is an error and carries no partial tags.
    EXPECT_EQ(stopped.error().kind, GpuError::Kind::BatchInterrupted);
    EXPECT_LE(asked_again.load(), 5 + 3);  // at most one more ask per worker
}

// ---- the search ------------------------------------------------------------

// Batch by batch, the search finds exactly the nonce the serial CPU search
// finds from the same start, whichever batch boundary it falls on, wrapping
// included, and counts whole batches.
TEST(Search, FindsWhatTheSerialSearchFindsAcrossBatchBoundaries) {
    const std::vector<std::uint8_t> preimage(76, 0x5c);
    const std::atomic<bool> enabled{true};
    // The last start lies six nonces below the wrap, so a search that finds nothing in those six
    // goes on at nonce 0.
    for (const std::uint64_t start : {std::uint64_t{0}, std::uint64_t{1'000}, MAX_NONCE - 5}) {
        // Difficulty 12 is met by about one hash in 12, which keeps the search short yet usually
        // long enough to cross a boundary of the small batches.
        const SearchResult serial = crypto::pow::mine_counted(preimage, 12, start, DEVNET, {}, nullptr);
        ASSERT_TRUE(serial.has_value());
        // Unsigned subtraction keeps the distance right across the wrap: from MAX_NONCE - 5, a hit
        // at nonce 2 has index 8.
        const std::uint64_t index = serial->nonce - start;  // wrapping distance
        for (const std::size_t batch : {std::size_t{1}, std::size_t{3}, std::size_t{8}}) {
            SCOPED_TRACE("start " + std::to_string(start) + " batch " + std::to_string(batch));
            GpuHasher gpu = cpu_hasher(DEVNET, 2, batch);
            HashCounter hashes{0}, batches{0};
            const auto found = search(gpu, preimage, 12, start, {}, enabled, &hashes, &batches);
            ASSERT_TRUE(found.has_value()) << found.error().message();
            EXPECT_EQ(*found, serial);
            // The hit at index i lies in batch i / batch, counted from 0. With index 8 and batches
            // of 3 that is batch 2, so three batches and nine hashes are counted although the hit
            // is the ninth nonce or earlier in its batch.
            EXPECT_EQ(batches.load(), index / batch + 1);
            EXPECT_EQ(hashes.load(), batches.load() * batch);
        }
    }
}

TEST(Search, LowestNonceOfABatchWinsAndDifficultyZeroTakesTheFirst) {
    const std::vector<std::uint8_t> preimage(40, 0x3d);
    const std::atomic<bool> enabled{true};
    GpuHasher gpu = cpu_hasher(DEVNET, 4, 8);
    PowHasher reference(DEVNET);
    // Finds by hand which of the eight nonces from 100 to 107 meet difficulty 3. The search below
    // starts at 100 with a batch of 8, so all of them fall into its first batch.
    std::vector<std::uint64_t> hits;
    for (std::uint64_t n = 100; n < 108; ++n) {
        if (crypto::pow::meets_difficulty(reference.hash(preimage, n), 3)) hits.push_back(n);
    }
    // With fewer than two hits, taking any hit instead of the lowest would pass unnoticed.
    ASSERT_GE(hits.size(), 2u) << "fixture: the batch must hold two hits";
    const auto lowest = search(gpu, preimage, 3, 100, {}, enabled, nullptr, nullptr);
    ASSERT_TRUE(lowest.has_value());
    EXPECT_EQ(*lowest, (SearchResult{Found{hits[0], reference.hash(preimage, hits[0])}}));

    HashCounter hashes{0}, batches{0};
    // Starts at the very last nonce, so the other seven of the batch wrap to 0 through 6. The
    // first one already wins, yet all eight are hashed and counted.
    const auto first = search(gpu, preimage, 0, MAX_NONCE, {}, enabled, &hashes, &batches);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, (SearchResult{Found{MAX_NONCE, reference.hash(preimage, MAX_NONCE)}}));
    EXPECT_EQ(hashes.load(), 8u);
    EXPECT_EQ(batches.load(), 1u);
}

TEST(Search, BatchesAreConsecutiveNoncesWrappingAtTheTop) {
    RecordingEvaluator eval;
    const std::atomic<bool> enabled{true};
    std::atomic<int> asked{0};
    HashCounter hashes{0}, batches{0};
    // The interrupt is asked once before each batch, so two false answers allow two batches and
    // the third ask ends the search. The evaluator ignores the preimage, so an empty one will do.
    const auto r = search_with(eval.fn(), 4, DEVNET, {}, UNREACHABLE, MAX_NONCE - 1, after_calls(asked, 2), enabled,
                               &hashes, &batches);
    ASSERT_TRUE(r.has_value());
    // Being stopped is a normal outcome: the result holds a value, and that value is an empty
    // optional.
    EXPECT_FALSE(r->has_value());
    const std::vector<std::vector<std::uint64_t>> want = {{MAX_NONCE - 1, MAX_NONCE, 0, 1}, {2, 3, 4, 5}};
    EXPECT_EQ(eval.calls, want);
    EXPECT_EQ(hashes.load(), 8u);
    EXPECT_EQ(batches.load(), 2u);
}

TEST(Search, StopsBeforeABatchOrWithinOne) {
    // One way to stop a search, with the evaluations it should start and the batches it should
    // count. The two numbers differ when a batch is started but abandoned.
    struct Case {
        const char* name;
        bool enabled_at_start;
        int interrupt_after;     // asks of the interrupt answered false
        int switch_off_in_call;  // evaluation during which the GPU switch goes off (0: never)
        bool honour_stop;
        std::size_t evaluations;
        std::uint64_t batches_counted;
    };
    // In the third case the second batch still answers and is counted, and the switch is noticed
    // before a third. In the fourth the evaluator asks the stop test it was given, which also
    // reflects the switch, so the second batch is started but not counted: two evaluations, one
    // batch.
    const Case cases[] = {
        {"switched off before the search", false, 1'000, 0, false, 0, 0},
        {"interrupted before the first batch", true, 0, 0, false, 0, 0},
        {"switched off during the second batch", true, 1'000, 2, false, 2, 2},
        {"switched off during the second batch, which is abandoned", true, 1'000, 2, true, 2, 1},
        {"interrupted after two batch checks", true, 2, 0, false, 2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingEvaluator eval;
        std::atomic<bool> enabled{c.enabled_at_start};
        eval.honour_stop = c.honour_stop;
        eval.before_answer = [&] {
            // The current call is already recorded here, so the size is at least 1 and a value of
            // 0 never matches.
            if (static_cast<int>(eval.calls.size()) == c.switch_off_in_call) enabled.store(false);
        };
        std::atomic<int> asked{0};
        HashCounter hashes{0}, batches{0};
        const auto r = search_with(eval.fn(), 5, DEVNET, {}, UNREACHABLE, 0, after_calls(asked, c.interrupt_after),
                                   enabled, &hashes, &batches);
        ASSERT_TRUE(r.has_value());
        EXPECT_FALSE(r->has_value());
        EXPECT_EQ(eval.calls.size(), c.evaluations);
        EXPECT_EQ(batches.load(), c.batches_counted);
        // Hashes follow the counted batches of five nonces, so an abandoned batch adds none.
        EXPECT_EQ(hashes.load(), c.batches_counted * 5);
    }
}

TEST(Search, CpuBackendStopsWithinABatch) {
    GpuHasher gpu = cpu_hasher(DEVNET, 2, 64);
    const std::vector<std::uint8_t> preimage(32, 0x44);
    std::atomic<int> asked{0};
    const std::atomic<bool> enabled{true};
    HashCounter hashes{0}, batches{0};
    // One ask before the batch, then a few inside it.
    const auto r = search(gpu, preimage, UNREACHABLE, 0, after_calls(asked, 4), enabled, &hashes, &batches);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->has_value());
    // The stop falls inside the first batch, so neither counter moves, even though a few nonces
    // were hashed.
    EXPECT_EQ(batches.load(), 0u);
    EXPECT_EQ(hashes.load(), 0u);
    // A batch run to its end would ask once for each of its 64 nonces, on top of the ask before
    // it, so a lower count shows it was cut short.
    EXPECT_LT(asked.load(), 64);
}

// A tag that seems to meet the difficulty is checked against the CPU's own hash before it may
// become a result. One wrong tag ends the search with an error naming the nonce.
TEST(Search, TagTheCpuContradictsIsAnErrorNeverAResult) {
    const std::vector<std::uint8_t> preimage(48, 0x77);
    PowHasher reference(DEVNET);
    // Right tags, except an all-zero one (which meets any difficulty) for nonce 12.
    const BatchEvaluator lying = [&](ByteView pre, std::span<const std::uint64_t> nonces,
                                     const Interrupt&) -> types::Result<std::vector<Hash256>, GpuError> {
        std::vector<Hash256> tags;
        for (const std::uint64_t n : nonces) tags.push_back(n == 12 ? Hash256{} : reference.hash(pre, n));
        return tags;
    };
    const std::atomic<bool> enabled{true};
    // Starting at 9 with a batch of 4 covers nonces 9 to 12, so the false tag is the last of the
    // first batch. The correct tags before it do not meet the difficulty, so it is the first to be
    // checked.
    const auto r = search_with(lying, 4, DEVNET, preimage, UNREACHABLE, 9, {}, enabled, nullptr, nullptr);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), GpuError::disagrees(12));
    EXPECT_EQ(r.error().message(), "GPU hash for nonce 12 disagrees with the CPU");

    const BatchEvaluator failing = [](ByteView, std::span<const std::uint64_t>,
                                      const Interrupt&) -> types::Result<std::vector<Hash256>, GpuError> {
        return types::fail(GpuError::text(GpuError::Kind::PipelineFailed, "device lost"));
    };
    // Difficulty 0 would accept any tag, so the error can only come from the evaluator and must
    // pass through the search unchanged.
    const auto f = search_with(failing, 4, DEVNET, preimage, 0, 0, {}, enabled, nullptr, nullptr);
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().message(), "pipeline failed: device lost");
}

// ---- batch size, devices and backend selection ------------------------------

TEST(BatchSize, EnvironmentValues) {
    struct Case {
        std::optional<std::string_view> value;
        std::size_t batch;
    };
    // Accepted are decimal numbers from 1 to 512, with at most one leading plus and with leading
    // zeros allowed. Everything else falls back to 128 and is not clamped: 513 gives 128, not 512.
    // Spaces, trailing characters and numbers too large for the type fall back as well.
    const Case cases[] = {
        {std::nullopt, 128}, {"1", 1},     {"512", 512},  {"513", 128},
        {"0", 128},          {"+64", 64},  {"-5", 128},   {" 64", 128},
        {"64x", 128},        {"64 ", 128}, {"", 128},     {"+", 128},
        {"++1", 128},        {"0064", 64}, {"\xff", 128}, {"99999999999999999999999", 128},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_batch(c.value), c.batch) << (c.value ? *c.value : "unset");
}

TEST(BatchSize, ReadWhenAHasherIsBuilt) {
    ASSERT_EQ(::setenv("CV_GPU_BATCH", "+7", 1), 0);
    // The size is fixed when the hasher is built, so this one must keep 7 after the variable is
    // removed on the next line.
    const auto seven = new_cpu_hasher(DEVNET, 1);
    ASSERT_EQ(::unsetenv("CV_GPU_BATCH"), 0);
    const auto unset = new_cpu_hasher(DEVNET, 1);
    ASSERT_TRUE(seven.has_value() && unset.has_value());
    EXPECT_EQ(seven->batch, 7u);
    EXPECT_EQ(unset->batch, DEFAULT_BATCH);
}

TEST(MetalBackend, BatchFitsTheDevicesLargestBuffer) {
    constexpr std::uint64_t GIB = std::uint64_t{1} << 30;
    struct Case {
        std::size_t wanted;
        std::uint64_t max_buffer;
        std::uint32_t blocks;
        std::size_t batch;
    };
    // A lane takes blocks times 1,024 bytes, and the batch is the number of whole lanes in the
    // buffer, at most the wanted size. For 32,768 blocks a lane is 32 MiB: 4 GiB holds 128, one
    // byte less holds 127, and 1 GiB holds 32. In the fourth case the buffer has room for far
    // more, so the wanted 512 is the limit.
    const Case cases[] = {
        {128, 4 * GIB, 32'768, 128},          // mainnet's default batch just fits 4 GiB
        {128, 4 * GIB - 1, 32'768, 127},
        {128, 1 * GIB, 32'768, 32},
        {512, 64 * GIB, 1'024, 512},
        {128, 1'024 * 1'024 - 1, 1'024, 1},   // not even one lane: never below 1
        {128, 0, 8, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(metal_backend::batch_for_device(c.wanted, c.max_buffer, c.blocks), c.batch)
            << c.wanted << " " << c.max_buffer << " " << c.blocks;
    }
    // The block count is rounded down, as Argon2 does to a multiple of four with one lane, so a
    // buffer sized from the raw count would be larger than needed.
    EXPECT_EQ(metal_backend::lane_blocks(32'768), 32'768u);
    EXPECT_EQ(metal_backend::lane_blocks(1'027), 1'024u);
    EXPECT_EQ(metal_backend::lane_blocks(11), 8u);
}

TEST(MetalBackend, ReportsNoDeviceAfterTheParameterCheck) {
    EXPECT_FALSE(metal_backend::default_device().has_value());
    // The parameters of each network pass the check, so the missing device is what gets reported.
    for (const PowParams& p : crypto::pow::NETWORK_POW_PARAMS) {
        const auto h = new_metal_hasher(p);
        ASSERT_FALSE(h.has_value());
        EXPECT_EQ(h.error().message(), "no Metal device");
    }
    // Each set breaks one limit: two of them raise a 1 to a 2, and 7 is just below the 8 that the
    // selection test accepts.
    for (const PowParams p : {PowParams{1'024, 2, 1}, PowParams{1'024, 1, 2}, PowParams{7, 1, 1}}) {
        // Zero threads leads to the Metal backend and two to the CPU one. Both must refuse with
        // the same text, so the check comes before the device lookup.
        for (const std::size_t threads : {std::size_t{0}, std::size_t{2}}) {
            const auto h = new_hasher(p, threads);
            ASSERT_FALSE(h.has_value());
            EXPECT_EQ(h.error().message(), "unsupported PoW parameters for the GPU kernel");
        }
        EXPECT_EQ(new_metal_hasher(p).error().kind, GpuError::Kind::UnsupportedParams);
        EXPECT_EQ(new_cpu_hasher(p, 1).error().kind, GpuError::Kind::UnsupportedParams);
    }
}

TEST(Selection, CpuBackendStandsInForTheMissingDevice) {
    const auto none = new_hasher(DEVNET, 0);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error(), GpuError::of(GpuError::Kind::NoMetalDevice));

    const auto three = new_hasher(DEVNET, 3);
    ASSERT_TRUE(three.has_value());
    EXPECT_EQ(three->backend, Backend::Cpu);
    EXPECT_EQ(three->params, DEVNET);
    EXPECT_EQ(three->device_name, "CPU (3 threads)");
    EXPECT_EQ(three->cpu_lanes.size(), 3u);
    // Memory is held per thread, 1 MiB for each of the three lanes, and does not grow with the
    // batch size.
    EXPECT_EQ(three->buffer_bytes, 3u * 1'024 * 1'024);

    const auto one = new_hasher(DEVNET, 1);
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(one->device_name, "CPU (1 thread)");
    // Too many threads are cut to the limit without an error. Eight blocks per lane keep the
    // memory small even at that limit.
    const auto capped = new_cpu_hasher(PowParams{8, 1, 1}, 1'000);
    ASSERT_TRUE(capped.has_value());
    EXPECT_EQ(capped->cpu_lanes.size(), MAX_CPU_THREADS);
}

TEST(GpuError, Texts) {
    using K = GpuError::Kind;
    // The last case prints the largest nonce, which would come out as -1 if it were formatted as a
    // signed number.
    const std::pair<GpuError, const char*> cases[] = {
        {GpuError::of(K::UnsupportedParams), "unsupported PoW parameters for the GPU kernel"},
        {GpuError::of(K::NoMetalDevice), "no Metal device"},
        {GpuError::text(K::ShaderCompileFailed, "line 3: bad"), "Metal shader compile failed: line 3: bad"},
        {GpuError::text(K::KernelMissing, "no function argon2_fill"), "kernel missing: no function argon2_fill"},
        {GpuError::text(K::PipelineFailed, "out of memory"), "pipeline failed: out of memory"},
        {GpuError::disagrees(MAX_NONCE), "GPU hash for nonce 18446744073709551615 disagrees with the CPU"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.message(), text);
}

}  // namespace
}  // namespace gpu
