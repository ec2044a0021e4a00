#include "crypto/pow.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <thread>

#include "crypto/hash.h"
#include "crypto/tags.h"

namespace crypto::pow {

namespace {

// The size and alignment of a transparent huge page on x86-64.
constexpr std::size_t HUGE_PAGE = std::size_t{2} << 20;
// The interrupt and the stop flag are polled once per this many failed evaluations.
constexpr unsigned POLL_RUN = 8;

[[noreturn]] void die(const char* what) noexcept {
    // NOLINTBEGIN(cert-err33-c) the process aborts next; a failed write to stderr changes nothing.
    std::fprintf(stderr, "%s\n", what);
    std::fflush(stderr);
    // NOLINTEND(cert-err33-c)
    std::abort();
}

argon2::Costs costs_of(const PowParams& p) noexcept { return {p.m_cost, p.t_cost, p.p_cost}; }

__extension__ typedef unsigned __int128 u128;

inline std::uint64_t load_be64(const std::uint8_t* p) noexcept {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
}

}  // namespace

PowHasher::PowHasher(PowParams params, argon2::Fill fill) : params_(params), fill_(argon2::usable(fill)) {
    if (!argon2::valid(costs_of(params))) die("pow parameters are compile-time constants and always valid");
    memory_size_ = argon2::memory_blocks(costs_of(params)) * argon2::BLOCK_BYTES;
    if (memory_size_ == 0) return;
    // A mapping of its own rather than the C library's heap. A checker
    // starts a hasher per thread per batch: taken from the heap, each
    // megabyte-sized buffer grows and trims an arena with the arena's lock
    // held, and those calls wait on the process's memory-map lock behind
    // every thread starting or ending meanwhile. Any other thread that
    // allocates from that arena, the holder of the node lock among them,
    // then sleeps for as long. A fresh mapping is zero-filled, as the
    // buffer was before.
    const std::size_t align = memory_size_ >= HUGE_PAGE ? HUGE_PAGE : 0;
    mapping_size_ = memory_size_ + align;
    void* raw = ::mmap(nullptr, mapping_size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) {
        mapping_size_ = 0;
        throw std::bad_alloc();
    }
    mapping_ = raw;
    const std::size_t misalign = align == 0 ? 0 : reinterpret_cast<std::uintptr_t>(raw) % align;
    void* aligned = static_cast<std::byte*>(raw) + (misalign == 0 ? 0 : align - misalign);
#ifdef MADV_HUGEPAGE
    // Asked before the pages are first touched, so the first fill faults in
    // huge pages; a kernel that refuses leaves ordinary pages.
    if (align != 0) (void)::madvise(aligned, memory_size_ / HUGE_PAGE * HUGE_PAGE, MADV_HUGEPAGE);
#endif
    memory_ = static_cast<argon2::Block*>(aligned);
}

void PowHasher::release() noexcept {
    if (mapping_ != nullptr) (void)::munmap(mapping_, mapping_size_);
    mapping_ = nullptr;
    mapping_size_ = 0;
    memory_ = nullptr;
}

PowHasher::~PowHasher() { release(); }

PowHasher::PowHasher(PowHasher&& other) noexcept
    : params_(other.params_),
      fill_(other.fill_),
      memory_(std::exchange(other.memory_, nullptr)),
      memory_size_(std::exchange(other.memory_size_, 0)),
      mapping_(std::exchange(other.mapping_, nullptr)),
      mapping_size_(std::exchange(other.mapping_size_, 0)),
      password_(std::move(other.password_)) {}

PowHasher& PowHasher::operator=(PowHasher&& other) noexcept {
    if (this != &other) {
        release();
        params_ = other.params_;
        fill_ = other.fill_;
        memory_ = std::exchange(other.memory_, nullptr);
        memory_size_ = std::exchange(other.memory_size_, 0);
        mapping_ = std::exchange(other.mapping_, nullptr);
        mapping_size_ = std::exchange(other.mapping_size_, 0);
        password_ = std::move(other.password_);
    }
    return *this;
}

types::Hash256 PowHasher::hash(ByteView preimage, std::uint64_t nonce) {
    constexpr std::size_t MAX_PREIMAGE = std::numeric_limits<std::uint32_t>::max() - 8;
    if (preimage.size() > MAX_PREIMAGE || memory_ == nullptr) {
        die("argon2 parameters are valid and the buffer is correctly sized");
    }
    const types::Hash256 salt = hash_multi(tags::CORVAHASH_SALT, {preimage});

    password_.resize(preimage.size() + 8);
    if (!preimage.empty()) std::memcpy(password_.data(), preimage.data(), preimage.size());
    for (std::size_t i = 0; i < 8; ++i) password_[preimage.size() + i] = static_cast<std::uint8_t>(nonce >> (8 * i));

    types::Hash256 out;
    argon2::hash(costs_of(params_), password_, salt.bytes, memory_, out.bytes, fill_);
    return out;
}

bool meets_difficulty(const types::Hash256& hash, std::uint64_t difficulty) noexcept {
    if (difficulty == 0) return true;
    // h * d over four 64-bit limbs, least significant first; the hash meets d
    // when nothing carries out of the top limb, i.e. the 320-bit product < 2^256.
    u128 acc = 0;
    for (std::size_t limb = 0; limb < 4; ++limb) {
        const std::uint64_t h = load_be64(hash.bytes.data() + 8 * (3 - limb));
        acc = static_cast<u128>(h) * difficulty + (acc >> 64);
    }
    return (acc >> 64) == 0;
}

namespace {

// The single-thread search shared by mine_interruptible and mine_counted.
SearchResult search_serial(ByteView preimage, std::uint64_t difficulty, std::uint64_t start, PowParams params,
                           const Interrupt& interrupt, HashCounter* counter) {
    PowHasher hasher(params);
    std::uint64_t nonce = start;
    unsigned run = 0;
    for (;;) {
        const types::Hash256 h = hasher.hash(preimage, nonce);
        if (counter != nullptr) counter->fetch_add(1, std::memory_order_relaxed);
        if (meets_difficulty(h, difficulty)) return Found{nonce, h};
        if (++run == POLL_RUN) {
            if (interrupt && interrupt()) return std::nullopt;
            run = 0;
        }
        ++nonce;  // wraps from 2^64 - 1 to 0
    }
}

struct SharedSearch {
    SharedSearch(ByteView preimage_, std::uint64_t difficulty_, std::uint64_t start_, PowParams params_,
                 std::uint64_t step_, const Interrupt& interrupt_, HashCounter* counter_) noexcept
        : preimage(preimage_),
          difficulty(difficulty_),
          start(start_),
          params(params_),
          step(step_),
          interrupt(interrupt_),
          counter(counter_) {}

    ByteView preimage;
    std::uint64_t difficulty;
    std::uint64_t start;
    PowParams params;
    std::uint64_t step;
    const Interrupt& interrupt;
    HashCounter* counter;
    std::atomic<bool> stop{false};
    std::atomic<bool> failed{false};
    std::mutex winner_mutex;
    SearchResult winner;
};

void mine_parallel_worker_body(SharedSearch& s, std::uint64_t index) {
    PowHasher hasher(s.params);
    std::uint64_t nonce = s.start + index;
    unsigned run = 0;
    for (;;) {
        const types::Hash256 h = hasher.hash(s.preimage, nonce);
        if (s.counter != nullptr) s.counter->fetch_add(1, std::memory_order_relaxed);
        if (meets_difficulty(h, s.difficulty)) {
            if (s.stop.exchange(true)) return;  // another worker won
            const std::lock_guard<std::mutex> lock(s.winner_mutex);
            s.winner = Found{nonce, h};
            return;
        }
        nonce += s.step;
        if (++run == POLL_RUN) {
            if (s.stop.load()) return;
            // An interrupt leaves the stop flag alone: every worker asks it
            // for itself at its own next poll.
            if (s.interrupt && s.interrupt()) return;
            run = 0;
        }
    }
}

void mine_parallel_worker(SharedSearch& s, std::uint64_t index) noexcept {
    try {
        mine_parallel_worker_body(s, index);
    } catch (...) {
        // Let the others stop at their next poll; the search then ends the process.
        s.failed.store(true);
        s.stop.store(true);
    }
}

}  // namespace

SearchResult mine_interruptible(ByteView preimage, std::uint64_t difficulty, std::uint64_t start, PowParams params,
                                const Interrupt& interrupt) {
    return search_serial(preimage, difficulty, start, params, interrupt, nullptr);
}

SearchResult mine_counted(ByteView preimage, std::uint64_t difficulty, std::uint64_t start, PowParams params,
                          const Interrupt& interrupt, HashCounter* counter) {
    return search_serial(preimage, difficulty, start, params, interrupt, counter);
}

SearchResult mine_parallel(ByteView preimage, std::uint64_t difficulty, std::uint64_t start, PowParams params,
                           std::size_t workers, const Interrupt& interrupt, HashCounter* counter) {
    if (workers <= 1) return mine_counted(preimage, difficulty, start, params, interrupt, counter);
    SharedSearch shared(preimage, difficulty, start, params, workers, interrupt, counter);
    std::vector<std::thread> threads;
    try {
        threads.reserve(workers);
        for (std::size_t i = 0; i < workers; ++i) {
            threads.emplace_back(mine_parallel_worker, std::ref(shared), static_cast<std::uint64_t>(i));
        }
    } catch (...) {
        // Never a partial search: stop the workers already running, join
        // them, then end the process.
        shared.failed.store(true);
        shared.stop.store(true);
    }
    for (std::thread& t : threads) t.join();
    if (shared.failed.load()) die("a proof-of-work worker could not be started or failed");
    return shared.winner;
}

std::size_t default_threads() noexcept {
    // Reading the processor count goes to /sys each time, and the UTXO root
    // asks for it on every status answer; the count is taken once.
    static const std::size_t threads = threads_for_processors(::sysconf(_SC_NPROCESSORS_ONLN));
    return threads;
}

}  // namespace crypto::pow
