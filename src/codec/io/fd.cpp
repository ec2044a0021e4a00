#include "codec/io/fd.h"

#include <unistd.h>
#include <cerrno>

namespace codec {

types::Result<std::size_t, IoError> FdSource::read(std::uint8_t* buf, std::size_t n) noexcept {
    for (;;) {
        const ssize_t got = ::read(fd_, buf, n);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) return types::fail(IoError::from_errno(errno));
    }
}

FdSink::FdSink(int fd, std::size_t buffer_size) : fd_(fd), capacity_(buffer_size) { buffer_.reserve(capacity_); }

types::Result<void, IoError> FdSink::write_all(std::string_view bytes) {
    if (buffer_.size() + bytes.size() <= capacity_) {
        buffer_.append(bytes);
        return {};
    }
    CV_TRY(flush());
    if (bytes.size() >= capacity_) return write_through(bytes);
    buffer_.append(bytes);
    return {};
}

types::Result<void, IoError> FdSink::flush() {
    // The buffer is dropped even when the write fails: its owner abandons the
    // file on an error, and a retry must not write the same bytes twice.
    auto written = write_through(buffer_);
    buffer_.clear();
    return written;
}

types::Result<void, IoError> FdSink::write_through(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t put = ::write(fd_, bytes.data(), bytes.size());
        if (put < 0) {
            if (errno == EINTR) continue;
            return types::fail(IoError::from_errno(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(put));
    }
    return {};
}

}  // namespace codec
