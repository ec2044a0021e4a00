// A template built from a copy of what it reads (the node builds it with its
// lock free) against the build straight from the chain that the node ran
// under the lock before: the same state must give the same bytes. The
// reference below is that earlier build, kept as it was.
//
// A build draws random numbers (the coinbase's blinding and proof, its
// kernel signature, the stealth split); both builds draw them from one
// repeatable source here: libsodium's through its replaceable generator, the
// kernel signatures' getrandom(2) through this program's own definition.
// Both pass through to the system unless a test seeds them.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "codec/json/writer.h"
#include "codec/records/records.h"
#include "consensus/block_json.h"
#include "consensus/mempool.h"
#include "consensus/pool_fixture.h"
#include "consensus/template.h"
#include "crypto/binding.h"
#include "crypto/commit.h"
#include "crypto/group.h"
#include "crypto/kernel.h"
#include "crypto/secret.h"
#include "crypto/stealth.h"
#include "ledger/body.h"
#include "types/amount.h"

namespace {

// A splitmix64 stream, on only while a test holds a Seeded.
std::mutex random_mu;
bool random_seeded = false;
std::uint64_t random_state = 0;

void seeded_fill(void* out, std::size_t n) {
    auto* bytes = static_cast<std::uint8_t*>(out);
    for (std::size_t i = 0; i < n; i += 8) {
        std::uint64_t z = (random_state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        z ^= z >> 31;
        std::memcpy(bytes + i, &z, std::min<std::size_t>(8, n - i));
    }
}

void sodium_buf(void* const out, const std::size_t n) {
    {
        std::lock_guard lock(random_mu);
        if (random_seeded) {
            seeded_fill(out, n);
            return;
        }
    }
    randombytes_sysrandom_implementation.buf(out, n);
}

std::uint32_t sodium_random() {
    std::uint32_t v = 0;
    sodium_buf(&v, sizeof v);
    return v;
}

const char* sodium_name() { return "seeded"; }

randombytes_implementation seeded_sodium = {sodium_name, sodium_random, nullptr, nullptr, sodium_buf, nullptr};

struct Seeded {
    explicit Seeded(std::uint64_t seed) {
        std::lock_guard lock(random_mu);
        random_seeded = true;
        random_state = seed;
    }
    ~Seeded() {
        std::lock_guard lock(random_mu);
        random_seeded = false;
    }
    Seeded(const Seeded&) = delete;
    Seeded& operator=(const Seeded&) = delete;
};

}  // namespace

extern "C" ssize_t getrandom(void* buf, std::size_t len, unsigned flags) {
    {
        std::lock_guard lock(random_mu);
        if (random_seeded) {
            seeded_fill(buf, len);
            return static_cast<ssize_t>(len);
        }
    }
    return syscall(SYS_getrandom, buf, len, flags);
}

namespace consensus {
namespace reference {

using crypto::Scalar;
using ledger::Transaction;

using ledger::Transaction;

ConsensusError tx_error(std::string text) {
    return ConsensusError::with_text(ConsensusError::Kind::Tx, std::move(text));
}
// Below the binding fork the fields mean nothing and a block carrying them
// would be stored without them; a template leaves them out from the start.
void strip_binding(Transaction& tx) noexcept {
    for (auto& in : tx.inputs) {
        in.input_key.reset();
        in.key_sig.reset();
    }
    for (auto& k : tx.kernels) {
        k.stealth_excess.reset();
        k.stealth_sig.reset();
    }
    tx.stealth_offset.reset();
    tx.kernel_offset.reset();
}

// A transaction's own fee sum, or none when a kernel fee passes the supply
// cap or the sum overflows.
std::optional<std::uint64_t> checked_fees(const Transaction& tx) noexcept {
    std::uint64_t sum = 0;
    for (const crypto::TxKernel& k : tx.kernels) {
        if (k.fee_darks > types::MAX_SUPPLY_DARKS || __builtin_add_overflow(sum, k.fee_darks, &sum)) {
            return std::nullopt;
        }
    }
    return sum;
}

// Adds a transaction's offset to a pooled one. An offset that is not a
// canonical scalar adds nothing here; the ledger judges the result.
void add_offset(std::optional<Scalar>& pooled, const std::optional<crypto::Bytes32>& offset) noexcept {
    if (!offset) return;
    const Scalar value = Scalar::from_canonical(*offset).value_or(Scalar::zero());
    pooled = pooled.value_or(Scalar::zero()) + value;
}

// The coinbase first, then the transactions: lists concatenated, offsets
// summed where any transaction has one, then the canonical order.
ledger::BlockBody aggregate(const Transaction& coinbase, const std::vector<Transaction>& txs) {
    ledger::BlockBody body;
    std::optional<Scalar> stealth_offset;
    std::optional<Scalar> kernel_offset;
    const auto add = [&](const Transaction& t) {
        body.inputs.insert(body.inputs.end(), t.inputs.begin(), t.inputs.end());
        body.outputs.insert(body.outputs.end(), t.outputs.begin(), t.outputs.end());
        body.kernels.insert(body.kernels.end(), t.kernels.begin(), t.kernels.end());
        add_offset(stealth_offset, t.stealth_offset);
        add_offset(kernel_offset, t.kernel_offset);
    };
    add(coinbase);
    for (const Transaction& t : txs) add(t);
    if (stealth_offset) body.stealth_offset = stealth_offset->bytes();
    if (kernel_offset) body.kernel_offset = kernel_offset->bytes();
    body.canonicalise();
    return body;
}

types::Result<BlockTemplate, ConsensusError> build_template(const Chain& chain, const crypto::Address& payout,
                                                            std::vector<Transaction> txs, std::uint64_t now) {
    const NetworkParams& params = chain.params();
    const types::Height h = chain.next_height();
    const std::uint64_t difficulty = chain.next_difficulty();
    const std::uint64_t subsidy = chain.subsidy_at(h, chain.state.minted);

    if (txs.size() > MAX_POOL_TXS_PER_BLOCK) {
        txs.erase(txs.begin() + static_cast<std::ptrdiff_t>(MAX_POOL_TXS_PER_BLOCK), txs.end());
    }

    const bool binding = h >= params.binding_fork_height;
    std::uint64_t fees = 0;
    if (!binding) {
        // Validation sums the fees of such a block with wrapping addition.
        for (Transaction& t : txs) {
            strip_binding(t);
            for (const crypto::TxKernel& k : t.kernels) fees += k.fee_darks;
        }
    } else {
        for (const Transaction& t : txs) {
            const auto own = checked_fees(t);
            if (!own || __builtin_add_overflow(fees, *own, &fees)) return types::fail(tx_error("fee out of range"));
        }
    }
    // While a subsidy is paid the fees are burned; the miner gets them only
    // once the schedule has run out.
    const std::uint64_t amount = subsidy != 0 ? subsidy : fees;

    auto built =
        crypto::stealth::create_output_with_features(payout, amount, "", params.tag, crypto::OutputFeature::Coinbase);
    if (!built) return types::fail(tx_error(std::string(ledger::tx::message(ledger::TxError::MalformedCommitment))));

    Transaction coinbase;
    coinbase.version = COINBASE_TX_VERSION;
    crypto::TxKernel kernel =
        crypto::kernel::build_kernel(crypto::KernelFeature::Coinbase, 0, amount, h, built->blind.get());
    if (binding) {
        // Key balance of the coinbase: −R = k·G + s·G with s = −e − k, where
        // e is the output's ephemeral secret. The random split keeps e out of
        // the kernel; k is public as the body's stealth offset.
        const Scalar k = crypto::binding::random_scalar();
        const crypto::Secret<Scalar> s(-built->ephemeral_secret.get() - k);
        kernel.attach_stealth(s.get());
        coinbase.stealth_offset = k.bytes();
    }
    coinbase.outputs.push_back(std::move(built->output));
    coinbase.kernels.push_back(std::move(kernel));

    ledger::BlockBody body = aggregate(coinbase, txs);

    ledger::LedgerState after = chain.state;
    // Mints the subsidy, not the coinbase amount: fees paid out after the
    // schedule ran out are moved coins, not new ones.
    if (auto applied = after.apply_block(body, h, subsidy, params.tag); !applied) {
        return types::fail(ConsensusError::ledger(applied.error().message()));
    }

    const std::uint64_t median = chain.median_time_past();
    Block candidate;
    BlockHeader& header = candidate.header;
    header.version = BLOCK_VERSION;
    header.height = h;
    header.prev_hash = chain.tip_hash();
    header.utxo_root = after.utxo.root_with(after.coinbase_leaves_at(after.height));
    header.kernel_sum = after.kernels.sum;
    header.body_root = body.hash();
    header.timestamp_unix = std::max(now, median == UINT64_MAX ? median : median + 1);
    header.difficulty = difficulty;
    header.nonce = 0;
    header.reward_darks = amount;
    candidate.body = std::move(body);

    BlockTemplate out;
    out.parent = header.prev_hash;
    out.candidate = std::move(candidate);
    return out;
}

types::Result<FilteredTemplate, ConsensusError> build_template_filtering(const Chain& chain,
                                                                         const crypto::Address& payout,
                                                                         std::vector<Transaction> candidates,
                                                                         std::uint64_t now) {
    PackedCandidates packed =
        pack_candidates(template_limits_at(chain.state, chain.next_height()), std::move(candidates));
    std::vector<Transaction>& accepted = packed.accepted;
    std::vector<std::string>& rejected = packed.rejected;

    const auto done = [&](BlockTemplate t) { return FilteredTemplate{std::move(t), std::move(rejected)}; };

    if (auto first = reference::build_template(chain, payout, accepted, now)) return done(std::move(first).value());

    // Usually one transaction went bad against the chain (spent or locked
    // meanwhile); checking each alone finds it for the price of one build.
    std::vector<Transaction> kept;
    for (Transaction& t : accepted) {
        if (precheck_tx_typed(chain, t)) {
            kept.push_back(std::move(t));
        } else {
            rejected.push_back(pool_id(t));
        }
    }
    if (auto second = reference::build_template(chain, payout, kept, now)) return done(std::move(second).value());

    // Each passes alone but some combination fails: grow the list one
    // transaction at a time and drop every one whose addition breaks it.
    // The last successful trial is a build over exactly the final list.
    std::vector<Transaction> list;
    std::optional<BlockTemplate> last_good;
    for (Transaction& t : kept) {
        list.push_back(t);
        if (auto trial = reference::build_template(chain, payout, list, now)) {
            last_good = std::move(trial).value();
        } else {
            rejected.push_back(pool_id(t));
            list.pop_back();
        }
    }
    if (last_good) return done(std::move(*last_good));

    // Nothing from the pool fits; a template of the coinbase alone still
    // lets the miner work.
    auto bare = reference::build_template(chain, payout, {}, now);
    if (!bare) return types::fail(std::move(bare).error());
    return done(std::move(bare).value());
}

}  // namespace reference

namespace {

using ledger::Transaction;
using testing::T0;

const crypto::Address& payout() {
    static const crypto::Address a = testing::wallet(1).address();
    return a;
}

Transaction pay(const testing::Spendable& coin, std::uint64_t fee, std::uint64_t lock_height = 0) {
    return testing::spend(coin, testing::wallet(2).address(), {coin.value - fee}, fee, lock_height);
}

TEST(TemplateBase, ABuildFromTheCopyIsTheBuildFromTheChainByteForByte) {
    struct Case {
        const char* name;
        types::Height next_height;
        std::vector<std::uint64_t> coins;
        std::uint64_t minted;
        // The pool, from the seeded coins and the chain's ledger (which the
        // case may adjust first).
        std::vector<Transaction> (*pool)(testing::SeededChain&);
        std::size_t rejected;
    };
    const Case cases[] = {
        {"the coinbase alone, bound", 25, {}, 0, [](testing::SeededChain&) { return std::vector<Transaction>{}; }, 0},
        {"the coinbase alone, below the binding fork",
         5,
         {},
         0,
         [](testing::SeededChain&) { return std::vector<Transaction>{}; },
         0},
        {"payments, bound",
         25,
         {1'000'000, 2'000'000, 3'000'000},
         6'000'000,
         [](testing::SeededChain& s) {
             return std::vector<Transaction>{pay(s.coins[0], 10'000), pay(s.coins[1], 20'000), pay(s.coins[2], 30'000)};
         },
         0},
        {"a payment stripped below the binding fork",
         10,
         {1'000'000},
         1'000'000,
         [](testing::SeededChain& s) { return std::vector<Transaction>{pay(s.coins[0], 10'000)}; },
         0},
        {"the subsidy gone: the miner takes the fees",
         30,
         {1'000'000},
         types::MAX_SUPPLY_DARKS,
         [](testing::SeededChain& s) { return std::vector<Transaction>{pay(s.coins[0], 50'000)}; },
         0},
        {"one locked past the next height: each checked alone",
         25,
         {1'000'000, 1'000'000},
         2'000'000,
         [](testing::SeededChain& s) {
             return std::vector<Transaction>{pay(s.coins[0], 10'000), pay(s.coins[1], 10'000, 26)};
         },
         1},
        {"a pair that fails only together: one build each",
         25,
         {600'001'000, 1'000'000},
         0,
         [](testing::SeededChain& s) {
             s.chain.state.burned = UINT64_MAX - 600'000'000;
             return std::vector<Transaction>{pay(s.coins[0], 600'000'000), pay(s.coins[1], 1'000)};
         },
         1},
    };
    ASSERT_EQ(randombytes_set_implementation(&seeded_sodium), 0);
    // What the libraries set up once draws random numbers too (sodium's
    // guard pages their canary): a first build does it outside any seed.
    ASSERT_TRUE(build_template(testing::fresh_chain(), payout(), {}, T0));
    std::uint64_t seed = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto seeded = testing::seeded_chain(c.next_height, c.coins, c.minted);
        const std::vector<Transaction> pool = c.pool(seeded);
        Chain& chain = seeded.chain;
        ++seed;

        std::optional<FilteredTemplate> expected;
        {
            const Seeded s(seed);
            auto built = reference::build_template_filtering(chain, payout(), pool, T0);
            ASSERT_TRUE(built) << built.error().message();
            expected = std::move(built).value();
        }
        // What a different draw gives, so that equal bytes below mean the
        // draws were the same and not that none were made.
        std::optional<FilteredTemplate> other;
        {
            const Seeded s(seed + 1'000);
            auto built = reference::build_template_filtering(chain, payout(), pool, T0);
            ASSERT_TRUE(built);
            other = std::move(built).value();
        }
        ASSERT_NE(codec::json::to_text(other->block_template.candidate),
                  codec::json::to_text(expected->block_template.candidate));

        const TemplateBase base = template_base(chain);
        // The chain is gone once the copy is taken; the build sees none of it.
        chain = testing::fresh_chain();
        testing::grow(chain, 1, testing::wallet(3).address());
        ASSERT_NE(chain.tip_hash(), base.parent);
        std::optional<FilteredTemplate> got;
        {
            const Seeded s(seed);
            auto built = build_template_filtering(base, payout(), pool, T0);
            ASSERT_TRUE(built) << built.error().message();
            got = std::move(built).value();
        }
        EXPECT_EQ(got->rejected.size(), c.rejected);
        EXPECT_EQ(got->rejected, expected->rejected);
        EXPECT_EQ(got->block_template.parent, base.parent);
        EXPECT_EQ(codec::json::to_text(got->block_template.candidate),
                  codec::json::to_text(expected->block_template.candidate));
        EXPECT_EQ(got->block_template, expected->block_template);
    }
    ASSERT_EQ(randombytes_set_implementation(&randombytes_sysrandom_implementation), 0);
}

TEST(TemplateBase, TheCopyHoldsTheChainsFiguresForTheNextBlock) {
    auto seeded = testing::seeded_chain(25, {1'000'000}, 1'000'000);
    const Chain& chain = seeded.chain;
    const TemplateBase base = template_base(chain);
    EXPECT_EQ(base.network, chain.network);
    EXPECT_EQ(base.parent, chain.tip_hash());
    EXPECT_EQ(base.height, chain.next_height());
    EXPECT_EQ(base.difficulty, chain.next_difficulty());
    EXPECT_EQ(base.subsidy, chain.subsidy_at(chain.next_height(), chain.state.minted));
    EXPECT_EQ(base.median_time_past, chain.median_time_past());
    EXPECT_EQ(base.state, chain.state);
}

}  // namespace
}  // namespace consensus
