// The command line and the start-up checks every subcommand passes first:
// each refusal with its exact text and exit status, and the forms that pass.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "till/files.h"
#include "till_fixture.h"

namespace {

using till_test::Outcome;
using till_test::run_till;
using till_test::TillHome;
using till_test::write_file;

// "{dir}" and "{key}" stand for the till directory and the view-key file.
constexpr const char* ENOENT_TEXT = ": No such file or directory (os error 2)\n";

// The text is the prefix "cvview1" (7 characters), 64 hex digits of scan secret and 64 of spend
// key, 135 in all. The cases below cut it at 7 and at 71 to replace one part and leave the rest
// valid.
std::string key_text(const TillHome& h) { return till_test::view_key_text(h.keys); }
// The lambda takes unsigned char because toupper is undefined for negative char values.
std::string upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

// One way to spoil a good till home and the complete error it must give. The arguments are joined
// as before, the program options, then after, so an option can be tried on either side of the
// subcommand.
struct Refusal {
    const char* name;
    std::function<void(TillHome&)> setup;
    std::vector<std::string> before;  // options in front of the program options
    std::vector<std::string> after;   // the subcommand and what follows it
    std::string err;
    // Giving a file to another account needs root. Without it the case is passed over and does not
    // fail.
    bool needs_root = false;
};

// Builds the whole of standard error, line feed included, so that a second line or a missing line
// end fails the comparison.
std::string error_line(const char* message) { return std::string("Error: ") + message + "\n"; }

const char* const NOT_DEVNET = "This view-only checkout prototype supports Devnet only";
// A till directory that is a link or a file gets this text. A missing one gets the operating
// system's error with the path instead.
const char* const NOT_DIR = "Choose an existing dedicated till directory";
const char* const DIR_UNSAFE = "Till directory must belong to you and must not be writable by others";
const char* const NO_MARKER = "Missing Devnet marker";
const char* const NOT_UTF8 = "stream did not contain valid UTF-8";
// This text is for the kind and size of the key file: a link, a FIFO or 1025 bytes. The next one
// is for a regular file with the wrong mode, owner or number of links.
const char* const NOT_BOUNDED = "Expected a bounded regular file";
const char* const NOT_PRIVATE = "Use an owner-only file with one link";
// Covers the written form and the scan secret: prefix, digit count, hex digits and canonical
// range. A spend key that is well written but not a point gets the separate text below.
const char* const BAD_KEY = "Invalid view key";
const char* const BAD_POINTS = "Invalid view-key points";
const char* const BAD_INVOICES = "Invalid invoice directory";
const char* const INVOICES_UNSAFE = "Invoice directory must belong to you and must not be writable by others";

// ASSERT_EQ needs a function that returns void, and it leaves only this function. After a failed
// chmod the test is marked as failed, but the caller still runs on.
void chmod_or_die(const std::filesystem::path& p, mode_t mode) { ASSERT_EQ(::chmod(p.c_str(), mode), 0); }
// The loops call setup without checking for an empty function, so cases with nothing to change
// need this one.
void none(TillHome&) {}

// Each case starts from a fresh valid home and breaks one thing, so the text can be traced to that
// one check. Most use the address subcommand, and the last few show that invoice and till go
// through the same checks or add their own.
std::vector<Refusal> refusals() {
    return {
        {"network in capitals", none, {"--network", "DevNet"}, {"address"}, error_line(NOT_DEVNET)},
        {"mainnet", none, {"--network", "mainnet"}, {"address"}, error_line(NOT_DEVNET)},
        {"network after the subcommand", none, {}, {"address", "--network", "testnet"}, error_line(NOT_DEVNET)},
        {"missing till directory",
         [](TillHome& h) { std::filesystem::remove_all(h.dir); },
         {},
         {"address"},
         std::string("Error: {dir}") + ENOENT_TEXT},
        {"till directory is a link to one",
         [](TillHome& h) {
             // The real directory is moved with its contents, so the link leads to a complete
             // till. What is refused is the link itself.
             std::filesystem::rename(h.dir, h.tmp.path / "real");
             std::filesystem::create_directory_symlink(h.tmp.path / "real", h.dir);
         },
         {},
         {"address"},
         error_line(NOT_DIR)},
        {"till directory is a file",
         [](TillHome& h) {
             // The directory must go first, because a file cannot be written under a name that a
             // directory holds.
             std::filesystem::remove_all(h.dir);
             write_file(h.dir, "");
         },
         {},
         {"address"},
         error_line(NOT_DIR)},
        {"group-writable till directory",
         [](TillHome& h) { chmod_or_die(h.dir, 0775); },
         {},
         {"address"},
         error_line(DIR_UNSAFE)},
        {"other-writable till directory",
         [](TillHome& h) { chmod_or_die(h.dir, 0703); },
         {},
         {"address"},
         error_line(DIR_UNSAFE)},
        {"till directory of another account",
         [](TillHome& h) { ASSERT_TRUE(till_test::chown_to_nobody(h.dir)); },
         {},
         {"address"},
         error_line(DIR_UNSAFE),
         true},
        {"missing marker",
         [](TillHome& h) { std::filesystem::remove(h.dir / till::MARKER_NAME); },
         {},
         {"address"},
         std::string("Error: {dir}/") + std::string(till::MARKER_NAME) + ENOENT_TEXT},
        {"marker without its line feed",
         [](TillHome& h) { write_file(h.dir / till::MARKER_NAME, "devnet"); },
         {},
         {"address"},
         error_line(NO_MARKER)},
        {"marker with a carriage return",
         [](TillHome& h) { write_file(h.dir / till::MARKER_NAME, "devnet\r\n"); },
         {},
         {"address"},
         error_line(NO_MARKER)},
        {"marker with two line feeds",
         [](TillHome& h) { write_file(h.dir / till::MARKER_NAME, "devnet\n\n"); },
         {},
         {"address"},
         error_line(NO_MARKER)},
        {"marker of another network",
         [](TillHome& h) { write_file(h.dir / till::MARKER_NAME, "testnet\n"); },
         {},
         {"address"},
         error_line(NO_MARKER)},
        {"marker not UTF-8",
         [](TillHome& h) { write_file(h.dir / till::MARKER_NAME, "devn\xff\n"); },
         {},
         {"address"},
         error_line(NOT_UTF8)},
        {"marker is a link to a good marker",
         [](TillHome& h) {
             // The target holds the exact marker text, so following the link would pass. The
             // refusal shows that the marker itself must be a regular file.
             write_file(h.tmp.path / "elsewhere", "devnet\n");
             std::filesystem::remove(h.dir / till::MARKER_NAME);
             std::filesystem::create_symlink(h.tmp.path / "elsewhere", h.dir / till::MARKER_NAME);
         },
         {},
         {"address"},
         error_line(NO_MARKER)},
        {"marker is a directory",
         [](TillHome& h) {
             // The name has to be freed before a directory can take it. A directory gives the same
             // text as wrong contents and not a read error.
             std::filesystem::remove(h.dir / till::MARKER_NAME);
             std::filesystem::create_directory(h.dir / till::MARKER_NAME);
         },
         {},
         {"address"},
         error_line(NO_MARKER)},
        {"view key readable by others",
         [](TillHome& h) { chmod_or_die(h.key_file, 0644); },
         {},
         {"address"},
         error_line(NOT_PRIVATE)},
        {"view key with a second link",
         [](TillHome& h) { std::filesystem::create_hard_link(h.key_file, h.tmp.path / "second"); },
         {},
         {"address"},
         error_line(NOT_PRIVATE)},
        {"view key of another account",
         [](TillHome& h) { ASSERT_TRUE(till_test::chown_to_nobody(h.key_file)); },
         {},
         {"address"},
         error_line(NOT_PRIVATE),
         true},
        {"view key is a link",
         [](TillHome& h) {
             // Renaming keeps the key's contents and mode, so the target would pass every other
             // check and the link is the sole reason for the refusal.
             std::filesystem::rename(h.key_file, h.tmp.path / "real.key");
             std::filesystem::create_symlink(h.tmp.path / "real.key", h.key_file);
         },
         {},
         {"address"},
         error_line(NOT_BOUNDED)},
        {"view key of 1025 bytes",
         [](TillHome& h) { write_file(h.key_file, key_text(h) + std::string(1025 - key_text(h).size(), ' ')); },
         {},
         {"address"},
         error_line(NOT_BOUNDED)},
        {"view key is a FIFO",
         [](TillHome& h) {
             // A plain open of a FIFO for reading waits for a writer, and none comes here. If the
             // program opened the key that way, this case would hang instead of failing.
             std::filesystem::remove(h.key_file);
             ASSERT_EQ(::mkfifo(h.key_file.c_str(), 0600), 0);
         },
         {},
         {"address"},
         error_line(NOT_BOUNDED)},
        {"missing view key",
         [](TillHome& h) { std::filesystem::remove(h.key_file); },
         {},
         {"address"},
         std::string("Error: {key}") + ENOENT_TEXT},
        {"view key not UTF-8",
         [](TillHome& h) { write_file(h.key_file, key_text(h) + "\xc3"); },
         {},
         {"address"},
         error_line(NOT_UTF8)},
        {"view key prefix in capitals",
         [](TillHome& h) { write_file(h.key_file, "CVVIEW1" + key_text(h).substr(7)); },
         {},
         {"address"},
         error_line(BAD_KEY)},
        {"view key of 126 digits",
         [](TillHome& h) { write_file(h.key_file, key_text(h).substr(0, 133)); },
         {},
         {"address"},
         error_line(BAD_KEY)},
        {"view key of 130 digits",
         [](TillHome& h) { write_file(h.key_file, key_text(h) + "00"); },
         {},
         {"address"},
         error_line(BAD_KEY)},
        {"view key with a non-hex digit",
         [](TillHome& h) {
             // Index 40 lies in the scan secret, which covers 7 to 70. Replacing one digit keeps
             // the length at 135, so the length check cannot be what refuses the key.
             std::string k = key_text(h);
             k[40] = 'g';
             write_file(h.key_file, k);
         },
         {},
         {"address"},
         error_line(BAD_KEY)},
        {"scan secret not canonical",
         [](TillHome& h) { write_file(h.key_file, "cvview1" + std::string(64, 'f') + key_text(h).substr(71)); },
         {},
         {"address"},
         error_line(BAD_KEY)},
        {"spend key not a point",
         [](TillHome& h) { write_file(h.key_file, key_text(h).substr(0, 71) + std::string(64, 'f')); },
         {},
         {"address"},
         error_line(BAD_POINTS)},
        {"invoices is a file",
         [](TillHome& h) { write_file(h.invoices, "{}"); },
         {},
         {"address"},
         error_line(BAD_INVOICES)},
        {"invoices is a link to a directory",
         [](TillHome& h) {
             // The link leads to a real directory, so a check that followed it would succeed. The
             // dangling link in the next case gives the system's "File exists", since creating the
             // directory finds the name taken.
             std::filesystem::create_directory(h.tmp.path / "elsewhere");
             std::filesystem::create_directory_symlink(h.tmp.path / "elsewhere", h.invoices);
         },
         {},
         {"address"},
         error_line(BAD_INVOICES)},
        {"invoices is a dangling link",
         [](TillHome& h) { std::filesystem::create_symlink(h.tmp.path / "nowhere", h.invoices); },
         {},
         {"address"},
         "Error: {dir}/invoices: File exists (os error 17)\n"},
        {"group-writable invoices",
         [](TillHome& h) {
             // The mode is set in a second step because the umask could take the group's write bit
             // away at creation.
             std::filesystem::create_directory(h.invoices);
             chmod_or_die(h.invoices, 0770);
         },
         {},
         {"address"},
         error_line(INVOICES_UNSAFE)},
        {"invoices of another account",
         [](TillHome& h) {
             // The directory is made with ordinary permissions and then given away, leaving its
             // owner as the thing that is wrong.
             std::filesystem::create_directory(h.invoices);
             ASSERT_TRUE(till_test::chown_to_nobody(h.invoices));
         },
         {},
         {"address"},
         error_line(INVOICES_UNSAFE),
         true},
        {"invoices refused for invoice too",
         [](TillHome& h) { write_file(h.invoices, ""); },
         {},
         {"invoice", "--reference", "a", "--darks", "1"},
         error_line(BAD_INVOICES)},
        {"invoices refused for till too",
         [](TillHome& h) { write_file(h.invoices, ""); },
         {},
         {"till"},
         error_line(BAD_INVOICES)},
        // The node address 127.0.0.1:9 answers nothing: the policy is refused before any call.
        {"no confirmations", none, {}, {"till", "--confirmations", "0"}, error_line("Invalid confirmation policy")},
        {"too many confirmations",
         none,
         {},
         {"till", "--confirmations", "10001"},
         error_line("Invalid confirmation policy")},
    };
}

// Runs the program once for each case on a home of its own and compares status and both output
// streams exactly.
TEST(TillStartup, RefusalsGiveTheirTextAndStatusOne) {
    for (const Refusal& c : refusals()) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && ::geteuid() != 0) continue;
        TillHome home;
        c.setup(home);
        // For the first case this gives --network DevNet, then what home.args supplies, ending
        // with the subcommand. home.args is called after setup, on the same home.
        std::vector<std::string> args = c.before;
        const auto rest = home.args(c.after);
        args.insert(args.end(), rest.begin(), rest.end());
        const Outcome r = run_till(args);
        EXPECT_EQ(r.status, 1);
        std::string err = c.err;
        for (const auto& [mark, path] : {std::pair{"{dir}", home.dir}, std::pair{"{key}", home.key_file}}) {
            // Both marks are five characters long, hence the 5. The first occurrence is replaced,
            // which is enough because no expected text holds a mark twice.
            if (const auto at = err.find(mark); at != std::string::npos) err.replace(at, 5, path.string());
        }
        EXPECT_EQ(r.err, err);
        EXPECT_EQ(r.out, "");
    }
}

// There is no field for the output: each form must print the address of the home's own keys.
struct Accepted {
    const char* name;
    std::function<void(TillHome&)> setup;
    std::vector<std::string> after;
};

// The setups change how the key is written or the mode of the directory, but not the key itself,
// so the same address must come out.
TEST(TillStartup, AcceptedFormsPrintTheAddress) {
    // These forms sit just inside the limits that the refusals cross. A 135-character key padded
    // with 889 line feeds makes 1024 bytes and passes, while 890 spaces make 1025 and are refused.
    // Capitals are accepted in the hex digits but not in the prefix.
    const std::vector<Accepted> cases = {
        {"as made", none, {"address"}},
        {"key with white space around it",
         [](TillHome& h) { write_file(h.key_file, " \n\t" + key_text(h) + "\r\n \n"); },
         {"address"}},
        {"upper-case hex digits",
         [](TillHome& h) { write_file(h.key_file, "cvview1" + upper(key_text(h).substr(7))); },
         {"address"}},
        {"key file of exactly 1024 bytes",
         [](TillHome& h) { write_file(h.key_file, key_text(h) + std::string(1024 - key_text(h).size(), '\n')); },
         {"address"}},
        {"till directory 0755", [](TillHome& h) { chmod_or_die(h.dir, 0755); }, {"address"}},
        {"network after the subcommand", none, {"address", "--network", "devnet"}},
    };
    for (const Accepted& c : cases) {
        SCOPED_TRACE(c.name);
        TillHome home;
        c.setup(home);
        const Outcome r = run_till(home.args(c.after));
        EXPECT_EQ(r.status, 0) << r.err;
        // The address and one line feed are the entire output, so a script can take it as it is.
        EXPECT_EQ(r.out, home.keys.address().encode() + "\n");
        EXPECT_EQ(r.err, "");
    }
}

// Even a subcommand that uses no invoices creates the directory, because that is part of the
// start-up checks.
TEST(TillStartup, MissingInvoiceDirectoryIsCreatedPrivate) {
    TillHome home;
    ASSERT_FALSE(std::filesystem::exists(home.invoices));
    // With an empty mask nothing is removed from the mode asked for, so 0700 has to come from the
    // program. The old mask is put back before the first assertion that could leave the test.
    const mode_t old = ::umask(0);
    const Outcome r = run_till(home.args({"address"}));
    ::umask(old);
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat st {};
    // lstat does not follow links, so a link to a directory would not pass as the directory
    // itself.
    ASSERT_EQ(::lstat(home.invoices.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask 07777 also covers the set-id and sticky bits, which must be clear too.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
}

// Status 2 marks a command line that could not be parsed, as against status 1 for a check that
// failed later.
TEST(TillCommandLine, UsageErrorsAreStatusTwoAndTouchNothing) {
    // The loop adds the directory and the key file, and each case supplies --rpc itself or leaves
    // it out. The values above 64 bits must be refused and not wrapped: 18446744073709551616 is 2
    // to the power 64, one more than the largest value that fits, and would wrap to 0.
    const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
        {"no subcommand", {}},
        {"invoice without --rpc", {"invoice", "--reference", "a", "--darks", "1"}},
        {"address without --rpc", {"address"}},
        {"negative darks", {"--rpc", "127.0.0.1:9", "invoice", "--reference", "a", "--darks", "-1"}},
        {"darks not a number", {"--rpc", "127.0.0.1:9", "invoice", "--reference", "a", "--darks", "ten"}},
        {"darks above 64 bits",
         {"--rpc", "127.0.0.1:9", "invoice", "--reference", "a", "--darks", "18446744073709551616"}},
        {"negative deadline",
         {"--rpc", "127.0.0.1:9", "invoice", "--reference", "a", "--darks", "1", "--expires-in", "-1"}},
        {"negative confirmations", {"--rpc", "127.0.0.1:9", "till", "--confirmations", "-1"}},
        {"confirmations above 64 bits", {"--rpc", "127.0.0.1:9", "till", "--confirmations", "99999999999999999999"}},
        {"darks given twice", {"--rpc", "127.0.0.1:9", "invoice", "--reference", "a", "--darks", "1", "--darks", "2"}},
        {"invoice without --darks", {"--rpc", "127.0.0.1:9", "invoice", "--reference", "a"}},
        {"invoice without --reference", {"--rpc", "127.0.0.1:9", "invoice", "--darks", "1"}},
        {"confirmations not a number", {"--rpc", "127.0.0.1:9", "till", "--confirmations", "many"}},
        {"unknown option", {"--rpc", "127.0.0.1:9", "address", "--verbose"}},
        {"unknown subcommand", {"--rpc", "127.0.0.1:9", "refund"}},
        {"program option after the subcommand", {"address", "--rpc", "127.0.0.1:9"}},
        {"a positional argument", {"--rpc", "127.0.0.1:9", "address", "extra"}},
    };
    for (const auto& [name, tail] : cases) {
        SCOPED_TRACE(name);
        TillHome home;
        // The options are put together by hand so that the case alone decides whether --rpc is
        // present and on which side of the subcommand it stands.
        std::vector<std::string> args{"--datadir", home.dir.string(), "--view-key-file", home.key_file.string()};
        args.insert(args.end(), tail.begin(), tail.end());
        const Outcome r = run_till(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        // The wording of usage errors is left open: it is enough that something is printed.
        EXPECT_NE(r.err, "");
        // The home starts without this directory and the start-up checks create it, so its absence
        // shows that parsing failed before they ran.
        EXPECT_FALSE(std::filesystem::exists(home.invoices)) << "a refused command line made the invoice directory";
    }
}

// These runs give no directory, key file or node address, so help and version must be answered
// before the required options are demanded.
TEST(TillCommandLine, HelpAndVersionGoToStandardOutput) {
    const Outcome version = run_till({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "corvantis-till 2.0.1\n");
    // The first element names its type because the bare braces after it give the compiler nothing
    // to deduce the list's element type from.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--help"}, {"invoice", "--help"}, {"till", "--help"}}) {
        const Outcome help = run_till(args);
        EXPECT_EQ(help.status, 0);
        EXPECT_NE(help.out.find("corvantis-till"), std::string::npos) << help.out;
        EXPECT_EQ(help.err, "");
    }
    // A subcommand's help must list that subcommand's own options, which the check for the program
    // name above would not show.
    EXPECT_NE(run_till({"till", "--help"}).out.find("--confirmations"), std::string::npos);
}

}  // namespace
