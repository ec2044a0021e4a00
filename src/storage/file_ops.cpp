/*
 * Wraps the POSIX calls that write, sync, rename, remove and read files, and returns failures as
 * IoError values. The writing steps hand their step and path to the caller's FileSeam before the
 * system call. write_file and replace_file_durably chain these steps and stop at the first
 * failure, while read_file_bounded builds on open_regular_for_read and read_some. FileHandle owns
 * the descriptor along the way, and BufferedFileWriter gathers small writes and passes them to
 * write_all.
 */
#include "storage/file_ops.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include <algorithm>
#include <system_error>

namespace storage {

namespace {

// Must run straight after the failing call, before another call can overwrite errno.
IoError last_error() { return IoError::from_errno(errno); }

}  // namespace

// Closes the descriptor held so far before taking the other's. Without the self check, a self-move
// would close the very descriptor it should keep.
FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
    if (this != &other) {
        reset();
        fd_ = other.release();
    }
    return *this;
}

void FileHandle::reset() noexcept {
    if (fd_ >= 0) {
        ::close(fd_);
        // -1 marks the handle as empty, so a second reset cannot close a descriptor number that
        // the system has since given to another file.
        fd_ = -1;
    }
}

types::Result<void, IoError> create_dirs(const std::filesystem::path& dir) {
    // The parent path of a bare file name is empty and means the current directory, so there is
    // nothing to create.
    if (dir.empty()) return {};
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return types::fail(IoError::from_errno(ec.value()));
    return {};
}

// mode matters only when extra_flags contains O_CREAT and a file is created, and the process umask
// still removes bits from it.
types::Result<FileHandle, IoError> open_for_write(const std::filesystem::path& path, int extra_flags, unsigned mode,
                                                  const FileSeam& seam) {
    CV_TRY(seam.check(FileStep::Open, path));
    int fd;
    do {
        fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | extra_flags, static_cast<mode_t>(mode));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return types::fail(last_error());
    return FileHandle(fd);
}

// Loops because write may take fewer bytes than offered: if 60 of 100 are taken, subspan leaves
// the last 40 for the next round. After an error, part of the data may already be in the file.
// Empty input succeeds without consulting the seam.
types::Result<void, IoError> write_all(const FileHandle& file, std::span<const std::uint8_t> bytes,
                                       const std::filesystem::path& path, const FileSeam& seam) {
    if (bytes.empty()) return {};
    CV_TRY(seam.check(FileStep::Write, path));
    while (!bytes.empty()) {
        ssize_t n = ::write(file.fd(), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return types::fail(last_error());
        }
        // A zero return sets no errno and makes no progress, so trying again could loop forever.
        if (n == 0) return types::fail(IoError::custom("failed to write whole buffer"));
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

types::Result<void, IoError> sync_file(const FileHandle& file, const std::filesystem::path& path,
                                       const FileSeam& seam) {
    CV_TRY(seam.check(FileStep::Sync, path));
    while (::fsync(file.fd()) != 0) {
        if (errno != EINTR) return types::fail(last_error());
    }
    return {};
}

types::Result<void, IoError> truncate_file(const FileHandle& file, std::uint64_t length,
                                           const std::filesystem::path& path, const FileSeam& seam) {
    CV_TRY(seam.check(FileStep::Truncate, path));
    // off_t is signed; a larger length would turn negative in the cast below, so it is refused as
    // too big first.
    if (length > static_cast<std::uint64_t>(INT64_MAX)) return types::fail(IoError::from_errno(EFBIG));
    while (::ftruncate(file.fd(), static_cast<off_t>(length)) != 0) {
        if (errno != EINTR) return types::fail(last_error());
    }
    return {};
}

// The seam is told the destination, not the source. An existing destination is replaced in one
// step, so a reader sees either the old file or the new one.
types::Result<void, IoError> rename_file(const std::filesystem::path& from, const std::filesystem::path& to,
                                         const FileSeam& seam) {
    CV_TRY(seam.check(FileStep::Rename, to));
    if (::rename(from.c_str(), to.c_str()) != 0) return types::fail(last_error());
    return {};
}

types::Result<void, IoError> remove_file(const std::filesystem::path& path, const FileSeam& seam) {
    if (!entry_exists(path)) return {};
    CV_TRY(seam.check(FileStep::Remove, path));
    // The entry may vanish between the check above and this call; ENOENT then means the goal is
    // already reached.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return types::fail(last_error());
    return {};
}

types::Result<void, IoError> sync_dir_with(const std::filesystem::path& dir, const FileSeam& seam) {
    CV_TRY(seam.check(FileStep::SyncDir, dir));
    // Lets callers pass parent_path() of a bare file name, which is empty.
    const std::filesystem::path target = dir.empty() ? std::filesystem::path(".") : dir;
    int fd;
    do {
        fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return types::fail(last_error());
    FileHandle handle(fd);
    while (::fsync(handle.fd()) != 0) {
        if (errno != EINTR) return types::fail(last_error());
    }
    return {};
}

// Truncates an existing file in place, so a failure midway leaves it partly written;
// replace_file_durably avoids this for the final path. sync covers the file itself, not its
// directory entry.
types::Result<void, IoError> write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                                        bool sync, const FileSeam& seam) {
    auto file = open_for_write(path, O_CREAT | O_TRUNC, 0666, seam);
    if (!file) return types::fail(std::move(file).error());
    CV_TRY(write_all(*file, bytes, path, seam));
    if (sync) CV_TRY(sync_file(*file, path, seam));
    return {};
}

// The order matters: the temporary is synced before the rename, so the final name never points at
// data that a power cut could still lose, and the directory is synced last to keep the rename
// itself. "a/x.json" goes through "a/x.json.tmp", in the same directory because rename cannot
// cross file systems. If only the last sync fails, the caller gets an error although the new
// content is already in place.
types::Result<void, IoError> replace_file_durably(const std::filesystem::path& path,
                                                  std::span<const std::uint8_t> bytes, const FileSeam& seam) {
    std::filesystem::path tmp = path;
    tmp += ".tmp";
    // A temporary that never replaced the file is ours to remove: left
    // behind (a full disk leaves it empty) it only takes space.
    auto placed = write_file(tmp, bytes, true, seam);
    if (placed) placed = rename_file(tmp, path, seam);
    if (!placed) {
        (void)remove_file(tmp, seam);
        return types::fail(std::move(placed).error());
    }
    return sync_dir_with(path.parent_path(), seam);
}

// Follows symbolic links. Nothing is returned for any failed stat, not just for a missing file.
std::optional<std::uint64_t> size_of(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

// Does not follow links, so a symbolic link counts as an entry even when its target is gone.
bool entry_exists(const std::filesystem::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool is_regular(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

types::Result<FileHandle, IoError> open_regular_for_read(const std::filesystem::path& path, bool follow_links) {
    // O_NONBLOCK keeps a named pipe without a writer from stalling the open. The type is then
    // checked on the open descriptor, so the check and later reads concern the same file.
    int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    if (!follow_links) flags |= O_NOFOLLOW;
    int fd;
    do {
        fd = ::open(path.c_str(), flags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return types::fail(last_error());
    FileHandle file(fd);
    struct stat st {};
    if (::fstat(file.fd(), &st) != 0) return types::fail(last_error());
    if (!S_ISREG(st.st_mode)) return types::fail(IoError::custom(path.string() + " is not a regular file"));
    // Regular files never block; the flag only guarded the open itself.
    int fl = ::fcntl(file.fd(), F_GETFL);
    if (fl >= 0) ::fcntl(file.fd(), F_SETFL, fl & ~O_NONBLOCK);
    return file;
}

// May return fewer bytes than asked for; zero for a nonzero n means the end of the file.
types::Result<std::size_t, IoError> read_some(const FileHandle& file, std::uint8_t* out, std::size_t n) {
    for (;;) {
        ssize_t got = ::read(file.fd(), out, n);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) return types::fail(last_error());
    }
}

types::Result<std::vector<std::uint8_t>, IoError> read_file_bounded(const std::filesystem::path& path,
                                                                    std::size_t max_bytes, bool follow_links) {
    auto file = open_regular_for_read(path, follow_links);
    if (!file) return types::fail(std::move(file).error());
    struct stat st {};
    if (::fstat(file->fd(), &st) != 0) return types::fail(last_error());
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > max_bytes) {
        return types::fail(IoError::custom(path.string() + " is larger than " + std::to_string(max_bytes) + " bytes"));
    }
    std::vector<std::uint8_t> out(static_cast<std::size_t>(size));
    std::size_t have = 0;
    // The file may grow while it is read; anything beyond the size seen at
    // the start counts against the same bound.
    for (;;) {
        // A full buffer does not prove the end of the file. At the bound, a one-byte probe
        // decides: a file of exactly max_bytes passes, one byte more is refused. Below the bound
        // the buffer grows and reading goes on until a read returns zero.
        if (have == out.size()) {
            if (out.size() >= max_bytes) {
                std::uint8_t probe = 0;
                auto n = read_some(*file, &probe, 1);
                if (!n) return types::fail(std::move(n).error());
                if (*n == 0) break;
                return types::fail(
                    IoError::custom(path.string() + " is larger than " + std::to_string(max_bytes) + " bytes"));
            }
            // Doubles, with at least 4096 and at most max_bytes: 100 grows to 4096 and 5000 to
            // 10000 when the bound allows.
            out.resize(std::min(max_bytes, std::max<std::size_t>(out.size() * 2, 4096)));
        }
        auto n = read_some(*file, out.data() + have, out.size() - have);
        if (!n) return types::fail(std::move(n).error());
        if (*n == 0) break;
        have += *n;
    }
    // Drops the unused tail, also when the file shrank after its size was taken.
    out.resize(have);
    return out;
}

// written_ counts bytes as they are accepted, before they reach the file. A chunk that would
// overfill the buffer first forces out the older bytes, which keeps the order; one of kCapacity or
// more then skips the buffer. A chunk that fills it exactly stays buffered.
types::Result<void, IoError> BufferedFileWriter::write(std::span<const std::uint8_t> bytes) {
    written_ += bytes.size();
    if (buf_.size() + bytes.size() > kCapacity) {
        CV_TRY(flush());
        if (bytes.size() >= kCapacity) return write_all(file_, bytes, path_, seam_);
    }
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
    return {};
}

types::Result<void, IoError> BufferedFileWriter::flush() {
    if (buf_.empty()) return {};
    auto r = write_all(file_, buf_, path_, seam_);
    // Cleared after a failure too, since part of the bytes may already be written and a second
    // flush would repeat them. The error is therefore reported only once, and the caller must not
    // drop it.
    buf_.clear();
    return r;
}

}  // namespace storage
