/*
 * Builds batch hashers and runs the nonce search over them. A search fills a list of consecutive
 * nonces, hands it to an evaluator, scans the returned tags for one that meets the difficulty, and
 * confirms that tag on a separate hasher. The CPU evaluator splits a batch over threads that share
 * one index counter and two flags, while each thread keeps to its own lane. The caller's stop test
 * is combined with the enabled switch and reaches down to the single nonce, so a long batch can be
 * abandoned midway.
 */
#include "gpu/hasher.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <thread>
#include <utility>

#include "gpu/metal_backend.h"
#include "types/utf8.h"

namespace gpu {

namespace {

// The kernel fills one lane in one pass; below 8 blocks Argon2 has no lane.
bool supported(const PowParams& p) noexcept { return p.t_cost == 1 && p.p_cost == 1 && p.m_cost >= 8; }

// Hashes the batch on the hasher's CPU lanes: the caller is worker 0 and
// starts one helper thread per further lane in use; every worker takes the
// next unhashed nonce until none is left.
types::Result<std::vector<types::Hash256>, GpuError> hash_on_cpu(GpuHasher& hasher, ByteView preimage,
                                                                 std::span<const std::uint64_t> nonces,
                                                                 const Interrupt& stop) {
    std::vector<types::Hash256> tags(nonces.size());
    // More workers than nonces would have nothing to do: 8 lanes and 3 nonces give 3 workers, the
    // caller and 2 helpers. An empty batch returns here, which also keeps workers - 1 from
    // wrapping below.
    const std::size_t workers = std::min(hasher.cpu_lanes.size(), nonces.size());
    if (workers == 0) return tags;

    std::atomic<std::size_t> next{0};
    std::atomic<bool> stopped{false};
    std::atomic<bool> failed{false};
    // An exception leaving a thread's function would end the process, so each worker catches its
    // own and reports it through the flags.
    auto work = [&](std::size_t lane) noexcept {
        try {
            for (;;) {
                if (stopped.load(std::memory_order_relaxed)) return;
                // The atomic add gives every worker a different index, so no two write the same
                // tag. Relaxed order is enough because the tags are read only after the joins.
                const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
                if (i >= nonces.size()) return;
                // Asked only after an index in range was claimed, so a set flag means at least one
                // tag was left unhashed.
                if (stop && stop()) {
                    stopped.store(true);
                    return;
                }
                tags[i] = hasher.cpu_lanes[lane].hash(preimage, nonces[i]);
            }
        } catch (...) {
            failed.store(true);
            // Makes the other workers quit before their next nonce, as the batch is lost already.
            stopped.store(true);
        }
    };

    std::vector<std::thread> helpers;
    try {
        // Reserving first means that adding a thread never has to grow the vector.
        helpers.reserve(workers - 1);
        for (std::size_t lane = 1; lane < workers; ++lane) helpers.emplace_back(work, lane);
    } catch (...) {
        // Fewer threads than lanes: the workers already running, and this
        // one, still hash every nonce.
    }
    work(0);
    // The helpers use this function's locals by reference, so all must end before it returns.
    for (std::thread& t : helpers) t.join();

    // Tested first because a failure sets both flags and would otherwise be reported as an
    // interruption.
    if (failed.load()) return types::fail(GpuError::of(GpuError::Kind::WorkerFailed));
    if (stopped.load()) return types::fail(GpuError::of(GpuError::Kind::BatchInterrupted));
    return tags;
}

}  // namespace

std::size_t parse_batch(std::optional<std::string_view> value) noexcept {
    if (!value || !types::is_valid_utf8(*value)) return DEFAULT_BATCH;
    std::string_view digits = *value;
    // Only one sign is dropped; in "++5" the second one fails the digit test.
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return DEFAULT_BATCH;
    std::size_t n = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return DEFAULT_BATCH;
        n = n * 10 + static_cast<std::size_t>(c - '0');
        // For "513", n goes 5, 51, 513 and the default 128 is returned; "007" passes as 7.
        if (n > MAX_BATCH) return DEFAULT_BATCH;  // also keeps long digit runs from overflowing
    }
    return n == 0 ? DEFAULT_BATCH : n;
}

std::size_t batch_from_environment() {
    // NOLINTNEXTLINE(concurrency-mt-unsafe) the process environment is not written after start.
    const char* value = std::getenv("CV_GPU_BATCH");
    // A string_view must not be built from a null pointer, so an unset variable becomes nullopt.
    return parse_batch(value == nullptr ? std::nullopt : std::optional<std::string_view>(value));
}

types::Result<GpuHasher, GpuError> new_metal_hasher(PowParams params) {
    if (!supported(params)) return types::fail(GpuError::of(GpuError::Kind::UnsupportedParams));
    if (!metal_backend::default_device()) return types::fail(GpuError::of(GpuError::Kind::NoMetalDevice));
    // This build links no Metal framework, so default_device() has no other
    // answer than the one above and nothing here compiles a kernel.
    return types::fail(GpuError::of(GpuError::Kind::NoMetalDevice));
}

types::Result<GpuHasher, GpuError> new_cpu_hasher(PowParams params, std::size_t threads) {
    const std::size_t wanted = batch_from_environment();
    if (!supported(params)) return types::fail(GpuError::of(GpuError::Kind::UnsupportedParams));
    const std::size_t lanes = std::clamp<std::size_t>(threads, 1, MAX_CPU_THREADS);
    GpuHasher h;
    h.backend = Backend::Cpu;
    h.device_name = "CPU (" + std::to_string(lanes) + (lanes == 1 ? " thread)" : " threads)");
    h.params = params;
    h.lane_blocks = metal_backend::lane_blocks(params.m_cost);
    h.batch = wanted;
    h.cpu_lanes.reserve(lanes);
    for (std::size_t i = 0; i < lanes; ++i) h.cpu_lanes.emplace_back(params);
    // All lanes are built from the same parameters, so the first one's size stands for each; the
    // clamp ensures there is a first.
    h.buffer_bytes = lanes * h.cpu_lanes.front().memory_size();
    return h;
}

types::Result<GpuHasher, GpuError> new_hasher(PowParams params, std::size_t cpu_threads) {
    types::Result<GpuHasher, GpuError> metal = new_metal_hasher(params);
    // Only a missing device leads to the CPU backend; unsupported parameters are returned as they
    // are.
    if (metal || metal.error().kind != GpuError::Kind::NoMetalDevice || cpu_threads == 0) return metal;
    return new_cpu_hasher(params, cpu_threads);
}

types::Result<std::vector<types::Hash256>, GpuError> hash_batch(GpuHasher& hasher, ByteView preimage,
                                                                std::span<const std::uint64_t> nonces,
                                                                const Interrupt& stop) {
    switch (hasher.backend) {
        case Backend::Cpu: return hash_on_cpu(hasher, preimage, nonces, stop);
        case Backend::Metal: break;
    }
    // No Metal hasher can be built without a device.
    return types::fail(GpuError::of(GpuError::Kind::NoMetalDevice));
}

types::Result<crypto::pow::SearchResult, GpuError> search_with(const BatchEvaluator& evaluate, std::size_t batch,
                                                               PowParams params, ByteView preimage,
                                                               std::uint64_t difficulty, std::uint64_t start,
                                                               const Interrupt& interrupt,
                                                               const std::atomic<bool>& enabled,
                                                               HashCounter* hashes_total, HashCounter* batches) {
    // A batch of 0 would never advance the nonce, and the loop would find nothing.
    batch = std::max<std::size_t>(batch, 1);
    // Asked before every batch and, by the CPU backend, before every nonce.
    const Interrupt halted = [&interrupt, &enabled] {
        return !enabled.load(std::memory_order_relaxed) || (interrupt && interrupt());
    };
    std::vector<std::uint64_t> nonces(batch);
    std::uint64_t next = start;
    for (;;) {
        if (halted()) return crypto::pow::SearchResult{};
        // With batch 128 and start 1000 the first round covers 1000 to 1127 and the next begins at
        // 1128.
        for (std::uint64_t& n : nonces) n = next++;  // wraps from 2^64 - 1 to 0
        types::Result<std::vector<types::Hash256>, GpuError> tags = evaluate(preimage, nonces, halted);
        if (!tags) {
            // Being stopped inside a batch gives the same empty result as being stopped between
            // batches; other errors go to the caller.
            if (tags.error().kind == GpuError::Kind::BatchInterrupted) return crypto::pow::SearchResult{};
            return types::fail(std::move(tags).error());
        }
        // The scan below indexes tags by nonce position, so the counts must match. The counters
        // follow this test and therefore leave out abandoned or short batches.
        if (tags->size() != nonces.size()) return types::fail(GpuError::of(GpuError::Kind::WorkerFailed));
        if (hashes_total != nullptr) hashes_total->fetch_add(batch, std::memory_order_relaxed);
        if (batches != nullptr) batches->fetch_add(1, std::memory_order_relaxed);

        // Scanning in nonce order makes the choice independent of which thread finished first.
        for (std::size_t i = 0; i < nonces.size(); ++i) {
            const types::Hash256& tag = (*tags)[i];
            if (!crypto::pow::meets_difficulty(tag, difficulty)) continue;
            // Built only for a hit, so batches without one don't pay for this extra hasher.
            crypto::pow::PowHasher check(params);
            if (check.hash(preimage, nonces[i]) != tag) return types::fail(GpuError::disagrees(nonces[i]));
            return crypto::pow::SearchResult{crypto::pow::Found{nonces[i], tag}};
        }
    }
}

types::Result<crypto::pow::SearchResult, GpuError> search(GpuHasher& hasher, ByteView preimage,
                                                          std::uint64_t difficulty, std::uint64_t start,
                                                          const Interrupt& interrupt, const std::atomic<bool>& enabled,
                                                          HashCounter* hashes_total, HashCounter* batches) {
    // Holds the hasher by reference, which is enough because the evaluator is used only during the
    // call below.
    const BatchEvaluator evaluate = [&hasher](ByteView pre, std::span<const std::uint64_t> nonces,
                                              const Interrupt& stop) { return hash_batch(hasher, pre, nonces, stop); };
    return search_with(evaluate, hasher.batch, hasher.params, preimage, difficulty, start, interrupt, enabled,
                       hashes_total, batches);
}

}  // namespace gpu
