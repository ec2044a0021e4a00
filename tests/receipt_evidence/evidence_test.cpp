// The receipt evidence verifier against receipts that a wallet made for
// outputs of a real devnet chain: the verdict, and every receipt, block,
// anchor and file the check must refuse, each with its exact report.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "codec/json/writer.h"
#include "consensus/block_json.h"
#include "crypto/generators.h"
#include "crypto/schnorr.h"
#include "receipt_evidence/evidence.h"
#include "wallet/devnet_chain.h"
#include "wallet/receipt.h"
#include "wallet/wallet_fixture.h"

namespace {

using namespace wallet_test;
using wallet::PaymentReceipt;

// The status starts at -1, a value that no test here expects, so an outcome that was not filled in
// cannot pass for a real result.
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// Calls the program's entry point inside the test process. The first argument takes the place of
// argv[0], so the caller's options begin at index 1. Report and error text go to separate streams,
// which lets a test require that a refusal prints nothing as its verdict.
Outcome run(const std::vector<std::string>& options) {
    std::vector<std::string> args{"corvantis-receipt-evidence"};
    args.insert(args.end(), options.begin(), options.end());
    std::ostringstream out;
    std::ostringstream err;
    Outcome r;
    r.status = receipt_evidence::main(args, out, err);
    r.out = out.str();
    r.err = err.str();
    return r;
}

// A wallet that mined three devnet blocks and scanned them; the receipt is
// the wallet's own for the coinbase output of its second-to-last block.
class Evidence : public ::testing::Test {
protected:
    // The order matters: the wallet must scan the mined blocks before it can prove an output in
    // them. A fatal assertion here makes the test framework skip the test body, so no test runs on
    // a half-built fixture.
    void SetUp() override {
        net.mine_n(w.address(), 3);
        auto found = w.scan_blocks(net.from(0));
        ASSERT_TRUE(found) << found.error().display();
        const std::vector<consensus::Block> kept = net.from(0);
        // Guards the index below. The size is unsigned, so with fewer than two blocks the
        // subtraction of 2 would wrap to a huge index.
        ASSERT_GE(kept.size(), 2u);
        block = kept[kept.size() - 2];
        // The last block differs from the receipt's block in height, which the refusal cases use
        // to tell an anchor mismatch from a height mismatch.
        other = kept.back();
        // The output is looked up by its commitment in hex. A body without outputs would make at()
        // throw instead of reading past the end.
        auto made = w.prove_output(hex(block.body.outputs.at(0).commit.bytes));
        ASSERT_TRUE(made) << made.error().display();
        receipt = *made;
        // Ties the receipt to the chosen block, since the tests go on to treat a refused height as
        // the fault of their own change.
        ASSERT_EQ(receipt.height, block.header.height);
    }

    // Files live in the fixture's temporary directory and the returned path is what the options
    // take. A name used twice refers to the same file, so the later text is the one that counts.
    std::string write(const std::string& name, const std::string& text) {
        const std::string path = (dir.path() / name).string();
        write_text(path, text);
        return path;
    }

    // Sends the receipt and block through their JSON files, so parsing is tested along with the
    // checks. The file names are the same on each call, so a call must finish before the next one
    // writes.
    Outcome check(const PaymentReceipt& r, const consensus::Block& b, const std::string& anchor) {
        return run({"--receipt", write("receipt.json", r.to_json()), "--block",
                    write("block.json", codec::json::to_text(b)), "--anchor", anchor});
    }

    // Works on a copy and leaves the caller's receipt as it was. A changed field that the
    // signature covers needs this step, or the signature check would refuse the receipt before the
    // rule under test is reached.
    PaymentReceipt resigned(PaymentReceipt r) const {
        wallet::receipt::sign_receipt(w.keys, r);
        return r;
    }

    Devnet net;
    wallet::Wallet w = memory_wallet(41);
    TempDir dir;
    consensus::Block block;
    consensus::Block other;
    PaymentReceipt receipt;
};

// Raises just the hex letters: 'a' is 97 and becomes 65, which is 'A', while the digits 0 to 9
// stay as they are.
std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(c >= 'a' && c <= 'f' ? c - 32 : c);
    return s;
}

// Builds the whole expected report, including the list of what is not established. The tests
// compare it character by character, so a change of wording or spacing in the program has to be
// made here too. The hash comes from the block and not from the anchor option, so its letter case
// does not depend on what the user typed.
std::string verdict(const std::string& kind, std::uint64_t amount, const consensus::Block& b, std::size_t index) {
    return "RECEIPT + ANCHORED BLOCK BODY: VERIFIED\n"
           "receipt version .... 2\n"
           "kind ............... " +
           kind + "\nopened amount ...... " + std::to_string(amount) +
           " darks\n"
           "block height ....... " +
           std::to_string(b.header.height) + "\nblock hash ......... " + b.hash().fmt() + "\noutput index ....... " +
           std::to_string(index) +
           "\n\n"
           "Established: signature, commitment opening, canonical body,\n"
           "header/body binding and matching output in the specified block.\n"
           "NOT established: independent validity of the hash anchor, PoW,\n"
           "canonical-chain membership, confirmations, finality, or unspentness.\n"
           "Nor who received: the sender of an output knows its opening and can\n"
           "sign a \"received\" receipt for an output it sent.\n"
           "Never derive the independent anchor from the same untrusted block file.\n";
}

// Runs the accepted path three times: the wallet's own receipt, one with its kind changed and
// signed again, and one with spaces around its address.
TEST_F(Evidence, WalletReceiptsOfChainOutputsVerify) {
    ASSERT_EQ(receipt.kind, "mined");
    const std::string anchor = block.hash().fmt();
    const Outcome mined = check(receipt, block, anchor);
    EXPECT_EQ(mined.status, 0) << mined.err;
    EXPECT_EQ(mined.err, "");
    EXPECT_EQ(mined.out, verdict("mined", receipt.amount_darks, block, 0));

    // Upper-case anchor digits name the same block; the kind line follows the signed kind.
    PaymentReceipt received = receipt;
    // The version 2 signature covers the kind, so the change holds up only because the receipt is
    // signed again before the check.
    received.kind = "received";
    const Outcome r = check(resigned(received), block, upper(anchor));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, verdict("received", receipt.amount_darks, block, 0));

    // Spaces around the address decode, and the signature covers them.
    PaymentReceipt spaced = receipt;
    // The two checks below differ only in the signature. Signed again, the spaced address passes.
    // With the old signature it still decodes but fails as a signature error, which shows that the
    // digest takes the address text as written, without trimming.
    spaced.address = " " + spaced.address + " ";
    EXPECT_EQ(check(resigned(spaced), block, anchor).status, 0);
    EXPECT_EQ(check(spaced, block, anchor).err,
              types::format_error_report(
                  {"receipt cryptography failed", {"receipt signature is not valid for this address"}}));
}

// Most receipts and blocks here carry one deliberate fault, and some carry two so that the report
// shows which check runs first. A check moved within the verifier can therefore fail this test
// even when the same inputs are still refused.
TEST_F(Evidence, RefusalsCarryTheirExactReport) {
    const std::string anchor = block.hash().fmt();
    // Formats the expected text as the message followed by its causes, outermost first. The causes
    // are left out when the refusal has no underlying error.
    auto report = [](const std::string& message, std::vector<std::string> causes = {}) {
        return types::format_error_report({message, std::move(causes)});
    };
    // A body changed after the header was made, with the header rebound to
    // it and the anchor following the header, so only the body fault remains.
    auto rebound = [](consensus::Block b, const std::function<void(ledger::BlockBody&)>& change) {
        // The change must come before the hash, or the header would commit to the old body. The
        // block is passed by value, so the fixture's block stays intact. The proof of work is not
        // redone, and the verdict makes no claim about it.
        change(b.body);
        b.header.body_root = b.body.hash();
        return b;
    };
    // A copy next to its original does not break the canonical order, so the block gets past the
    // order and binding checks and is refused for the repeated commitment.
    consensus::Block duplicated =
        rebound(block, [](ledger::BlockBody& body) { body.outputs.push_back(body.outputs[0]); });
    // The commitments run ff.., 00.., then the real one. They fall and then rise, so the list is
    // sorted in neither direction.
    consensus::Block unsorted = rebound(block, [](ledger::BlockBody& body) {
        crypto::Output high = body.outputs[0];
        high.commit.bytes.fill(0xff);
        crypto::Output low = body.outputs[0];
        low.commit.bytes.fill(0x00);
        body.outputs.insert(body.outputs.begin(), {high, low});
    });
    // Flipping one bit leaves the number of outputs the same but means that the receipt's
    // commitment matches none of them.
    consensus::Block absent = rebound(block, [](ledger::BlockBody& body) { body.outputs[0].commit.bytes[5] ^= 1; });
    consensus::Block empty = rebound(block, [](ledger::BlockBody& body) { body.outputs.clear(); });
    // This body has the same extra output as the duplicated one, but the header keeps its old body
    // root. The expected report names the binding and not the duplicate, so binding has to be
    // checked first.
    consensus::Block unbound = block;
    unbound.body.outputs.push_back(unbound.body.outputs[0]);

    // The receipt is not signed again, so both its opening and its signature are wrong. The
    // expected cause is the opening, which fixes the order of those two checks.
    PaymentReceipt amount = receipt;
    amount.amount_darks += 1;
    PaymentReceipt sig_s = receipt;
    // Swaps in a different digit that is still valid hex: '0' becomes '1' and any other digit
    // becomes '0'. The field decodes at its full length and only the signature equation fails.
    sig_s.sig_s[0] = sig_s.sig_s[0] == '0' ? '1' : '0';
    PaymentReceipt sig_r = receipt;
    sig_r.sig_r[0] = 'z';
    PaymentReceipt blind_hex = receipt;
    // Three digits cannot form whole bytes, so decoding fails before there is an opening to test.
    blind_hex.blind = "abc";
    PaymentReceipt short_sig = receipt;
    // Two digits decode to one byte. This is valid hex, so the length rule is what refuses it.
    short_sig.sig_s = "00";
    PaymentReceipt address = receipt;
    // The reference edits the address in place. The length is unchanged, so the checksum catches
    // the edit, whereas the address cut short below is refused as malformed before any checksum
    // matters.
    char& digit = address.address[address.address.size() - 2];
    digit = digit == '0' ? '1' : '0';
    PaymentReceipt truncated = receipt;
    truncated.address.pop_back();
    PaymentReceipt v1 = resigned(receipt);
    // The version has to be set before the digest is computed, because the digest depends on it.
    // The signature made for version 2 is then replaced by the one made below.
    v1.v = 1;
    {
        // Correctly signed as version 1, which never covered the kind.
        const crypto::SchnorrSig sig =
            crypto::schnorr::sign(w.keys.spend.get(), crypto::G(), wallet::receipt::receipt_digest(v1).bytes);
        v1.sig_r = hex(sig.r);
        v1.sig_s = hex(sig.s);
        // The wallet's own verifier accepts this receipt. The refusal in the table is therefore
        // due to the version rule and not to a bad signature.
        ASSERT_TRUE(wallet::receipt::verify_receipt(v1.to_json()));
    }
    // Not signed again after the change, so its signature is stale as well. The version report is
    // still the one expected, which puts the version check ahead of the cryptography.
    PaymentReceipt v3 = receipt;
    v3.v = 3;
    // Signed again in its table row, so it passes the cryptography and is refused for its kind
    // alone.
    PaymentReceipt sent = receipt;
    sent.kind = "sent";
    // The kind is compared with its exact spelling, so a capital letter is enough for a refusal
    // even under a good signature.
    PaymentReceipt capital = receipt;
    capital.kind = "Received";
    // With the blind removed and the receipt signed again, the cryptography has nothing to object
    // to. A separate rule must then refuse a receipt that proves no amount.
    PaymentReceipt unopened = receipt;
    unopened.blind = "";
    // Wrong in both kind and signature. The signature error is expected, so an unsupported kind is
    // reported only for a receipt that was really signed.
    PaymentReceipt sent_forged = resigned(sent);
    sent_forged.sig_s[0] = sent_forged.sig_s[0] == '0' ? '1' : '0';

    // Each row holds its own copies, and the anchor is given apart from the block so that the two
    // can disagree.
    struct Case {
        const char* name;
        PaymentReceipt receipt;
        consensus::Block block;
        std::string anchor;
        std::string err;
    };
    const std::string opening = "commitment does not open to the stated amount";
    // An anchor of 62 digits is valid hex for 31 bytes, so it fails on length and not on its
    // characters. The row with another block and the old anchor breaks both the anchor and the
    // height rule, and the anchor is reported. With the anchor moved to that block, the height is
    // reported.
    const std::vector<Case> cases = {
        {"anchor with a space", receipt, block, " " + anchor,
         report("anchor must be an exact 32-byte hex block hash", {"invalid hex"})},
        {"anchor of 62 digits", receipt, block, anchor.substr(2),
         report("anchor must be an exact 32-byte hex block hash", {"hash must be 32 bytes"})},
        {"empty anchor", receipt, block, "",
         report("anchor must be an exact 32-byte hex block hash", {"hash must be 32 bytes"})},
        {"version 1", v1, block, anchor, report("anchored evidence requires a v2 receipt with signed kind")},
        {"version 3", v3, block, anchor, report("anchored evidence requires a v2 receipt with signed kind")},
        {"amount changed", amount, block, anchor, report("receipt cryptography failed", {opening})},
        {"blind hex", blind_hex, block, anchor,
         report("receipt cryptography failed", {"blind hex", "Odd number of digits"})},
        {"address typo", address, block, anchor,
         report("receipt cryptography failed", {"receipt address", "address checksum mismatch — check for a typo"})},
        {"address cut short", truncated, block, anchor,
         report("receipt cryptography failed", {"receipt address", "malformed address"})},
        {"sig_r hex", sig_r, block, anchor,
         report("receipt cryptography failed", {"sig_r", "Invalid character 'z' at position 0"})},
        {"short signature", short_sig, block, anchor,
         report("receipt cryptography failed", {"signature fields must be 32 bytes"})},
        {"sig_s changed", sig_s, block, anchor,
         report("receipt cryptography failed", {"receipt signature is not valid for this address"})},
        {"sent, badly signed", sent_forged, block, anchor,
         report("receipt cryptography failed", {"receipt signature is not valid for this address"})},
        {"sent", resigned(sent), block, anchor,
         report("only received/mined commitment-opening receipts are supported")},
        {"kind in capitals", resigned(capital), block, anchor,
         report("only received/mined commitment-opening receipts are supported")},
        {"no opening", resigned(unopened), block, anchor, report("receipt contains no proven commitment opening")},
        {"another block", receipt, other, anchor, report("supplied block does not match the independent hash anchor")},
        {"anchor of another block", receipt, other, other.hash().fmt(),
         report("receipt height does not match the anchored block")},
        {"unsorted body", receipt, unsorted, unsorted.hash().fmt(), report("block body is not in canonical order")},
        {"body not bound", receipt, unbound, unbound.hash().fmt(),
         report("block body is not committed by the supplied header")},
        {"commitment twice", receipt, duplicated, duplicated.hash().fmt(),
         report("duplicate output commitment in supplied block")},
        {"commitment absent", receipt, absent, absent.hash().fmt(),
         report("receipt commitment absent from block outputs")},
        {"no outputs", receipt, empty, empty.hash().fmt(), report("receipt commitment absent from block outputs")},
    };
    // These checks do not stop the loop, so one run shows all failing rows by name. The empty
    // output matters as much as the status, because a refusal must not leave part of a verdict
    // behind.
    for (const Case& c : cases) {
        const Outcome r = check(c.receipt, c.block, c.anchor);
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
    }
}

// Covers what happens before the evidence is judged: size limits, files that cannot be opened or
// read, and text that is not exactly one JSON value of the right shape.
TEST_F(Evidence, FilesAreBoundedAndReadWhole) {
    const std::string anchor = block.hash().fmt();
    const std::string good_block = write("block.json", codec::json::to_text(block));
    const std::string good_receipt = write("receipt.json", receipt.to_json());
    // Padding with JSON white space keeps a file valid at any size.
    std::string at_limit = receipt.to_json();
    // Pads to exactly the limit of 65536 bytes. The receipt must be shorter than that, as the
    // subtraction is unsigned and would wrap.
    at_limit.append(receipt_evidence::RECEIPT_LIMIT - at_limit.size(), ' ');
    const std::string full = write("full.json", at_limit);
    // One more space gives 65537 bytes of JSON that is still valid, so size is the only reason
    // left to refuse it.
    const std::string over = write("over.json", at_limit + " ");
    std::string block_text = codec::json::to_text(block);
    // Pads the block to 16777217 bytes, one past its own limit, which is far larger than the
    // receipt's.
    block_text.append(receipt_evidence::BLOCK_LIMIT + 1 - block_text.size(), '\n');
    const std::string big_block = write("big.json", block_text);
    const std::string missing = (dir.path() / "missing.json").string();
    const std::string blank = write("blank.json", "");

    // The limit is inclusive: a file of exactly that size is read and verified.
    const Outcome at = run({"--receipt", full, "--block", good_block, "--anchor", anchor});
    EXPECT_EQ(at.status, 0) << at.err;

    struct Case {
        const char* name;
        std::string receipt;
        std::string block;
        std::string err_prefix;
        bool exact;
    };
    // A directory can be opened but not read, hence "cannot read" where a missing path gives
    // "cannot open". Rows marked false end in the JSON reader's own message, so just the text
    // before it is fixed.
    const std::vector<Case> cases = {
        {"receipt over the limit", over, good_block, "Error: input exceeds safe JSON size limit (65536 bytes)\n", true},
        {"block over the limit", good_receipt, big_block,
         "Error: input exceeds safe JSON size limit (16777216 bytes)\n", true},
        {"missing receipt", missing, good_block,
         "Error: cannot open " + missing + "\n\nCaused by:\n    No such file or directory\n", true},
        {"missing block", good_receipt, missing,
         "Error: cannot open " + missing + "\n\nCaused by:\n    No such file or directory\n", true},
        {"directory as receipt", dir.path().string(), good_block,
         "Error: cannot read " + dir.path().string() + "\n\nCaused by:\n    Is a directory\n", true},
        {"empty receipt", blank, good_block, "Error: invalid receipt JSON\n\nCaused by:\n    ", false},
        {"empty block", good_receipt, blank,
         "Error: invalid Block JSON (extract one element from get_blocks.result)\n\nCaused by:\n    ", false},
        {"block in its array", good_receipt, write("array.json", "[" + codec::json::to_text(block) + "]"),
         "Error: invalid Block JSON (extract one element from get_blocks.result)\n\nCaused by:\n    ", false},
        {"text after the receipt", write("trail.json", receipt.to_json() + " {}"), good_block,
         "Error: invalid receipt JSON\n\nCaused by:\n    ", false},
        {"receipt missing a key", write("nokey.json", "{\"v\": 2}"), good_block,
         "Error: invalid receipt JSON\n\nCaused by:\n    ", false},
    };
    for (const Case& c : cases) {
        const Outcome r = run({"--receipt", c.receipt, "--block", c.block, "--anchor", anchor});
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
        if (c.exact) {
            EXPECT_EQ(r.err, c.err_prefix) << c.name;
        } else {
            EXPECT_TRUE(r.err.starts_with(c.err_prefix)) << c.name << ": " << r.err;
            // The extra 1 allows for the final newline, so at least one character of the reader's
            // message has to follow the prefix.
            EXPECT_GT(r.err.size(), c.err_prefix.size() + 1) << c.name << ": the reader's message is the cause";
        }
    }
}

// Needs no chain or wallet, because these command lines are settled before any file is opened.
TEST(EvidenceCli, UsageAndHelp) {
    // Sixty-four digits is the length of a 32-byte hash in hex, so the anchor is well formed and
    // the fault in each row lies in the options.
    const std::string anchor(64, '0');
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
    };
    // Status 2 marks a wrong command line, as opposed to 1 for evidence or files that were
    // refused.
    const std::vector<Case> cases = {
        {"no anchor", {"--receipt", "/nonexistent/r", "--block", "/nonexistent/b"}, 2},
        {"unknown option", {"--receipt", "r", "--block", "b", "--anchor", anchor, "--network", "devnet"}, 2},
        {"option without value", {"--receipt", "r", "--block", "b", "--anchor"}, 2},
        {"option twice", {"--receipt", "r", "--receipt", "s", "--block", "b", "--anchor", anchor}, 2},
        {"positional", {"--receipt", "r", "--block", "b", "--anchor", anchor, "extra"}, 2},
    };
    for (const Case& c : cases) {
        const Outcome r = run(c.args);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
        EXPECT_FALSE(r.err.empty()) << c.name;
        // A usage error opens nothing, so no file error is reported.
        EXPECT_EQ(r.err.find("cannot open"), std::string::npos) << c.name;
    }
    // Help counts as success and goes to the normal output. Fragments are compared instead of the
    // full text, so its layout may change.
    const Outcome help = run({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    EXPECT_NE(help.out.find("corvantis-receipt-evidence"), std::string::npos);
    EXPECT_NE(help.out.find("Verify a disclosed payment against an independently anchored block"), std::string::npos);
    EXPECT_NE(help.out.find("Exact block hash obtained separately from an independently verified chain"),
              std::string::npos);
}

#ifdef CV_RECEIPT_EVIDENCE
// The program itself: the statuses reach the process's exit code.
TEST(EvidenceCli, ProgramExitStatuses) {
    auto status_of = [](const std::string& args) {
        // The program's path comes from the build, and this test is compiled only when that path
        // is defined. Both output streams are discarded because the exit code is all that is
        // examined.
        const std::string command = std::string(CV_RECEIPT_EVIDENCE) + " " + args + " >/dev/null 2>&1";
        const int raw = std::system(command.c_str());
        // The exit code can be read only if the process ended normally. A process killed by a
        // signal gives -1, which matches no expected status.
        return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    };
    EXPECT_EQ(status_of("--help"), 0);
    EXPECT_EQ(status_of("--receipt r --block b"), 2);
    EXPECT_EQ(status_of("--receipt /nonexistent/r --block b --anchor " + std::string(64, '0')), 1);
}
#endif

}  // namespace
