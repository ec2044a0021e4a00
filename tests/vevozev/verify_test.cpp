/*
 * Checks the checksum-list parser on its own, then the verify command end to end in text and JSON,
 * and finally the hashing of a file larger than one buffer. Command tests put data files in the
 * fixture's directory and call run, which writes the list beside them, because the list's own
 * directory is where files are looked up by default. Status 2 means the check could not be carried
 * out; 0 and 1 are verdicts on the files.
 */
#include "vevozev/verify.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "toolkit_fixture.h"

namespace vevozev {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// SHA-256 of "abc" and of the empty text.
const std::string ABC = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const std::string EMPTY = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

std::string upper(std::string s) {
    // The cast to unsigned char matters because toupper is undefined for negative values other
    // than EOF.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

TEST(SumsGrammarTest, AcceptedForms) {
    const std::string text =
        "# release 2.0.1\r\n"
        "\n" +
        ABC + "  plain.tar.gz\n" + ABC + " *binary mode.zip\r\n" + upper(ABC) + "\ttabbed\n" + "   " + ABC +
        "   **stars and spaces  \n" + ABC + "\xC2\xA0no-break\n" +  // U+00A0 is white space too
        "\t# indented comment\n";
    auto entries = parse_sums(text);
    ASSERT_TRUE(entries) << entries.error().chain();
    const std::vector<std::pair<std::size_t, std::string>> expected = {
        {3, "plain.tar.gz"}, {4, "binary mode.zip"}, {5, "tabbed"}, {6, "stars and spaces"}, {7, "no-break"},
    };
    ASSERT_EQ(entries->size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ((*entries)[i].line, expected[i].first);
        EXPECT_EQ((*entries)[i].name, expected[i].second);
    }
    // The parser keeps the hash in the case it was written in; ignoring case is left to the
    // comparison.
    EXPECT_EQ((*entries)[2].hash, upper(ABC));
}

TEST(SumsGrammarTest, RefusedLines) {
    const std::pair<std::string, std::string> cases[] = {
        {"\n\n" + ABC + "\n", "line 3 is not '<hash>  <file>'"},
        {ABC.substr(0, 40) + "  short.sha1\n", "line 1 has no SHA-256 hash"},
        {ABC + "0  long\n", "line 1 has no SHA-256 hash"},
        {"g" + ABC.substr(1) + "  nothex\n", "line 1 has no SHA-256 hash"},
        {ABC + "  sub/file\n", "line 1 names 'sub/file', which is not a plain file name"},
        {ABC + "  back\\slash\n", "line 1 names 'back\\slash', which is not a plain file name"},
        {ABC + "  ..\n", "line 1 names '..', which is not a plain file name"},
        {ABC + "  .\n", "line 1 names '.', which is not a plain file name"},
        {ABC + " *\n", "line 1 names '', which is not a plain file name"},
        {ABC + "  ok\n# fine\n" + ABC + "  */etc/passwd\n",
         "line 3 names '/etc/passwd', which is not a plain file name"},
    };
    for (const auto& [text, message] : cases) {
        auto entries = parse_sums(text);
        ASSERT_FALSE(entries) << text;
        EXPECT_EQ(entries.error().chain(), message);
    }
}

class VerifyRunTest : public ::testing::Test {
protected:
    VerifyRunTest() : dir_("verify") {}

    // Replaces the list on every call, so the cases of one test can share the same data files.
    // Arguments in extra go after --sums.
    testing::Outcome run(const std::string& list, std::vector<std::string> extra = {}) {
        write_file(dir_ / "SHA256SUMS", list);
        std::vector<std::string> args = {"verify", "--sums", (dir_ / "SHA256SUMS").string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return testing::run_tool(args);
    }
    std::string none() const { return "none of the listed files are in " + dir_.path().string() + "\n"; }

    TempDir dir_;
};

TEST_F(VerifyRunTest, Verdicts) {
    write_file(dir_ / "a.tar.gz", "abc");
    write_file(dir_ / "empty", "");
    write_file(dir_ / "bad.zip", "abd");
    struct Case {
        const char* name;
        std::string list;
        std::vector<std::string> extra;
        int status;
        std::string out;
        std::string err;
    };
    // The status is 0 when at least one selected file is present and no present file mismatches;
    // absent files alone do not spoil it. A filter narrows what is counted: with --file a.tar.gz
    // the bad.zip line is ignored and the result is 0, and with --file gone.zip nothing is found
    // even though a.tar.gz is there, so the result is 1.
    const std::vector<Case> cases = {
        {"only comments", "# nothing\n\n   \n", {}, 1, "", none()},
        {"upper-case hashes match",
         upper(ABC) + "  a.tar.gz\n" + EMPTY + "  empty\n",
         {},
         0,
         "  OK        a.tar.gz\n  OK        empty\n",
         ""},
        {"one present, one absent",
         ABC + "  a.tar.gz\n" + ABC + "  gone.zip\n",
         {},
         0,
         "  OK        a.tar.gz\n  not here  gone.zip\n",
         ""},
        {"a mismatch among matches",
         ABC + "  a.tar.gz\n" + ABC + "  bad.zip\n" + EMPTY + "  empty\n",
         {},
         1,
         "  OK        a.tar.gz\n  MISMATCH  bad.zip  — do not run this file\n  OK        empty\n",
         ""},
        {"listed twice",
         ABC + "  a.tar.gz\n" + ABC + " *a.tar.gz\n",
         {},
         0,
         "  OK        a.tar.gz\n  OK        a.tar.gz\n",
         ""},
        {"filter on one file",
         ABC + "  a.tar.gz\n" + ABC + "  bad.zip\n",
         {"--file", "a.tar.gz"},
         0,
         "  OK        a.tar.gz\n",
         ""},
        {"filter on an absent file",
         ABC + "  a.tar.gz\n" + ABC + "  gone.zip\n",
         {"--file", "gone.zip"},
         1,
         "  not here  gone.zip\n",
         none()},
        {"nothing present", ABC + "  gone.zip\n", {}, 1, "  not here  gone.zip\n", none()},
        {"a dangling link is not here", ABC + "  dangling\n", {}, 1, "  not here  dangling\n", none()},
    };
    fs::create_symlink(dir_ / "nowhere", dir_ / "dangling");
    for (const Case& c : cases) {
        const auto r = run(c.list, c.extra);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.out, c.out) << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
    }
}

TEST_F(VerifyRunTest, Errors) {
    write_file(dir_ / "a", "abc");
    fs::create_directory(dir_ / "adir");
    // A relative target is resolved from the link's own directory, so this link points at itself
    // and opening it fails with ELOOP. The numbers in the expected messages, 40 here and 21 for a
    // directory, are Linux errno values.
    fs::create_symlink("loop", dir_ / "loop");
    const std::string list = (dir_ / "SHA256SUMS").string();
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> extra;
        std::string err;
    };
    // The whole list is parsed before the filter applies, so a bad line for "b" stops a run that
    // asks for "a".
    const std::vector<Case> cases = {
        {"malformed line even with --file",
         ABC + "  a\n" + ABC.substr(0, 40) + "  b\n",
         {"--file", "a"},
         "error: line 2 has no SHA-256 hash\n"},
        {"a name not listed", ABC + "  a\n", {"--file", "b"}, "error: b is not listed in " + list + "\n"},
        {"a directory cannot be read", ABC + "  adir\n", {}, "error: Is a directory (os error 21)\n"},
        // A file that is there but will not open is an error, not "not here".
        {"a link loop",
         ABC + "  a\n" + ABC + "  loop\n",
         {},
         "error: cannot open " + (dir_ / "loop").string() + ": Too many levels of symbolic links (os error 40)\n"},
        {"not UTF-8", ABC + "  \xFF\n", {}, "error: cannot read " + list + ": stream did not contain valid UTF-8\n"},
    };
    for (const Case& c : cases) {
        const auto r = run(c.text, c.extra);
        EXPECT_EQ(r.status, 2) << c.name;
        // In the link-loop case "a" matches before "loop" fails, yet nothing may be printed:
        // verdicts have to be held back until every file has been checked.
        EXPECT_TRUE(r.out.empty()) << c.name << ": " << r.out;
        EXPECT_EQ(r.err, c.err) << c.name;
    }
    const auto missing = testing::run_tool({"verify", "--sums", (dir_ / "absent").string()});
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.err,
              "error: cannot read " + (dir_ / "absent").string() + ": No such file or directory (os error 2)\n");
    // The network is checked before the list is read.
    const auto net = testing::run_tool({"verify", "--network", "foo", "--sums", list});
    EXPECT_EQ(net.err, "error: unknown network 'foo' (mainnet, testnet or devnet)\n");
}

TEST_F(VerifyRunTest, JsonForm) {
    write_file(dir_ / "a", "abc");
    write_file(dir_ / "b", "abd");
    const auto r = run(ABC + "  a\n" + upper(ABC) + "  b\n" + ABC + "  c\n", {"--json"});
    EXPECT_EQ(r.status, 1);
    // The outer dereference opens the result and the inner one the optional digest, which is empty
    // for a file that does not exist.
    const std::string b_digest = *(*sha256_file(dir_ / "b"));
    // The hash for "b" was listed in upper case but is reported as "expected" in lower case, so
    // the output is normalised.
    EXPECT_EQ(r.out,
              "[\n"
              "  {\n    \"file\": \"a\",\n    \"result\": \"Ok\"\n  },\n"
              "  {\n    \"file\": \"b\",\n    \"result\": {\n      \"Mismatch\": {\n"
              "        \"actual\": \"" +
                  b_digest +
                  "\",\n"
                  "        \"expected\": \"" +
                  ABC +
                  "\"\n      }\n    }\n  },\n"
                  "  {\n    \"file\": \"c\",\n    \"result\": \"Missing\"\n  }\n"
                  "]\n");
    const auto empty = run("# none\n", {"--json"});
    EXPECT_EQ(empty.status, 1);
    // Standard output remains valid JSON even with no entries; the complaint goes to standard
    // error.
    EXPECT_EQ(empty.out, "[]\n");
    EXPECT_EQ(empty.err, none());
}

TEST_F(VerifyRunTest, DirectoryDefaultsAndStreaming) {
    // A file larger than the 64 KiB buffer, hashed in pieces.
    std::string big(200000, '\0');
    // 200000 bytes make three full buffers of 65536 and a last piece of 3392, so both full and
    // partial reads are hashed. The contents vary from byte to byte.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + 7);
    write_file(dir_ / "big.bin", big);
    std::string expected;
    {
        std::string out;
        // The system's sha256sum gives an independent reference, so it has to be installed. Its
        // output starts with the 64 digits, which are cut from the file name that follows.
        ASSERT_EQ(testing::run_command("sha256sum " + (dir_ / "big.bin").string(), out), 0);
        expected = out.substr(0, 64);
    }
    EXPECT_EQ(*sha256_file(dir_ / "big.bin"), expected);
    EXPECT_EQ(*sha256_file(dir_ / "nothing"), std::nullopt);

    // A list named without a directory part resolves against the current directory.
    write_file(dir_ / "SHA256SUMS", expected + "  big.bin\n");
    const fs::path before = fs::current_path();
    fs::current_path(dir_.path());
    const auto here = testing::run_tool({"verify", "--sums", "SHA256SUMS"});
    // The working directory belongs to the whole process, so it is put back before any expectation
    // is checked and before the temporary directory is removed.
    fs::current_path(before);
    EXPECT_EQ(here.status, 0) << here.err;
    EXPECT_EQ(here.out, "  OK        big.bin\n");

    // --dir points elsewhere.
    TempDir other("verify-dir");
    // big.bin still lies beside the list, so "not here" proves that --dir replaces the default
    // directory instead of adding to it.
    const auto elsewhere =
        testing::run_tool({"verify", "--sums", (dir_ / "SHA256SUMS").string(), "--dir", other.path().string()});
    EXPECT_EQ(elsewhere.status, 1);
    EXPECT_EQ(elsewhere.out, "  not here  big.bin\n");
    EXPECT_EQ(elsewhere.err, "none of the listed files are in " + other.path().string() + "\n");
}

}  // namespace
}  // namespace vevozev
