/*
 * Builds a scratch data directory for each scenario, runs the doctor's checks on it and compares
 * the findings in order, with their level, check name and text. The main table does this twice
 * over one directory, first through the library call and then through the command line, which adds
 * the exit status: 1 when a finding is a failure, 0 when there are only notes and warnings. A
 * directory that cannot be inspected ends the report after one finding, and a record that cannot
 * be read or parsed leaves just the directory, record and lock findings. The remaining tests fix
 * the text and JSON layouts.
 */
#include "vevozev/doctor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "toolkit_fixture.h"
#include "vevozev/genesis.h"

namespace vevozev {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;
using L = FindingLevel;

// Looked up on the first call and kept for the life of the program, so the returned reference
// stays valid.
const std::string& mainnet_genesis() {
    static const std::string g = *pinned_genesis(types::NetworkId::Mainnet);
    return g;
}
// A real genesis of another network, for the directory that is checked against the wrong one.
const std::string& testnet_genesis() {
    static const std::string g = *pinned_genesis(types::NetworkId::Testnet);
    return g;
}

// The extra text is pasted in just before the closing brace, so it must be empty or begin with a
// comma, as in ,"validated_bytes":4096. The block count is fixed at 41, which the height findings
// in the table rely on.
std::string record(const std::string& network, const std::string& genesis, const std::string& extra = "") {
    return "{\"network\":\"" + network + "\",\"genesis_hash\":\"" + genesis + "\",\"block_count\":41" + extra + "}\n";
}

// A pid that surely names no process: a child that has been reaped.
pid_t gone_pid() {
    // The child leaves through _exit, so it neither runs the test program's exit handlers nor
    // flushes its copied output buffers a second time.
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    // The number is free only after the wait; until then the dead child remains as a zombie, and a
    // probe of its pid would still find it.
    return child;
}

// Findings that recur through the table, kept in one place so that a change of wording is made
// once. None of them raises the exit status.
const char* const DIR_OK = "present and readable";
const char* const NO_CHAIN = "no chain yet — a fresh directory, or a node that has not saved its first block";
const char* const NO_LOCK = "no lock file — no node has used this directory, or it was cleaned";

// The setup receives an empty directory and puts in what the scenario needs. The expected findings
// stand in report order, because the lists are compared element by element, and the status is what
// the command line must return for the same directory.
struct Case {
    const char* name;
    std::function<void(const fs::path&)> setup;
    std::vector<Finding> expected;
    std::uint8_t status;
};

TEST(DoctorTest, FindingsOfEachCheck) {
    const std::string g = mainnet_genesis();
    // Details show a hash as its first twelve characters and an ellipsis. A shorter text such as
    // "abc" is shown whole, without the ellipsis.
    const std::string short_g = g.substr(0, 12) + "…";
    const std::string short_t = testnet_genesis().substr(0, 12) + "…";
    // Taken before the table because a row's text contains the number. The setup functions capture
    // this and the genesis text by reference, so both must outlive the table.
    const pid_t gone = gone_pid();
    const std::string leftover_tail =
        ", which is no longer running. Harmless — the node takes the lock over on start. Do not delete it while "
        "anything might be using the directory.";

    // Two groups of rows turn on small differences. Lock pids: 0 counts as leftover, but
    // 4294967295, which is -1 as a signed 32-bit number, and 4294967296, which needs a 33rd bit,
    // are reported as undetermined, with the file's text quoted. Peer books: the object holds
    // three addresses in two lists and must be reported as 2, not 3, while an object with no list
    // gets no count at all.
    const std::vector<Case> cases = {
        {"fresh directory",
         [](const fs::path&) {},
         {{L::Ok, "datadir", DIR_OK}, {L::Note, "chain-meta", NO_CHAIN}, {L::Note, "lock", NO_LOCK}},
         0},
        {"matching chain, blocks.bin at its committed length",
         [&](const fs::path& d) {
             // The record and the file agree on 4096 bytes, which is 4 times 1024 and so prints as
             // 4.0 KB.
             write_file(d / "chain-meta.json", record("mainnet", g, ",\"validated_bytes\":4096"));
             write_file(d / "blocks.bin", std::string(4096, 'b'));
         },
         {{L::Ok, "datadir", DIR_OK},
          {L::Ok, "network", "chain belongs to mainnet"},
          {L::Ok, "genesis", "matches this build (" + short_g + ")"},
          {L::Note, "height", "41 blocks on disk"},
          {L::Ok, "blocks.bin", "4.0 KB validated, size matches"},
          {L::Note, "lock", NO_LOCK}},
         0},
        {"a testnet directory checked as mainnet",
         [&](const fs::path& d) { write_file(d / "chain-meta.json", record("testnet", testnet_genesis())); },
         {{L::Ok, "datadir", DIR_OK},
          {L::Fail, "network",
           "this directory holds a testnet chain, not mainnet. Point the node at the right directory rather than editing "
           "files."},
          {L::Fail, "genesis",
           "chain starts at " + short_t + ", this build expects " + short_g +
               ". That is a different chain, not an older copy of this one."},
          {L::Note, "height", "41 blocks on disk"},
          {L::Warn, "blocks.bin", "chain-meta.json exists but blocks.bin does not"},
          {L::Note, "lock", NO_LOCK}},
         1},
        {"a record that is an array",
         [](const fs::path& d) {
             // Valid JSON of the wrong shape, so it passes the parser and the later checks still
             // run: the network and the genesis are failures and the height falls back to 0. The
             // blank line after the array does no harm.
             write_file(d / "chain-meta.json", "[1,2]\n\n");
             // Without a validated length there is nothing to compare, so the size is only noted.
             // Being below 1024, it prints as whole bytes.
             write_file(d / "blocks.bin", std::string(100, 'b'));
         },
         {{L::Ok, "datadir", DIR_OK},
          {L::Fail, "network", "chain-meta.json names no network"},
          {L::Fail, "genesis", "chain-meta.json names no genesis"},
          {L::Note, "height", "0 blocks on disk"},
          {L::Note, "blocks.bin", "100 B (no validation record)"},
          {L::Note, "lock", NO_LOCK}},
         1},
        {"short genesis text, pruned, appended tail",
         [&](const fs::path& d) {
             // Covers three values at once: a negative block count is reported as 0, a
             // three-character genesis is a mismatch rather than an error, and the pruned flag
             // adds a finding that names the first height.
             write_file(d / "chain-meta.json",
                        "{\"network\":\"mainnet\",\"genesis_hash\":\"abc\",\"block_count\":-3,\"pruned\":true,"
                        "\"first_height\":700,\"validated_bytes\":1024}");
             // The file holds 2560 bytes against 1024 validated, so 1536 bytes or 1.5 KB lie
             // beyond the record. A longer file is a note; only a shorter one is a failure.
             write_file(d / "blocks.bin", std::string(1024 + 1536, 'b'));
         },
         {{L::Ok, "datadir", DIR_OK},
          {L::Ok, "network", "chain belongs to mainnet"},
          {L::Fail, "genesis",
           "chain starts at abc, this build expects " + short_g +
               ". That is a different chain, not an older copy of this one."},
          {L::Note, "height", "0 blocks on disk"},
          {L::Note, "pruned",
           "bodies start at height 700. Fine for relaying; wallets that need full history must use an archive node."},
          {L::Note, "blocks.bin",
           "1.5 KB beyond the last validated point. Normal while the node is appending; if the node is stopped, the next "
           "start re-verifies that tail."},
          {L::Note, "lock", NO_LOCK}},
         1},
        {"a truncated block file",
         [&](const fs::path& d) {
             write_file(d / "chain-meta.json", record("mainnet", g, ",\"validated_bytes\":4096,\"pruned\":false"));
             // Ten bytes short of 4096. Since 4086 / 1024 is 3.99, both sizes round to 4.0 KB in
             // the message, and the exact byte difference is what shows the loss. The pruned flag
             // set to false in the record adds no finding.
             write_file(d / "blocks.bin", std::string(4086, 'b'));
         },
         {{L::Ok, "datadir", DIR_OK},
          {L::Ok, "network", "chain belongs to mainnet"},
          {L::Ok, "genesis", "matches this build (" + short_g + ")"},
          {L::Note, "height", "41 blocks on disk"},
          {L::Fail, "blocks.bin",
           "10 B shorter than the validated record (4.0 KB of 4.0 KB). The file was truncated or replaced. Keep a copy "
           "before any repair."},
          {L::Note, "lock", NO_LOCK}},
         1},
        {"record: not JSON",
         [](const fs::path& d) { write_file(d / "chain-meta.json", "{\"network\":"); },
         {{L::Ok, "datadir", DIR_OK}},  // the chain-meta detail carries the parser's text; checked below
         1},
        {"record: unreadable",
         [](const fs::path& d) { fs::create_directory(d / "chain-meta.json"); },
         {{L::Ok, "datadir", DIR_OK}},
         1},
        {"lock of pid 0",
         [](const fs::path& d) { write_file(d / ".corvantis-lock", "pid 0\n"); },
         {{L::Ok, "datadir", DIR_OK},
          {L::Note, "chain-meta", NO_CHAIN},
          {L::Note, "lock", "leftover record from pid 0" + leftover_tail}},
         0},
        {"lock of a running process, written with a plus",
         [](const fs::path& d) { write_file(d / ".corvantis-lock", "  pid +" + std::to_string(::getpid()) + "\n"); },
         {{L::Ok, "datadir", DIR_OK},
          {L::Note, "chain-meta", NO_CHAIN},
          {L::Note, "lock",
           "pid " + std::to_string(::getpid()) + " is running and owns this directory. This kit does not touch it."}},
         0},
        {"lock of a process that is gone",
         [&](const fs::path& d) { write_file(d / ".corvantis-lock", "pid " + std::to_string(gone) + "\n"); },
         {{L::Ok, "datadir", DIR_OK},
          {L::Note, "chain-meta", NO_CHAIN},
          {L::Note, "lock", "leftover record from pid " + std::to_string(gone) + leftover_tail}},
         0},
        {"lock holding only the word pid",
         [](const fs::path& d) { write_file(d / ".corvantis-lock", "pid\n"); },
         {{L::Ok, "datadir", DIR_OK},
          {L::Note, "chain-meta", NO_CHAIN},
          {L::Note, "lock", "lock file present ('pid'); whether its owner is alive could not be determined here."}},
         0},
        {"lock of a pid no process can have",
         [](const fs::path& d) { write_file(d / ".corvantis-lock", "pid 4294967295"); },
         {{L::Ok, "datadir", DIR_OK},
          {L::Note, "chain-meta", NO_CHAIN},
          {L::Note, "lock",
           "lock file present ('pid 4294967295'); whether its owner is alive could not be determined here."}},
         0},
        {"lock past 32 bits",
         [](const fs::path& d) { write_file(d / ".corvantis-lock", "pid 4294967296"); },
         {{L::Ok, "datadir", DIR_OK},
          {L::Note, "chain-meta", NO_CHAIN},
          {L::Note, "lock",
           "lock file present ('pid 4294967296'); whether its owner is alive could not be determined here."}},
         0},
        {"seed files",
         [](const fs::path& d) {
             // The modes are set explicitly, so the umask cannot decide the result. 644 lets group
             // and others read the file and gives a warning, while 600 is fine; neither changes
             // the exit status.
             write_file(d / "core.seed", "s");
             ::chmod((d / "core.seed").c_str(), 0644);
             write_file(d / "wallet.seed", "s");
             ::chmod((d / "wallet.seed").c_str(), 0600);
         },
         {{L::Ok, "datadir", DIR_OK},
          {L::Note, "chain-meta", NO_CHAIN},
          {L::Note, "lock", NO_LOCK},
          {L::Warn, "permissions", ""},  // the full path is filled in below
          {L::Ok, "permissions", "wallet.seed is private (mode 600)"}},
         0},
        {"peer book as an array",
         [](const fs::path& d) { write_file(d / "peers.json", "[]"); },
         {{L::Ok, "datadir", DIR_OK},
          {L::Note, "chain-meta", NO_CHAIN},
          {L::Note, "lock", NO_LOCK},
          {L::Note, "peers", "0 remembered peers"}},
         0},
        {"peer book as an object",
         [](const fs::path& d) { write_file(d / "peers.json", "{\"b\":[\"x:1\",\"y:2\"],\"a\":1,\"c\":[\"z:3\"]}"); },
         {{L::Ok, "datadir", DIR_OK},
          {L::Note, "chain-meta", NO_CHAIN},
          {L::Note, "lock", NO_LOCK},
          {L::Note, "peers", "2 remembered peers"}},
         0},
        {"peer book without a list",
         [](const fs::path& d) { write_file(d / "peers.json", "{}"); },
         {{L::Ok, "datadir", DIR_OK},
          {L::Note, "chain-meta", NO_CHAIN},
          {L::Note, "lock", NO_LOCK},
          {L::Note, "peers", "peers.json readable"}},
         0},
        {"peer book that is not JSON",
         [](const fs::path& d) { write_file(d / "peers.json", "[\"a\""); },
         {{L::Ok, "datadir", DIR_OK},
          {L::Note, "chain-meta", NO_CHAIN},
          {L::Note, "lock", NO_LOCK},
          {L::Warn, "peers", "peers.json is not valid JSON; the node will rebuild it"}},
         0},
    };

    for (const Case& c : cases) {
        // A new directory for each row, so files from one scenario cannot show up in the findings
        // of the next. It must last until the command-line run further down.
        TempDir dir("doctor");
        c.setup(dir.path());
        auto report = doctor(types::NetworkId::Mainnet, dir.path());
        ASSERT_TRUE(report) << c.name;
        // A copy, because the table is constant and the seed row needs a path that exists only
        // now. Index 3 is the permissions warning, after the datadir, chain-meta and lock
        // findings. The row is recognised by its name, so renaming it there means renaming it
        // here.
        std::vector<Finding> expected = c.expected;
        if (std::string(c.name) == "seed files") {
            expected[3].detail =
                "core.seed is readable by others (mode 644). Run: chmod 600 " + (dir / "core.seed").string();
        }
        // Rows with this prefix carry text from the parser or the system in their detail, so only
        // its beginning, and for bad JSON its end, is compared. They leave the loop early, before
        // the comparison of whole lists. The size is asserted first because the next lines index
        // into the findings.
        if (std::string(c.name).starts_with("record: ")) {
            ASSERT_GE(report->findings.size(), 3u) << c.name;
            const Finding& meta = report->findings[1];
            EXPECT_EQ(meta.level, L::Fail);
            EXPECT_STREQ(meta.check, "chain-meta");
            if (std::string(c.name) == "record: not JSON") {
                EXPECT_TRUE(meta.detail.starts_with("chain-meta.json is not valid JSON (")) << meta.detail;
                EXPECT_TRUE(
                    meta.detail.ends_with("). Do not delete it; see the recovery section of docs/NODE-KIT.md."));
            } else {
                // In this row chain-meta.json is a directory. It exists, so it is not taken for a
                // fresh datadir, and reading it fails even for root, whom permission bits would
                // not stop.
                EXPECT_TRUE(meta.detail.starts_with("unreadable (")) << meta.detail;
            }
            // Steps 4 to 9 are skipped; the lock check follows.
            ASSERT_EQ(report->findings.size(), 3u);
            EXPECT_EQ(report->findings[2], (Finding{L::Note, "lock", NO_LOCK}));
            continue;
        }
        EXPECT_EQ(report->findings, expected) << c.name;
        // No network is given, so the command falls back to mainnet, the same network as in the
        // library call above.
        const auto run = testing::run_tool({"doctor", "--datadir", dir.path().string()});
        EXPECT_EQ(run.status, c.status) << c.name << "\n" << run.out;
        // Failures found in the directory are the report itself and go to standard output; the
        // error stream stays empty even when the status is 1.
        EXPECT_TRUE(run.err.empty()) << run.err;
    }
}

// Both paths here yield exactly one finding: with no usable directory, not even the lock check is
// reported.
TEST(DoctorTest, DirectoryThatCannotBeInspected) {
    TempDir dir("doctor");
    write_file(dir / "plain", "x");
    auto report = doctor(types::NetworkId::Mainnet, dir / "plain");
    ASSERT_TRUE(report);
    EXPECT_EQ(report->findings, (std::vector<Finding>{{L::Fail, "datadir", "exists but is not a directory"}}));

    // A missing directory is still a successful call that returns a report; the system's reason,
    // here error 2, goes into the finding's detail.
    report = doctor(types::NetworkId::Mainnet, dir / "absent");
    ASSERT_TRUE(report);
    EXPECT_EQ(report->findings,
              (std::vector<Finding>{{L::Fail, "datadir",
                                     "cannot be read (No such file or directory (os error 2)). Nothing else can be "
                                     "checked."}}));
    // The same single failure is enough to make the command exit with 1.
    EXPECT_EQ(testing::run_tool({"doctor", "--datadir", (dir / "absent").string()}).status, 1);
}

TEST(DoctorTest, TextReport) {
    TempDir dir("doctor");
    write_file(dir / "peers.json", "[\"a:1\"]");
    // An empty array and no block file bring all four levels into one report: the directory is ok,
    // the network and genesis fail, the height is a note and the absent blocks.bin a warning.
    write_file(dir / "chain-meta.json", "[]");
    const auto run = testing::run_tool({"--network", "devnet", "doctor", "--datadir", dir.path().string()});
    EXPECT_EQ(run.status, 1);
    const std::string d = dir.path().string();
    // The header names the chosen network and its own genesis, not mainnet's. Columns are fixed: a
    // six-column label, a space, then the check name padded to 13, so blocks.bin is followed by
    // three spaces and lock by nine. The peer count has no singular form.
    EXPECT_EQ(run.out, "corvantis-vevozev doctor · devnet · " + d + "\n" + "expected genesis " +
                           *pinned_genesis(types::NetworkId::Devnet) + "\n\n" +
                           "  ok   datadir      present and readable\n"
                           " FAIL  network      chain-meta.json names no network\n"
                           " FAIL  genesis      chain-meta.json names no genesis\n"
                           "  ·    height       0 blocks on disk\n"
                           " WARN  blocks.bin   chain-meta.json exists but blocks.bin does not\n"
                           "  ·    lock         no lock file — no node has used this directory, or it was cleaned\n"
                           "  ·    peers        1 remembered peers\n");
}

TEST(DoctorTest, JsonReport) {
    TempDir dir("doctor");
    // Made private below so that the report gains a permissions finding at level ok; the list then
    // ends with an entry that is neither the directory nor the lock.
    write_file(dir / "core.seed", "s");
    ::chmod((dir / "core.seed").c_str(), 0600);
    const auto run = testing::run_tool({"doctor", "--json", "--datadir", dir.path().string()});
    EXPECT_EQ(run.status, 0);
    // Unlike the genesis command's one-line object, this one is indented by two spaces per level.
    // Key order, the missing comma after the last finding and the final line feed are all part of
    // the comparison.
    EXPECT_EQ(run.out,
              "{\n"
              "  \"network\": \"mainnet\",\n"
              "  \"datadir\": \"" +
                  dir.path().string() +
                  "\",\n"
                  "  \"pinned_genesis\": \"" +
                  mainnet_genesis() +
                  "\",\n"
                  "  \"findings\": [\n"
                  "    {\n"
                  "      \"level\": \"ok\",\n"
                  "      \"check\": \"datadir\",\n"
                  "      \"detail\": \"present and readable\"\n"
                  "    },\n"
                  "    {\n"
                  "      \"level\": \"note\",\n"
                  "      \"check\": \"chain-meta\",\n"
                  "      \"detail\": \"" +
                  std::string(NO_CHAIN) +
                  "\"\n"
                  "    },\n"
                  "    {\n"
                  "      \"level\": \"note\",\n"
                  "      \"check\": \"lock\",\n"
                  "      \"detail\": \"" +
                  std::string(NO_LOCK) +
                  "\"\n"
                  "    },\n"
                  "    {\n"
                  "      \"level\": \"ok\",\n"
                  "      \"check\": \"permissions\",\n"
                  "      \"detail\": \"core.seed is private (mode 600)\"\n"
                  "    }\n"
                  "  ]\n"
                  "}\n");
}

TEST(DoctorTest, LevelWordsAndLabels) {
    // Each label is six columns wide, which keeps the check names aligned. The middle dot takes
    // two bytes in UTF-8, so the note label is seven bytes long, and padding by byte length would
    // shift its row by one column.
    const std::pair<L, std::pair<const char*, const char*>> cases[] = {
        {L::Ok, {"ok", "  ok  "}},
        {L::Note, {"note", "  \xC2\xB7   "}},
        {L::Warn, {"warn", " WARN "}},
        {L::Fail, {"fail", " FAIL "}},
    };
    // Both functions return C strings, so the checks compare the characters; a plain equality
    // would compare pointers.
    for (const auto& [level, texts] : cases) {
        EXPECT_STREQ(json_word(level), texts.first);
        EXPECT_STREQ(text_label(level), texts.second);
    }
}

}  // namespace
}  // namespace vevozev
