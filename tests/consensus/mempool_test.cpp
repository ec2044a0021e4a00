/*
 * Exercises the transaction pool and the checks around it: insertion up to the count and byte
 * caps, replacement by the bound form, expiry, clean-up after a block, block selection, relay fees
 * and prechecks against a ledger. Pool rules run on shells with made-up commitments, while the
 * Precheck tests spend real coins of a seeded chain. A pool keeps transactions in `txs` and their
 * stamps in `arrival`, both keyed by pool id, and tests write to these maps directly when
 * insertion would refuse a state or be slow to reach it. A seeded random run compares the pool's
 * input index and byte total with plain walks after each step.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "consensus/mempool.h"
#include "consensus/pool_fixture.h"
#include "ledger/state.h"
#include "types/network.h"

namespace consensus {
namespace {

using ledger::Transaction;
using testing::bound;
using testing::shell;

// The clock handed to insertion and expiry, so results don't depend on when the tests run. It is
// far larger than the expiry time, so subtracting that from it can't wrap below zero.
constexpr std::uint64_t kNow = 1'700'000'000;

// Takes its argument by value, so the caller's vector keeps its own order.
std::vector<std::string> sorted(std::vector<std::string> ids) {
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Reads the keys of `txs` only; stamps in `arrival` have to be checked separately. Sorting lets
// two pools be compared by content, whatever order the map is walked in.
std::vector<std::string> ids_in(const Mempool& pool) {
    std::vector<std::string> ids;
    for (const auto& [id, tx] : pool.txs) ids.push_back(id);
    return sorted(ids);
}

// Keeps the order of its input, unlike ids_in, because the selection tests compare rank as well as
// membership.
std::vector<std::string> ids_of(const std::vector<Transaction>& txs) {
    std::vector<std::string> ids;
    for (const auto& t : txs) ids.push_back(pool_id(t));
    return ids;
}

// Puts a transaction straight into the maps, as if it had been inserted at
// `at`: fills a pool to a cap without paying for thousands of inserts.
void place(Mempool& pool, const Transaction& t, std::uint64_t at) {
    // None of insert_checked's rules run here, so a caller can also build pools that insertion
    // would refuse, such as two spenders of one input. Both maps must get the same id, or expiry
    // would find a transaction without a stamp and a stamp without a transaction.
    const std::string id = pool_id(t);
    pool.txs.emplace(id, t);
    pool.arrival.emplace(id, at);
}

// A shell whose txid starts with the byte `first`, found by varying the
// output it creates.
Transaction shell_with_id_prefix(std::uint8_t first, std::uint32_t spend, std::uint64_t fee) {
    // Salts start far above the small output tags used elsewhere and restart on each call, so
    // calls for the same pool need different `spend` tags to avoid a conflict. With evenly spread
    // ids, one salt in 256 matches on average.
    for (std::uint32_t salt = 1'000'000;; ++salt) {
        Transaction t = shell({spend}, {salt}, fee);
        if (t.txid().bytes[0] == first) return t;
    }
}

// --- insertion, caps and duplicates ---------------------------------------------

TEST(MempoolInsert, SameTransactionTwiceIsAlreadyPooledAndKeepsItsArrival) {
    Mempool pool;
    const Transaction t = shell({1}, {1});
    EXPECT_EQ(pool.insert_checked(t, kNow), InsertOutcome::Inserted);
    // Offered 500 seconds later, yet the stamp must stay at kNow: if a repeat renewed it, sending
    // a transaction again and again would keep it from ever expiring.
    EXPECT_EQ(pool.insert_checked(t, kNow + 500), InsertOutcome::AlreadyPooled);
    EXPECT_EQ(pool.size(), 1u);
    EXPECT_EQ(pool.arrival.at(pool_id(t)), kNow);
    // The index test further down casts outcomes to int and uses them as subscripts of a four-slot
    // array, which works only while the values stay within 0 to 3.
    EXPECT_EQ(static_cast<int>(InsertOutcome::Full), 3);
}

TEST(MempoolInsert, CountCapRunsOneExpiryPassBeforeRefusing) {
    Mempool pool;
    // Stops one short of the cap, so the highest tag used is MEMPOOL_MAX_TXS - 2. The tags 20,000
    // and 20,001 offered below must lie above it, or those insertions would meet a duplicate or a
    // conflict instead of the cap.
    for (std::uint32_t i = 0; i < MEMPOOL_MAX_TXS - 1; ++i) place(pool, shell({i}, {i}), kNow);

    EXPECT_EQ(pool.insert_checked(shell({20'000}, {20'000}), kNow), InsertOutcome::Inserted);
    ASSERT_EQ(pool.size(), MEMPOOL_MAX_TXS);

    const Transaction late = shell({20'001}, {20'001});
    // Everything pooled is stamped kNow, so the expiry pass frees nothing and the refusal must
    // leave the pool as it was.
    EXPECT_EQ(pool.insert_checked(late, kNow), InsertOutcome::Full);
    EXPECT_EQ(pool.size(), MEMPOOL_MAX_TXS);
    EXPECT_FALSE(pool.contains(pool_id(late)));

    // Once one pooled transaction is old enough, the expiry pass that the
    // cap triggers makes room for exactly one more.
    const Transaction old = shell({0}, {0});
    // Shells are built the same way each time, so rebuilding the one with tag 0 gives the id of
    // the first one placed. Its stamp is set back by exactly the expiry time, the youngest age
    // that still expires.
    pool.arrival[pool_id(old)] = kNow - MEMPOOL_EXPIRY_SECONDS;
    EXPECT_EQ(pool.insert_checked(late, kNow), InsertOutcome::Inserted);
    EXPECT_EQ(pool.size(), MEMPOOL_MAX_TXS);
    EXPECT_FALSE(pool.contains(pool_id(old)));
    EXPECT_EQ(pool.arrival.count(pool_id(old)), 0u);
}

TEST(MempoolInsert, ByteCapAddsTheEstimatesOfTheWholePool) {
    // Twelve transactions of 6,579 outputs each (3,400·6,579 + 512 bytes
    // estimated) leave exactly room for one with 8 inputs (700·8 + 512):
    // together 268,435,456 bytes, the cap to the byte.
    Mempool pool;
    // One of these is estimated at 22,369,112 bytes and twelve at 268,429,344, which leaves 6,112
    // bytes below the cap. They are placed directly, so no cap is tested while filling.
    for (std::uint32_t i = 0; i < 12; ++i) {
        Transaction big = shell({}, {});
        // A shell comes with one kernel, estimated at 900 bytes, which would upset the exact sum.
        big.kernels.clear();
        big.outputs.resize(6'579);
        // The other outputs are identical defaults, so this one commitment is what tells the
        // twelve apart. Without it they would share one id and fill only one entry.
        big.outputs[0].commit = testing::tagged_commitment(i, 2);
        place(pool, big, kNow);
    }
    // Consecutive tags from `base` keep the inputs distinct. The two uses cover 100 to 108 and 200
    // to 207, so neither can conflict with the other or with the placed ones, which have no
    // inputs.
    auto inputs_only = [](std::uint32_t n, std::uint32_t base) {
        Transaction t = shell({}, {});
        t.kernels.clear();
        for (std::uint32_t k = 0; k < n; ++k)
            t.inputs.push_back(ledger::Input{testing::tagged_commitment(base + k, 1), {}, {}, {}});
        return t;
    };
    // Nine inputs make 700·9 + 512 = 6,812 bytes, 700 more than the room left, while eight make
    // exactly 6,112. The pair shows that a total equal to the cap is still allowed.
    const Transaction too_big = inputs_only(9, 100);
    const Transaction fits = inputs_only(8, 200);
    EXPECT_EQ(estimated_size(fits), 700u * 8 + 512);

    EXPECT_EQ(pool.insert_checked(too_big, kNow), InsertOutcome::Full);
    EXPECT_EQ(pool.insert_checked(fits, kNow), InsertOutcome::Inserted);
    EXPECT_EQ(pool.size(), 13u);
}

// A pool at either cap answers a duplicate and the bound form of a pooled
// transaction as it would with room: neither adds a transaction or a byte.
// Anything that would add one is still refused once the expiry pass finds
// nothing, a double spend included.
TEST(MempoolInsert, DuplicatesAndUpgradesAreAnsweredBeforeTheRoomTest) {
    const Transaction plain = shell({1}, {1});
    const Transaction pooled_bound = bound(shell({2}, {2}));

    Mempool at_count_cap;
    place(at_count_cap, plain, kNow);
    place(at_count_cap, pooled_bound, kNow);
    // Runs on the pool's size rather than a fixed count, since two entries are already in.
    // Starting at tag 10 keeps clear of their inputs 1 and 2.
    for (std::uint32_t i = 10; at_count_cap.size() < MEMPOOL_MAX_TXS; ++i) place(at_count_cap, shell({i}, {i}), kNow);

    // Twelve transactions of 6,579 outputs and the plain one leave 600 bytes:
    // less than another transaction of the plain one's shape (5,512).
    Mempool at_byte_cap;
    for (std::uint32_t i = 0; i < 12; ++i) {
        Transaction big = shell({}, {});
        big.kernels.clear();
        big.outputs.resize(6'579);
        big.outputs[0].commit = testing::tagged_commitment(100 + i, 2);
        place(at_byte_cap, big, kNow);
    }
    place(at_byte_cap, plain, kNow);
    // The twelve leave 6,112 bytes and the plain shell takes 700 + 3,400 + 900 + 512 = 5,512 of
    // them. A failure here would mean that the cases below no longer test a full pool.
    ASSERT_EQ(at_byte_cap.txs.estimated_bytes(), MEMPOOL_MAX_BYTES - 600);
    // Makes sure the filling loop never reached tag 20,000; otherwise the "new transaction" case
    // would be answered AlreadyPooled.
    ASSERT_FALSE(at_count_cap.contains(pool_id(shell({20'000}, {20'000}))));

    struct Case {
        const char* name;
        Transaction offered;
        InsertOutcome expected;
    };
    // The last case would be a Conflict in a pool with room. Here it is Full, because the room
    // test comes before the conflict test for anything that is neither a duplicate nor an upgrade.
    const std::vector<Case> cases = {
        {"the same transaction again", plain, InsertOutcome::AlreadyPooled},
        {"its fully bound form", bound(plain), InsertOutcome::Inserted},
        {"a new transaction", shell({20'000}, {20'000}), InsertOutcome::Full},
        {"a double spend of a pooled input", shell({1}, {3}), InsertOutcome::Full},
    };
    for (const Mempool* full : {&at_count_cap, &at_byte_cap}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (full == &at_count_cap ? " at the count cap" : " at the byte cap"));
            // Each case works on its own copy, so an upgrade in one can't change the starting
            // point of the next.
            Mempool pool = *full;
            const std::uint64_t bytes = pool.txs.estimated_bytes();
            // Ten seconds on, nothing is old enough to expire, so the pass at the cap can't make
            // room. The later time also lets the arrival check below tell a carried-over stamp
            // from a fresh one.
            EXPECT_EQ(pool.insert_checked(c.offered, kNow + 10), c.expected);
            EXPECT_EQ(pool.size(), full->size());
            EXPECT_EQ(pool.txs.estimated_bytes(), bytes);
            if (c.expected == InsertOutcome::Inserted) {
                // An upgrade swaps one entry for another: the plain id goes, while the size and
                // the byte total checked above stay equal, since the estimate doesn't count
                // binding fields.
                EXPECT_FALSE(pool.contains(pool_id(plain)));
                EXPECT_EQ(pool.arrival.at(pool_id(c.offered)), kNow);
            } else {
                EXPECT_EQ(ids_in(pool), ids_in(*full));
            }
        }
    }
}

// The estimate depends on counts alone: 700 per input, 3,400 per output, 900 per kernel and 512
// fixed. Two inputs, three outputs and one kernel give 1,400 + 10,200 + 900 + 512 = 13,012.
TEST(MempoolInsert, EstimateWeighsCounts) {
    EXPECT_EQ(estimated_size(shell({}, {})), 900u + 512);
    EXPECT_EQ(estimated_size(shell({1, 2}, {1, 2, 3})), 2u * 700 + 3u * 3'400 + 900 + 512);
}

// --- conflicts and replacement by the bound form --------------------------------

struct ConflictCase {
    const char* name;
    // Inserted in order through insert_checked, so these must not conflict among themselves.
    std::vector<Transaction> pooled;
    Transaction offered;
    InsertOutcome expected;
};

TEST(MempoolInsert, ConflictsAndReplacement) {
    const Transaction plain = shell({1}, {1});
    const Transaction other_spend_of_1 = shell({1}, {2});
    const Transaction spends_2 = shell({2}, {3});
    Transaction partly_bound = plain;
    // One binding field is enough to change the pool id, so this isn't taken for a duplicate, but
    // has_full_binding stays false and the replacement is refused.
    partly_bound.inputs[0].input_key = crypto::Bytes32{7};  // no key signature, no stealth fields

    // Replacement needs four things at once: a single conflicting entry, that entry not fully
    // bound, the offered one fully bound, and equal legacy ids. The refused cases each break at
    // least one of them.
    const std::vector<ConflictCase> cases = {
        {"unbound form replaced by its bound form", {plain}, bound(plain), InsertOutcome::Inserted},
        {"bound form is not replaced by the unbound one", {bound(plain)}, plain, InsertOutcome::Conflict},
        {"another transaction spending the same input", {plain}, bound(other_spend_of_1), InsertOutcome::Conflict},
        {"same legacy id but not fully bound", {plain}, partly_bound, InsertOutcome::Conflict},
        {"one input each in two pooled transactions, one of them the unbound form",
         {plain, spends_2},
         bound(shell({1, 2}, {1})),
         InsertOutcome::Conflict},
        {"different inputs", {plain}, spends_2, InsertOutcome::Inserted},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Mempool pool;
        for (const auto& t : c.pooled) ASSERT_EQ(pool.insert_checked(t, kNow), InsertOutcome::Inserted);
        const std::vector<std::string> before = ids_in(pool);
        EXPECT_EQ(pool.insert_checked(c.offered, kNow + 100), c.expected);
        // A refusal must not have removed the entry it clashed with. What the pool holds after a
        // successful replacement is checked in the next test.
        if (c.expected == InsertOutcome::Conflict) {
            EXPECT_EQ(ids_in(pool), before);
        }
    }
}

TEST(MempoolInsert, ReplacementKeepsTheOldArrivalUnderTheNewId) {
    Mempool pool;
    const Transaction plain = shell({1}, {1});
    const Transaction upgraded = bound(plain);
    ASSERT_EQ(pool.insert_checked(plain, kNow), InsertOutcome::Inserted);
    // The upgrade arrives 3,000 seconds later but inherits the first stamp, so the bound form
    // expires when the plain one would have. Restarting the clock would let an upgrade prolong a
    // transaction's stay.
    ASSERT_EQ(pool.insert_checked(upgraded, kNow + 3'000), InsertOutcome::Inserted);

    EXPECT_EQ(ids_in(pool), std::vector<std::string>{pool_id(upgraded)});
    EXPECT_EQ(pool.arrival.count(pool_id(plain)), 0u);
    EXPECT_EQ(pool.arrival.at(pool_id(upgraded)), kNow);
    EXPECT_EQ(pool.txs.at(pool_id(upgraded)), upgraded);
}

TEST(MempoolInsert, ReplacementOfATransactionWithoutArrivalStampsNow) {
    Mempool pool;
    const Transaction plain = shell({1}, {1});
    // Fills `txs` alone, so the replacement finds no stamp to carry over and has to fall back on
    // the time of its own insertion.
    pool.txs.emplace(pool_id(plain), plain);
    ASSERT_EQ(pool.insert_checked(bound(plain), kNow), InsertOutcome::Inserted);
    EXPECT_EQ(pool.arrival.at(pool_id(bound(plain))), kNow);
}

// The input index and the byte total against plain walks of the pool,
// through a seeded run of every operation that adds or removes, copies and
// moves of the pool, and edits made on the map directly. Few commitments,
// so conflicts and upgrades are common.
TEST(MempoolIndex, MatchesAWalkOfThePoolThroughEveryChange) {
    // The seed is fixed and numbers are reduced with % rather than a standard distribution, whose
    // results differ between libraries, so a failing step number can be reproduced anywhere.
    std::mt19937 rng(0x5eed);
    const auto pick = [&rng](std::uint32_t n) { return static_cast<std::uint32_t>(rng() % n); };
    constexpr std::uint32_t kCommitments = 24;

    // The reference answer for the index: it compares input commitments one by one and lists a
    // transaction once, however many of its inputs match.
    const auto walk_spenders = [](const Mempool& pool, std::uint32_t tag) {
        std::vector<std::string> ids;
        for (const auto& [id, tx] : pool.txs) {
            if (std::any_of(tx.inputs.begin(), tx.inputs.end(),
                            [&](const ledger::Input& in) { return in.commit == testing::tagged_commitment(tag, 1); })) {
                ids.push_back(id);
            }
        }
        return sorted(ids);
    };
    // Covers commitments nobody spends as well, where the index must return nothing, so entries
    // left behind by a removal show up too.
    const auto check = [&](const Mempool& pool) {
        std::uint64_t bytes = 0;
        for (const auto& [id, tx] : pool.txs) bytes += estimated_size(tx);
        EXPECT_EQ(pool.txs.estimated_bytes(), bytes);
        for (std::uint32_t tag = 0; tag < kCommitments; ++tag) {
            // The shell serves only to wrap the commitment in an input, the form in which
            // `spenders` takes its query.
            const Transaction probe = shell({tag}, {});
            std::vector<std::string> indexed;
            for (const auto* entry : pool.txs.spenders(probe.inputs)) indexed.push_back(entry->first);
            EXPECT_EQ(sorted(indexed), walk_spenders(pool, tag)) << "commitment " << tag;
        }
    };
    // What insertion answers in a pool with room, from a walk of the pool.
    const auto walk_answer = [](const Mempool& pool, const Transaction& t) {
        // Must come first: a pooled transaction shares its inputs with itself and would otherwise
        // be counted as its own conflict.
        if (pool.contains(pool_id(t))) return InsertOutcome::AlreadyPooled;
        std::vector<const Transaction*> conflicts;
        for (const auto& [id, pooled] : pool.txs) {
            for (const auto& in : t.inputs) {
                if (std::any_of(pooled.inputs.begin(), pooled.inputs.end(),
                                [&](const ledger::Input& p) { return p.commit == in.commit; })) {
                    conflicts.push_back(&pooled);
                    // Counts a pooled transaction once even if it shares several inputs. Without
                    // the break, upgrading a two-input transaction would look like two conflicts
                    // and the walk would wrongly predict a refusal.
                    break;
                }
            }
        }
        if (conflicts.empty()) return InsertOutcome::Inserted;
        if (conflicts.size() == 1 && !conflicts[0]->has_full_binding() && t.has_full_binding() &&
            conflicts[0]->legacy_txid() == t.legacy_txid()) {
            return InsertOutcome::Inserted;
        }
        return InsertOutcome::Conflict;
    };

    Mempool pool;
    std::vector<Transaction> seen;  // offered so far, to offer again or upgrade
    std::uint32_t salt = 0;
    std::size_t answers[4] = {};
    for (int step = 0; step < 1'500; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        const std::uint32_t op = pick(100);
        // Until something has been offered, the step is forced into this branch, so the later ones
        // can pick from `seen` without a modulo by zero. Out of 100, 55 steps offer something new
        // and 15 repeat or upgrade; the rest remove, expire, copy or edit the map.
        if (op < 55 || seen.empty()) {
            std::vector<std::uint32_t> spends = {pick(kCommitments)};
            // The second pick may equal the first, giving a transaction that names the same
            // commitment twice. The index must still report it once, as the walk does.
            if (pick(3) == 0) spends.push_back(pick(kCommitments));
            // The running salt gives each new shell an output of its own, so two of them never
            // share a legacy id and only the branch below can offer a true repeat or a later
            // upgrade.
            Transaction t = shell(spends, {1'000 + salt++});
            if (pick(4) == 0) t = bound(std::move(t));
            // Worked out before the insertion, which may change the pool the answer depends on.
            const InsertOutcome want = walk_answer(pool, t);
            EXPECT_EQ(pool.insert_checked(t, kNow + static_cast<std::uint64_t>(step)), want);
            ++answers[static_cast<int>(want)];
            seen.push_back(std::move(t));
        } else if (op < 70) {
            // Again as it was, or its bound form.
            Transaction t = seen[pick(static_cast<std::uint32_t>(seen.size()))];
            if (pick(2) == 0) t = bound(std::move(t));
            const InsertOutcome want = walk_answer(pool, t);
            EXPECT_EQ(pool.insert_checked(t, kNow + static_cast<std::uint64_t>(step)), want);
            ++answers[static_cast<int>(want)];
        } else if (op < 78 && !pool.txs.empty()) {
            auto it = pool.txs.begin();
            std::advance(it, pick(static_cast<std::uint32_t>(pool.size())));
            // Copies the id out of the entry, since the entry the iterator points to is about to
            // be erased.
            const std::vector<std::string> ids = {it->first};
            EXPECT_EQ(pool.drop_ids(ids), 1u);
        } else if (op < 84) {
            ledger::BlockBody body;
            // The block spends a random commitment and creates the outputs of an earlier
            // transaction, so entries can go for either reason, or none may go at all.
            body.inputs = shell({pick(kCommitments)}, {}).inputs;
            body.outputs = seen[pick(static_cast<std::uint32_t>(seen.size()))].outputs;
            pool.remove_included(body);
        } else if (op < 88) {
            // Each step is one second, and this clock puts the cutoff at kNow + step - 40. At step
            // 100, for example, stamps up to kNow + 60 go and later ones stay.
            pool.expire(kNow + static_cast<std::uint64_t>(step) + MEMPOOL_EXPIRY_SECONDS - 40);
        } else if (op < 92) {
            // The copy is checked by itself, then moved over the original, and the check at the
            // end of the step covers the result. Index and byte total must survive both.
            Mempool copy = pool;
            check(copy);
            pool = std::move(copy);
        } else if (op < 96) {
            const Transaction& t = seen[pick(static_cast<std::uint32_t>(seen.size()))];
            // Skips the conflict test, so two pooled transactions may now spend one commitment,
            // and the index has to list both. If the id is already pooled, its bytes must not be
            // counted again.
            pool.txs.emplace(pool_id(t), t);
        } else {
            // The id may no longer be pooled, in which case neither the index nor the byte total
            // may change.
            pool.txs.erase(pool_id(seen[pick(static_cast<std::uint32_t>(seen.size()))]));
        }
        check(pool);
        // Stops at the first mismatch; a pool that has gone wrong would most likely fail at each
        // later step too and bury the step that caused it.
        if (::testing::Test::HasFailure()) break;
    }
    // The run met every answer a pool with room gives.
    EXPECT_GT(answers[0], 0u);
    // Slots 0 to 2 stand for the three answers walk_answer can give. Slot 3 is Full, which it
    // never returns. Without these checks, a change to the weights could leave an answer untested
    // unnoticed.
    EXPECT_GT(answers[1], 0u);
    EXPECT_GT(answers[2], 0u);
}

// --- expiry ------------------------------------------------------------------------

TEST(MempoolExpire, CutoffIsSixHoursAndInclusive) {
    struct Case {
        std::uint64_t arrived;
        std::uint64_t now;
        bool expires;
    };
    // A stamp goes when it is at or below now - 21,600. At 21,599 that difference would be
    // negative; if it wrapped as an unsigned number it would become huge, and the stamp of 1 would
    // expire as well.
    const std::vector<Case> cases = {
        {kNow - 21'600, kNow, true}, {kNow - 21'599, kNow, false},
        {kNow + 50, kNow, false},  // a clock that went back keeps it
        {0, 21'599, true},         // cutoff saturates at 0: only a stamp of 0 can go
        {1, 21'599, false},          {0, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.arrived) + " seen at " + std::to_string(c.now));
        Mempool pool;
        ASSERT_EQ(pool.insert_checked(shell({1}, {1}), c.arrived), InsertOutcome::Inserted);
        pool.expire(c.now);
        EXPECT_EQ(pool.size(), c.expires ? 0u : 1u);
        // The stamp must go together with its transaction and stay as long as it does.
        EXPECT_EQ(pool.arrival.size(), pool.size());
    }
}

TEST(MempoolExpire, KeepsTransactionsWithoutArrivalAndSweepsStrayArrivals) {
    Mempool pool;
    const Transaction unstamped = shell({1}, {1});
    const Transaction stamped = shell({2}, {2});
    pool.txs.emplace(pool_id(unstamped), unstamped);
    place(pool, stamped, 0);
    // This stamp is fresh, so it can go only because no transaction belongs to it. The unstamped
    // transaction, in turn, stays because there is no age to measure.
    pool.arrival.emplace("stray", kNow);

    pool.expire(kNow);
    EXPECT_EQ(ids_in(pool), std::vector<std::string>{pool_id(unstamped)});
    EXPECT_TRUE(pool.arrival.empty());
}

// --- after a block -------------------------------------------------------------------

TEST(MempoolRemoveIncluded, DropsWhatSpendsOrCreatesWhatTheBlockDid) {
    Mempool pool;
    const Transaction spends_spent = shell({1}, {10});
    const Transaction creates_created = shell({2}, {20});  // spends nothing the block spent
    const Transaction untouched = shell({3}, {30});
    for (const auto& t : {spends_spent, creates_created, untouched}) {
        ASSERT_EQ(pool.insert_checked(t, kNow), InsertOutcome::Inserted);
    }

    ledger::BlockBody body;
    // Input 99 and output 98 match nothing in the pool; a block usually holds things the pool
    // never saw, and they must be passed over quietly.
    body.inputs = shell({1, 99}, {}).inputs;
    body.outputs = shell({}, {20, 98}).outputs;
    // The block's kernel equals the untouched one's; kernels do not count.
    body.kernels = untouched.kernels;

    pool.remove_included(body);
    EXPECT_EQ(ids_in(pool), std::vector<std::string>{pool_id(untouched)});
    // One stamp left for one transaction: those of the two removed entries went with them.
    EXPECT_EQ(pool.arrival.size(), 1u);
}

// --- selection -------------------------------------------------------------------------

TEST(MempoolSelect, BestFeeFirstThenLowestTxid) {
    Mempool pool;
    // The lowest id goes with the lower fee, so ordering by id alone would put this one first. The
    // two paying 500 differ only in their prefix, which settles the tie.
    const Transaction low = shell_with_id_prefix(0x00, 1, 300);
    const Transaction second = shell_with_id_prefix(0x02, 2, 500);
    const Transaction first = shell_with_id_prefix(0x01, 3, 500);
    Transaction absurd = shell({4}, {4});
    absurd.kernels[0].fee_darks = 9'000'000'000'000'001;  // sorts as paying nothing
    const Transaction free_a = shell_with_id_prefix(0x10, 5, 0);
    const Transaction free_b = shell_with_id_prefix(0xf0, 6, 0);
    // Inserted in an order that is neither that of fees nor that of ids, so the expected result
    // can't come from insertion order.
    for (const auto& t : {low, second, first, absurd, free_a, free_b}) {
        ASSERT_EQ(pool.insert_checked(t, kNow), InsertOutcome::Inserted);
    }

    // The prefix of `absurd` isn't chosen, so its place among those that count as free is found by
    // sorting. This relies on id strings sorting in the same order as the txids.
    std::vector<std::string> zeros = sorted({pool_id(absurd), pool_id(free_a), pool_id(free_b)});
    std::vector<std::string> expected = {pool_id(first), pool_id(second), pool_id(low)};
    expected.insert(expected.end(), zeros.begin(), zeros.end());
    EXPECT_EQ(ids_of(pool.select_for_block()), expected);
    EXPECT_EQ(pool.size(), 6u);  // selection copies
}

TEST(MempoolSelect, StopsAt511) {
    Mempool pool;
    // Tag and fee are both i, so the ranking is known in advance: fees 0 to 88 are the 89
    // transactions left out.
    for (std::uint32_t i = 0; i < 600; ++i)
        ASSERT_EQ(pool.insert_checked(shell({i}, {i}, i), kNow), InsertOutcome::Inserted);
    const auto picked = pool.select_for_block();
    ASSERT_EQ(picked.size(), MAX_POOL_TXS_PER_BLOCK);
    // The best-paying 511: fees 599 down to 89.
    EXPECT_EQ(picked.front().kernels[0].fee_darks, 599u);
    EXPECT_EQ(picked.back().kernels[0].fee_darks, 89u);
}

TEST(MempoolSelect, OfTwoSpendingOneInputOnlyTheBetterRankedIsOffered) {
    // The pool itself never holds two such transactions; a reorganisation
    // can leave them behind, and selection must not pass both on.
    Mempool pool;
    // `dear` shares input 1 with `cheap` and outranks it, 200 to 100. `other` pays least, so its
    // presence in the result shows that selection goes on after skipping one instead of stopping.
    const Transaction cheap = shell({1}, {1}, 100);
    const Transaction dear = shell({1, 2}, {2}, 200);
    const Transaction other = shell({3}, {3}, 50);
    place(pool, cheap, kNow);
    place(pool, dear, kNow);
    place(pool, other, kNow);
    EXPECT_EQ(ids_of(pool.select_for_block()), (std::vector<std::string>{pool_id(dear), pool_id(other)}));
}

TEST(MempoolFeeTotal, OutOfRangeOrOverflowingFeesCountAsZero) {
    // This is the highest fee that still counts. One dark more makes the total 0, not the cap.
    Transaction t = shell({1}, {1}, 9'000'000'000'000'000);
    EXPECT_EQ(fee_total(t), 9'000'000'000'000'000u);
    t.kernels[0].fee_darks += 1;
    EXPECT_EQ(fee_total(t), 0u);

    Transaction split = shell({1}, {1}, 5);
    split.kernels.push_back(split.kernels[0]);
    EXPECT_EQ(fee_total(split), 10u);
    // Every kernel at the cap: 2,049 of them still fit in 64 bits, 2,050 do not.
    split.kernels.assign(2'049, split.kernels[0]);
    for (auto& k : split.kernels) k.fee_darks = 9'000'000'000'000'000;
    // The product is 18,441,000,000,000,000,000, just below 2^64 at about
    // 18,446,744,000,000,000,000. One more kernel would bring it to 18,450,000,000,000,000,000,
    // and the total must then be 0 rather than a wrapped sum.
    EXPECT_EQ(fee_total(split), 2'049u * 9'000'000'000'000'000u);
    split.kernels.push_back(split.kernels[0]);
    EXPECT_EQ(fee_total(split), 0u);
}

// --- dropping ------------------------------------------------------------------------------

TEST(MempoolDrop, CountsOnlyWhatWasPooled) {
    Mempool pool;
    const Transaction a = shell({1}, {1});
    const Transaction b = shell({2}, {2});
    ASSERT_EQ(pool.insert_checked(a, kNow), InsertOutcome::Inserted);
    ASSERT_EQ(pool.insert_checked(b, kNow), InsertOutcome::Inserted);

    const std::vector<std::string> unknown = {pool_id(shell({3}, {3})), "not an id"};
    EXPECT_EQ(pool.drop_ids(unknown), 0u);
    EXPECT_EQ(pool.size(), 2u);

    // The second mention of `a` finds it already gone, so it adds nothing to the count, and
    // neither does the unknown string.
    const std::vector<std::string> some = {pool_id(a), pool_id(a), "not an id"};
    EXPECT_EQ(pool.drop_ids(some), 1u);
    EXPECT_EQ(ids_in(pool), std::vector<std::string>{pool_id(b)});
    EXPECT_EQ(pool.arrival.count(pool_id(a)), 0u);
}

TEST(MempoolUnacceptable, NamesWhatThePredicateRefusesAndChangesNothing) {
    Mempool pool;
    for (std::uint32_t i = 0; i < 6; ++i)
        ASSERT_EQ(pool.insert_checked(shell({i}, {i}, i), kNow), InsertOutcome::Inserted);
    // The predicate says what is acceptable, and the ids returned are those for which it is false.
    // Fees equal the tags, so accepting even fees names 1, 3 and 5.
    const auto odd = pool.unacceptable_ids([](const Transaction& t) { return t.kernels[0].fee_darks % 2 == 0; });
    std::vector<std::string> expected;
    for (std::uint32_t i : {1u, 3u, 5u}) expected.push_back(pool_id(shell({i}, {i}, i)));
    EXPECT_EQ(sorted(odd), sorted(expected));
    EXPECT_EQ(pool.size(), 6u);
}

// --- relay policy ------------------------------------------------------------------------

Transaction with_outputs(std::size_t n, std::uint64_t fee) {
    // Output tags run from 0 to n - 1, and the input is the same each time. That does no harm, as
    // these transactions are never pooled together.
    std::vector<std::uint32_t> creates;
    for (std::uint32_t i = 0; i < n; ++i) creates.push_back(i);
    return shell({1}, creates, fee);
}

TEST(RelayFee, FloorAppliesFromTheSizeFork) {
    struct Case {
        const char* name;
        types::Height next_height;
        Transaction tx;
        std::string refusal;  // empty: accepted
    };
    // Pays nothing as well, so it breaks both rules at once, and the message shows which is tested
    // first. At 257 bytes the payload is one over the limit.
    Transaction long_payload = with_outputs(2, 0);
    long_payload.outputs[1].payload.assign(257, 0);
    Transaction full_payload = with_outputs(2, 100'000);
    full_payload.outputs[1].payload.assign(256, 0);
    Transaction absurd = with_outputs(2, 9'000'000'000'000'001);

    // The amounts fit a floor of 10,000 darks per output with a minimum of 100,000: ten outputs
    // just reach the minimum, and twelve need 120,000. Heights 719,999 and 720,000 lie on either
    // side of the fork.
    const std::vector<Case> cases = {
        {"free below the fork", 719'999, with_outputs(2, 0), ""},
        {"two outputs, one dark short", 720'000, with_outputs(2, 99'999),
         "fee too low: this transaction pays 99999 darks and needs at least 100000 (2 outputs)"},
        {"two outputs at the minimum", 720'000, with_outputs(2, 100'000), ""},
        {"ten outputs need the minimum", 720'000, with_outputs(10, 100'000), ""},
        {"twelve outputs need 120,000", 720'000, with_outputs(12, 119'999),
         "fee too low: this transaction pays 119999 darks and needs at least 120000 (12 outputs)"},
        {"twelve outputs paying 120,000", 720'000, with_outputs(12, 120'000), ""},
        {"a 257-byte payload is refused before the fee is looked at", 720'000, long_payload,
         "an output carries more than 256 bytes of data"},
        {"a 256-byte payload passes", 720'000, full_payload, ""},
        {"an out-of-range fee reports 0", 800'000, absurd,
         "fee too low: this transaction pays 0 darks and needs at least 100000 (2 outputs)"},
    };
    Chain chain = testing::fresh_chain(types::NetworkId::Mainnet);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Moves the chain's next height without building blocks. The assertion after it makes sure
        // the case really runs at the height it names.
        chain.first_height = c.next_height;
        ASSERT_EQ(chain.next_height(), c.next_height);
        const auto verdict = relay_fee_ok(chain, c.tx);
        if (c.refusal.empty()) {
            EXPECT_TRUE(verdict);
        } else {
            ASSERT_FALSE(verdict);
            EXPECT_EQ(verdict.error().message(), c.refusal);
        }
    }
}

// --- prechecks against a ledger ----------------------------------------------------------

// A devnet chain whose next block is at height 25: past the binding fork
// (20), before the size fork (40), with three coins to spend.
class Precheck : public ::testing::Test {
protected:
    static constexpr types::Height kNext = 25;

    void SetUp() override {
        // The three coins add up to the 6,000,000 minted, so seeded_chain needs no balancing entry
        // and the unspent set holds just these coins.
        seeded_ = testing::seeded_chain(kNext, {1'000'000, 2'000'000, 3'000'000}, 6'000'000);
        to_ = testing::wallet(4).address();
    }

    // Value less 1,000 plus the fee of 1,000 equals the coin, as `spend` requires. Fresh random
    // scalars go into each call, so two payments of one coin differ; a test that needs the same
    // transaction twice must keep the first.
    Transaction pay(std::size_t coin, std::uint64_t lock_height = 0) const {
        const auto& c = seeded_.coins[coin];
        return testing::spend(c, to_, {c.value - 1'000}, 1'000, lock_height);
    }

    testing::SeededChain seeded_;
    crypto::Address to_;
};

TEST_F(Precheck, AcceptsAValidPayment) {
    const Transaction t = pay(0);
    EXPECT_TRUE(precheck_tx_typed(seeded_.chain, t));
    EXPECT_TRUE(precheck_tx_state(seeded_.chain, t));
    EXPECT_TRUE(mempool_entry_still_ok(seeded_.chain, t));
}

TEST_F(Precheck, RefusalsCarryTheLedgerText) {
    struct Case {
        const char* name;
        Transaction tx;
        std::string typed;  // precheck_tx_typed's message
        std::string state;  // precheck_tx_state's; empty when it passes
    };
    // Changed after signing, so the kernel no longer matches its signature either. The expected
    // text shows that the coinbase test comes before the signature test.
    Transaction coinbase_kernel = pay(0);
    coinbase_kernel.kernels[0].feature = crypto::KernelFeature::Coinbase;
    Transaction bad_signature = pay(0);
    bad_signature.kernels[0].excess_sig.s[0] ^= 1;
    Transaction unbound = pay(0);
    unbound.inputs[0].key_sig.reset();
    // Its coin has random blinding of its own, so this chain doesn't know the commitment. The
    // payment itself is properly built, which leaves the missing input as the only reason to
    // refuse it.
    auto foreign_coin = testing::seeded_chain(kNext, {1'000'000}, 1'000'000);
    const Transaction missing = testing::spend(foreign_coin.coins[0], to_, {999'000}, 1'000);
    const std::string not_there = "input " + foreign_coin.coins[0].commit.to_hex() + " does not exist in the UTXO set";

    // The two prechecks differ in scope and wording. precheck_tx_state doesn't look at the kernel
    // signature, so that case passes it, and a missing key signature is reported in other words.
    // Where the reason is the same, its message has "ledger: " in front.
    const std::vector<Case> cases = {
        {"coinbase kernel", coinbase_kernel, "coinbase transaction offered to the mempool",
         "ledger: coinbase transaction offered to the mempool"},
        {"broken kernel signature", bad_signature, "transaction 0: invalid kernel excess signature", ""},
        {"binding missing from the fork on", unbound, "transaction 0: binding fields missing",
         "ledger: invalid input key signature"},
        {"input not in the unspent set", missing, not_there, "ledger: " + not_there},
        {"kernel locked beyond the next height", pay(1, kNext + 1), "kernel locked until height 26",
         "ledger: kernel locked until height 26"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto typed = precheck_tx_typed(seeded_.chain, c.tx);
        ASSERT_FALSE(typed);
        EXPECT_EQ(typed.error().message(), c.typed);
        const auto state = precheck_tx_state(seeded_.chain, c.tx);
        // Holds the yes-or-no form to the same answer as precheck_tx_state, so it also accepts the
        // case with the broken kernel signature.
        EXPECT_EQ(mempool_entry_still_ok(seeded_.chain, c.tx), c.state.empty());
        if (c.state.empty()) {
            EXPECT_TRUE(state);
        } else {
            ASSERT_FALSE(state);
            EXPECT_EQ(state.error().kind, ConsensusError::Kind::Ledger);
            EXPECT_EQ(state.error().message(), c.state);
        }
    }
}

// The lock is inclusive: a kernel locked to 25 may go into block 25, while 26 is refused above.
TEST_F(Precheck, LockHeightOfTheNextBlockPasses) { EXPECT_TRUE(precheck_tx_typed(seeded_.chain, pay(2, kNext))); }

// A send locked to a later height is "not yet", unless something else
// about it will never pass; what will never pass says why.
TEST_F(Precheck, PendingSendsTellNotYetFromNever) {
    auto foreign_coin = testing::seeded_chain(kNext, {1'000'000}, 1'000'000);
    // Carries both a lock one height too far and a flipped signature bit, so the verdict shows
    // that the permanent fault wins over the one that time would cure.
    Transaction locked_bad_signature = pay(1, kNext + 1);
    locked_bad_signature.kernels[0].excess_sig.s[0] ^= 1;
    Transaction coinbase_kernel = pay(0);
    coinbase_kernel.kernels[0].feature = crypto::KernelFeature::Coinbase;
    const std::string not_there = "input " + foreign_coin.coins[0].commit.to_hex() + " does not exist in the UTXO set";

    struct Case {
        const char* name;
        Transaction tx;
        PendingVerdict verdict;
        std::string why;  // empty for Confirmable
    };
    // NotYet is given only if the lock is the sole obstacle, however far off: 25 + 10,000 gives
    // height 10025. The expected texts carry no "ledger: " prefix, so they match those of
    // precheck_tx_typed.
    const std::vector<Case> cases = {
        {"valid now", pay(0), PendingVerdict::Confirmable, ""},
        {"locked until the next height", pay(2, kNext), PendingVerdict::Confirmable, ""},
        {"locked one height beyond", pay(1, kNext + 1), PendingVerdict::NotYet, "kernel locked until height 26"},
        {"locked far beyond", pay(0, kNext + 10'000), PendingVerdict::NotYet, "kernel locked until height 10025"},
        {"locked, spending a coin that is not there",
         testing::spend(foreign_coin.coins[0], to_, {999'000}, 1'000, kNext + 1), PendingVerdict::Never, not_there},
        {"locked, with a broken kernel signature", locked_bad_signature, PendingVerdict::Never,
         "transaction 0: invalid kernel excess signature"},
        {"coinbase kernel", coinbase_kernel, PendingVerdict::Never, "coinbase transaction offered to the mempool"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const PendingCheck check = precheck_pending(seeded_.chain, c.tx);
        EXPECT_EQ(check.verdict, c.verdict);
        // An error must come with NotYet and Never and be absent for Confirmable.
        ASSERT_EQ(check.error.has_value(), !c.why.empty());
        if (check.error) {
            EXPECT_EQ(check.error->message(), c.why);
        }
    }
}

TEST_F(Precheck, EntryGoesStaleWhenItsInputIsSpent) {
    Mempool pool;
    const Transaction a = pay(0);
    const Transaction b = pay(1);
    ASSERT_EQ(pool.insert_checked(a, kNow), InsertOutcome::Inserted);
    ASSERT_EQ(pool.insert_checked(b, kNow), InsertOutcome::Inserted);

    // Removing the coin from a copy of the chain stands in for a block that spent it. The pool
    // isn't told, so only the check against the new state can find that `b` has lost its input.
    Chain after = seeded_.chain;
    after.state.utxo.remove(seeded_.coins[1].commit);
    const auto stale = pool.unacceptable_ids([&](const Transaction& t) { return mempool_entry_still_ok(after, t); });
    EXPECT_EQ(stale, std::vector<std::string>{pool_id(b)});
}

}  // namespace
}  // namespace consensus
