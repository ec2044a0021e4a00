#include "storage/dirlock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <string_view>

namespace storage {

std::string LockError::message() const {
    if (kind == Kind::Busy) {
        // The first line stays as the desktop's window shows it; the holder's
        // pid, when its lock file names one, follows on a line of its own.
        const std::string who = holder ? "\nIts process id is " + std::to_string(*holder) + "." : std::string();
        return "another CORVANTISCOIN process is already using " + path.string() + "." + who +
               "\nTwo of them writing the same chain file will corrupt it.\nQuit the running one first — it may "
               "still be running in the system tray, so use Quit there rather than closing its window.";
    }
    return "could not open the data directory lock: " + io.message();
}

std::string LockError::debug() const {
    if (kind == Kind::Busy) return "Busy { path: \"" + path.string() + "\" }";
    return "Io(" + io.message() + ")";
}

namespace dirlock {

namespace {

LockError io_error(IoError e) { return LockError{LockError::Kind::Io, {}, std::move(e), std::nullopt}; }

// An operating-system error about `path`, naming it.
LockError path_error(const std::filesystem::path& path, const IoError& e) {
    return io_error(IoError{e.os_error, path.string() + ": " + e.message()});
}

// The pid of the line "pid <id>" at the start of the lock file, read through
// the descriptor already open; nothing for any other content.
std::optional<std::uint64_t> holder_pid(int fd) {
    char buf[32] = {};
    const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    if (n <= 4) return std::nullopt;
    const std::string_view text(buf, static_cast<std::size_t>(n));
    if (!text.starts_with("pid ")) return std::nullopt;
    std::uint64_t pid = 0;
    std::size_t i = 4;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9' && i < 4 + 19; ++i) {
        pid = pid * 10 + static_cast<std::uint64_t>(text[i] - '0');
    }
    if (i == 4 || (i < text.size() && text[i] != '\n')) return std::nullopt;
    return pid;
}

LockError refusal(const std::filesystem::path& lock_path) {
    return io_error(
        IoError::custom(lock_path.string() + " is a symlink, hard link or non-regular lock; refusing to write it"));
}

}  // namespace

types::Result<DirLock, LockError> acquire(const std::filesystem::path& dir, PidLine pid_line) {
    if (auto made = create_dirs(dir); !made) return types::fail(path_error(dir, std::move(made).error()));
    const std::filesystem::path lock_path = dir / kLockFileName;

    struct stat st {};
    if (::lstat(lock_path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return types::fail(refusal(lock_path));

    // O_NOFOLLOW catches a link that appears after the check above;
    // O_NONBLOCK keeps a named pipe planted there from stalling the open.
    int fd;
    do {
        fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (errno == ELOOP) return types::fail(refusal(lock_path));
        return types::fail(path_error(lock_path, IoError::from_errno(errno)));
    }
    FileHandle file(fd);

    if (::fstat(file.fd(), &st) != 0) return types::fail(path_error(lock_path, IoError::from_errno(errno)));
    // Writing through a second hard link or into a device would change a
    // file somewhere else; such a lock path is left exactly as it is.
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return types::fail(refusal(lock_path));

    int rc;
    do {
        rc = ::flock(file.fd(), LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        LockError busy;
        busy.kind = LockError::Kind::Busy;
        busy.path = dir;
        busy.holder = holder_pid(file.fd());
        return types::fail(std::move(busy));
    }
    if (pid_line == PidLine::Leave) return DirLock{lock_path, std::move(file)};

    // The pid line is for people and the toolkit; failing to write it does
    // not weaken the lock, so its errors are ignored.
    const std::string line = "pid " + std::to_string(::getpid()) + "\n";
    if (::ftruncate(file.fd(), 0) == 0) {
        [[maybe_unused]] ssize_t n = ::pwrite(file.fd(), line.data(), line.size(), 0);
    }
    return DirLock{lock_path, std::move(file)};
}

}  // namespace dirlock

}  // namespace storage
