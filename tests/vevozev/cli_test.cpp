/*
 * Runs the command-line program in-process with string streams and checks its exit status,
 * standard output and standard error together. The genesis tests tie the printed hash to the
 * consensus code and to the pinned values. The dispatch tests expect a refused command line to
 * exit with 2 and write to standard error alone, and requested help or version text to exit with 0
 * and write to standard output alone. The last test starts the built binary instead, which also
 * covers the real process entry and its exit code.
 */
#include "vevozev/cli.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "consensus/chain.h"
#include "vevozev/genesis.h"

namespace vevozev {
namespace {

struct Outcome {
    int status = 0;
    std::string out;
    std::string err;
};

// Puts the program name in front, as a shell would, and gives each run its own streams so that no
// output carries over to the next. The list is taken by value because the insertion changes it.
Outcome run_with(std::vector<std::string> args) {
    args.insert(args.begin(), "corvantis-vevozev");
    std::ostringstream out;
    std::ostringstream err;
    const int status = vevozev::main(args, out, err);
    return Outcome{status, out.str(), err.str()};
}

// Accepts exactly 64 lower-case hex digits and one line feed, 65 bytes in all. A carriage return,
// a second line or an upper-case digit makes it false.
bool is_hash_line(const std::string& s) {
    if (s.size() != 65 || s.back() != '\n') return false;
    for (std::size_t i = 0; i < 64; ++i) {
        const char c = s[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

TEST(GenesisCommandTest, PrintsTheHashOfEachNetwork) {
    std::set<std::string> seen;
    for (const types::NetworkId n : types::ALL_NETWORKS) {
        const std::string name(types::fmt(n));
        // The network option is accepted on either side of the subcommand, and both orders must
        // print the same bytes.
        const Outcome before = run_with({"--network", name, "genesis"});
        const Outcome after = run_with({"genesis", "--network", name});
        EXPECT_EQ(before.status, 0) << before.err;
        EXPECT_TRUE(is_hash_line(before.out)) << before.out;
        EXPECT_TRUE(before.err.empty());
        EXPECT_EQ(after.out, before.out);
        EXPECT_EQ(run_with({"--network", name, "genesis"}).out, before.out);
        // The expected value comes from a chain built here by the consensus code, so a change to
        // the genesis rules moves both sides together and no hash has to be typed in.
        EXPECT_EQ(before.out, consensus::Chain::new_fair(n)->genesis_hash.fmt() + "\n");
        seen.insert(before.out);
    }
    // The set drops duplicates, so a size of three proves that no two networks share a genesis.
    EXPECT_EQ(seen.size(), 3u);
    // Mainnet by default.
    EXPECT_EQ(run_with({"genesis"}).out, run_with({"--network", "mainnet", "genesis"}).out);
}

TEST(GenesisCommandTest, JsonIsOneCompactObject) {
    const Outcome r = run_with({"genesis", "--json", "--network", "devnet"});
    EXPECT_EQ(r.status, 0);
    const std::string hash = *pinned_genesis(types::NetworkId::Devnet);
    // A byte-for-byte comparison: genesis comes before network, there are no spaces, and one line
    // feed ends the output.
    EXPECT_EQ(r.out, "{\"genesis\":\"" + hash + "\",\"network\":\"devnet\"}\n");
    EXPECT_EQ(run_with({"--json", "genesis"}).out,
              "{\"genesis\":\"" + *pinned_genesis(types::NetworkId::Mainnet) + "\",\"network\":\"mainnet\"}\n");
}

TEST(DispatchTest, UnknownNetworkIsAnError) {
    // Names match exactly, so another letter case, a shortened form, an empty string and a
    // trailing space are all refused. The quotes in the message make the last two visible.
    for (const char* bad : {"Mainnet", "main", "", "devnet "}) {
        const Outcome r = run_with({"genesis", "--network", bad});
        EXPECT_EQ(r.status, 2) << bad;
        EXPECT_TRUE(r.out.empty()) << bad;
        EXPECT_EQ(r.err, std::string("error: unknown network '") + bad + "' (mainnet, testnet or devnet)\n");
    }
}

TEST(DispatchTest, ParserRefusalsAndRequests) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int status;
        // Tells which stream must hold text; the other one must then be empty.
        bool on_stdout;
    };
    // The port row uses 65536, one past the largest 16-bit port. The rows with a bad kind or port
    // fill in other options too, so that the refusal does not come from a bare command line.
    const Case cases[] = {
        {"no arguments", {}, 2, false},
        {"only options", {"--json"}, 2, false},
        {"a required option missing", {"verify"}, 2, false},
        {"a kind in another letter case",
         {"service", "--kind", "Systemd", "--binary", "/b", "--datadir", "/d", "--out", "/o"},
         2,
         false},
        {"a port out of range",
         {"selfhost", "--domain", "a.b", "--wallet-dir", "/w", "--out", "/o", "--light-port", "65536"},
         2,
         false},
        {"a negative time-out", {"status", "--timeout-secs", "-1"}, 2, false},
        {"an unknown subcommand", {"frobnicate"}, 2, false},
        {"an unknown option", {"genesis", "--frobnicate"}, 2, false},
        {"an option without its value", {"genesis", "--network"}, 2, false},
        {"help", {"--help"}, 0, true},
        {"subcommand help", {"genesis", "--help"}, 0, true},
        {"version", {"--version"}, 0, true},
    };
    for (const Case& c : cases) {
        const Outcome r = run_with(c.args);
        EXPECT_EQ(r.status, c.status) << c.name;
        // Together with the next check this demands text on exactly one stream: for help, output
        // is present and the error stream is empty, and for a refusal the reverse.
        EXPECT_EQ(r.out.empty(), !c.on_stdout) << c.name << ": " << r.out;
        EXPECT_EQ(r.err.empty(), c.on_stdout) << c.name << ": " << r.err;
    }
    // Looks for the number alone, so the wording around it may change, but this line has to follow
    // when the program's version is raised.
    EXPECT_NE(run_with({"--version"}).out.find("2.0.1"), std::string::npos);
    const std::string help = run_with({"--help"}).out;
    EXPECT_NE(help.find("genesis"), std::string::npos);
    EXPECT_NE(help.find("Print the genesis hash this build expects"), std::string::npos);
    EXPECT_NE(help.find("Print machine-readable JSON instead of text"), std::string::npos);
}

TEST(DispatchTest, HelpTexts) {
    const std::string top = run_with({"--help"}).out;
    // Each text must appear unbroken, so help that wrapped a long description over two lines would
    // fail here.
    for (
        const char* text : {
            "Diagnose, verify and set up a CORVANTISCOIN node; destructive legacy upgrades require explicit --force",
            "Network to check against. Its genesis is computed by this build's consensus code, not typed in",
            "Inspect a data directory. Opens files read-only; safe beside a running node",
            "Ask a running node who it is and whether it is keeping up",
            "Check downloaded files against a published SHA256SUMS list",
            "Write a systemd or launchd unit to a new file for review. Never installs it",
            "Write a Caddyfile serving the web wallet and your node from your own domain, same-origin. Never installs "
            "it",
            "Explicitly upgrade old pruned 1.1.x chain data by backing it up and resetting only chain state for a fully "
            "verified resync. Never auto-seals history whose deleted bodies cannot be validated",
        }) {
        EXPECT_NE(top.find(text), std::string::npos) << text;
    }
    // Subcommands in help order.
    std::size_t at = 0;
    for (const char* name : {"doctor", "status", "verify", "service", "selfhost", "upgrade-pruned", "genesis"}) {
        // The search starts at the previous name's position, so a subcommand listed too early is
        // not found. The two spaces before and the one after pick out a list entry rather than the
        // same word inside a sentence.
        const std::size_t next = top.find(std::string("  ") + name + " ", at);
        ASSERT_NE(next, std::string::npos) << name;
        at = next;
    }
    // Pairs a subcommand with fragments that its own help must contain. The fragments are searched
    // for separately, so their order and the layout between them are not fixed by this test.
    const std::pair<const char*, std::vector<const char*>> subcommands[] = {
        {"doctor", {"--datadir DATADIR", "Data directory. Defaults to the platform location for the network"}},
        {"status",
         {"--rpc RPC", "RPC address. Defaults to 127.0.0.1 on the network's RPC port", "--timeout-secs",
          "TIMEOUT_SECS"}},
        {"verify",
         {"--sums SUMS", "The checksum list, e.g. SHA256SUMS-1.0.5.txt", "--dir DIR",
          "Directory holding the downloads. Defaults to the list's directory", "--file FILE",
          "Check only this file name", "detects corruption, not tampering"}},
        {"service",
         {"--kind KIND", "--binary BINARY", "Absolute path of the corvantisd binary", "--datadir DATADIR",
          "Absolute path of the node's data directory", "--user USER", "Unprivileged account to run as (systemd only)",
          "--public", "Accept inbound peers on all interfaces. RPC stays on loopback regardless",
          "--light-port LIGHT_PORT",
          // NOLINTNEXTLINE(bugprone-suspicious-missing-comma) one help line, split in two to keep it readable.
          "Also serve the light API for a self-hosted web wallet on 127.0.0.1:<PORT> (conventionally 17888). "
          "Loopback only",
          "--out OUT", "Where to write the unit. Must not exist; system directories are refused"}},
        {"selfhost",
         {"--domain DOMAIN", "Your hostname, e.g. node.example.com", "--wallet-dir WALLET_DIR",
          "Absolute path of the web wallet's static files", "The node's --mobile-listen port on 127.0.0.1",
          "Where to write the Caddyfile. Must not exist"}},
        {"upgrade-pruned",
         {"Existing datadir; no implicit default for a destructive operation", "--force",
          "Acknowledge that the preserved chain backup will need resync"}},
    };
    for (const auto& [name, texts] : subcommands) {
        const Outcome r = run_with({name, "--help"});
        EXPECT_EQ(r.status, 0) << name;
        for (const char* text : texts)
            EXPECT_NE(r.out.find(text), std::string::npos) << name << ": " << text << "\n" << r.out;
    }
}

TEST(ErrorTest, CausesAreJoinedOnOneLine) {
    // The outer message comes first and the cause follows after a colon and a space. An error
    // without a cause is its message alone, with no trailing colon.
    Error e = Error::of("/x already exists or cannot be created; nothing was overwritten");
    e.caused_by("File exists (os error 17)");
    EXPECT_EQ(e.chain(), "/x already exists or cannot be created; nothing was overwritten: File exists (os error 17)");
    EXPECT_EQ(Error::of("plain").chain(), "plain");
}

// The built program, when this test runs from the build tree.
TEST(ProgramTest, PrintsTheDevnetGenesis) {
    // Finds the binary relative to this test's own path by dropping the file name and two
    // directories: /b/x/y/t leads to /b/apps/corvantis-vevozev. If the link cannot be read, the
    // error code leads to a skip rather than a failure.
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    const auto program = self.parent_path().parent_path().parent_path() / "apps" / "corvantis-vevozev";
    if (ec || !std::filesystem::exists(program)) GTEST_SKIP() << "program not built";
    const std::string cmd = program.string() + " genesis --network devnet";
    FILE* pipe = popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    // A read brings at most 255 characters and a terminating zero, so longer output is gathered
    // over several rounds.
    std::array<char, 256> buf{};
    while (std::fgets(buf.data(), static_cast<int>(buf.size()), pipe) != nullptr) out += buf.data();
    // The result is a wait status, not a plain exit code; zero means that the program ended
    // normally and returned 0. The pipe is read to its end first, so the child is not cut off
    // while writing.
    const int status = pclose(pipe);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, *pinned_genesis(types::NetworkId::Devnet) + "\n");
}

}  // namespace
}  // namespace vevozev
