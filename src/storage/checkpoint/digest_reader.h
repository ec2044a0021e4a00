// Byte sources over an opened snapshot file.
//
// BufferedFileReader is the plain reader: an 8 KiB buffer in front of the
// file, which it owns and closes. CheckpointDigestReader wraps one and hashes
// what it hands out, so that the import authenticates a snapshot in the same
// pass that parses it: the digest and the count cover exactly the bytes its
// caller consumed, in file order, however the reads were split, and nothing
// the buffer fetched ahead of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "codec/io/io_error.h"
#include "crypto/blake3.h"
#include "storage/file_ops.h"
#include "types/result.h"

namespace storage::checkpoint {

// The read buffer of every snapshot reader.
inline constexpr std::size_t SNAPSHOT_READ_BUFFER = 8 * 1024;

class BufferedFileReader {
public:
    explicit BufferedFileReader(FileHandle file, std::size_t capacity = SNAPSHOT_READ_BUFFER)
        : file_(std::move(file)), buf_(capacity == 0 ? 1 : capacity) {}

    BufferedFileReader(BufferedFileReader&&) noexcept = default;
    BufferedFileReader& operator=(BufferedFileReader&&) noexcept = default;

    // Up to n bytes; 0 only at the end of the file. When the buffer is empty
    // and the caller asks for at least a buffer's worth, the file is read
    // straight into the caller's memory; otherwise an empty buffer is
    // refilled with one read of the file and served from. Interrupted reads
    // are retried; any other failure is returned and delivers nothing.
    types::Result<std::size_t, ::codec::IoError> read(std::uint8_t* out, std::size_t n);

    std::size_t capacity() const noexcept { return buf_.size(); }

private:
    types::Result<std::size_t, ::codec::IoError> read_file(std::uint8_t* out, std::size_t n);

    FileHandle file_;
    std::vector<std::uint8_t> buf_;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
};

class CheckpointDigestReader {
public:
    explicit CheckpointDigestReader(BufferedFileReader inner) : inner_(std::move(inner)) {}
    explicit CheckpointDigestReader(FileHandle file, std::size_t capacity = SNAPSHOT_READ_BUFFER)
        : inner_(std::move(file), capacity) {}

    // Reads exactly as the inner reader does; the bytes delivered are hashed
    // and counted. An error of the inner reader is returned unchanged, and
    // that call hashes and counts nothing.
    types::Result<std::size_t, ::codec::IoError> read(std::uint8_t* out, std::size_t n);

    // Bytes delivered so far.
    std::uint64_t count() const noexcept { return count_; }
    // Plain BLAKE3 of the bytes delivered so far; reading may go on after it.
    crypto::Blake3Digest digest() const noexcept { return hasher_.finalize(); }

private:
    BufferedFileReader inner_;
    crypto::Blake3 hasher_;
    std::uint64_t count_ = 0;
};

}  // namespace storage::checkpoint
