/*
 * Checks the choice of the data directory, the clock in whole seconds, the installation id file
 * and the writing of private files. Tests that touch the disk work in a TempDir of their own,
 * where they plant files, links or mode bits, make the call, and then look at what is on the disk.
 * The id tests depend on the order of calls: ensure_install_id has to store an id before
 * read_install_id can return it. The umask and HOME belong to the whole process, so the tests that
 * change them put them back before their first check.
 */
#include "storage/datadir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "storage/temp_dir.h"

namespace {

using storage_test::mode_of;
using storage_test::read_text;
using storage_test::TempDir;
using storage_test::write_text;
using types::NetworkId;

TEST(DefaultDataDir, FollowsHomeThenAccountThenTheWorkingDirectory) {
    struct Case {
        NetworkId network;
        const char* home_env;
        const char* account_home;
        const char* expected;
    };
    const Case cases[] = {
        {NetworkId::Mainnet, "/home/ann", "/ignored", "/home/ann/Library/Application Support/corvantis/mainnet/n8"},
        {NetworkId::Testnet, "/home/ann", "", "/home/ann/Library/Application Support/corvantis/testnet/n8"},
        // An empty HOME counts as unset.
        {NetworkId::Devnet, "", "/var/lib/bob", "/var/lib/bob/Library/Application Support/corvantis/devnet/n8"},
        {NetworkId::Devnet, nullptr, "/var/lib/bob", "/var/lib/bob/Library/Application Support/corvantis/devnet/n8"},
        // With no home at all the base is "." without "Library/Application Support".
        {NetworkId::Devnet, "", "", "./corvantis/devnet/n8"},
        {NetworkId::Mainnet, nullptr, "", "./corvantis/mainnet/n8"},
    };
    for (const Case& c : cases) {
        // Both homes come in as arguments, so the order of fallbacks is tested without touching
        // the environment. home_env may be null here, hence the guard in the message: streaming a
        // null char pointer is undefined.
        EXPECT_EQ(storage::default_data_dir_from(c.network, c.home_env, c.account_home),
                  std::filesystem::path(c.expected))
            << (c.home_env ? c.home_env : "(unset)") << " / " << c.account_home;
    }
}

TEST(DefaultDataDir, ReadsHomeFromTheEnvironmentAndCreatesNothing) {
    TempDir tmp;
    const char* old = std::getenv("HOME");
    // setenv may overwrite the text that getenv points to, so the value is copied first. nullopt
    // remembers that HOME was not set at all, which calls for unsetenv and not for an empty value.
    const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("HOME", tmp.path().c_str(), 1);
    const auto dir = storage::default_data_dir(NetworkId::Testnet);
    if (saved)
        ::setenv("HOME", saved->c_str(), 1);
    else
        ::unsetenv("HOME");
    EXPECT_EQ(dir, tmp.path() / "Library/Application Support/corvantis/testnet/n8");
    // Only a path is computed: not even its first directory below the home may appear on disk.
    EXPECT_FALSE(std::filesystem::exists(tmp / "Library"));
}

TEST(NowUnix, CountsWholeSecondsAndFloorsAClockBeforeTheEpochAtZero) {
    using std::chrono::seconds;
    using std::chrono::system_clock;
    EXPECT_EQ(storage::unix_seconds(system_clock::time_point(seconds(1'700'000'000))), 1'700'000'000u);
    // 1,999 ms is cut down to 1 second, not rounded to 2.
    EXPECT_EQ(storage::unix_seconds(system_clock::time_point(std::chrono::milliseconds(1'999))), 1u);
    // One day before the epoch is a negative count, which would wrap to a huge number if it were
    // cast straight to an unsigned type.
    EXPECT_EQ(storage::unix_seconds(system_clock::time_point(seconds(-86'400))), 0u);
    EXPECT_GT(storage::now_unix(), 1'600'000'000u);
}

// The shape of a generated id: 32 lower-case hex digits, that is 16 bytes. An id read from an
// existing file need not look like this.
bool is_lower_hex_id(const std::string& s) {
    return s.size() == 32 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(InstallId, IsCreatedOnceFromTheSystemRandomnessAndReadBackUnchanged) {
    TempDir tmp;
    const auto dir = tmp / "fresh/n8";
    // Neither "fresh" nor "n8" exists yet, so the call has to create both before it can store the
    // id.
    auto first = storage::ensure_install_id(dir);
    ASSERT_TRUE(first);
    EXPECT_TRUE(is_lower_hex_id(*first)) << *first;
    EXPECT_EQ(read_text(dir / "install-id"), *first);  // no newline
    EXPECT_EQ(storage::ensure_install_id(dir).value(), *first);
    EXPECT_EQ(storage::read_install_id(dir), *first);

    // With 128 random bits per id a repeat among 64 is practically impossible, so a smaller set
    // means that the generator repeats itself.
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) seen.insert(storage::fresh_install_id());
    EXPECT_EQ(seen.size(), 64u);
}

TEST(InstallId, AcceptsAnyTextTrimmedAndReplacesABlankFile) {
    TempDir tmp;
    // White space is trimmed at the ends only; the spaces between the words belong to the id.
    write_text(tmp / "install-id", " \t word-of-any kind \n");
    EXPECT_EQ(storage::ensure_install_id(tmp.path()).value(), "word-of-any kind");

    // Unicode white space counts as white space too.
    write_text(tmp / "install-id", "\xC2\xA0id\xE3\x80\x80");
    // C2 A0 is the no-break space and E3 80 80 the ideographic space, so trimming has to work on
    // code points and not on single bytes.
    EXPECT_EQ(storage::read_install_id(tmp.path()), "id");

    write_text(tmp / "install-id", "  \n\n \r\n");
    auto fresh = storage::ensure_install_id(tmp.path());
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(is_lower_hex_id(*fresh));
    EXPECT_EQ(read_text(tmp / "install-id"), *fresh);
}

TEST(InstallId, TextThatIsNotUtf8OrTooLargeIsNoIdentity) {
    TempDir tmp;
    write_text(tmp / "install-id", "\xFF\xFE");
    EXPECT_EQ(storage::read_install_id(tmp.path()), std::nullopt);
    // Plain letters are valid UTF-8 and nothing is trimmed from them, so size alone must rule this
    // text out.
    write_text(tmp / "install-id", std::string(100'000, 'a'));
    EXPECT_EQ(storage::read_install_id(tmp.path()), std::nullopt);
}

TEST(InstallId, AnIdentityThatCannotBeStoredIsAnErrorNotASilentFreshValue) {
    TempDir tmp;
    // A directory where the staging file would go makes every write fail,
    // also for a process that may write anywhere.
    std::filesystem::create_directories(tmp / "install-id.tmp");
    auto stored = storage::ensure_install_id(tmp.path());
    ASSERT_FALSE(stored);
    EXPECT_FALSE(std::filesystem::exists(tmp / "install-id"));

    // The seam answers EIO at whatever step it is asked about, so the write fails without a real
    // disk fault.
    storage::FileSeam failing{[](storage::FileStep, const std::filesystem::path&) { return EIO; }};
    TempDir other;
    EXPECT_FALSE(storage::ensure_install_id(other.path(), failing));
    EXPECT_FALSE(std::filesystem::exists(other / "install-id"));
}

TEST(WriteSecretFile, NarrowsAnExistingFileAndReplacesItsContentWhole) {
    TempDir tmp;
    const auto path = tmp / "wallet.json";
    // The old text is longer than the new one, so overwriting in place without truncation would
    // leave a tail behind "new".
    write_text(path, "an old and much longer secret text");
    ::chmod(path.c_str(), 0644);
    ::chmod(tmp.path().c_str(), 0755);
    ASSERT_TRUE(storage::write_secret_file(path, std::string_view("new")));
    EXPECT_EQ(read_text(path), "new");
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(mode_of(tmp.path()), 0755u);  // an existing parent keeps its bits
    EXPECT_FALSE(std::filesystem::exists(tmp / "wallet.json.tmp"));
}

TEST(WriteSecretFile, CreatesAMissingParentPrivateWhateverTheUmask) {
    TempDir tmp;
    // With umask 0 no bits are masked off, so the 0600 and 0700 below must be set by the writer
    // itself.
    const mode_t old = ::umask(0);
    const auto path = tmp / "outer/inner/seed";
    auto written = storage::write_secret_file(path, std::string_view("s3cret"));
    ::umask(old);
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(mode_of(path), 0600u);
    EXPECT_EQ(mode_of(tmp / "outer/inner"), 0700u);
    EXPECT_EQ(mode_of(tmp / "outer"), 0777u);  // ancestors keep the umask's bits
    EXPECT_EQ(read_text(path), "s3cret");
}

TEST(WriteSecretFile, RefusesLinksAndOddEntriesAndLeavesThemAlone) {
    TempDir tmp;
    write_text(tmp / "target", "elsewhere");
    std::filesystem::create_symlink(tmp / "target", tmp / "via-symlink");
    std::filesystem::create_hard_link(tmp / "target", tmp / "via-hardlink");
    // The pipe has no reader, and a blocking open for writing would wait for one, so the refusal
    // must come without such an open.
    ASSERT_EQ(::mkfifo((tmp / "pipe").c_str(), 0600), 0);
    for (const char* name : {"via-symlink", "via-hardlink", "pipe"}) {
        auto written = storage::write_secret_file(tmp / name, std::string_view("secret"));
        ASSERT_FALSE(written) << name;
        EXPECT_EQ(written.error().message(),
                  (tmp / name).string() + " is a symlink, hard link or non-regular file; refusing to write it");
    }
    // Both links lead to this file, so a write through either of them would show here.
    EXPECT_EQ(read_text(tmp / "target"), "elsewhere");
    EXPECT_TRUE(std::filesystem::is_symlink(tmp / "via-symlink"));
}

TEST(WriteSecretFile, AStaleTemporaryLinkIsRemovedNotFollowed) {
    TempDir tmp;
    write_text(tmp / "target", "elsewhere");
    // The staging name is the target's name plus ".tmp". Opening it without removing the link
    // first would send the secret into "target".
    std::filesystem::create_symlink(tmp / "target", tmp / "key.tmp");
    ASSERT_TRUE(storage::write_secret_file(tmp / "key", std::string_view("k")));
    EXPECT_EQ(read_text(tmp / "target"), "elsewhere");
    EXPECT_EQ(read_text(tmp / "key"), "k");
}

}  // namespace
