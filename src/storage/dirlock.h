// The exclusive lock that allows one process per data directory.
//
// Two processes writing one block file would corrupt it, so every program
// that changes a data directory holds this lock for as long as it works in
// it. The lock is an advisory flock on ".corvantis-lock": it lasts while the
// DirLock lives and the operating system drops it with the last descriptor,
// so a crashed holder never leaves the directory locked. The file itself
// stays behind with the text "pid <id>\n" of its last holder, which the
// operator toolkit reads, and which a refused acquire reads to name the
// process in the way.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "storage/error.h"
#include "storage/file_ops.h"
#include "types/result.h"

namespace storage {

struct LockError {
    enum class Kind : std::uint8_t {
        Busy,  // another open file holds the lock; path is the data directory, holder the pid its line names
        Io,    // anything else, the refusal of a linked or odd lock file included
    };

    Kind kind = Kind::Io;
    std::filesystem::path path;
    IoError io;
    std::optional<std::uint64_t> holder;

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

// Whether the holder writes its pid line. A command that only reads the
// directory leaves the file as the last writer left it.
enum class PidLine : std::uint8_t { Write, Leave };

// Creates `dir` when missing and takes its lock without waiting. A second
// acquire of the same directory fails with Busy, in this process or any
// other, while the first DirLock lives.
types::Result<DirLock, LockError> acquire(const std::filesystem::path& dir, PidLine pid_line = PidLine::Write);

}  // namespace dirlock

}  // namespace storage
