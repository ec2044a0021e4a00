/*
 * Checks the exclusive lock on a data directory. acquire creates the directory if needed, opens
 * the lock file in it and returns an object that holds the lock until it is destroyed, so inner
 * scopes decide when a lock is let go. A failure is Busy when there is already a holder and Io
 * when the path cannot be opened or is refused. The pid line serves the busy message alone: a lock
 * file that merely exists, whatever it says, does not count as held.
 */
#include "storage/dirlock.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/temp_dir.h"

namespace {

using storage::LockError;
using storage_test::read_text;
using storage_test::TempDir;
using storage_test::write_text;

// The exact line a writing acquire leaves: process 321 would write "pid 321" and a newline.
std::string own_pid_line() { return "pid " + std::to_string(::getpid()) + "\n"; }

TEST(DirLock, CreatesTheDirectoryAndWritesThePidLine) {
    TempDir tmp;
    // None of the three levels exists yet, so acquire has to create the whole path before it can
    // place the lock file.
    const auto dir = tmp / "a/b/n8";
    auto lock = storage::dirlock::acquire(dir);
    ASSERT_TRUE(lock) << lock.error().message();
    EXPECT_TRUE(std::filesystem::is_directory(dir));
    EXPECT_EQ(lock->path, dir / ".corvantis-lock");
    EXPECT_EQ(read_text(dir / ".corvantis-lock"), own_pid_line());
}

TEST(DirLock, SecondAcquireInTheSameProcessIsBusyUntilTheFirstIsDropped) {
    TempDir tmp;
    {
        auto first = storage::dirlock::acquire(tmp.path());
        ASSERT_TRUE(first);
        // The holder is this same process and is refused all the same. A POSIX record lock taken
        // with fcntl would not do here, since the system grants it again to the process that
        // already has it.
        auto second = storage::dirlock::acquire(tmp.path());
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().kind, LockError::Kind::Busy);
        // The error carries the data directory, not the path of the lock file inside it.
        EXPECT_EQ(second.error().path, tmp.path());
        const std::string text = second.error().message();
        // The pid is the one that the first acquire wrote, here this process's own. The text is
        // cut before the warning so that its two parts can be checked apart.
        EXPECT_EQ(text.substr(0, text.find("\nTwo of them")), "another CORVANTISCOIN process is already using " +
                                                                  tmp.path().string() + ".\nIts process id is " +
                                                                  std::to_string(::getpid()) + ".");
        EXPECT_NE(text.find("\nTwo of them writing the same chain file will corrupt it.\nQuit the running one "
                            "first — it may still be running in the system tray, so use Quit there rather than "
                            "closing its window."),
                  std::string::npos);
    }
    // The file stays behind and is simply taken again.
    EXPECT_TRUE(std::filesystem::exists(tmp / ".corvantis-lock"));
    // The first lock was destroyed with the block above; that alone frees the directory, without
    // deleting the file.
    EXPECT_TRUE(storage::dirlock::acquire(tmp.path()));
}

TEST(DirLock, AChildProcessFindsItBusyAndTakesItOnceTheParentLetsGo) {
    TempDir tmp;
    // Forks a child that tries the lock and reports by exit status: 0 for taken, 1 for busy, 2 for
    // another error. The result is -1 if the child did not exit normally.
    auto child_result = [&]() {
        pid_t pid = ::fork();
        // _exit skips destructors and exit handlers, so the child neither deletes the directory
        // that the parent still uses nor reports test results of its own. The system drops the
        // child's lock when the process ends.
        if (pid == 0) {
            auto lock = storage::dirlock::acquire(tmp.path());
            ::_exit(lock ? 0 : lock.error().kind == LockError::Kind::Busy ? 1 : 2);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    {
        auto held = storage::dirlock::acquire(tmp.path());
        ASSERT_TRUE(held);
        // The child inherits a copy of held through the fork, yet an acquire of its own must still
        // be refused.
        EXPECT_EQ(child_result(), 1);
    }
    EXPECT_EQ(child_result(), 0);
}

TEST(DirLock, AStaleLockFileIsTakenOverWithNoRemainderOfTheOldLine) {
    TempDir tmp;
    // The planted line is longer than any new one, so a write without truncation would leave its
    // end behind. Nobody holds a lock on the file, so its text must not lead to Busy.
    write_text(tmp / ".corvantis-lock", "pid 123456789012345 left by a process that ended\n");
    auto lock = storage::dirlock::acquire(tmp.path());
    ASSERT_TRUE(lock);
    EXPECT_EQ(read_text(tmp / ".corvantis-lock"), own_pid_line());
}

// One way to occupy the lock path with something other than a plain file with a single name. name
// becomes part of the test's name, so it has to be unique and free of spaces. plant is a plain
// function pointer: its lambdas cannot capture and reach "target" through the parent of dir.
struct OddLockPath {
    const char* name;
    void (*plant)(const std::filesystem::path& dir);
};

class DirLockRefusal : public ::testing::TestWithParam<OddLockPath> {};

TEST_P(DirLockRefusal, IsRefusedNamingTheLockPathAndLeftAlone) {
    TempDir tmp;
    const auto dir = tmp / "data";
    std::filesystem::create_directories(dir);
    write_text(tmp / "target", "precious\n");
    // Planting comes after "target" is written, because a hard link can only be made to a file
    // that exists.
    GetParam().plant(dir);
    auto lock = storage::dirlock::acquire(dir);
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().kind, LockError::Kind::Io);
    EXPECT_EQ(lock.error().message(), "could not open the data directory lock: " + (dir / ".corvantis-lock").string() +
                                          " is a symlink, hard link or non-regular lock; refusing to write it");
    // An open that truncates through a link would have emptied this file before any later check
    // could refuse.
    EXPECT_EQ(read_text(tmp / "target"), "precious\n");
}

INSTANTIATE_TEST_SUITE_P(Paths, DirLockRefusal,
                         ::testing::Values(OddLockPath{"SymlinkToAFile",
                                                       [](const std::filesystem::path& dir) {
                                                           std::filesystem::create_symlink(dir.parent_path() / "target",
                                                                                           dir / ".corvantis-lock");
                                                       }},
                                           OddLockPath{"DanglingSymlink",
                                                       [](const std::filesystem::path& dir) {
                                                           // Nothing exists at "nowhere", and an ordinary
                                                           // creating open would follow the link and make a
                                                           // file there.
                                                           std::filesystem::create_symlink(dir / "nowhere",
                                                                                           dir / ".corvantis-lock");
                                                       }},
                                           OddLockPath{"SecondHardLink",
                                                       [](const std::filesystem::path& dir) {
                                                           // Both names now stand for one file, so a pid line
                                                           // written to the lock path would replace the text of
                                                           // "target".
                                                           std::filesystem::create_hard_link(
                                                               dir.parent_path() / "target", dir / ".corvantis-lock");
                                                       }},
        // A pipe must be refused without the open waiting for a writer.
                                           OddLockPath{"NamedPipe",
                                                       [](const std::filesystem::path& dir) {
                                                           // ASSERT_EQ returns from the enclosing function,
                                                           // which it may do here because the lambda returns
                                                           // void.
                                                           ASSERT_EQ(::mkfifo((dir / ".corvantis-lock").c_str(), 0600),
                                                                     0);
                                                       }}),
                         [](const ::testing::TestParamInfo<OddLockPath>& p) { return std::string(p.param.name); });

TEST(DirLock, ADirectoryAtTheLockPathFailsTheOpen) {
    TempDir tmp;
    std::filesystem::create_directories(tmp / ".corvantis-lock");
    auto lock = storage::dirlock::acquire(tmp.path());
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().kind, LockError::Kind::Io);
    // Opening a directory for writing fails with EISDIR, so this is the system's own error and not
    // the refusal text that the odd paths above get.
    EXPECT_EQ(lock.error().io.os_error, EISDIR);
}

TEST(DirLock, ACreationFailureIsAnIoError) {
    TempDir tmp;
    // A regular file stands where a parent directory is needed, so creating "file/sub" fails with
    // ENOTDIR, number 20 in the message.
    write_text(tmp / "file", "x");
    auto lock = storage::dirlock::acquire(tmp / "file/sub");
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().kind, LockError::Kind::Io);
    EXPECT_EQ(lock.error().message(), "could not open the data directory lock: " + (tmp / "file/sub").string() +
                                          ": Not a directory (os error 20)");
}

// A command that only reads takes the lock without touching the file: its
// bytes and its modification time stay those of the last writer.
TEST(DirLock, AReaderLeavesThePidLineAndTheFileTimeAsTheyWere) {
    TempDir tmp;
    write_text(tmp / ".corvantis-lock", "pid 4242\n");
    struct stat before {};
    ASSERT_EQ(::stat((tmp / ".corvantis-lock").c_str(), &before), 0);
    {
        auto lock = storage::dirlock::acquire(tmp.path(), storage::dirlock::PidLine::Leave);
        ASSERT_TRUE(lock) << lock.error().message();
        // Held all the same.
        auto second = storage::dirlock::acquire(tmp.path());
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().kind, LockError::Kind::Busy);
    }
    struct stat after {};
    ASSERT_EQ(::stat((tmp / ".corvantis-lock").c_str(), &after), 0);
    EXPECT_EQ(read_text(tmp / ".corvantis-lock"), "pid 4242\n");
    // Seconds alone would miss a rewrite within the same second, so the nanoseconds are compared
    // too.
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

// The refusal names the holder by the pid its line gives; a line that is
// not one pid names nobody.
TEST(DirLock, TheBusyRefusalNamesTheHoldersPid) {
    struct Case {
        const char* line;
        std::string who;
    };
    // "pid 7" shows that the newline is optional, and "12x" that nothing else may follow the
    // digits. The last number does not fit in 64 bits and must be dropped, not wrapped into some
    // other pid.
    const std::vector<Case> cases = {
        {"pid 4242\n", "\nIts process id is 4242."},
        {"pid 7", "\nIts process id is 7."},
        {"", ""},
        {"pid \n", ""},
        {"pid 12x\n", ""},
        {"process 9\n", ""},
        {"pid 99999999999999999999999\n", ""},
    };
    for (const Case& c : cases) {
        TempDir tmp;
        write_text(tmp / ".corvantis-lock", c.line);
        // Leave keeps the planted line in place; a writing acquire would replace it with this
        // process's own pid.
        auto held = storage::dirlock::acquire(tmp.path(), storage::dirlock::PidLine::Leave);
        ASSERT_TRUE(held);
        auto refused = storage::dirlock::acquire(tmp.path());
        ASSERT_FALSE(refused);
        const std::string text = refused.error().message();
        const std::string first = "another CORVANTISCOIN process is already using " + tmp.path().string() + ".";
        EXPECT_EQ(text.substr(0, text.find("\nTwo of them")), first + c.who) << c.line;
    }
}

}  // namespace
