// A buffered byte source over an open file, optionally limited to its first
// bytes (the committed length of a block file), and a bounded line reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "codec/io/io_error.h"
#include "storage/file_ops.h"
#include "types/result.h"

namespace storage {

enum class LineEnd : std::uint8_t {
    Feed,     // the line ended at a line feed (not kept)
    Last,     // the source ended after at least one byte of this line
    None,     // the source ended; no line
    TooLong,  // the line passed the bound; the source is left inside it
};

class FileSource;

// The next line of `source` into `line`, never longer than max_bytes.
types::Result<LineEnd, ::codec::IoError> read_line(FileSource& source, std::string& line, std::size_t max_bytes);

class FileSource {
public:
    static constexpr std::size_t kBuffer = 8 * 1024;

    explicit FileSource(const FileHandle& file, std::uint64_t limit = std::numeric_limits<std::uint64_t>::max())
        : file_(file), left_(limit), buf_(kBuffer) {}

    // Up to n bytes; 0 only at the end of the file or of the limit.
    types::Result<std::size_t, ::codec::IoError> read(std::uint8_t* out, std::size_t n);
    // True when at least one more byte can be read.
    types::Result<bool, ::codec::IoError> has_more();

private:
    friend types::Result<LineEnd, ::codec::IoError> read_line(FileSource&, std::string&, std::size_t);
    types::Result<void, ::codec::IoError> refill();

    const FileHandle& file_;
    std::uint64_t left_;  // bytes the limit still allows from the file
    std::vector<std::uint8_t> buf_;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
};

// The storage form of a codec stream error.
IoError to_storage_error(const ::codec::IoError& e);

}  // namespace storage
