// The exclusive lock that allows one process per data directory.
//
// Two processes writing one block file would corrupt it, so every program
// that changes a data directory holds this lock for as long as it works in
// it. The lock is an advisory flock on ".corvantis-lock": it lasts while the
// DirLock lives and the operating system drops it with the last descriptor,
// so a crashed holder never leaves the directory locked. The file itself
// stays behind with the text "pid <id>\n" of its last holder, which the
// operator toolkit reads; the lock never reads it back.
#pragma once

#include <filesystem>
#include <string>

#include "storage/error.h"
#include "storage/file_ops.h"
#include "types/result.h"

namespace storage {

struct LockError {
    enum class Kind : std::uint8_t {
        Busy,  // another open file holds the lock; path is the data directory
        Io,    // anything else, the refusal of a linked or odd lock file included
    };

    Kind kind = Kind::Io;
    std::filesystem::path path;
    IoError io;

    std::string message() const;
    // Variant name and field, for logs.
    std::string debug() const;

    friend bool operator==(const LockError&, const LockError&) = default;
};

struct DirLock {
    std::filesystem::path path;  // the lock file
    FileHandle file;
};

namespace dirlock {

inline constexpr const char* kLockFileName = ".corvantis-lock";

// Creates `dir` when missing and takes its lock without waiting. A second
// acquire of the same directory fails with Busy, in this process or any
// other, while the first DirLock lives.
types::Result<DirLock, LockError> acquire(const std::filesystem::path& dir);

}  // namespace dirlock

}  // namespace storage
