#include "consensus/replay.h"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "consensus/devnet_fixture.h"

namespace {

using consensus::Block;
using consensus::Chain;
using consensus::Checkpoint;
using consensus::ConsensusError;
using consensus::Pins;
using consensus::testing::DEVNET;
using Kind = ConsensusError::Kind;

// Far enough ahead of every test timestamp that no block is "too far ahead".
constexpr std::uint64_t kNow = consensus::testing::T0 + 10'000'000;

const crypto::Address& payout() {
    static const crypto::Address a = consensus::testing::wallet(0x31).address();
    return a;
}

// Blocks 0 .. spoiled-1 carry a proof of work that fails their difficulty
// (applied on trust as they are built); the rest are mined properly. The
// chain they form is consistent in every other way.
struct Built {
    std::vector<Block> blocks;
    std::string anchor_id;  // id of the block at `anchor`
};

Built build(std::size_t total, std::size_t spoiled, std::size_t anchor, void (*tamper_anchor)(Block&) = nullptr) {
    Chain chain = consensus::testing::fresh_chain();
    Built out;
    for (std::size_t i = 0; i < total; ++i) {
        Block b = consensus::testing::build_block(chain, payout(), {}, consensus::testing::next_time(chain));
        if (i == anchor && tamper_anchor != nullptr) tamper_anchor(b);
        if (i < spoiled) {
            consensus::testing::spoil(b, consensus::pow_params(DEVNET));
        } else {
            consensus::testing::mine(b, consensus::pow_params(DEVNET));
        }
        if (i == anchor) out.anchor_id = b.hash().fmt();
        out.blocks.push_back(b);
        auto applied = consensus::apply_block_from_own_disk(chain, std::move(b), Pins{});
        EXPECT_TRUE(applied) << applied.error().message();
    }
    return out;
}

struct Calls {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
    consensus::ReplayProgress callback() {
        return [this](std::uint64_t d, std::uint64_t t) { seen.emplace_back(d, t); };
    }
};

// Keeps CORVANTIS_NO_ASSUME_VALID as the test found it.
class EnvGuard {
public:
    EnvGuard() {
        const char* v = std::getenv("CORVANTIS_NO_ASSUME_VALID");
        if (v != nullptr) saved_ = v;
        ::unsetenv("CORVANTIS_NO_ASSUME_VALID");
    }
    ~EnvGuard() {
        if (saved_) {
            ::setenv("CORVANTIS_NO_ASSUME_VALID", saved_->c_str(), 1);
        } else {
            ::unsetenv("CORVANTIS_NO_ASSUME_VALID");
        }
    }

private:
    std::optional<std::string> saved_;
};

class Replay : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Twelve blocks whose first nine fail their proof of work; block 8 is
        // the anchor a test pins.
        built_ = new Built(build(12, 9, 8));
    }
    static void TearDownTestSuite() {
        delete built_;
        built_ = nullptr;
    }
    static const Built& built() { return *built_; }
    static std::vector<Checkpoint> anchor_pins() { return {Checkpoint{8, built_->anchor_id}}; }

    EnvGuard env_;

private:
    static Built* built_;
};

Built* Replay::built_ = nullptr;

TEST_F(Replay, TheBuildCarriesNoPinsSoTheAssumeValidPathIsNeverTaken) {
    const Chain fresh = consensus::testing::fresh_chain(types::NetworkId::Mainnet);
    EXPECT_EQ(consensus::checkpointed_prefix(fresh, built().blocks), 0u);
    Chain devnet = consensus::testing::fresh_chain();
    EXPECT_EQ(consensus::checkpointed_prefix(devnet, built().blocks), 0u);
    auto r = consensus::replay_foreign_blocks(devnet, built().blocks, kNow, 2, {}, 12);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (consensus::ReplayFailure{0, ConsensusError::of(Kind::BadPow)}));
    EXPECT_EQ(devnet.block_count(), 0u);
}

TEST_F(Replay, AnInjectedAnchorCarriesThePrefixAndTheRestIsValidatedInFull) {
    const auto pins = anchor_pins();
    Chain chain = consensus::testing::fresh_chain();
    EXPECT_EQ(consensus::checkpointed_prefix(chain, built().blocks, pins), 9u);
    Calls calls;
    auto r = consensus::replay_foreign_blocks(chain, built().blocks, kNow, 2, calls.callback(), 77, pins);
    ASSERT_TRUE(r) << r.error().error.message() << " at " << r.error().index;
    EXPECT_EQ(chain.block_count(), 12u);
    EXPECT_EQ(chain.tip_hash(), built().blocks.back().hash());
    // After block 0 of the prefix, once after the prefix, once per batch.
    EXPECT_EQ(calls.seen, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 77}, {9, 77}, {12, 77}}));
}

TEST_F(Replay, ThePrefixNeedsAFreshChainEnoughBlocksAndTheAnchorAtItsIndex) {
    const auto pins = anchor_pins();
    Chain holding = consensus::testing::fresh_chain();
    ASSERT_TRUE(consensus::apply_block_from_own_disk(holding, built().blocks[0], Pins{}));
    EXPECT_EQ(consensus::checkpointed_prefix(holding, built().blocks, pins), 0u);

    const Chain fresh = consensus::testing::fresh_chain();
    const std::span<const Block> all(built().blocks);
    EXPECT_EQ(consensus::checkpointed_prefix(fresh, all.first(8), pins), 0u);
    EXPECT_EQ(consensus::checkpointed_prefix(fresh, all.first(9), pins), 9u);
    // The anchor one place later: another height at the anchor's index.
    std::vector<Block> shifted(all.begin() + 1, all.end());
    EXPECT_EQ(consensus::checkpointed_prefix(fresh, shifted, pins), 0u);
    const std::string zeros(64, '0');  // pins hold views of their ids
    const std::vector<Checkpoint> other_id = {Checkpoint{8, zeros}};
    EXPECT_EQ(consensus::checkpointed_prefix(fresh, all, other_id), 0u);
}

TEST_F(Replay, TheSwitchTurnsThePrefixOffForAnyUtf8Value) {
    const auto pins = anchor_pins();
    const Chain fresh = consensus::testing::fresh_chain();
    struct Case {
        const char* value;  // null: unset
        std::uint64_t prefix;
    };
    const Case cases[] = {{nullptr, 9}, {"", 0}, {"1", 0}, {"no", 0}, {"\xFF\xFE", 9}};
    for (const Case& c : cases) {
        if (c.value == nullptr) {
            ::unsetenv("CORVANTIS_NO_ASSUME_VALID");
        } else {
            ::setenv("CORVANTIS_NO_ASSUME_VALID", c.value, 1);
        }
        EXPECT_EQ(consensus::checkpointed_prefix(fresh, built().blocks, pins), c.prefix)
            << (c.value ? c.value : "(unset)");
    }
    ::setenv("CORVANTIS_NO_ASSUME_VALID", "", 1);
    Chain chain = consensus::testing::fresh_chain();
    auto r = consensus::replay_foreign_blocks(chain, built().blocks, kNow, 2, {}, 12, pins);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().error.kind, Kind::BadPow);
}

TEST_F(Replay, InsideThePrefixBodiesMustMatchAndBlocksMustLink) {
    const auto pins = anchor_pins();
    struct Case {
        const char* why;
        std::size_t index;
        void (*damage)(Block&);
        Kind expected;
    };
    const Case cases[] = {
        {"body without its output", 3, [](Block& b) { b.body.outputs.clear(); }, Kind::BadTxRoot},
        {"wrong link", 5, [](Block& b) { b.header.prev_hash.bytes[0] ^= 1; }, Kind::BadPrev},
        {"wrong height", 6, [](Block& b) { b.header.height += 1; }, Kind::BadHeight},
        {"old version", 2, [](Block& b) { b.header.version = 7; }, Kind::BadVersion},
    };
    for (const Case& c : cases) {
        std::vector<Block> blocks = built().blocks;
        c.damage(blocks[c.index]);
        Chain chain = consensus::testing::fresh_chain();
        auto r = consensus::replay_foreign_blocks(chain, std::move(blocks), kNow, 2, {}, 12, pins);
        ASSERT_FALSE(r) << c.why;
        EXPECT_EQ(r.error().index, c.index) << c.why;
        EXPECT_EQ(r.error().error.kind, c.expected) << c.why;
        EXPECT_EQ(chain.block_count(), c.index) << c.why;
    }
}

TEST_F(Replay, BodiesThatDisagreeWithTheAnchorHeaderFailAtTheAnchor) {
    struct Case {
        void (*tamper)(Block&);
        Kind expected;
    };
    const Case cases[] = {
        {[](Block& b) { b.header.utxo_root.bytes[5] ^= 1; }, Kind::BadUtxoRoot},
        {[](Block& b) { b.header.kernel_sum[5] ^= 1; }, Kind::BadKernelSum},
    };
    for (const Case& c : cases) {
        const Built tampered = build(10, 10, 8, c.tamper);
        const std::vector<Checkpoint> pins = {Checkpoint{8, tampered.anchor_id}};
        Chain chain = consensus::testing::fresh_chain();
        auto r = consensus::replay_foreign_blocks(chain, tampered.blocks, kNow, 2, {}, 10, pins);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().index, 8u);
        EXPECT_EQ(r.error().error.kind, c.expected);
        EXPECT_EQ(chain.block_count(), 9u);  // the whole prefix went in first
    }
}

TEST_F(Replay, APinnedHeightWithAnotherIdIsRefusedOnBothPaths) {
    const std::string pinned(64, 'f');  // pins hold views of their ids
    const std::vector<Checkpoint> pins = {Checkpoint{10, pinned}};
    Chain own = consensus::testing::fresh_chain();
    for (std::size_t i = 0; i < 10; ++i)
        ASSERT_TRUE(consensus::apply_block_from_own_disk(own, built().blocks[i], pins));
    const auto refused = consensus::apply_block_from_own_disk(own, built().blocks[10], pins);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), ConsensusError::checkpoint_mismatch(10, built().blocks[10].hash().fmt(), pinned));

    // The full path, on a chain whose early blocks need no proof-of-work check.
    Chain full = consensus::testing::fresh_chain();
    for (std::size_t i = 0; i < 9; ++i)
        ASSERT_TRUE(consensus::apply_block_from_own_disk(full, built().blocks[i], Pins{}));
    std::vector<Block> rest(built().blocks.begin() + 9, built().blocks.end());
    auto r = consensus::replay_foreign_blocks(full, std::move(rest), kNow, 2, {}, 3, pins);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().index, 1u);
    EXPECT_EQ(r.error().error.kind, Kind::CheckpointMismatch);
}

TEST_F(Replay, OwnBlocksSkipTheProofOfWorkAndCountWorkAtLeastOne) {
    Chain own = consensus::testing::fresh_chain();
    ASSERT_TRUE(consensus::apply_block_from_own_disk(own, built().blocks[0]));
    Chain validated = consensus::testing::fresh_chain();
    const auto refused = validated.apply_block_inner(built().blocks[0], kNow, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, Kind::BadPow);

    Block zero = built().blocks[1];
    zero.header.difficulty = 0;
    const consensus::Work before = own.total_work;
    ASSERT_TRUE(consensus::apply_block_from_own_disk(own, zero));
    EXPECT_EQ(own.total_work, before + 1);
    EXPECT_EQ(own.undo.back().work, 1u);
}

TEST_F(Replay, BindingFieldsBelowTheForkAreDroppedBeforeStoring) {
    Block bound = built().blocks[0];
    bound.body.kernel_offset = crypto::Bytes32{};
    Chain own = consensus::testing::fresh_chain();
    ASSERT_TRUE(consensus::apply_block_from_own_disk(own, bound));
    EXPECT_FALSE(own.blocks.back().body.kernel_offset);
    EXPECT_EQ(own.blocks.back(), built().blocks[0]);
}

TEST_F(Replay, AFullReplayKeepsWhatItAppliedAndNamesTheFailingPosition) {
    // Mined blocks only: build from the end of the spoiled prefix on a chain
    // that holds it already.
    Chain base = consensus::testing::fresh_chain();
    for (std::size_t i = 0; i < 9; ++i) ASSERT_TRUE(consensus::apply_block_from_own_disk(base, built().blocks[i]));
    std::vector<Block> rest(built().blocks.begin() + 9, built().blocks.end());
    rest[2].header.prev_hash = rest[0].header.prev_hash;
    Calls calls;
    auto r = consensus::replay_foreign_blocks(base, std::move(rest), kNow, 3, calls.callback(), 3);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (consensus::ReplayFailure{2, ConsensusError::of(Kind::BadPrev)}));
    EXPECT_EQ(base.block_count(), 11u);
    EXPECT_TRUE(calls.seen.empty());  // the batch never finished

    Chain empty = consensus::testing::fresh_chain();
    Calls none;
    EXPECT_TRUE(consensus::replay_foreign_blocks(empty, {}, kNow, 2, none.callback(), 0));
    EXPECT_TRUE(none.seen.empty());
}

// A chain whose blocks past the base spend coins, both one the base holds
// (its key known only to the chain) and one a replayed block creates (its
// key known only from the blocks before it in the replay).
struct Spending {
    std::vector<Block> base;      // heights 0 .. kSpendBase-1, applied on trust
    std::vector<Block> replayed;  // the rest, mined
};

constexpr std::size_t kSpendBase = 20;  // at the binding fork: inputs carry keys
constexpr std::size_t kSpendBlocks = 13;
constexpr std::size_t kSpendsBase = 0;    // index of the block spending a base coin
constexpr std::size_t kSpendsOwn = 11;    // index of the block spending a replayed coin

const Spending& spending() {
    static const Spending built = [] {
        const crypto::WalletKeys keys = consensus::testing::wallet(0x31);
        const crypto::Address to = consensus::testing::wallet(0x32).address();
        Chain chain = consensus::testing::fresh_chain();
        Spending out;
        for (std::size_t i = 0; i < kSpendBase + kSpendBlocks; ++i) {
            std::vector<ledger::Transaction> txs;
            if (i == kSpendBase + kSpendsBase || i == kSpendBase + kSpendsOwn) {
                const Block& paid = i == kSpendBase + kSpendsBase ? out.base[2] : out.replayed[0];
                txs.push_back(consensus::testing::pay(consensus::testing::coinbase_coin(paid, keys), keys, to,
                                                      1'000'000, 1'000'000));
            }
            Block b =
                consensus::testing::build_block(chain, payout(), std::move(txs), consensus::testing::next_time(chain));
            if (i < kSpendBase) {
                consensus::testing::spoil(b, consensus::pow_params(DEVNET));
                out.base.push_back(b);
            } else {
                consensus::testing::mine(b, consensus::pow_params(DEVNET));
                out.replayed.push_back(b);
            }
            EXPECT_TRUE(consensus::apply_block_from_own_disk(chain, std::move(b), Pins{}));
        }
        return out;
    }();
    return built;
}

Chain spending_base() {
    Chain chain = consensus::testing::fresh_chain();
    for (const Block& b : spending().base) EXPECT_TRUE(consensus::apply_block_from_own_disk(chain, b, Pins{}));
    return chain;
}

// A changed body with its root made to match and the header mined again: only
// the body's own checks can refuse it.
void rebody(Block& b, void (*spoil_body)(ledger::BlockBody&)) {
    spoil_body(b.body);
    b.header.body_root = b.body.hash();
    consensus::testing::mine(b, consensus::pow_params(DEVNET));
}

// The body checks a replay works out ahead, several blocks side by side, give
// the verdicts of validating one block at a time with nothing worked out: the
// same failing position, the same first error in rule order, the same chain.
TEST(ReplayBodies, GiveTheVerdictsOfOneBlockAtATime) {
    struct Case {
        const char* name;
        std::size_t at;  // index into the replayed blocks of the one changed
        void (*change)(Block&);
        const char* error;  // the refusal at `at`, or none
    };
    const Case cases[] = {
        {"every block sound", 0, nullptr, ""},
        {"a range proof in the middle", 6,
         [](Block& b) { rebody(b, [](ledger::BlockBody& body) { body.outputs[0].range_proof[100] ^= 1; }); },
         "ledger: invalid range proof"},
        {"a kernel signature", 3,
         [](Block& b) { rebody(b, [](ledger::BlockBody& body) { body.kernels[0].excess_sig.s[0] ^= 1; }); },
         "ledger: invalid kernel signature"},
        {"a sender signature in the last block", kSpendBlocks - 1,
         [](Block& b) { rebody(b, [](ledger::BlockBody& body) { body.outputs[0].sender_sig.s[0] ^= 1; }); },
         "ledger: invalid output sender signature"},
        {"the signature of an input the base created", kSpendsBase,
         [](Block& b) { rebody(b, [](ledger::BlockBody& body) { body.inputs[0].sig.s[0] ^= 1; }); },
         "ledger: invalid input signature"},
        {"the key signature of an input the base created", kSpendsBase,
         [](Block& b) { rebody(b, [](ledger::BlockBody& body) { body.inputs[0].key_sig->s[0] ^= 1; }); },
         "ledger: invalid input key signature"},
        {"the signature of an input the replay created", kSpendsOwn,
         [](Block& b) { rebody(b, [](ledger::BlockBody& body) { body.inputs[0].sig.s[0] ^= 1; }); },
         "ledger: invalid input signature"},
        {"a body that is not the header's", 6, [](Block& b) { b.body.outputs[0].range_proof[100] ^= 1; },
         "transaction root mismatch"},
        {"a proof of work that fails", 6, [](Block& b) { consensus::testing::spoil(b, consensus::pow_params(DEVNET)); },
         "insufficient proof of work"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Block> blocks = spending().replayed;
        if (c.change != nullptr) c.change(blocks[c.at]);

        Chain one = spending_base();
        std::optional<consensus::ReplayFailure> want;
        for (std::size_t i = 0; i < blocks.size() && !want; ++i) {
            auto r = one.apply_block_inner(blocks[i], kNow, std::nullopt, nullptr, Pins{});
            if (!r) want = consensus::ReplayFailure{i, std::move(r).error()};
        }
        ASSERT_EQ(want.has_value(), c.change != nullptr);
        if (want) {
            EXPECT_EQ(want->index, c.at);
            EXPECT_EQ(want->error.message(), c.error);
        }

        for (const std::size_t threads : {std::size_t{1}, std::size_t{4}}) {
            SCOPED_TRACE(threads);
            Chain replayed = spending_base();
            auto r = consensus::replay_foreign_blocks(replayed, blocks, kNow, threads, {}, blocks.size(), Pins{});
            ASSERT_EQ(!r, want.has_value());
            if (want) {
                EXPECT_EQ(r.error(), *want);
            }
            EXPECT_EQ(replayed.block_count(), one.block_count());
            EXPECT_EQ(replayed.tip_hash(), one.tip_hash());
            EXPECT_EQ(replayed.state.utxo_root(), one.state.utxo_root());
        }
    }
}

namespace roots {

// What a block's header may get wrong: its UTXO root, its kernel sum, or
// both (the root is checked first), or its body's range proof.
enum class Plant : std::uint8_t { Root, KernelSum, Both, RangeProof };

void plant(Block& b, Plant what) {
    if (what == Plant::Root || what == Plant::Both) b.header.utxo_root.bytes[0] ^= 1;
    if (what == Plant::KernelSum || what == Plant::Both) b.header.kernel_sum[0] ^= 1;
    if (what == Plant::RangeProof) {
        b.body.outputs[0].range_proof[100] ^= 1;
        b.header.body_root = b.body.hash();
    }
}

// Plants at the given positions, then links every block from the first
// changed one on to its changed predecessor and mines it again, so that
// each block after a planted one is sound on its own.
std::vector<Block> planted(std::vector<Block> blocks, const std::vector<std::pair<std::size_t, Plant>>& plants) {
    std::size_t first = blocks.size();
    for (const auto& [at, what] : plants) {
        plant(blocks[at], what);
        first = std::min(first, at);
    }
    for (std::size_t k = first; k < blocks.size(); ++k) {
        if (k > first) blocks[k].header.prev_hash = blocks[k - 1].hash();
        consensus::testing::mine(blocks[k], consensus::pow_params(DEVNET));
    }
    return blocks;
}

Kind kind_of(Plant what) {
    switch (what) {
        case Plant::Root:
        case Plant::Both: return Kind::BadUtxoRoot;
        case Plant::KernelSum: return Kind::BadKernelSum;
        case Plant::RangeProof: return Kind::Ledger;
    }
    return Kind::Ledger;
}

void expect_same_chain(const Chain& got, const Chain& want) {
    EXPECT_EQ(got.block_count(), want.block_count());
    EXPECT_EQ(got.tip_hash(), want.tip_hash());
    EXPECT_TRUE(got.headers == want.headers);
    EXPECT_TRUE(got.blocks == want.blocks);
    EXPECT_EQ(got.total_work, want.total_work);
    EXPECT_TRUE(got.undo == want.undo) << "undo window " << got.undo.size() << " vs " << want.undo.size();
    EXPECT_TRUE(got.state == want.state);
    EXPECT_EQ(got.state.utxo_root(), want.state.utxo_root());
}

// Replays `blocks` on copies of `base` at 1 and 4 threads and checks the
// failing position, the error and the whole chain against validating one
// block at a time, which must stop at `at` with `kind` (or nowhere).
void expect_verdicts_of_one_at_a_time(const Chain& base, const std::vector<Block>& blocks,
                                      std::optional<std::pair<std::size_t, Kind>> stop) {
    Chain one = base;
    std::optional<consensus::ReplayFailure> want;
    for (std::size_t i = 0; i < blocks.size() && !want; ++i) {
        auto r = one.apply_block_inner(blocks[i], kNow, std::nullopt, nullptr, Pins{});
        if (!r) want = consensus::ReplayFailure{i, std::move(r).error()};
    }
    ASSERT_EQ(want.has_value(), stop.has_value());
    if (want) {
        EXPECT_EQ(want->index, stop->first);
        EXPECT_EQ(want->error.kind, stop->second);
    }
    for (const std::size_t threads : {std::size_t{1}, std::size_t{4}}) {
        SCOPED_TRACE(testing::Message() << threads << " threads");
        Chain replayed = base;
        auto r = consensus::replay_foreign_blocks(replayed, blocks, kNow, threads, {}, blocks.size(), Pins{});
        ASSERT_EQ(!r, want.has_value());
        if (want) {
            EXPECT_EQ(r.error(), *want);
        }
        expect_same_chain(replayed, one);
    }
}

}  // namespace roots

// A replay folds the UTXO roots of a run of blocks side by side after the
// run and goes back to the first that does not match. Planted at every
// position of a batch, a wrong root, a wrong kernel sum or both give the
// block, the error and the chain of checking each block in turn, also when
// a later block fails for another reason first, or an earlier one does.
TEST(ReplayRoots, GiveTheVerdictsOfOneBlockAtATime) {
    using roots::Plant;
    const std::vector<Block>& sound = spending().replayed;
    for (std::size_t at = 0; at < sound.size(); ++at) {
        for (const Plant what : {Plant::Root, Plant::KernelSum, Plant::Both}) {
            SCOPED_TRACE(testing::Message() << "plant " << static_cast<int>(what) << " at " << at);
            roots::expect_verdicts_of_one_at_a_time(spending_base(), roots::planted(sound, {{at, what}}),
                                                    std::pair{at, roots::kind_of(what)});
        }
    }

    struct Case {
        const char* name;
        std::vector<std::pair<std::size_t, Plant>> plants;
        std::size_t at;  // where one block at a time stops
    };
    const Case cases[] = {
        {"a root, then a range proof", {{2, Plant::Root}, {9, Plant::RangeProof}}, 2},
        {"a range proof, then a root", {{2, Plant::RangeProof}, {9, Plant::Root}}, 2},
        {"a root, then a kernel sum", {{4, Plant::Root}, {10, Plant::KernelSum}}, 4},
        {"a kernel sum, then a root", {{4, Plant::KernelSum}, {10, Plant::Root}}, 4},
        {"two roots", {{kSpendsOwn, Plant::Root}, {kSpendBlocks - 1, Plant::Root}}, kSpendsOwn},
        {"a root at the spend of a replayed coin", {{kSpendsOwn, Plant::Root}}, kSpendsOwn},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Kind kind = Kind::Ledger;
        for (const auto& [at, what] : c.plants) {
            if (at == c.at) kind = roots::kind_of(what);
        }
        roots::expect_verdicts_of_one_at_a_time(spending_base(), roots::planted(sound, c.plants),
                                                std::pair{c.at, kind});
    }
    roots::expect_verdicts_of_one_at_a_time(spending_base(), sound, std::nullopt);
}

// Taken back past blocks that pushed the oldest entries out of a full undo
// window, the replay puts those entries back where they were.
TEST(ReplayRoots, TakingBackRestoresAFullUndoWindow) {
    constexpr std::size_t kBase = consensus::UNDO_WINDOW - 3;
    static const Built long_chain = build(kBase + 8, kBase, kBase + 8);
    Chain base = consensus::testing::fresh_chain();
    for (std::size_t i = 0; i < kBase; ++i) {
        ASSERT_TRUE(consensus::apply_block_from_own_disk(base, long_chain.blocks[i], Pins{}));
    }
    const std::vector<Block> rest(long_chain.blocks.begin() + kBase, long_chain.blocks.end());
    for (const std::size_t at : {std::size_t{1}, std::size_t{3}, std::size_t{6}}) {
        SCOPED_TRACE(testing::Message() << "wrong root at " << at);
        roots::expect_verdicts_of_one_at_a_time(base, roots::planted(rest, {{at, roots::Plant::Root}}),
                                                std::pair{at, Kind::BadUtxoRoot});
    }
}

}  // namespace
