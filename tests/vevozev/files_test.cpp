/*
 * Runs write_new_file against the real filesystem and compares three text helpers with tables of
 * expected output. Tests that need files of their own use a fixture that makes a scratch directory
 * before each test and deletes it afterwards; the table of path rules runs without one, since none
 * of its rows may create anything. Errors are compared by exact wording, so a change of message in
 * the library has to be repeated here. One test lowers a limit of the whole process and restores
 * it before looking at the result.
 */
#include "vevozev/files.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace vevozev {
namespace {

namespace fs = std::filesystem;

class WriteNewFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running side by side apart. Tests within one process
        // reuse the same name, so each relies on TearDown having removed what the previous one
        // left.
        dir_ = fs::temp_directory_path() / ("vevozev-files-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
    }
    // remove_all deletes a symbolic link itself and does not follow it, so the test that links to
    // /etc leaves that directory untouched.
    void TearDown() override { fs::remove_all(dir_); }

    // Gives an empty string for a file that cannot be opened as well as for an empty one.
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // The span borrows the characters, so the text passed in must outlive its use.
    static std::span<const std::uint8_t> bytes(std::string_view s) {
        return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
    }

    fs::path dir_;
};

TEST_F(WriteNewFileTest, WritesANewFile) {
    const fs::path p = dir_ / "unit.service";
    ASSERT_TRUE(write_new_file(p, bytes("[Unit]\n")));
    EXPECT_EQ(read(p), "[Unit]\n");
}

TEST_F(WriteNewFileTest, NeverReplacesAnything) {
    // The stream below is a temporary that closes at the end of its statement, so "keep" is in the
    // file before the call.
    const fs::path p = dir_ / "taken";
    { std::ofstream(p) << "keep"; }
    auto r = write_new_file(p, bytes("new"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, p.string() + " already exists or cannot be created; nothing was overwritten");
    ASSERT_EQ(r.error().causes.size(), 1u);
    EXPECT_EQ(r.error().causes[0], "File exists (os error 17)");
    EXPECT_EQ(read(p), "keep");

    // A dangling link is something too.
    const fs::path link = dir_ / "link";
    fs::create_symlink(dir_ / "nowhere", link);
    EXPECT_FALSE(write_new_file(link, bytes("x")));
    // exists() follows links, so this looks for the target: a create that went through the link
    // would have made "nowhere".
    EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
}

TEST(WriteNewFileRefusalTest, PathRules) {
    struct Case {
        const char* path;
        const char* message;  // null: the rule lets it through (it fails later or not at all)
    };
    const Case cases[] = {
        {"../unit.service", "refusing a path that climbs out with '..'"},
        {"a/../../b", "refusing a path that climbs out with '..'"},
        {"/etc",
         "refusing to write into /etc. Write the file somewhere you own, read it, then copy it into place yourself."},
        {"/etc/x.service",
         "refusing to write into /etc/x.service. Write the file somewhere you own, read it, then copy it into place "
         "yourself."},
        {"/var/lib/systemd/u",
         "refusing to write into /var/lib/systemd/u. Write the file somewhere you own, read it, then copy it into "
         "place yourself."},
        {"/run/x.service",
         "refusing to write into /run/x.service. Write the file somewhere you own, read it, then copy it into place "
         "yourself."},
        {"/var/lib/other/x",
         "refusing to write into /var/lib/other/x. Write the file somewhere you own, read it, then copy it into place "
         "yourself."},
        // Absolute paths are examined for ".." as well: by its text this one
        // is not under /etc, but it lands there.
        {"/tmp/../etc/x.service", "refusing a path that climbs out with '..'"},
        {"/etcetera/x", nullptr},
        {"/var/library/x", nullptr},
    };
    for (const Case& c : cases) {
        // The paths let through must not create anything on this machine.
        if (c.message == nullptr && fs::exists(fs::path(c.path).parent_path())) continue;
        // The data is empty because only the path matters in this table.
        auto r = write_new_file(c.path, {});
        if (c.message != nullptr) {
            ASSERT_FALSE(r) << c.path;
            EXPECT_EQ(r.error().message, c.message) << c.path;
        } else if (!r) {
            // Failing at creation shows that the path passed the rules: /etcetera begins with the
            // letters of /etc but is a different directory.
            EXPECT_NE(r.error().message.find("already exists or cannot be created"), std::string::npos) << c.path;
        }
    }
}

TEST_F(WriteNewFileTest, ParentIsJudgedWhereItReallyLies) {
    // A link in a directory of ours that points into a system directory.
    const fs::path link = dir_ / "cfg";
    // By its text the path lies in the scratch directory, yet it resolves to /etc/x.service. The
    // refusal quotes the path as it was given, not as resolved.
    fs::create_directory_symlink("/etc", link);
    auto r = write_new_file(link / "x.service", bytes("x"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "refusing to write into " + (link / "x.service").string() +
                                     ". Write the file somewhere you own, read it, then copy it into place yourself.");
    EXPECT_FALSE(fs::exists("/etc/x.service"));

    // A missing parent cannot be resolved, so nothing is created.
    r = write_new_file(dir_ / "missing" / "x", bytes("x"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain(), (dir_ / "missing" / "x").string() +
                                     " already exists or cannot be created; nothing was overwritten: No such file or "
                                     "directory (os error 2)");
}

TEST_F(WriteNewFileTest, AnUnfinishedFileIsRemoved) {
    // A file-size limit makes the write fail part-way with EFBIG.
    const fs::path p = dir_ / "big";
    const std::string text(1 << 16, 'x');
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    struct sigaction ignore {};
    struct sigaction previous {};
    // Exceeding the limit raises SIGXFSZ, which by default ends the process. With the signal
    // ignored, the write returns an error instead.
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &previous), 0);
    struct rlimit small = old;
    // Only the soft limit drops, because an unprivileged process could not raise a lowered hard
    // limit again. The text is 65536 bytes, so it cannot fit into 1024.
    small.rlim_cur = 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto r = write_new_file(p, bytes(text));
    // Restored before the result is checked, so that test output sent to a file is not cut by the
    // same limit.
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
    ::sigaction(SIGXFSZ, &previous, nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "File too large (os error 27)");
    EXPECT_FALSE(fs::exists(p));
}

TEST(ShortTextTest, CutsAtTwelveBytes) {
    EXPECT_EQ(short_text("0123456789ab"), "0123456789ab");
    // The three bytes at the end are "…" in UTF-8; they are added on top of the twelve that are
    // kept.
    EXPECT_EQ(short_text(std::string(64, 'f')), std::string(12, 'f') + "\xE2\x80\xA6");
    // "é" (two bytes) spanning bytes 12 and 13 is not split.
    EXPECT_EQ(short_text("01234567890\xC3\xA9z"), "01234567890\xE2\x80\xA6");
}

TEST(HumanBytesTest, Units) {
    // Units step by 1024, so 1536 gives 1.5 KB. GB is the largest, which is why 1024 to the fourth
    // power shows as 1024.0 GB.
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KB"},
        {1536, "1.5 KB"},
        {1048576, "1.0 MB"},
        {1073741824, "1.0 GB"},
        {1099511627776, "1024.0 GB"},
    };
    for (const auto& [n, text] : cases) EXPECT_EQ(human_bytes(n), text) << n;
}

TEST(PathTextTest, InvalidBytesBecomeReplacementCharacters) {
    // EF BF BD is U+FFFD in UTF-8. In the row ending in FF, the cut-off F0 9F 98 gives one
    // replacement and the FF a second.
    const std::pair<std::string, std::string> cases[] = {
        {"/tmp/a\xFFz", "/tmp/a\xEF\xBF\xBDz"},
        {"/tmp/\xC3\xA9", "/tmp/\xC3\xA9"},
        // A character cut short is one invalid sequence, however many bytes it kept.
        {"/tmp/a\xE2\x82z", "/tmp/a\xEF\xBF\xBDz"},
        {"/tmp/a\xF0\x9F\x98", "/tmp/a\xEF\xBF\xBD"},
        {"/tmp/a\xF0\x9F\x98\xFF", "/tmp/a\xEF\xBF\xBD\xEF\xBF\xBD"},
        // Bytes that can never begin or continue a character here stand alone.
        {"/tmp/\xE0\x80z", "/tmp/\xEF\xBF\xBD\xEF\xBF\xBDz"},
        {"/tmp/\x80\x80", "/tmp/\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto& [raw, text] : cases) EXPECT_EQ(path_text(raw), text);
}

}  // namespace
}  // namespace vevozev
