// Seeding a fresh wallet from checkpoint outputs, and the pages after it.
#include <gtest/gtest.h>

#include <vector>

#include "wallet_fixture.h"

namespace {

using namespace wallet_test;
using wallet::LightOutput;
using wallet::Wallet;
using wallet::WalletErrorKind;

// Turns a built output into the hex form that the checkpoint call takes, with the coinbase flag
// read from the output's features. The caller picks the height, so one output can be placed at
// several heights.
LightOutput light(const crypto::Output& o, std::uint64_t height, std::uint64_t timestamp = 5) {
    LightOutput l;
    l.commit = hex(o.commit.bytes);
    l.ephemeral_pk = hex(o.ephemeral_pk);
    l.output_pk = hex(o.output_pk);
    l.payload = types::to_hex(o.payload.data(), o.payload.size());
    l.height = height;
    l.timestamp = timestamp;
    l.coinbase = o.features == crypto::OutputFeature::Coinbase;
    l.view_tag = o.view_tag;
    return l;
}

// Throws on failure because gtest's ASSERT macros need a function that returns void.
crypto::Output pay(const Wallet& to, std::uint64_t value, bool coinbase = false) {
    auto built = crypto::stealth::create_output_with_features(to.address(), value, "hi", types::domain(to.network),
                                                              coinbase ? crypto::OutputFeature::Coinbase
                                                                       : crypto::OutputFeature::Plain);
    if (!built) throw std::runtime_error("output");
    return built->output;
}

const std::string kHash = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

TEST(CheckpointIngest, SeedsAFreshWallet) {
    Wallet w = memory_wallet(30);
    // Birth and scanned height are equal, which still counts as fresh; a wallet scanned past its
    // birth is refused in the next test.
    w.db.birth_height = 3;
    w.db.scanned_to = 3;
    const Wallet stranger = memory_wallet(31);
    // Paid to this wallet, but with a payload that is not hex. It must be skipped without failing
    // the rest, so the count found below is 2: the payments of 10 and 30.
    LightOutput broken = light(pay(w, 1), 4);
    broken.payload = "zz";
    const std::vector<LightOutput> outputs = {
        light(pay(w, 10), 3, 100),
        light(pay(stranger, 20), 5),
        broken,
        light(pay(w, 30, true), 9, 900),
    };
    // kHash contains letters, so its upper-case form is a different string; scanned_tip must still
    // come out in lower case.
    std::string upper = kHash;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto found = w.ingest_authenticated_checkpoint_outputs(outputs, 9, upper);
    ASSERT_TRUE(found) << found.error().display();
    EXPECT_EQ(*found, 2u);
    EXPECT_EQ(w.db.scanned_tip, kHash);
    EXPECT_EQ(w.db.scanned_to, 9u);
    ASSERT_EQ(w.db.history.size(), 2u);
    // History runs newest first, so the mined output at height 9 leads, while db.outputs keeps the
    // order of the input and has it second.
    EXPECT_EQ(w.db.history[0].direction, wallet::Direction::Mined);
    EXPECT_EQ(w.db.history[0].timestamp, 900u);
    EXPECT_EQ(w.db.history[1].memo, "hi");
    EXPECT_TRUE(w.db.outputs[1].is_coinbase);

    // The first call set scanned_tip, so the wallet is no longer fresh, even for the same height
    // and hash.
    auto second = w.ingest_authenticated_checkpoint_outputs({}, 9, kHash);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind, WalletErrorKind::CheckpointNotFresh);
}

TEST(CheckpointIngest, Refusals) {
    const Wallet payer = memory_wallet(32);
    const crypto::Output o = pay(payer, 1);
    struct Case {
        const char* name;
        void (*arrange)(Wallet&);
        std::vector<LightOutput> outputs;
        std::uint64_t height;
        std::string hash;
        WalletErrorKind kind;
    };
    const auto none = [](Wallet&) {};
    // Birth is 2 and the usual checkpoint height is 9, so outputs at 10 and 1 fall just outside.
    // The duplicate uses heights 2 and 9, both allowed, which leaves the repeated output as the
    // sole fault. The row with height 1 also has a bad hash and shows that the birth check comes
    // first.
    const std::vector<Case> cases = {
        {"anchored", [](Wallet& w) { w.db.scanned_tip = "x"; }, {}, 9, kHash, WalletErrorKind::CheckpointNotFresh},
        {"reserved",
         [](Wallet& w) { w.db.reserved.push_back("x"); },
         {},
         9,
         kHash,
         WalletErrorKind::CheckpointNotFresh},
        {"scanned past birth",
         [](Wallet& w) { w.db.scanned_to = 4; },
         {},
         9,
         kHash,
         WalletErrorKind::CheckpointNotFresh},
        {"before birth, bad hash too", none, {}, 1, "x", WalletErrorKind::CheckpointBeforeBirth},
        {"63 digits", none, {}, 9, kHash.substr(1), WalletErrorKind::CheckpointBadHash},
        {"66 digits", none, {}, 9, kHash + "00", WalletErrorKind::CheckpointBadHash},
        {"non-hex", none, {}, 9, kHash.substr(1) + "g", WalletErrorKind::CheckpointBadHash},
        {"output above", none, {light(o, 10)}, 9, kHash, WalletErrorKind::CheckpointOutputOutside},
        {"output below birth", none, {light(o, 1)}, 9, kHash, WalletErrorKind::CheckpointOutputOutside},
        {"duplicate", none, {light(o, 2), light(o, 9)}, 9, kHash, WalletErrorKind::CheckpointDuplicate},
    };
    for (const Case& c : cases) {
        Wallet w = memory_wallet(33);
        w.db.birth_height = 2;
        w.db.scanned_to = 2;
        c.arrange(w);
        // Taken after arrange, so it includes the row's own change and the comparison shows what
        // the refused call did.
        const std::string before = w.db.serialize();
        auto r = w.ingest_authenticated_checkpoint_outputs(c.outputs, c.height, c.hash);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind, c.kind) << c.name;
        EXPECT_EQ(w.db.serialize(), before) << c.name;
    }

    // A checkpoint without outputs is valid and still moves the wallet to height 7.
    Wallet empty = memory_wallet(34);
    auto zero = empty.ingest_authenticated_checkpoint_outputs({}, 7, kHash);
    ASSERT_TRUE(zero);
    EXPECT_EQ(*zero, 0u);
    EXPECT_EQ(empty.db.scanned_to, 7u);
}

TEST(CheckpointIngest, PagesAfterTheCheckpointMustLinkToIt) {
    Wallet w = memory_wallet(35);
    ASSERT_TRUE(w.ingest_authenticated_checkpoint_outputs({}, 7, kHash));
    // Builds n linked blocks from height first. The first block links to kHash whatever its
    // height, so page(9, 1) fails by height alone, as the checkpoint is at 7. Later blocks need
    // the hash of the one before, so they are built in order.
    const auto page = [&](std::uint64_t first, std::size_t n) {
        std::vector<consensus::Block> blocks;
        for (std::size_t i = 0; i < n; ++i) {
            consensus::Block b;
            b.header.height = first + i;
            b.header.prev_hash = blocks.empty() ? *types::Hash256::from_hex(kHash) : blocks.back().hash();
            blocks.push_back(b);
        }
        return blocks;
    };
    struct Case {
        const char* name;
        std::vector<consensus::Block> blocks;
        WalletErrorKind kind;
    };
    std::vector<consensus::Block> wrong_link = page(8, 2);
    wrong_link[0].header.prev_hash.bytes[0] ^= 1;
    std::vector<consensus::Block> broken_inside = page(8, 3);
    broken_inside[2].header.prev_hash.bytes[0] ^= 1;
    std::vector<consensus::Block> gap = page(8, 3);
    // Leaves heights 8, 9 and 11 with the links intact, so the missing height is what breaks the
    // page.
    gap[2].header.height = 11;
    const std::vector<Case> cases = {
        {"empty", {}, WalletErrorKind::PostCheckpointNotExtending},
        {"starts at H + 2", page(9, 1), WalletErrorKind::PostCheckpointNotExtending},
        {"first link differs", wrong_link, WalletErrorKind::PostCheckpointNotExtending},
        {"broken link inside", broken_inside, WalletErrorKind::PostCheckpointNotContinuous},
        {"gap inside", gap, WalletErrorKind::PostCheckpointNotContinuous},
    };
    // The rows share one wallet, so a refused page must leave the anchor at height 7, or the good
    // page after the loop would not extend it.
    for (const Case& c : cases) {
        auto r = w.scan_blocks_after_checkpoint(c.blocks);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind, c.kind) << c.name;
    }
    const std::vector<consensus::Block> good = page(8, 3);
    ASSERT_TRUE(w.scan_blocks_after_checkpoint(good));
    EXPECT_EQ(w.db.scanned_to, 10u);
    EXPECT_EQ(w.db.scanned_tip, good[2].hash().fmt());
    // The next page links to the new anchor in turn.
    std::vector<consensus::Block> next(1);
    next[0].header.height = 11;
    next[0].header.prev_hash = good[2].hash();
    EXPECT_TRUE(w.scan_blocks_after_checkpoint(next));
}

}  // namespace
