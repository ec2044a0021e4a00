// The scan's bookkeeping rules on hand-made pages: anchors, full-history
// reconciliation, pending-send settlement, rebase, reset and adoption.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "codec/json/writer.h"
#include "codec/records/records.h"
#include "wallet_fixture.h"

namespace {

using namespace wallet_test;
using wallet::Direction;
using wallet::HistoryEntry;
using wallet::Wallet;
using wallet::WalletErrorKind;

// A page of blocks whose outputs are chosen by the test; nothing checks
// proofs of work here, only the wallet's own rules.
struct Page {
    std::vector<consensus::Block> blocks;

    // The reference is good until the next add, which may move the vector. Fill in the body right
    // away, or reach the block through blocks[i] later.
    consensus::Block& add(std::uint64_t height) {
        consensus::Block b;
        b.header.height = height;
        // Timestamps follow from the height, so a test can tell which block an entry was confirmed
        // by: 1,002 means height 2.
        b.header.timestamp_unix = 1'000 + height;
        b.header.nonce = height;
        // Links to the block before it in this page. The first block of a page keeps the default
        // value, whatever its height.
        if (!blocks.empty()) b.header.prev_hash = blocks.back().hash();
        blocks.push_back(b);
        return blocks.back();
    }
};

// Makes a real output for the wallet's address, under its network's domain, so that the scan can
// recognise it with the wallet's keys.
crypto::Output pay(const Wallet& to, std::uint64_t value, bool coinbase = false) {
    auto built = crypto::stealth::create_output_with_features(to.address(), value, "", types::domain(to.network),
                                                              coinbase ? crypto::OutputFeature::Coinbase
                                                                       : crypto::OutputFeature::Plain);
    // Throws because the ASSERT macros of gtest cannot be used in a function that returns a value.
    if (!built) throw std::runtime_error("output");
    return built->output;
}

ledger::Input spend(const wallet::Bytes32& commit) {
    ledger::Input in;
    in.commit.bytes = commit;
    return in;
}

// Leaves the height unset, which is what marks a send as pending.
HistoryEntry pending_send(std::string txid, std::vector<wallet::Bytes32> spent) {
    HistoryEntry h;
    h.direction = Direction::Sent;
    h.txid = std::move(txid);
    h.spent_commits = std::move(spent);
    return h;
}

TEST(ScanPages, EmptyPages) {
    Wallet fresh = memory_wallet(1);
    fresh.db.birth_height = 7;
    // The scan position equals the birth height and nothing has been seen, so an empty page is
    // accepted and moves nothing.
    fresh.db.scanned_to = 7;
    auto r = fresh.scan_blocks({});
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 0u);
    EXPECT_EQ(fresh.db.scanned_to, 7u);

    Wallet anchored = memory_wallet(1);
    anchored.db.scanned_to = 3;
    anchored.db.birth_height = 5;
    anchored.db.scanned_tip = std::string(64, 'a');
    ASSERT_TRUE(anchored.scan_blocks({}));
    // The position was 3, below the birth height, and is raised to 5. The recorded tip is left as
    // it was.
    EXPECT_EQ(anchored.db.scanned_to, 5u);
    EXPECT_EQ(anchored.db.scanned_tip, std::string(64, 'a'));

    Wallet observed = memory_wallet(1);
    // A position of 4 without a tip means blocks were scanned but there is no block id to compare
    // with, so even an empty page is refused.
    observed.db.scanned_to = 4;
    auto refused = observed.scan_blocks({});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, WalletErrorKind::NoCanonicalAnchorPage);
}

TEST(ScanPages, AnchorDecidesWhichPagesAreTaken) {
    Wallet w = memory_wallet(2);
    Page chain;
    // Four blocks from height 0 up, each with one output for the wallet, so the outputs and the
    // history both count four.
    for (std::uint64_t h = 0; h <= 3; ++h) chain.add(h).body.outputs.push_back(pay(w, 10 + h));
    ASSERT_TRUE(w.scan_blocks(chain.blocks));
    EXPECT_EQ(w.db.scanned_to, 3u);
    EXPECT_EQ(w.db.scanned_tip, chain.blocks[3].hash().fmt());
    EXPECT_EQ(w.db.outputs.size(), 4u);

    // The block at the scan position again: nothing new.
    auto again = w.scan_blocks(std::span(&chain.blocks[3], 1));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, 0u);
    EXPECT_EQ(w.db.history.size(), 4u);

    // A different block at the scan position: refused, both ids shortened.
    consensus::Block other = chain.blocks[3];
    // The height stays 3 and the hash changes, which is how a replaced block looks to the wallet.
    other.header.nonce = 99;
    const std::string before = w.db.serialize();
    auto changed = w.scan_blocks(std::span(&other, 1));
    ASSERT_FALSE(changed);
    // Both ids are cut to 12 characters and followed by an ellipsis, written as its UTF-8 bytes.
    EXPECT_EQ(changed.error().message(),
              "the chain changed below the scan position: block 3 is now " + other.hash().fmt().substr(0, 12) +
                  "\xE2\x80\xA6, this wallet last saw " + chain.blocks[3].hash().fmt().substr(0, 12) +
                  "\xE2\x80\xA6. Preserve a backup and reconcile the wallet before sending.");
    // A refused page must leave no trace, not even in the scan position.
    EXPECT_EQ(w.db.serialize(), before);

    // The next height is taken without comparing anything with the anchor.
    Page next;
    // The first block of a page has no link to block 3, and it is accepted all the same.
    next.add(4);
    ASSERT_TRUE(w.scan_blocks(next.blocks));
    EXPECT_EQ(w.db.scanned_to, 4u);

    auto missing = w.check_scan_anchor(chain.blocks[3]);
    ASSERT_FALSE(missing);
    // The scan position is now 4, so block 3 is not the anchor any more and the message asks for
    // height 4.
    EXPECT_EQ(missing.error().message(), "The node did not provide the wallet's scan anchor at height 4.");
}

TEST(ScanPages, UnanchoredObservationsNeedAFullHistoryPage) {
    Wallet w = memory_wallet(3);
    // The output lies at height 6, above the scan position of 4, and there is no tip. A page that
    // replaces these observations must reach both heights.
    w.db.outputs.push_back(fake_output(5, 1, 6));
    w.db.scanned_to = 4;
    Page partial;
    partial.add(3);
    partial.add(4);
    auto refused = w.scan_blocks(partial.blocks);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, WalletErrorKind::NoCanonicalAnchorPage);
    auto send_check = w.check_scan_anchor(partial.blocks[1]);
    ASSERT_FALSE(send_check);
    // The same missing anchor has its own error kind when it is met on the way to a send.
    EXPECT_EQ(send_check.error().kind, WalletErrorKind::NoCanonicalAnchorSend);

    Page too_short;
    // Starts at 0 and passes the scan position, but ends at 5, so it cannot say whether the output
    // at 6 exists.
    for (std::uint64_t h = 0; h <= 5; ++h) too_short.add(h);  // the output is at 6
    EXPECT_FALSE(w.scan_blocks(too_short.blocks));

    // A full page that does not hold the output removes it.
    Page full;
    for (std::uint64_t h = 0; h <= 6; ++h) full.add(h);
    ASSERT_TRUE(w.scan_blocks(full.blocks));
    // The page covers everything the wallet had seen, so an output it lacks is taken as not on the
    // chain. Its last block becomes the new anchor.
    EXPECT_TRUE(w.db.outputs.empty());
    EXPECT_EQ(w.db.scanned_tip, full.blocks[6].hash().fmt());
}

TEST(ScanPages, FullHistoryReconciliation) {
    Wallet w = memory_wallet(4);
    Page chain;
    chain.add(0).body.outputs.push_back(pay(w, 10));
    chain.add(1).body.outputs.push_back(pay(w, 20));
    ASSERT_TRUE(w.scan_blocks(chain.blocks));
    ASSERT_EQ(w.db.outputs.size(), 2u);
    const wallet::Bytes32 kept = w.db.outputs[0].commit;
    const wallet::Bytes32 gone = w.db.outputs[1].commit;
    // This send rests on the spend of an output that the rebuilt chain will lack.
    HistoryEntry confirmed_send = pending_send("s1", {gone});
    confirmed_send.height = 1;
    w.db.history.push_back(confirmed_send);
    // This one has a height but no inputs, so no block can support it.
    HistoryEntry unsupported = pending_send("s2", {});
    unsupported.height = 1;
    w.db.history.push_back(unsupported);

    // The rebuilt chain has only the first output, and spends it.
    Page rebuilt;
    // Reuses the very same output. A new call to pay would make another commitment, and the wallet
    // would see a different coin.
    rebuilt.add(0).body.outputs.push_back(chain.blocks[0].body.outputs[0]);
    rebuilt.add(1).body.inputs.push_back(spend(kept));
    // Without a tip the wallet cannot anchor the page, so it has to reconcile from the full
    // history.
    w.db.scanned_tip.clear();
    ASSERT_TRUE(w.scan_blocks(rebuilt.blocks));
    ASSERT_EQ(w.db.outputs.size(), 1u);
    EXPECT_EQ(w.db.outputs[0].commit, kept);
    EXPECT_TRUE(w.db.outputs[0].spent);
    std::size_t received = 0;
    for (const HistoryEntry& h : w.db.history) {
        if (h.direction == Direction::Received) {
            ++received;
            EXPECT_EQ(h.txid, hex(kept));
        } else {
            // A send that lost its support is not deleted. It goes back to having no height and is
            // quarantined.
            EXPECT_FALSE(h.height.has_value()) << h.txid;  // both sends lost their support
            EXPECT_TRUE(h.quarantined) << h.txid;
        }
    }
    EXPECT_EQ(received, 1u);
    // One received entry and the two sends. The received entry of the vanished output was removed
    // with it.
    EXPECT_EQ(w.db.history.size(), 3u);
}

TEST(ScanPages, PendingSendSettlement) {
    Wallet w = memory_wallet(5);
    Page p;
    p.add(0).body.outputs.push_back(pay(w, 10));
    p.blocks[0].body.outputs.push_back(pay(w, 11));
    ASSERT_TRUE(w.scan_blocks(p.blocks));
    const wallet::Bytes32 c0 = w.db.outputs[0].commit;
    const wallet::Bytes32 c1 = w.db.outputs[1].commit;

    // With a readable transaction whose outputs the block lacks: failed.
    ledger::Transaction elsewhere;
    // The transaction pays another wallet, and its output is in none of the blocks scanned below.
    elsewhere.outputs.push_back(pay(memory_wallet(6), 1));
    HistoryEntry with_raw = pending_send("raw", {c1});
    with_raw.raw = codec::json::to_text(elsewhere);
    // Entries are put in front one by one, so the last one inserted comes first in the history.
    w.db.history.insert(w.db.history.begin(), with_raw);
    // Without a transaction: confirmed once the last input is seen.
    w.db.history.insert(w.db.history.begin(), pending_send("bare", {c0, c1}));
    // No inputs at all: never settled.
    w.db.history.insert(w.db.history.begin(), pending_send("empty", {}));
    // Two entries with one txid: only the first is confirmed.
    w.db.history.insert(w.db.history.begin(), pending_send("twice", {c0}));
    w.db.history.insert(w.db.history.begin(), pending_send("twice", {c0}));

    Page q;
    // The two inputs are spent in different blocks, so a send that uses both is complete at height
    // 2 and not at 1.
    q.add(1).body.inputs.push_back(spend(c0));
    q.add(2).body.inputs.push_back(spend(c1));
    ASSERT_TRUE(w.scan_blocks(q.blocks));
    // The nth match is counted down when the txid agrees and not for other entries, because &&
    // stops at the first false part.
    const auto find = [&](const std::string& txid, std::size_t nth = 0) -> const HistoryEntry& {
        for (const HistoryEntry& h : w.db.history)
            if (h.txid == txid && nth-- == 0) return h;
        throw std::runtime_error("missing " + txid);
    };
    // The first input was seen at height 1, but the entry waits for its last one and takes the
    // height and time of that block.
    EXPECT_EQ(find("bare").height, 2u);
    EXPECT_EQ(find("bare").timestamp, 1'002u);
    // Its input was spent at height 2 by a block without its outputs, so some other transaction
    // used the coin.
    EXPECT_TRUE(find("raw").failed);
    EXPECT_FALSE(find("raw").height.has_value());
    EXPECT_FALSE(find("empty").height.has_value());
    EXPECT_FALSE(find("empty").failed);
    // Unconfirmed entries sort first, so the confirmed one now comes second.
    EXPECT_FALSE(find("twice", 0).height.has_value());
    // The spend at height 1 settled one of the pair. The other keeps waiting although its input is
    // gone.
    EXPECT_EQ(find("twice", 1).height, 1u);
    EXPECT_TRUE(w.db.outputs[0].spent);
    EXPECT_TRUE(w.db.outputs[1].spent);
}

TEST(ScanPages, CoinbaseInASpendingBlockIsStillMined) {
    Wallet w = memory_wallet(7);
    Page p;
    p.add(0).body.outputs.push_back(pay(w, 10));
    ASSERT_TRUE(w.scan_blocks(p.blocks));
    Page q;
    consensus::Block& b = q.add(1);
    b.body.inputs.push_back(spend(w.db.outputs[0].commit));  // a spend the wallet has no record of
    b.body.outputs.push_back(pay(w, 50, true));
    b.body.outputs.push_back(pay(w, 3));
    auto found = w.scan_blocks(q.blocks);
    ASSERT_TRUE(found);
    // Both new outputs are counted, the coinbase of 50 and the plain 3.
    EXPECT_EQ(*found, 2u);
    // The entries are the first payment and the mined one. The plain 3 is credited without an
    // entry, because its block also spends a coin of this wallet.
    ASSERT_EQ(w.db.history.size(), 2u);
    EXPECT_EQ(w.db.history[0].direction, Direction::Mined);
    EXPECT_EQ(w.db.history[0].amount, 50u);
    EXPECT_EQ(w.db.outputs.size(), 3u);
}

TEST(ScanPages, HistoryOrder) {
    // Entry 1 keeps no height and no txid. Entries 0 and 3 share height 5 to show how ties are
    // handled.
    std::vector<HistoryEntry> h(4);
    h[0].height = 5;
    h[0].txid = "a";
    h[2].height = 9;
    h[3].height = 5;
    h[3].txid = "b";
    wallet::sort_history(h);
    EXPECT_FALSE(h[0].height.has_value());
    EXPECT_EQ(h[1].height, 9u);
    // Of two equal heights the one that stood first stays first, so the sort must be stable.
    EXPECT_EQ(h[2].txid, "a");
    EXPECT_EQ(h[3].txid, "b");
}

TEST(ScanPages, RebaseOnAShorterChain) {
    Wallet w = memory_wallet(8);
    // A birth height of 2 and a scan at 10 set the bounds: the chain must start low enough and end
    // below 10.
    w.db.birth_height = 2;
    w.db.scanned_to = 10;
    w.db.scanned_tip = std::string(64, 'c');
    struct Case {
        std::vector<std::uint64_t> heights;
        std::string message;
    };
    // Each page breaks one condition: no blocks, a start at 1, height 4 left out, and an end at
    // 10, which is level with the scan and so not shorter.
    const std::vector<Case> cases = {
        {{}, "The node supplied no blocks to rebase on."},
        {{1, 2}, "A rebase needs the chain from the wallet's birth height (2), not from 1."},
        {{2, 3, 5}, "The node's chain has a gap at height 4. Nothing was changed."},
        {{2, 3, 4, 5, 6, 7, 8, 9, 10},
         "The node's chain reaches 10, which is not below the wallet's scan at 10. Use an ordinary scan."},
    };
    for (const Case& c : cases) {
        Page p;
        for (std::uint64_t h : c.heights) p.add(h);
        auto r = w.rebase_on_shorter_chain(p.blocks);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.message);
        // The position must not have moved after a refusal, so the next case starts from the same
        // state.
        EXPECT_EQ(w.db.scanned_to, 10u);
    }
    Page shorter;
    // A page from height 0 is accepted as well as one from the birth height. It ends at 6, below
    // the scan at 10.
    for (std::uint64_t h = 0; h <= 6; ++h) shorter.add(h);
    ASSERT_TRUE(w.rebase_on_shorter_chain(shorter.blocks));
    EXPECT_EQ(w.db.scanned_to, 6u);
    EXPECT_EQ(w.db.scanned_tip, shorter.blocks[6].hash().fmt());
}

// A page opened side by side on workers is scanned as one block at a time
// scans it: the same outputs credited (not one whose proof fails, nor one
// already known), the same history, spends and scan position.
TEST(ScanPages, OpenedSideBySideAsOneBlockAtATime) {
    // Used for its address. start() makes wallets with the same number and so the same keys, which
    // therefore own these outputs.
    const Wallet keys = memory_wallet(8);
    Page first;
    first.add(0).body.outputs.push_back(pay(keys, 5));
    // The wallet after its first page; with `rescan`, set back to scan again
    // from below the output it knows.
    const auto start = [&](bool rescan) {
        Wallet w = memory_wallet(8);
        EXPECT_TRUE(w.scan_blocks(first.blocks));
        if (rescan) {
            // The position goes back to 0 and the tip is dropped, but the known output stays in
            // the database, so the scan meets it a second time.
            w.db.scanned_to = 0;
            w.db.scanned_tip.clear();
        }
        return w;
    };
    const wallet::Bytes32 known = start(false).db.outputs[0].commit;
    Page p;
    p.add(1).body.outputs.push_back(pay(keys, 7, true));
    p.blocks[0].body.outputs.push_back(pay(memory_wallet(9), 1));
    p.add(2);  // no outputs
    // The reference is used up before the next add, which may move the blocks.
    consensus::Block& spending = p.add(3);
    spending.body.inputs.push_back(spend(known));
    spending.body.outputs.push_back(pay(memory_wallet(9), 2));
    spending.body.outputs.push_back(pay(keys, 8));
    crypto::Output broken = pay(keys, 9);
    // Flips one bit of the proof. The output is still addressed to the wallet, but its proof
    // fails, so it must not be credited.
    broken.range_proof[100] ^= 1;
    p.add(4).body.outputs.push_back(broken);
    // Forty outputs of another wallet stand between the broken one and the last one of its own,
    // which gives several workers something to share out.
    for (std::size_t i = 0; i < 40; ++i) p.blocks[3].body.outputs.push_back(pay(memory_wallet(9), 3 + i));
    p.blocks[3].body.outputs.push_back(pay(keys, 10));
    Page rescan;
    // The first output is already known to the wallet and must not be counted again. The 11 is
    // new.
    rescan.add(0).body.outputs = {first.blocks[0].body.outputs[0], pay(keys, 11)};

    struct Case {
        const char* name;
        bool rescan;
        const std::vector<consensus::Block>* blocks;
        std::uint32_t found;
    };
    // In the first page the 7, the 8 and the 10 count, which makes three. The 9 with the broken
    // proof and the outputs of the other wallet do not.
    const Case cases[] = {{"a page after the anchor", false, &p.blocks, 3},
                          {"a rescan past a known output", true, &rescan.blocks, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Wallet one = start(c.rescan);
        // This plain scan is the yardstick that the runs below are compared with.
        auto want = one.scan_blocks(*c.blocks);
        ASSERT_TRUE(want);
        EXPECT_EQ(*want, c.found);
        // Every way of feeding the page ends as the one-block scan did.
        const auto expect_same = [&](const auto& feed) {
            // A new wallet for each run, since finish() writes the results into it.
            Wallet paged = start(c.rescan);
            wallet::BlockScan scan(paged, false);
            feed(scan);
            // The anchor is checked before finish(), while the wallet is still unchanged.
            ASSERT_TRUE(scan.check_anchor(paged));
            auto got = scan.finish(paged);
            ASSERT_TRUE(got);
            EXPECT_EQ(*got, *want);
            // Compares the whole database, so a difference in the order of outputs or history
            // counts too.
            EXPECT_EQ(paged.db, one.db);
        };
        // One worker, a few, and more workers than the page has blocks.
        for (const std::size_t threads : {std::size_t{1}, std::size_t{3}, std::size_t{16}}) {
            SCOPED_TRACE(threads);
            expect_same([&](wallet::BlockScan& scan) { scan.add_page(*c.blocks, threads); });
        }
        // Opened ahead on another thread, as a sync does for pages in
        // flight, and opened for another page, which is worked out again.
        for (const bool same_page : {true, false}) {
            SCOPED_TRACE(same_page ? "opened on another thread" : "opened for another page");
            expect_same([&](wallet::BlockScan& scan) {
                std::vector<wallet::BlockScan::Opened> opened;
                // The thread is joined in the same statement, so the results are complete before
                // the next line reads them.
                std::thread([&] { opened = scan.open_page(same_page ? *c.blocks : first.blocks, 2); }).join();
                // In the rescan case the other page has the same height and the same first output.
                // Taking its results as they are would miss the 11.
                scan.add_opened_page(*c.blocks, opened);
            });
        }
    }
}

TEST(ScanState, ResetKeepsInvoicesAndBirthHeight) {
    Wallet w = memory_wallet(9);
    w.db.birth_height = 4;
    w.db.scanned_to = 20;
    w.db.scanned_tip = std::string(64, 'd');
    w.db.outputs.push_back(fake_output(1, 1));
    w.db.reserved.push_back("x");
    w.db.invoices.emplace_back();
    w.db.air_signed["n"].intent = "i";
    ASSERT_TRUE(w.reset_scan());
    // The scan starts again at the birth height of 4, not at 0.
    EXPECT_EQ(w.db.scanned_to, 4u);
    EXPECT_TRUE(w.db.scanned_tip.empty());
    EXPECT_TRUE(w.db.outputs.empty());
    EXPECT_TRUE(w.db.reserved.empty());
    EXPECT_EQ(w.db.invoices.size(), 1u);
    // Outputs and reservations can be found or made again by scanning, but these records did not
    // come from blocks, so a reset must keep them.
    EXPECT_EQ(w.db.air_signed.size(), 1u);
    // The wallet counts as fresh although invoices and signed records remain.
    EXPECT_TRUE(w.is_fresh());
}

TEST(ScanState, AdoptTakesOnlyACopyOfTheSameWallet) {
    TempDir tmp;
    auto w = Wallet::open_at(tmp.path(), types::NetworkId::Devnet, "wallet.seed");
    ASSERT_TRUE(w);
    // Taken before any change, so copies made from it start at scan position 0.
    const crypto::SecretBuffer state = w->export_state();

    auto stranger = Wallet::import_own_state(crypto::as_text(memory_wallet(1).export_state()));
    ASSERT_TRUE(stranger);
    auto refused = w->adopt_scan_state(std::move(stranger).value());
    ASSERT_FALSE(refused);
    // This copy comes from another seed, so its outputs would not belong to this wallet.
    EXPECT_EQ(refused.error().kind, WalletErrorKind::DifferentWallet);

    auto copy = Wallet::import_own_state(crypto::as_text(state));
    ASSERT_TRUE(copy);
    // The seed matches here and the network alone differs, which is enough for a refusal.
    copy->network = types::NetworkId::Testnet;
    EXPECT_FALSE(w->adopt_scan_state(std::move(copy).value()));

    // A failed save puts the previous data back.
    copy = Wallet::import_own_state(crypto::as_text(state));
    copy->db.scanned_to = 8;
    w->seam.before = [](storage::FileStep step, const std::filesystem::path&) {
        return step == storage::FileStep::Open ? EACCES : 0;
    };
    EXPECT_FALSE(w->adopt_scan_state(std::move(copy).value()));
    // The 8 from the copy was not kept in memory after the save failed.
    EXPECT_EQ(w->db.scanned_to, 0u);

    // Without this the hook would go on failing each save, and the adoption below could not
    // succeed.
    w->seam.before = nullptr;
    // The earlier copy was moved away by the failed attempt, so a new one is read from the same
    // state.
    copy = Wallet::import_own_state(crypto::as_text(state));
    copy->db.scanned_to = 8;
    ASSERT_TRUE(w->adopt_scan_state(std::move(copy).value()));
    EXPECT_EQ(w->db.scanned_to, 8u);
    // Reads the file beside the seed, to show that the adopted position was saved and not just
    // held in memory.
    EXPECT_NE(read_text(tmp / "wallet.seed.outputs.json").find("\"scanned_to\": 8"), std::string::npos);
}

}  // namespace
