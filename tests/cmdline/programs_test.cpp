// The command-line rules every program shares, met as a user meets them: the
// built programs run on a temporary directory that is also their home.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"

namespace {

namespace fs = std::filesystem;

// The default status of -1 stands for a program that could not be started, ran out of time or died
// by a signal. Exit codes run from 0 to 255, so it can't be confused with a real one, and a test
// that expects 0 or 2 fails on it.
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// Reads the whole file as raw bytes. A file that can't be opened gives an empty string and no
// error, so a check for some text in it fails while a check for emptiness passes.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

class Programs : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the six X characters in place, so the template has
        // to be a writable string. home_ is set only after it succeeds; on failure the assertion
        // leaves it empty and the test body is skipped.
        std::string tmpl = (fs::temp_directory_path() / "cv-cmdline-test-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        home_ = tmpl;
    }
    void TearDown() override {
        // With the error_code overload a failed removal is ignored instead of thrown out of the
        // teardown.
        std::error_code ec;
        fs::remove_all(home_, ec);
    }

    // `program` with `args`, HOME at the temporary directory; at most a minute.
    Outcome run(const char* program, const std::vector<std::string>& args) const {
        // The program's own path goes first, as argv[0], and the arguments follow it.
        std::vector<std::string> argv{program};
        argv.insert(argv.end(), args.begin(), args.end());
        // The environment handed over holds just HOME and PATH, closed by a null pointer, so a
        // variable set in the shell of whoever runs the tests is not in it. The pointers in env
        // refer to these local strings, which must live until the spawn call returns.
        const std::string home = "HOME=" + home_.string();
        std::string path = "PATH=/usr/bin:/bin";
        std::vector<char*> env{const_cast<char*>(home.c_str()), path.data(), nullptr};
        // Every run in a test uses these same two file names, which is why their contents are
        // copied into the Outcome before it is returned.
        const fs::path out = home_ / "stdout";
        const fs::path err = home_ / "stderr";
        const pid_t pid = test_process::spawn(argv, env.data(), out, err);
        Outcome r;
        if (pid < 0) return r;
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        // With WNOHANG, waitpid returns 0 as long as the child is still running, so the loop polls
        // every 5 ms and can give up at the deadline, which a blocking wait could not.
        while (::waitpid(pid, &status, WNOHANG) == 0) {
            // On timeout the child is killed and then waited for without WNOHANG, so that no
            // zombie stays behind. The Outcome goes back untouched, with status -1 and no output.
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                return r;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // WEXITSTATUS has meaning only after a normal exit; a death by signal is reported as -1.
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = slurp(out);
        r.err = slurp(err);
        return r;
    }

    fs::path home_;
};

// Runs each program with one wrong word and expects exit status 2, the word quoted on stderr and
// nothing on stdout.
TEST_F(Programs, AMistypedWordIsNamed) {
    struct Case {
        const char* program;
        std::vector<std::string> args;
        // Text that must occur in stderr. It holds the kind of word as well as the word, so
        // calling 'snyc' an option would fail the case.
        const char* named;
    };
    // Some lines are wrong in a second way because of the typo: with "--amout" in place of
    // "--amount", send has no amount either. The message has to be about the typo, not about what
    // is missing.
    const Case cases[] = {
        {CV_WALLET, {"snyc"}, "subcommand 'snyc'"},
        {CV_WALLET, {"send", "--to", "cv1x", "--amout", "5"}, "option '--amout'"},
        {CV_WALLET, {"--netwrk", "devnet", "balance"}, "option '--netwrk'"},
        {CV_WALLET, {"balance", "extra"}, "argument 'extra'"},
        {CV_TILL, {"--datadir", "d", "--view-key-file", "k", "--rpc", "r", "address", "extra"}, "argument 'extra'"},
        {CV_CORVANTISD, {"statu"}, "subcommand 'statu'"},
        {CV_CORVANTISD, {"export-snapshot", "--output", "x"}, "option '--output'"},
        {CV_CORVANTISD, {"run", "--connect", "127.0.0.1:1", "--mien"}, "option '--mien'"},
        {CV_VEVOZEV, {"doctr"}, "subcommand 'doctr'"},
        {CV_VEVOZEV, {"verify", "--sum", "SHA256SUMS"}, "option '--sum'"},
        {CV_TILL, {"--datadir", "d", "--view-key-file", "k", "--rpc", "r", "invoce"}, "subcommand 'invoce'"},
        {CV_TILL,
         {"--datadir", "d", "--view-key-file", "k", "--rpc", "r", "invoice", "--reference", "a", "--dark", "1"},
         "option '--dark'"},
        {CV_RECEIPT_EVIDENCE, {"--recept", "r.json", "--block", "b.json", "--anchor", "00"}, "option '--recept'"},
        {CV_RECEIPT_EVIDENCE, {"--block=b.json", "-x"}, "option '-x'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.program) + " " + c.args.front());
        const Outcome r = run(c.program, c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.named), std::string::npos) << r.err;
        // A complaint about a missing option would send the user after the wrong mistake, so this
        // phrase must be absent.
        EXPECT_EQ(r.err.find("is required"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    // Nothing was made: the programs stopped at their command line.
    for (const auto& entry : fs::directory_iterator(home_)) {
        // The two capture files come from run() itself; any other entry at the top of the home
        // directory was made by a program.
        EXPECT_TRUE(entry.path().filename() == "stdout" || entry.path().filename() == "stderr") << entry.path();
    }
}

// Every unsigned option of every program reads decimal digits only.
TEST_F(Programs, UnsignedOptionsTakeDecimalDigitsOnly) {
    // One unsigned option, with a command line that is complete up to the place where its name and
    // value are added.
    struct Option {
        const char* program;
        std::vector<std::string> before;  // the command line up to the option
        const char* name;
        // One more than the largest value the option accepts: 65536 for a 16-bit port, 4294967296
        // for a 32-bit count.
        const char* past_max;
    };
    const std::vector<std::string> till{"--datadir", "d", "--view-key-file", "k", "--rpc", "127.0.0.1:9"};
    // The head is taken by value, so the shared prefix in till is copied for each option and never
    // grows.
    const auto with = [](std::vector<std::string> head, const std::vector<std::string>& tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    const std::vector<std::string> service{"service",   "--kind",  "systemd", "--binary", "/usr/bin/corvantisd",
                                           "--datadir", "/var/cv", "--out",   "unit"};
    // This is 2^64, one past the largest 64-bit unsigned value.
    const char* const u64_past = "18446744073709551616";
    const Option options[] = {
        {CV_CORVANTISD, {"mine"}, "--blocks", "4294967296"},
        {CV_WALLET, {"send", "--to", "cv1x"}, "--amount", u64_past},
        {CV_WALLET, {"send", "--to", "cv1x", "--amount", "1"}, "--fee-darks", u64_past},
        {CV_WALLET, {"invoice", "--reference", "a"}, "--darks", u64_past},
        {CV_WALLET, {"invoice", "--reference", "a"}, "--expires-in", u64_past},
        {CV_WALLET, {"till"}, "--confirmations", u64_past},
        {CV_VEVOZEV, {"status"}, "--timeout-secs", u64_past},
        {CV_VEVOZEV, service, "--light-port", "65536"},
        {CV_VEVOZEV,
         {"selfhost", "--domain", "example.org", "--wallet-dir", "/srv/w", "--out", "c"},
         "--light-port",
         "65536"},
        {CV_TILL, with(till, {"invoice", "--reference", "a"}), "--darks", u64_past},
        {CV_TILL, with(till, {"invoice", "--reference", "a", "--darks", "1"}), "--expires-in", u64_past},
        {CV_TILL, with(till, {"till"}), "--confirmations", u64_past},
    };
    for (const Option& o : options) {
        // The texts are ones that looser parsers accept in full or in part: hexadecimal, an
        // exponent, a sign, a value that would wrap around, and "1O", which ends in the letter O
        // and must not be read as 1. Numbers that are too large get the same message as malformed
        // ones.
        for (const std::string& text : {std::string("0x10"), std::string("1e3"), std::string("+5"), std::string("-1"),
                                        std::string(u64_past), std::string(o.past_max), std::string("1O")}) {
            SCOPED_TRACE(std::string(o.program) + " " + o.name + " " + text);
            const Outcome r = run(o.program, with(o.before, {o.name, text}));
            EXPECT_EQ(r.status, 2) << r.err;
            EXPECT_NE(r.err.find(o.name), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("is not a decimal number"), std::string::npos) << r.err;
        }
    }
}

// A leading zero is a decimal digit, not an octal prefix: "010" is ten.
TEST_F(Programs, LeadingZerosReadAsDecimal) {
    const Outcome mined = run(CV_CORVANTISD, {"--datadir", (home_ / "node").string(), "mine", "--blocks", "010"});
    ASSERT_EQ(mined.status, 0) << mined.err;
    // Counts the "mined height=" marks in the output; each search starts one character past the
    // last hit, so the loop moves forward and ends at npos.
    std::size_t lines = 0;
    for (std::size_t at = mined.out.find("mined height="); at != std::string::npos;
         at = mined.out.find("mined height=", at + 1)) {
        ++lines;
    }
    // Read as octal, "010" would give 8 lines here.
    EXPECT_EQ(lines, 10u) << mined.out;

    const Outcome unit =
        run(CV_VEVOZEV, {"service", "--kind", "systemd", "--binary", "/usr/bin/corvantisd", "--datadir", "/var/lib/cv",
                         "--user", "cv", "--out", (home_ / "unit").string(), "--light-port", "010"});
    ASSERT_EQ(unit.status, 0) << unit.err;
    // The newline in the expected text ends the port number, so 10 can't be matched by a longer
    // number such as 100.
    EXPECT_NE(slurp(home_ / "unit").find("--mobile-listen 127.0.0.1:10\n"), std::string::npos);

    const Outcome request =
        run(CV_WALLET, {"--datadir", (home_ / "wallet").string(), "invoice", "--reference", "a", "--darks", "010"});
    ASSERT_EQ(request.status, 0) << request.err;
    // The ampersands on both sides pin the whole value, so neither 8 nor 100 would pass.
    EXPECT_NE(request.out.find("&amount=10&"), std::string::npos) << request.out;
}

// Compares the two spellings of help with each other instead of with a fixed text, so rewording
// the help does not break the test. An unknown topic is treated like any mistyped word: status 2,
// with the word quoted.
TEST_F(Programs, HelpSubcommandPrintsTheRootHelp) {
    for (const char* program : {CV_CORVANTISD, CV_WALLET}) {
        SCOPED_TRACE(program);
        const Outcome root = run(program, {"--help"});
        const Outcome help = run(program, {"help"});
        EXPECT_EQ(help.status, 0);
        EXPECT_EQ(help.out, root.out);
        EXPECT_NE(help.out.find("SUBCOMMAND"), std::string::npos) << help.out;
        EXPECT_EQ(help.err, "");

        const Outcome topic = run(program, {"help", "init"});
        EXPECT_EQ(topic.status, 0);
        EXPECT_EQ(topic.out, run(program, {"init", "--help"}).out);

        const Outcome unknown = run(program, {"help", "snyc"});
        EXPECT_EQ(unknown.status, 2);
        EXPECT_NE(unknown.err.find("'snyc'"), std::string::npos) << unknown.err;
    }
}

// Asks for the version with no other argument, so a program that insisted on its usual options
// first, such as the till's --datadir, would fail. The whole of stdout is compared, final newline
// included.
TEST_F(Programs, VersionNeedsNoOtherOption) {
    const std::pair<const char*, const char*> programs[] = {
        {CV_CORVANTISD, "corvantisd 2.0.1\n"},
        {CV_WALLET, "corvantis-wallet 2.0.1\n"},
        {CV_VEVOZEV, "corvantis-vevozev 2.0.1\n"},
        {CV_TILL, "corvantis-till 2.0.1\n"},
        {CV_RECEIPT_EVIDENCE, "corvantis-receipt-evidence 2.0.1\n"},
    };
    for (const auto& [program, version] : programs) {
        SCOPED_TRACE(program);
        const Outcome r = run(program, {"--version"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, version);
    }
}

}  // namespace
