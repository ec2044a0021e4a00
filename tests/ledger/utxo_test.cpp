/*
 * Checks the UTXO set, its Merkle roots, the kernel accumulator and the supply equation against
 * results worked out a second, simpler way. Leaf and node hashes are rebuilt here from literal
 * tags, and a plain level-by-level fold then serves as the expected root for batched, threaded and
 * pooled computation. The set tests change a set through inserts and removes and compare its
 * cached leaves, running point sum and counts with values derived from the keys themselves. The
 * last tests balance small multiples of the generators, so each expected sum can be followed by
 * hand. Inputs are fixed or drawn from fixed seeds, so a failing case comes back on the next run.
 */
#include "ledger/utxo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "crypto/commit.h"
#include "crypto/generators.h"
#include "crypto/hash.h"
#include "types/amount.h"

namespace ledger::utxo {
namespace {

using crypto::Bytes32;
using crypto::Commitment;
using crypto::Point;
using crypto::Scalar;

// Least significant byte first, whatever the host's byte order: 258 becomes 2, 1, 0, 0, 0, 0, 0,
// 0. Heights enter the leaf hashes in this form.
std::array<std::uint8_t, 8> le64(std::uint64_t v) {
    std::array<std::uint8_t, 8> out{};
    for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
    return out;
}

// Leaves written out with the literal tags, so a wrong tag or part order in
// the set's own hashing shows up here.
Hash256 v2_leaf(const Commitment& c, const UtxoEntry& e) {
    // The coinbase flag is not hashed here, so two entries that differ only in is_coinbase share a
    // v2 leaf.
    return crypto::hash_multi("corvantis:merkle:leaf:v2", {c.bytes, e.output_pk, le64(e.height)});
}
Hash256 v3_leaf(const Commitment& c, const UtxoEntry& e) {
    // Exactly one byte, 1 or 0, appended after the height. It is a named local because the view
    // passed below points at it during the hash call.
    const std::uint8_t flag = e.is_coinbase ? 1 : 0;
    return crypto::hash_multi("corvantis:merkle:leaf:v3",
                              {c.bytes, e.output_pk, le64(e.height), crypto::ByteView(&flag, 1)});
}
// Left and right are not interchangeable. Both leaf versions are joined under this one node tag;
// only the leaves differ between them.
Hash256 node(const Hash256& l, const Hash256& r) {
    return crypto::hash_multi("corvantis:merkle:v2", {l.bytes, r.bytes});
}

// The same value and blind give the same commitment again, so tests can rebuild a key instead of
// keeping it.
Commitment commit_of(std::uint64_t value, std::uint64_t blind) {
    return Commitment::create(value, Scalar::from_u64(blind));
}

// Bytes of all 0xFF do not decode to a point, yet they still work as a set key.
Commitment undecodable() {
    Commitment c;
    c.bytes.fill(0xFF);
    return c;
}

// Every byte of the output key is set to the given value, so entries made with different key
// values hash differently.
UtxoEntry entry(std::uint8_t key, std::uint64_t height, bool coinbase) {
    UtxoEntry e;
    e.output_pk.fill(key);
    e.height = height;
    e.is_coinbase = coinbase;
    return e;
}

// A different leaf for each index, so a leaf that is dropped, doubled or moved shows up as a
// different root.
Hash256 synthetic_leaf(std::size_t i) {
    const auto bytes = le64(i);
    return crypto::hash_multi("test leaf", {bytes});
}

TEST(MerkleRoot, SmallSetsByHand) {
    const Commitment a = commit_of(1, 1), b = commit_of(2, 2), c = commit_of(3, 3);
    // Keys sort as bytes; the leaf list follows that order, not insertion.
    std::vector<std::pair<Commitment, UtxoEntry>> sorted = {
        {a, entry(1, 10, false)}, {b, entry(2, 11, true)}, {c, entry(3, 12, false)}};
    // The real commitments' byte order is not known in advance, so the expected leaf order is
    // found with the same comparison by key.
    std::sort(sorted.begin(), sorted.end(), [](const auto& x, const auto& y) { return x.first < y.first; });

    UtxoSet set;
    // With no entries there is nothing to hash, and either version gives the default hash.
    EXPECT_EQ(set.root_with(false), Hash256{});
    EXPECT_EQ(set.root_with(true), Hash256{});

    // The key that sorts last goes in first, so both later inserts have to land in front of it. A
    // single leaf is the root itself, with no node hash around it.
    set.insert(sorted[2].first, sorted[2].second);
    EXPECT_EQ(set.root_with(false), v2_leaf(sorted[2].first, sorted[2].second));
    EXPECT_EQ(set.root_with(true), v3_leaf(sorted[2].first, sorted[2].second));

    set.insert(sorted[0].first, sorted[0].second);
    const Hash256 l0 = v2_leaf(sorted[0].first, sorted[0].second);
    const Hash256 l2 = v2_leaf(sorted[2].first, sorted[2].second);
    EXPECT_EQ(set.root_with(false), node(l0, l2));

    set.insert(sorted[1].first, sorted[1].second);
    const Hash256 l1 = v2_leaf(sorted[1].first, sorted[1].second);
    // Three leaves: l2 has no partner and is paired with itself, giving two nodes and then the
    // root.
    EXPECT_EQ(set.root_with(false), node(node(l0, l1), node(l2, l2)));
    EXPECT_NE(set.root_with(false), set.root_with(true));
}

// Five leaves shrink to 3, 2 and 1 nodes. The odd node appears on two levels in a row: leaf 4 is
// doubled into n44, then n44 is doubled in turn.
TEST(MerkleRoot, FoldPairsAnOddLastNodeWithItself) {
    std::vector<Hash256> leaves;
    for (std::size_t i = 0; i < 5; ++i) leaves.push_back(synthetic_leaf(i));
    const Hash256 n01 = node(leaves[0], leaves[1]);
    const Hash256 n23 = node(leaves[2], leaves[3]);
    const Hash256 n44 = node(leaves[4], leaves[4]);
    EXPECT_EQ(merkle_fold(leaves), node(node(n01, n23), node(n44, n44)));
    EXPECT_EQ(merkle_fold({leaves[3]}), leaves[3]);
    EXPECT_EQ(merkle_fold({}), Hash256{});
}

// The fold one node at a time through the portable hash, with the literal
// tag: the oracle for the batched, vector-lane and parallel ways.
Hash256 portable_fold(std::vector<Hash256> level) {
    // Taking front() at the end needs at least one element, so the empty list is answered here.
    if (level.empty()) return Hash256{};
    while (level.size() > 1) {
        std::vector<Hash256> up;
        // Each pass leaves half the nodes, rounded up, so 5 goes to 3, 2 and 1 and the loop ends.
        // The index check turns a missing right neighbour into a copy of the left one.
        for (std::size_t i = 0; i < level.size(); i += 2) {
            up.push_back(node(level[i], i + 1 < level.size() ? level[i + 1] : level[i]));
        }
        level = std::move(up);
    }
    return level.front();
}

// Every way must land on exactly the portable root: sizes around the hash
// batches (multiples of 8, 16 and 64 pairs), around every chunk boundary
// (a short last chunk, one of a single leaf), around the parallel
// threshold, and random sizes, on several worker counts.
TEST(MerkleRoot, EveryWayEqualsThePortableFold) {
    std::vector<std::size_t> sizes;
    for (std::size_t n = 0; n <= 140; ++n) sizes.push_back(n);
    for (const std::size_t edge :
         {ROOT_CHUNK_LEAVES, 2 * ROOT_CHUNK_LEAVES, 3 * ROOT_CHUNK_LEAVES, PARALLEL_ROOT_MIN_LEAVES,
          5 * ROOT_CHUNK_LEAVES, std::size_t{16'384}, std::size_t{20'480}}) {
        // Five sizes for each edge, from two below to two above. The subtraction is unsigned, so
        // an edge must be at least 2.
        for (std::size_t n = edge - 2; n <= edge + 2; ++n) sizes.push_back(n);
    }
    // The fixed seed makes the same six sizes come up on every run.
    std::mt19937_64 rng(55);
    for (int i = 0; i < 6; ++i) sizes.push_back(static_cast<std::size_t>(rng() % 40'000));

    // One pool serves all sizes and worker counts, so anything left over from an earlier round
    // would spoil a later root.
    WorkerPool pool;
    // The leaves are hashed once for the largest size, and each smaller size takes a prefix of
    // them.
    std::vector<Hash256> all(*std::max_element(sizes.begin(), sizes.end()));
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = synthetic_leaf(i);
    for (const std::size_t n : sizes) {
        const std::vector<Hash256> leaves(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n));
        const Hash256 expected = portable_fold(leaves);
        EXPECT_EQ(merkle_fold(leaves), expected) << n << " leaves";
        // The fill contract: begin and end are positions in the whole leaf list, while out points
        // at the slot for leaf begin. For 100 to 103 it writes out[0] to out[2]. It only reads the
        // shared leaves, so several threads may run it at once.
        const LeafFill fill = [&leaves](std::size_t begin, std::size_t end, Hash256* out) {
            std::copy(leaves.begin() + static_cast<std::ptrdiff_t>(begin),
                      leaves.begin() + static_cast<std::ptrdiff_t>(end), out);
        };
        // Zero workers must still give the root, and 64 is more workers than there are leaves at
        // the small sizes.
        for (const std::size_t workers : {0u, 1u, 2u, 3u, 7u, 14u, 64u}) {
            EXPECT_EQ(merkle_root(n, fill, workers), expected) << n << " leaves, " << workers << " workers";
            // The kept threads of one pool, over rounds of every size.
            EXPECT_EQ(merkle_root(n, fill, workers, &pool), expected) << n << " leaves, " << workers << " kept workers";
        }
    }
}

#if defined(__SANITIZE_ADDRESS__)
#define CV_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// The feature test sits in its own nested condition because a preprocessor without __has_feature
// cannot parse the call, even behind a defined() check on the same line.
#define CV_ADDRESS_SANITIZER 1
#endif
#endif

// When the system refuses worker threads the root is still the sequential
// one and the process goes on. A child process caps its address space just
// above what it uses, so no new thread stack can be mapped, and roots there.
TEST(MerkleRoot, ThreadsThatCannotStartLeaveTheRootToTheCallingThread) {
#ifdef CV_ADDRESS_SANITIZER
    GTEST_SKIP() << "the sanitizer's shadow memory does not fit an address-space cap";
#else
    // Five full chunks and a remainder of 7 leaves, so there is work to share out if threads could
    // start.
    const std::size_t n = 5 * ROOT_CHUNK_LEAVES + 7;
    std::vector<Hash256> leaves(n);
    for (std::size_t i = 0; i < n; ++i) leaves[i] = synthetic_leaf(i);
    // Computed before the fork, so the child inherits both the leaves and the expected root and
    // has little left to allocate under its cap.
    const Hash256 sequential = merkle_fold(leaves);
    const LeafFill fill = [&leaves](std::size_t begin, std::size_t end, Hash256* out) {
        std::copy(leaves.begin() + static_cast<std::ptrdiff_t>(begin),
                  leaves.begin() + static_cast<std::ptrdiff_t>(end), out);
    };

    // The limit is set in a child because it applies to a whole process and would otherwise starve
    // the tests that follow. The child reports by exit code: 0 for equal roots, 1 for a
    // difference, 3 when threads still start, 4 when the cap could not be set.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        long pages = 0;
        // The first number in statm is the total mapped size in pages. If it cannot be opened or
        // read, pages stays 0 and the child leaves with code 4.
        if (FILE* f = std::fopen("/proc/self/statm", "r")) {
            if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
            // NOLINTNEXTLINE(cert-err33-c) the file was only read; closing it cannot lose anything.
            std::fclose(f);
        }
        // _exit skips exit handlers and does not flush buffers copied from the parent, so the
        // child cannot print the parent's test output a second time.
        if (pages <= 0) _exit(4);
        const auto used = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE));
        // Soft and hard limit both sit 2 MiB above current use. With 5,000 pages of 4,096 bytes,
        // that is 20,480,000 + 2,097,152 = 22,577,152 bytes: room for small allocations, but not
        // for a usual 8 MiB thread stack.
        const rlimit cap{used + (2u << 20), used + (2u << 20)};
        if (setrlimit(RLIMIT_AS, &cap) != 0) _exit(4);
        try {
            // Proves the cap bites before the roots are tried. The std::thread constructor throws
            // system_error when no thread can be created, and that is the path on which the test
            // goes on.
            std::thread probe([] {});
            probe.join();
            _exit(3);  // a thread still started: the fault cannot be shown here
        } catch (const std::system_error&) {
        }
        // Built after the cap, so it cannot bring along threads started earlier.
        WorkerPool pool;
        _exit(merkle_root(n, fill, 4) == sequential && merkle_root(n, fill, 4, &pool) == sequential ? 0 : 1);
    }
    int status = 0;
    // Waiting also reaps the child. The exit code means something only after a normal exit, so
    // WIFEXITED is asserted before the code is read.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    // Code 3 says the condition could not be produced on this system, which proves nothing about
    // the root, so the test is skipped and not failed.
    if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "threads still start under the address-space cap";
    ASSERT_NE(WEXITSTATUS(status), 4) << "could not cap the child's address space";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the root differs from the sequential fold";
#endif
}

TEST(MerkleRoot, WorkersShareTheChunksOnce) {
    // Five full chunks and one leaf more, which makes six chunks with the last holding a single
    // leaf.
    const std::size_t n = 5 * ROOT_CHUNK_LEAVES + 1;
    std::atomic<std::size_t> calls{0};
    const LeafFill fill = [&calls](std::size_t begin, std::size_t end, Hash256* out) {
        calls.fetch_add(1);
        for (std::size_t i = begin; i < end; ++i) *out++ = synthetic_leaf(i);
    };
    // Both calls draw chunk numbers from this one counter. The first runs it past the end, so the
    // second finds no chunk left and returns nothing.
    std::atomic<std::size_t> next{0};
    const auto first = merkle_root_worker(n, fill, next);
    const auto second = merkle_root_worker(n, fill, next);
    ASSERT_EQ(first.size(), 6u);  // one worker took every chunk
    EXPECT_TRUE(second.empty());
    EXPECT_EQ(calls.load(), 6u);
    // Each result carries its chunk number in first, and a lone worker returns them in rising
    // order.
    for (std::size_t i = 0; i < first.size(); ++i) EXPECT_EQ(first[i].first, i);
}

TEST(MerkleRoot, SetRootIsTheSameOnEveryWorkerCount) {
    UtxoSet set;
    std::mt19937_64 rng(7);
    // The loop runs on the set's size and not on i, because insert refuses a repeated key and that
    // round would add nothing.
    for (std::size_t i = 0; set.size() < 20'481; ++i) {
        Commitment c;
        // Raw random bytes instead of real commitments: leaves are hashed from the key bytes
        // alone, so a key need not decode for the root.
        for (auto& byte : c.bytes) byte = static_cast<std::uint8_t>(rng());
        set.insert(c, entry(static_cast<std::uint8_t>(i), i, (i % 3) == 0));
    }
    // The entries come out in the set's own order, which is the leaf order the expected root
    // depends on.
    std::vector<std::pair<Commitment, UtxoEntry>> items(set.entries().begin(), set.entries().end());
    for (const bool v3 : {false, true}) {
        const Hash256 expected = portable_fold(UtxoSet::leaf_hashes(items, v3));
        for (const std::size_t workers : {1u, 2u, 5u, 14u}) {
            // One of the two versions comes from the cache, the other from
            // the entries; both must agree with the plain fold.
            EXPECT_EQ(set.root_with(v3, workers), expected) << "v3=" << v3 << " workers=" << workers;
        }
    }
    // Leaving out the worker count must give the same root as asking for one worker.
    EXPECT_EQ(set.root_with(true), set.root_with(true, 1));
}

TEST(UtxoSet, LeafCacheFollowsTheSelectedVersion) {
    UtxoSet set;
    const Commitment a = commit_of(5, 9), b = commit_of(6, 9);
    set.insert(a, entry(1, 3, true));
    set.insert(b, entry(2, 4, false));
    // A new set starts with v2 leaves, so the flag of a, though true, does not enter its cached
    // hash.
    EXPECT_FALSE(set.coinbase_leaves());
    EXPECT_EQ(set.leaf_cache().at(a), v2_leaf(a, entry(1, 3, true)));

    // Asking for the other version computes it and leaves the cache alone.
    const auto cache_before = set.leaf_cache();
    const Hash256 v3_root = set.root_with(true);
    EXPECT_EQ(set.leaf_cache(), cache_before);
    EXPECT_FALSE(set.coinbase_leaves());

    // Passing true selects the leaf that includes the coinbase flag and also rehashes what is
    // already cached, as the entry for a shows.
    set.set_leaf_v2(true);
    EXPECT_TRUE(set.coinbase_leaves());
    EXPECT_EQ(set.leaf_cache().at(a), v3_leaf(a, entry(1, 3, true)));
    EXPECT_EQ(set.root_with(true), v3_root);

    // Inserts after the switch cache the new version; removes trim it.
    const Commitment c = commit_of(7, 9);
    set.insert(c, entry(3, 5, false));
    EXPECT_EQ(set.leaf_cache().at(c), v3_leaf(c, entry(3, 5, false)));
    set.remove(a);
    EXPECT_EQ(set.leaf_cache().count(a), 0u);
    EXPECT_EQ(set.leaf_cache().size(), set.size());
}

TEST(UtxoSet, InsertAndRemoveKeepTheRunningSum) {
    UtxoSet set;
    const Commitment a = commit_of(10, 1), b = commit_of(20, 2);
    EXPECT_TRUE(set.insert(a, entry(1, 1, false)));
    EXPECT_TRUE(set.insert(b, entry(2, 2, false)));
    ASSERT_TRUE(set.commitment_sum().has_value());
    // The expected value is summed afresh from the two keys, so the running total is not checked
    // against itself.
    EXPECT_EQ(*set.commitment_sum(), *Commitment::sum(std::vector<Commitment>{a, b}));

    // A present key is refused without touching the entry or the sums.
    const UtxoSet before = set;
    EXPECT_FALSE(set.insert(a, entry(9, 99, true)));
    EXPECT_EQ(set, before);
    // The first entry stays: height 1, not the 99 of the refused insert.
    EXPECT_EQ(set.get(a)->height, 1u);

    // Removing an absent key changes nothing.
    EXPECT_FALSE(set.remove(commit_of(30, 3)).has_value());
    EXPECT_EQ(set, before);

    const auto removed = set.remove(a);
    ASSERT_TRUE(removed.has_value());
    EXPECT_EQ(*removed, entry(1, 1, false));
    EXPECT_FALSE(set.contains(a));
    // Taking a out subtracts its point, which leaves exactly the point of b.
    EXPECT_EQ(*set.commitment_sum(), *b.decode());
    EXPECT_EQ(set.summed_count(), 1u);
}

TEST(UtxoSet, AnUndecodableKeyHidesTheSumUntilItLeaves) {
    UtxoSet set;
    const Commitment a = commit_of(10, 1);
    set.insert(a, entry(1, 1, false));
    const Point sum = *set.commitment_sum();

    const Commitment bad = undecodable();
    EXPECT_TRUE(set.insert(bad, entry(2, 2, false)));
    // One bad key withholds the whole sum, although the point of a is still known to the set.
    EXPECT_FALSE(set.commitment_sum().has_value());
    EXPECT_EQ(set.malformed_count(), 1u);
    // It still counts as a leaf.
    EXPECT_NE(set.root_with(false), v2_leaf(a, entry(1, 1, false)));
    EXPECT_FALSE(verify_supply_invariant(set, Bytes32{}, 10, 0));
    // The malformed key is reported by its own error and not as a failed balance.
    EXPECT_EQ(verify_supply_invariant(set, Bytes32{}, 10, 0).error(), SupplyError::MalformedCommitment);

    // Counting bad keys apart from the sum lets it return unchanged once the last of them is gone.
    set.remove(bad);
    ASSERT_TRUE(set.commitment_sum().has_value());
    EXPECT_EQ(*set.commitment_sum(), sum);
}

TEST(UtxoSet, SumAfterPredictsTheChange) {
    UtxoSet set;
    const Commitment a = commit_of(10, 1), b = commit_of(20, 2), c = commit_of(30, 3);
    set.insert(a, entry(1, 1, false));
    set.insert(b, entry(2, 1, false));
    const std::vector<Commitment> spent = {a};
    const std::vector<Commitment> created = {c};
    // The sum of a and b, less a, plus c, should equal b plus c. The real remove and insert below
    // confirm it.
    const auto predicted = set.sum_after(spent, created);
    ASSERT_TRUE(predicted.has_value());
    EXPECT_EQ(set.size(), 2u);  // unchanged

    set.remove(a);
    set.insert(c, entry(3, 2, false));
    EXPECT_EQ(*predicted, *set.commitment_sum());

    // A key that does not decode leaves no point to add or subtract, so there is no prediction
    // whichever list holds it.
    const std::vector<Commitment> bad = {undecodable()};
    EXPECT_FALSE(set.sum_after(bad, {}).has_value());
    EXPECT_FALSE(set.sum_after({}, bad).has_value());
}

// apply_summed against remove() and insert() one key at a time. The totals
// given are the true sums of the keys, or a wrong point wherever the keys
// leave the set in a state the totals cannot describe, so that a set which
// trusted them there would show it.
TEST(UtxoSet, ApplySummedEndsWhereRemovingAndInsertingOneByOneDoes) {
    const Commitment a = commit_of(10, 1), b = commit_of(20, 2), c = commit_of(30, 3), d = commit_of(40, 4);
    const Commitment absent = commit_of(50, 5);
    struct Case {
        const char* name;
        std::vector<Commitment> spent;
        std::vector<std::pair<Commitment, UtxoEntry>> created;
        bool totals_hold;
    };
    const std::vector<Case> cases = {
        {"spends and creates", {a, b}, {{c, entry(3, 7, false)}, {d, entry(4, 7, true)}}, true},
        {"creates only", {}, {{c, entry(3, 7, true)}}, true},
        {"spends only", {b}, {}, true},
        {"nothing", {}, {}, true},
        {"re-creates a key it spends", {a}, {{a, entry(9, 7, false)}}, true},
        {"spends an absent key", {a, absent}, {{c, entry(3, 7, false)}}, false},
        {"spends a key twice", {a, a}, {{c, entry(3, 7, false)}}, false},
        {"creates a present key", {a}, {{b, entry(9, 7, false)}}, false},
        {"creates a key twice", {}, {{c, entry(3, 7, false)}, {c, entry(4, 8, true)}}, false},
    };
    for (const bool coinbase_leaves : {false, true}) {
        for (const Case& k : cases) {
            SCOPED_TRACE(std::string(k.name) + (coinbase_leaves ? ", coinbase leaves" : ""));
            UtxoSet start;
            // Chosen before the inserts, so the starting cache already holds leaves of the version
            // under test.
            start.set_leaf_v2(coinbase_leaves);
            start.insert(a, entry(1, 1, false));
            start.insert(b, entry(2, 2, true));
            UtxoSet oracle = start;
            // All removes come before the inserts, which matters when a is spent and created
            // again: it ends present at height 7. The other way round, the insert would be refused
            // and the remove would then take a out.
            for (const auto& key : k.spent) oracle.remove(key);
            for (const auto& [key, e] : k.created) oracle.insert(key, e);

            std::vector<Commitment> made;
            for (const auto& item : k.created) made.push_back(item.first);
            // A valid point that is not the total of any case's keys, so using it would visibly
            // shift the running sum.
            const Point wrong = *commit_of(77, 77).decode();
            const Point spent_total = k.totals_hold ? *Commitment::sum(k.spent) : wrong;
            const Point created_total = k.totals_hold ? *Commitment::sum(made) : wrong;
            UtxoSet set = start;
            set.apply_summed(k.spent, k.created, spent_total, created_total);

            // Where a key is created twice, the first entry wins, because the oracle's second
            // insert is refused.
            EXPECT_EQ(set, oracle);
            EXPECT_EQ(set.commitment_sum(), oracle.commitment_sum());
        }
    }
}

TEST(KernelAccumulator, AddsExcessesAndOffsets) {
    KernelAccumulator acc;
    const Bytes32 x1 = (crypto::H() * Scalar::from_u64(3)).encode();
    const Bytes32 x2 = (crypto::H() * Scalar::from_u64(4)).encode();
    EXPECT_TRUE(acc.add(x1));
    EXPECT_TRUE(acc.add(x2));
    EXPECT_EQ(acc.count, 2u);
    // Excesses add as points: 3 H plus 4 H is 7 H. The offset of 5 H below brings it to 12 H.
    EXPECT_EQ(acc.sum, (crypto::H() * Scalar::from_u64(7)).encode());

    EXPECT_TRUE(acc.add_offset(crypto::H() * Scalar::from_u64(5)));
    EXPECT_EQ(acc.count, 2u);  // offsets are not kernels
    EXPECT_EQ(acc.sum, (crypto::H() * Scalar::from_u64(12)).encode());

    // A failed add must leave both the count and the sum as they were.
    const KernelAccumulator before = acc;
    Bytes32 bad;
    bad.fill(0xFF);
    EXPECT_FALSE(acc.add(bad));
    EXPECT_EQ(acc, before);
}

TEST(KernelAccumulator, IdentityOffsetNeverLooksAtTheSum) {
    KernelAccumulator acc;
    // A sum that cannot be decoded shows which calls read it. An identity offset succeeds without
    // looking, while any real addition has to decode the sum first and fails, even when the excess
    // is itself the identity.
    acc.sum.fill(0xFF);  // does not decode
    const KernelAccumulator before = acc;
    EXPECT_TRUE(acc.add_offset(Point::identity()));
    EXPECT_EQ(acc, before);
    EXPECT_FALSE(acc.add_offset(crypto::H()));
    EXPECT_FALSE(acc.add(Point::identity().encode()));
    EXPECT_EQ(acc, before);
}

TEST(Supply, EquationAndHardCap) {
    constexpr std::uint64_t cap = types::MAX_SUPPLY_DARKS;
    // Coins held: value v with blinding b; the kernels hold b·H.
    const auto utxo_sum = [](std::uint64_t v) { return *commit_of(v, 77).decode(); };
    // The same 77 blinds every coin sum, so the kernels cancel the blinding and only the values
    // are left to compare.
    const Bytes32 kernels = (crypto::H() * Scalar::from_u64(77)).encode();
    Bytes32 bad_kernels;
    bad_kernels.fill(0xFF);

    struct Case {
        const char* name;
        Point sum;
        Bytes32 kernel_sum;
        std::uint64_t minted, burned;
        std::optional<SupplyError> expected;
    };
    // The sum must equal minted less burned on the base point plus the kernel sum: 100 - 40 = 60
    // balances and 61 does not. A difference below zero is taken as zero, as with 5 and 9. The
    // equation is judged before the cap, so cap + 1 minted reports HardCapExceeded only when the
    // coins balance.
    const Case cases[] = {
        {"balanced", utxo_sum(60), kernels, 100, 40, std::nullopt},
        {"one dark too many", utxo_sum(61), kernels, 100, 40, SupplyError::InvariantViolated},
        {"burned above minted counts as zero", Point::mul_base(Scalar()) + crypto::H() * Scalar::from_u64(77), kernels,
         5, 9, std::nullopt},
        {"cap exactly", utxo_sum(cap), kernels, cap, 0, std::nullopt},
        {"cap exceeded with the equation holding", utxo_sum(cap + 1), kernels, cap + 1, 0,
         SupplyError::HardCapExceeded},
        {"cap exceeded and unbalanced reports the equation", utxo_sum(cap), kernels, cap + 1, 0,
         SupplyError::InvariantViolated},
        {"malformed kernel sum", utxo_sum(60), bad_kernels, 100, 40, SupplyError::MalformedKernelSum},
    };
    for (const Case& c : cases) {
        const auto r = supply_equation_holds(c.sum, c.kernel_sum, c.minted, c.burned);
        if (c.expected) {
            // Asserted, not expected, because error() is read on the next line and needs a failed
            // result.
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error(), *c.expected) << c.name;
        } else {
            EXPECT_TRUE(r) << c.name;
        }
    }

    // Everything minted has been burned, 7 - 7 = 0, so an empty set balances.
    EXPECT_TRUE(verify_supply_invariant(UtxoSet{}, Bytes32{}, 7, 7));
}

// The texts are matched character for character, so a change of wording has to be made here too.
TEST(Supply, Messages) {
    EXPECT_EQ(message(SupplyError::MalformedCommitment), "malformed commitment in UTXO set");
    EXPECT_EQ(message(SupplyError::MalformedKernelSum), "malformed kernel excess sum");
    EXPECT_EQ(message(SupplyError::InvariantViolated),
              "SUPPLY INVARIANT VIOLATED \u2014 coins exist that were never minted");
    EXPECT_EQ(message(SupplyError::HardCapExceeded), "total minted exceeds the 90,000,000 CORVA hard cap");
}

}  // namespace
}  // namespace ledger::utxo
