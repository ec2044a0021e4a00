// The wallet program's command line and the commands that need no node:
// exit statuses, exact texts, and what each leaves on disk.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "wallet/wallet.h"
#include "wallet_cli/cli_fixture.h"
#include "wallet_cli/wallet_cli.h"

namespace {

using wallet_cli_test::lines_of;
using wallet_cli_test::read_file;
using wallet_cli_test::run_wallet;
using wallet_cli_test::TempDir;
using wallet_cli_test::write_file;

// 64 hex digits, the 32 bytes a seed file must hold; a fixed seed makes the derived address
// repeatable.
const std::string kSeedHex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// All cases share one directory that does not exist at the start, so the single existence check
// after the loop covers every one of them.
TEST(WalletCommandLine, UsageErrorsEndWithStatusTwoAndTouchNothing) {
    TempDir t;
    const std::string dir = (t / "w").string();
    struct Case {
        const char* what;
        std::vector<std::string> args;
    };
    // Each row has one mistake that parsing alone can find. 18446744073709551616 is 2^64, one more
    // than a 64-bit amount can hold, and "+3" is refused although many number parsers accept a
    // leading plus.
    const std::vector<Case> cases = {
        {"only global options", {"--datadir", dir}},
        {"unknown subcommand", {"--datadir", dir, "frobnicate"}},
        {"capitalised network", {"--datadir", dir, "--network", "Mainnet", "balance"}},
        {"fractional amount", {"--datadir", dir, "send", "--to", "cv1x", "--amount", "1.5"}},
        {"negative amount", {"--datadir", dir, "send", "--to", "cv1x", "--amount", "-1"}},
        {"amount past 64 bits", {"--datadir", dir, "send", "--to", "cv1x", "--amount", "18446744073709551616"}},
        {"hexadecimal fee", {"--datadir", dir, "send", "--to", "cv1x", "--amount", "1", "--fee-darks", "0x10"}},
        {"send without --to", {"--datadir", dir, "send", "--amount", "1"}},
        {"positional argument", {"--datadir", dir, "balance", "extra"}},
        {"invoice without reference", {"--datadir", dir, "invoice"}},
        {"confirmations with sign", {"--datadir", dir, "till", "--confirmations", "+3"}},
    };
    for (const Case& c : cases) {
        const auto r = run_wallet(c.args);
        EXPECT_EQ(r.status, 2) << c.what;
        EXPECT_TRUE(r.out.empty()) << c.what;
        EXPECT_FALSE(r.err.empty()) << c.what;
    }
    EXPECT_FALSE(std::filesystem::exists(dir));

    // With no arguments at all the list of subcommands goes to standard error, since this too is a
    // usage error and standard output must stay empty.
    const auto none = run_wallet({});
    EXPECT_EQ(none.status, 2);
    EXPECT_NE(none.err.find("Subcommands:"), std::string::npos);
    EXPECT_TRUE(none.out.empty());
}

// Help that was asked for succeeds and goes to standard output, the opposite of the usage errors
// above.
TEST(WalletCommandLine, HelpAndVersionGoToStandardOutput) {
    const auto version = run_wallet({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "corvantis-wallet 2.0.1\n");

    // Covers the flag, its short form and the help subcommand, each at the top level or for one
    // subcommand. The last argument serves as the label of a failing row.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--help"}, {"-h"}, {"help"}, {"send", "--help"}, {"help", "till"}}) {
        const auto r = run_wallet(args);
        EXPECT_EQ(r.status, 0) << args.back();
        EXPECT_NE(r.out.find("Usage:"), std::string::npos) << args.back();
    }
    const auto root = run_wallet({"--help"});
    // Looks for chosen phrases instead of the whole text, so the layout of the help can change
    // without breaking the test.
    for (const char* text : {"CORVANTISCOIN wallet", "Stay connected to the node and scan every new block as it lands",
                             "corvantisd RPC host:port (default 127.0.0.1:<network rpc port>)",
                             "Print the watch-only view key. Reveals amounts and memos; cannot spend"}) {
        EXPECT_NE(root.out.find(text), std::string::npos) << text;
    }
    const auto send = run_wallet({"send", "--help"});
    EXPECT_NE(send.out.find("Amount in whole CORVA unless --darks is given"), std::string::npos);
    EXPECT_NE(send.out.find("100000"), std::string::npos);
    const auto till = run_wallet({"help", "till"});
    EXPECT_NE(till.out.find("Confirmation threshold; reaching it does not remove reorg risk"), std::string::npos);
}

TEST(WalletCommandLine, AboutNamesTheNetworksDefaultPortAndNeedsNoDirectory) {
    TempDir t;
    const std::string dir = (t / "none").string();
    struct Case {
        std::vector<std::string> args;
        std::string rpc;
    };
    // Without --network the devnet port 17883 is expected. The option is tried before and after
    // the subcommand, and --rpc replaces host and port together.
    const std::vector<Case> cases = {
        {{"--datadir", dir, "about"}, "127.0.0.1:17883"},
        {{"--datadir", dir, "--network", "mainnet", "about"}, "127.0.0.1:17881"},
        {{"--datadir", dir, "about", "--network", "testnet"}, "127.0.0.1:17882"},
        {{"--datadir", dir, "--rpc", "node.example:9", "about"}, "node.example:9"},
    };
    for (const Case& c : cases) {
        const auto r = run_wallet(c.args);
        EXPECT_EQ(r.status, 0);
        // The bytes C2 B7 are the UTF-8 form of the middle dot, and the whole output is compared,
        // so wording and line ends both count.
        EXPECT_EQ(r.out,
                  "CORVANTISCOIN (CORVA) wallet\nProtocol v8\n"
                  "Shielded by default \xC2\xB7 100% fee burn \xC2\xB7 RPC " +
                      c.rpc + "\n");
    }
    EXPECT_FALSE(std::filesystem::exists(dir));
}

// Tries both checkout commands, with the network given before and after the subcommand, so the
// refusal must follow the parsed network and not the position of the option.
TEST(WalletCommandLine, CheckoutIsRefusedOnMainnetBeforeAnythingIsCreated) {
    TempDir t;
    const std::string dir = (t / "shop").string();
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--network", "mainnet", "--datadir", dir, "invoice", "--reference", "a"},
          {"--datadir", dir, "till", "--network", "mainnet"}}) {
        const auto r = run_wallet(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err,
                  "Error: the checkout commands are a devnet/testnet prototype and are not enabled on mainnet\n");
        EXPECT_TRUE(r.out.empty());
    }
    // The refusal has to come before the directory is opened, or a mainnet attempt would leave a
    // wallet behind.
    EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST(WalletCommandLine, FirstUseCreatesAPrivateDirectorySeedAndDatabase) {
    TempDir t;
    // Neither "deep" nor "w" exists yet, so the run must create the parent as well.
    const auto dir = t / "deep" / "w";
    const auto r = run_wallet({"--datadir", dir.string(), "balance"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The wallet is new and no node is running, so a zero balance also shows that this command
    // works from local data.
    EXPECT_EQ(r.out, "0.00000000 CORVA\noutputs........ 0\n");
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode carries; what remains must give access to the
    // owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0700U);
    const std::string seed = read_file(dir / "wallet.seed");
    // Exactly 64 characters, so the wallet writes the seed without a line end, although
    // SeedFileForms shows it accepts one.
    EXPECT_EQ(seed.size(), 64U);
    EXPECT_EQ(seed.find_first_not_of("0123456789abcdef"), std::string::npos);
    ASSERT_EQ(::stat((dir / "wallet.seed").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600U);
    EXPECT_TRUE(std::filesystem::exists(dir / "wallet.seed.outputs.json"));

    // init says what it found, the same way every time, and keeps the seed.
    const auto first = run_wallet({"--datadir", dir.string(), "init"});
    // The balance run above has already made the seed, so both init runs meet an existing wallet
    // and must print the same text.
    const auto second = run_wallet({"--datadir", dir.string(), "init"});
    ASSERT_EQ(first.status, 0);
    EXPECT_EQ(first.out, second.out);
    EXPECT_EQ(read_file(dir / "wallet.seed"), seed);
    const auto address = run_wallet({"--datadir", dir.string(), "address"});
    const auto lines = lines_of(first.out);
    ASSERT_EQ(lines.size(), 5U);
    EXPECT_EQ(lines[0], "wallet......... " + (dir / "wallet.seed").string());
    EXPECT_EQ(lines[1], "network........ devnet");
    // The address printed by init must be the one the address command prints, which ties both to
    // the same seed.
    EXPECT_EQ(lines[2], "address........ " + lines_of(address.out).at(0));
    EXPECT_EQ(lines[3], "");
    EXPECT_EQ(lines[4], "Back up the seed file. Losing it loses the coins permanently.");
    // rfind with position 0 can match at the very start alone, so this is a prefix test.
    EXPECT_EQ(lines_of(address.out).at(0).rfind("cv1", 0), 0U);
}

TEST(WalletCommandLine, DefaultDirectoryFollowsHomeAndTheNetwork) {
    TempDir t;
    const char* saved = std::getenv("HOME");
    // Copied before setenv, which may invalidate the pointer getenv returned.
    const std::string home = saved != nullptr ? saved : "";
    ::setenv("HOME", t.path().c_str(), 1);
    // HOME belongs to the whole process, so it is changed just for these two runs and put back
    // before any result is checked.
    const auto devnet = run_wallet({"balance"});
    const auto testnet = run_wallet({"balance", "--network", "testnet"});
    // A HOME that was not set is removed again, because setting it to empty text would be a
    // different state for later tests.
    if (saved != nullptr) {
        ::setenv("HOME", home.c_str(), 1);
    } else {
        ::unsetenv("HOME");
    }
    EXPECT_EQ(devnet.status, 0) << devnet.err;
    EXPECT_EQ(testnet.status, 0) << testnet.err;
    const auto base = t / "Library" / "Application Support" / "corvantis";
    // Each network has its own subdirectory, so the two runs above must leave two separate seeds.
    EXPECT_TRUE(std::filesystem::exists(base / "devnet" / "n8" / "wallet.seed"));
    EXPECT_TRUE(std::filesystem::exists(base / "testnet" / "n8" / "wallet.seed"));

    // An absolute seed file name stands alone; the directory is still made.
    const auto elsewhere = t / "keys" / "my.seed";
    // The test makes the parent of the seed file itself; just the data directory is left for the
    // wallet to create.
    std::filesystem::create_directories(elsewhere.parent_path());
    const auto r = run_wallet({"--datadir", (t / "d").string(), "--seed-file", elsewhere.string(), "init"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines_of(r.out).at(0), "wallet......... " + elsewhere.string());
    EXPECT_TRUE(std::filesystem::exists(elsewhere));
    // The outputs file takes its name and place from the seed file, so it lands in "keys" and not
    // in the data directory.
    EXPECT_TRUE(std::filesystem::exists(t / "keys" / "my.seed.outputs.json"));
    EXPECT_TRUE(std::filesystem::is_directory(t / "d"));
}

TEST(WalletCommandLine, SeedFileForms) {
    struct Case {
        const char* what;
        std::string content;
        int status;
        std::string err;
    };
    std::string upper = kSeedHex;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The accepted rows come first and spell the same 32 bytes. 62 digits are valid hex but make
    // 31 bytes, so that row reaches the length error instead of the hex error.
    const std::vector<Case> cases = {
        {"lower case", kSeedHex, 0, ""},
        {"with a line end", kSeedHex + "\n", 0, ""},
        {"upper case", upper, 0, ""},
        {"62 digits", kSeedHex.substr(0, 62), 1, "Error: seed must be 32 bytes of hex\n"},
        {"not hex", "zz" + kSeedHex.substr(2), 1, "Error: seed file is not hex\n\nCaused by:\n"},
    };
    std::string address;
    for (const Case& c : cases) {
        // A fresh directory for each row, so no outputs file from an earlier seed can affect the
        // next one.
        TempDir t;
        write_file(t / "wallet.seed", c.content);
        const auto r = run_wallet({"--datadir", t.path().string(), "address"});
        EXPECT_EQ(r.status, c.status) << c.what;
        if (c.status == 0) {
            // The first accepted form sets the address, and the other accepted forms must give the
            // same one.
            if (address.empty()) address = r.out;
            EXPECT_EQ(r.out, address) << c.what;
            continue;
        }
        // Compares just the beginning, which leaves the cause listed after "Caused by:" free to
        // vary.
        EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << c.what;
        EXPECT_TRUE(r.out.empty());
    }

    // A database without its seed is never given a new one.
    TempDir t;
    // The first run creates both seed and database; removing the seed alone then leaves the state
    // the refusal is about.
    ASSERT_EQ(run_wallet({"--datadir", t.path().string(), "balance"}).status, 0);
    std::filesystem::remove(t / "wallet.seed");
    const auto r = run_wallet({"--datadir", t.path().string(), "balance"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "Error: Wallet database exists but its seed is missing. Preserve the database and recover the original "
              "seed; no replacement seed was created.\n");
    // A new seed beside the old database would hide the loss, so the failed run must leave none.
    EXPECT_FALSE(std::filesystem::exists(t / "wallet.seed"));
}

TEST(WalletCommandLine, ViewKeyAloneOnStandardOutput) {
    TempDir t;
    write_file(t / "wallet.seed", kSeedHex);
    const auto r = run_wallet({"--datadir", t.path().string(), "export-view-key"});
    ASSERT_EQ(r.status, 0);
    // 135 characters of key and one line feed. The warning goes to standard error, so redirected
    // standard output holds the key and nothing else.
    ASSERT_EQ(r.out.size(), 136U);
    EXPECT_EQ(r.out.rfind("cvview1", 0), 0U);
    EXPECT_EQ(r.out.back(), '\n');
    EXPECT_EQ(r.err,
              "\nThis key reveals every amount and memo you send or receive.\n"
              "It cannot spend. Share it only with someone you want to have that view.\n");
}

TEST(WalletCommandLine, InvoiceRefusalsInRuleOrder) {
    TempDir t;
    const std::string dir = t.path().string();
    const std::string sixty_four(64, 'r');
    std::string euros;  // 30 characters, 90 bytes
    // Each euro sign takes three bytes in UTF-8, so 30 of them pass a limit of 64 characters but
    // not one of 64 bytes.
    for (int i = 0; i < 30; ++i) euros += "\xE2\x82\xAC";
    struct Case {
        std::vector<std::string> options;
        std::string err;
    };
    // Each row gets past the rules before the one it tests: the long description comes with a
    // reference of exactly 64 bytes, which is allowed. 9000000000000001 is one more than the
    // amount accepted further down.
    const std::vector<Case> cases = {
        {{"--reference", "   "},
         "Give this invoice a reference. It is what a payment quotes to settle it, and without one nothing can be "
         "matched to it."},
        {{"--reference", sixty_four + "r"},
         "A reference is at most 64 bytes of UTF-8, so a payment's memo carries it whole."},
        {{"--reference", euros}, "A reference is at most 64 bytes of UTF-8, so a payment's memo carries it whole."},
        {{"--reference", sixty_four, "--description", std::string(65, 'd')}, "A description is at most 64 characters."},
        {{"--reference", "zero", "--darks", "0", "--description", "x"},
         "An invoice for zero is not an invoice. Leave the amount empty if the payer chooses it."},
        {{"--reference", "huge", "--darks", "9000000000000001"}, "That is more CORVA than will ever exist."},
    };
    // Runs init first so that the outputs file exists, then keeps its content for comparison after
    // the refusals.
    const std::string before = [&] {
        (void)run_wallet({"--datadir", dir, "init"});
        return read_file(t / "wallet.seed.outputs.json");
    }();
    for (const Case& c : cases) {
        std::vector<std::string> args{"--datadir", dir, "invoice"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const auto r = run_wallet(args);
        EXPECT_EQ(r.status, 1) << c.err;
        EXPECT_EQ(r.err, "Error: " + c.err + "\n");
        EXPECT_TRUE(r.out.empty());
    }
    // A refused invoice must not be stored even in part, so the file has to match byte for byte.
    EXPECT_EQ(read_file(t / "wallet.seed.outputs.json"), before);

    // A reference counts bytes, as the memo that quotes it does; a description
    // counts characters.
    std::string accented;
    // Each letter takes two bytes, so 32 of them make 64 bytes, exactly the limit for a reference.
    // Doubled, they are 64 characters in 128 bytes, which a description may still hold.
    for (int i = 0; i < 32; ++i) accented += "\xC3\xA9";
    EXPECT_EQ(run_wallet({"--datadir", dir, "invoice", "--reference", accented}).status, 0);
    EXPECT_EQ(run_wallet({"--datadir", dir, "invoice", "--reference", "max", "--darks", "9000000000000000",
                          "--description", accented + accented})
                  .status,
              0);
    // Spaces around a reference are dropped before it is stored, so the second invoice, written
    // without them, collides with this one.
    const auto first = run_wallet({"--datadir", dir, "invoice", "--reference", "  order-17  "});
    ASSERT_EQ(first.status, 0) << first.err;
    const auto again = run_wallet({"--datadir", dir, "invoice", "--reference", "order-17"});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err,
              "Error: This till already has an invoice with the reference order-17. Two invoices sharing one "
              "reference would both be settled by the same payment.\n");
}

TEST(WalletCommandLine, InvoicePrintsTheRequestThatSettlesIt) {
    TempDir t;
    const std::string dir = t.path().string();
    // This first run also creates the seed, so the invoices below are made by the same wallet and
    // carry this address.
    const std::string address = lines_of(run_wallet({"--datadir", dir, "address"}).out).at(0);
    struct Case {
        std::vector<std::string> options;
        std::string query;  // after the address; "expires=" is checked apart
        bool expires;
    };
    // The trimmed reference appears as both memo and id, with a space as %20 and an ampersand as
    // %26. The amount is left out when none was given, and the description does not appear.
    const std::vector<Case> cases = {
        {{"--reference", "plain"}, "?network=devnet&memo=plain&id=plain", false},
        {{"--reference", "  spaced  "}, "?network=devnet&memo=spaced&id=spaced", false},
        {{"--reference", "order-17", "--darks", "250000000", "--expires-in", "3600"},
         "?network=devnet&amount=250000000&memo=order-17&id=order-17&expires=",
         true},
        {{"--reference", "a b&c", "--description", "not carried"},
         "?network=devnet&memo=a%20b%26c&id=a%20b%26c",
         false},
        {{"--reference", "never", "--expires-in", "18446744073709551615"},
         "?network=devnet&memo=never&id=never&expires=18446744073709551615",
         false},
    };
    // The clock is read on both sides of the run, so the expiry may fall anywhere from before +
    // 3600 to after + 3600 without the test depending on timing.
    for (const Case& c : cases) {
        std::vector<std::string> args{"--datadir", dir, "invoice"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const std::uint64_t before = wallet_cli::now_unix();
        const auto r = run_wallet(args);
        const std::uint64_t after = wallet_cli::now_unix();
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err,
                  "\nA request is not a payment. Run `till` to see whether it was paid\n"
                  "and whether the payment meets your confirmation policy (reorg risk remains).\n");
        const std::string prefix = "corvantis:" + address + c.query;
        // Must stop the test on failure, because the substr below throws when the output is
        // shorter than the prefix.
        ASSERT_EQ(r.out.substr(0, prefix.size()), prefix);
        if (c.expires) {
            const std::uint64_t at = std::stoull(r.out.substr(prefix.size()));
            EXPECT_GE(at, before + 3600);
            EXPECT_LE(at, after + 3600);
        } else {
            // Also covers the "never" row: the present time plus 18446744073709551615 would not
            // fit in 64 bits, and the expiry is expected to stay at that largest value, so the
            // exact text is known.
            EXPECT_EQ(r.out, prefix + "\n");
        }
    }
    const auto testnet =
        run_wallet({"--datadir", (t / "tn").string(), "--network", "testnet", "invoice", "--reference", "t"});
    EXPECT_NE(testnet.out.find("?network=testnet&memo=t&id=t"), std::string::npos);
}

// An operating-system error about a file names that file, once, with no
// cause repeating it.
TEST(WalletCommandLine, FileErrorsNameTheirPath) {
    TempDir t;
    write_file(t / "plain", "");
    const std::string under_file = (t / "plain").string();
    // A plain file stands where a directory should be, first as the data directory itself and then
    // as its parent. Both give the same system error, and the message names the path the wallet
    // tried to open.
    for (const std::string& dir : {under_file, under_file + "/deeper"}) {
        const auto r = run_wallet({"--datadir", dir, "address"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "Error: " + dir + "/wallet.seed.vault: Not a directory (os error 20)\n");
    }
    std::filesystem::create_directory(t / "locked");
    write_file(t / "locked" / "wallet.seed", kSeedHex);
    // A directory in place of the outputs file makes it unreadable as a file while the seed beside
    // it is valid, so the error must come from the outputs file.
    std::filesystem::create_directory(t / "locked" / "wallet.seed.outputs.json");
    const auto r = run_wallet({"--datadir", (t / "locked").string(), "address"});
    EXPECT_EQ(r.status, 1);
    // The exact wording is left open here; what counts is that the path is named and that no cause
    // follows.
    EXPECT_EQ(r.err.find("Caused by"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find((t / "locked" / "wallet.seed.outputs.json").string()), std::string::npos) << r.err;
}

TEST(WalletCommandLine, ReceiptCommandsWithoutAMatch) {
    TempDir t;
    const std::string dir = t.path().string();
    // The wallet is new and owns no outputs and no history, so a search for "ab" cannot match in
    // either command.
    const auto output = run_wallet({"--datadir", dir, "prove-output", "--commit", "ab"});
    EXPECT_EQ(output.status, 1);
    EXPECT_EQ(output.err, "Error: no owned output matches that commitment\n");
    const auto history = run_wallet({"--datadir", dir, "export-receipt", "--txid", "ab"});
    EXPECT_EQ(history.status, 1);
    EXPECT_EQ(history.err, "Error: no history entry matches\n");

    // verify-receipt works on the file alone: even with --datadir given, no wallet directory may
    // appear.
    const auto missing =
        run_wallet({"--datadir", (t / "none").string(), "verify-receipt", "--file", (t / "absent.json").string()});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "Error: " + (t / "absent.json").string() + ": No such file or directory (os error 2)\n");
    EXPECT_FALSE(std::filesystem::exists(t / "none"));

    // The bytes FF and FE cannot occur in UTF-8, so the file is refused as text whatever the JSON
    // after them says.
    write_file(t / "bad.json", "\xFF\xFE{}");
    const auto not_utf8 = run_wallet({"verify-receipt", "--file", (t / "bad.json").string()});
    EXPECT_EQ(not_utf8.err, "Error: receipt file is not UTF-8\n");
}

TEST(WalletCommandLine, ShownTextHasControlCharactersReplaced) {
    struct Case {
        std::string in;
        std::string out;
        bool keep_line_feeds;
    };
    // The UTF-8 form of U+FFFD, the replacement character.
    const std::string r = "\xEF\xBF\xBD";
    // Of an escape sequence just the ESC byte is replaced, and "[2J" stays as harmless text. C2 9B
    // is one control character, U+009B, so its two bytes become a single replacement, while a
    // stray FF is replaced and the text after it kept.
    const std::vector<Case> cases = {
        {"plain — text…", "plain — text…", false},
        {"a\x1b[2Jb", "a" + r + "[2Jb", false},
        {"line\nfeed\r", "line" + r + "feed" + r, false},
        {"line\nfeed", "line\nfeed", true},
        {"del\x7f", "del" + r, false},
        {"c1\xC2\x9B", "c1" + r, false},
        {"bad\xFFutf8", "bad" + r + "utf8", false},
    };
    for (const Case& c : cases) EXPECT_EQ(wallet_cli::printable(c.in, c.keep_line_feeds), c.out) << c.in;
}

}  // namespace
