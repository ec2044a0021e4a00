// The file operations the chain store makes on a data directory.
//
// Every change goes through here so that one seam can stop it: tests hand a
// FileSeam to a save and make a chosen step fail, and every step after it
// too, which leaves the directory exactly as a crash at that instant would
// (nothing that the failing save would have tidied up afterwards happens).
//
// Readers are bounded: they refuse files above a caller-given size before
// allocating, open without blocking (a named pipe must not stall a load)
// and accept only regular files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "storage/error.h"
#include "types/result.h"
#include "types/utf8.h"

namespace storage {

enum class FileStep : std::uint8_t {
    Open,      // creating or opening a file for writing
    Write,     // writing bytes (once per buffer emptied)
    Sync,      // forcing a file to stable storage
    Truncate,  // setting a file's length
    Rename,    // moving a file into place
    Remove,    // deleting a file
    SyncDir,   // forcing a directory to stable storage
};

// Consulted before every change; a non-zero result is the errno the step
// fails with. An empty seam lets everything through.
struct FileSeam {
    std::function<int(FileStep, const std::filesystem::path&)> before;

    types::Result<void, IoError> check(FileStep step, const std::filesystem::path& path) const {
        if (before) {
            if (int e = before(step, path); e != 0) return types::fail(IoError::from_errno(e));
        }
        return {};
    }
};

// An owned file descriptor; closing it releases any lock taken on it.
class FileHandle {
public:
    FileHandle() = default;
    explicit FileHandle(int fd) noexcept : fd_(fd) {}
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    FileHandle(FileHandle&& other) noexcept : fd_(other.release()) {}
    FileHandle& operator=(FileHandle&& other) noexcept;
    ~FileHandle() { reset(); }

    int fd() const noexcept { return fd_; }
    bool is_open() const noexcept { return fd_ >= 0; }
    int release() noexcept {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset() noexcept;

private:
    int fd_ = -1;
};

// Creates `dir` and every missing parent, 0777 before the umask.
types::Result<void, IoError> create_dirs(const std::filesystem::path& dir);

// Opens `path` for writing (O_WRONLY | O_CLOEXEC | extra_flags) with `mode`
// for a new file. O_CREAT and O_TRUNC come from the caller.
types::Result<FileHandle, IoError> open_for_write(const std::filesystem::path& path, int extra_flags, unsigned mode,
                                                  const FileSeam& seam);
types::Result<void, IoError> write_all(const FileHandle& file, std::span<const std::uint8_t> bytes,
                                       const std::filesystem::path& path, const FileSeam& seam);
// fsync, retried while interrupted.
types::Result<void, IoError> sync_file(const FileHandle& file, const std::filesystem::path& path, const FileSeam& seam);
types::Result<void, IoError> truncate_file(const FileHandle& file, std::uint64_t length,
                                           const std::filesystem::path& path, const FileSeam& seam);
types::Result<void, IoError> rename_file(const std::filesystem::path& from, const std::filesystem::path& to,
                                         const FileSeam& seam);
// Absence counts as success.
types::Result<void, IoError> remove_file(const std::filesystem::path& path, const FileSeam& seam);
// Opens the directory read-only and forces it to stable storage.
types::Result<void, IoError> sync_dir_with(const std::filesystem::path& dir, const FileSeam& seam);

// Creates or truncates `path` (0666 before the umask), writes `bytes` and,
// when `sync` is set, forces the file to stable storage.
types::Result<void, IoError> write_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                                        bool sync, const FileSeam& seam);

// Writes `bytes` to `path` through `path`.tmp: create, write, sync, rename,
// then sync the directory. The old file stays whole until the rename.
types::Result<void, IoError> replace_file_durably(const std::filesystem::path& path,
                                                  std::span<const std::uint8_t> bytes, const FileSeam& seam);

// Size as the file system reports it, following links; none when the entry
// cannot be examined.
std::optional<std::uint64_t> size_of(const std::filesystem::path& path);
// True when the entry exists in any form (not following a final link).
bool entry_exists(const std::filesystem::path& path);
// True when `path`, followed through links, is a regular file.
bool is_regular(const std::filesystem::path& path);

// Opens a regular file for reading without blocking on a named pipe.
// follow_links false refuses a symbolic link as the last component.
types::Result<FileHandle, IoError> open_regular_for_read(const std::filesystem::path& path, bool follow_links = true);
// The whole file, refusing one above max_bytes (as invalid data) before
// anything is allocated for it.
types::Result<std::vector<std::uint8_t>, IoError> read_file_bounded(const std::filesystem::path& path,
                                                                    std::size_t max_bytes, bool follow_links = true);
// read(2) retried while interrupted; 0 at the end.
types::Result<std::size_t, IoError> read_some(const FileHandle& file, std::uint8_t* out, std::size_t n);

using types::is_valid_utf8;

// A write buffer of 8 KiB in front of one open file; each emptying of the
// buffer is one Write step of the seam.
class BufferedFileWriter {
public:
    static constexpr std::size_t kCapacity = 8 * 1024;

    // The seam is copied: a writer may outlive the options it was made from.
    BufferedFileWriter(const FileHandle& file, std::filesystem::path path, FileSeam seam)
        : file_(file), path_(std::move(path)), seam_(std::move(seam)) {
        buf_.reserve(kCapacity);
    }

    types::Result<void, IoError> write(std::span<const std::uint8_t> bytes);
    types::Result<void, IoError> flush();
    // Bytes handed to write() so far, buffered or not.
    std::uint64_t written() const noexcept { return written_; }

private:
    const FileHandle& file_;
    std::filesystem::path path_;
    FileSeam seam_;
    std::vector<std::uint8_t> buf_;
    std::uint64_t written_ = 0;
};

}  // namespace storage
