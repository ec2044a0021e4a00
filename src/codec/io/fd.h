// Byte sources and sinks over POSIX file descriptors. The descriptor stays
// owned by the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "codec/io/io_error.h"
#include "types/result.h"

namespace codec {

// One read(2) per call, retried on EINTR; no buffering, so a reader that takes
// one byte at a time never consumes more of the file than it parsed.
class FdSource {
public:
    explicit FdSource(int fd) noexcept : fd_(fd) {}
    types::Result<std::size_t, IoError> read(std::uint8_t* buf, std::size_t n) noexcept;

private:
    int fd_;
};

// Buffers writes and hands them to write(2) in large pieces. Call flush() before
// the descriptor is closed; the destructor does not write.
class FdSink {
public:
    explicit FdSink(int fd, std::size_t buffer_size = 64 * 1024);
    types::Result<void, IoError> write_all(std::string_view bytes);
    types::Result<void, IoError> flush();

private:
    types::Result<void, IoError> write_through(std::string_view bytes);

    int fd_;
    std::size_t capacity_;
    std::string buffer_;
};

}  // namespace codec
