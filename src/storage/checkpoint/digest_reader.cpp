/*
 * Two stacked readers: the buffered one makes the system calls, and the digest one passes its
 * results on while feeding the hash and the count.
 */
#include "storage/checkpoint/digest_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>

namespace storage::checkpoint {

types::Result<std::size_t, ::codec::IoError> BufferedFileReader::read_file(std::uint8_t* out, std::size_t n) {
    for (;;) {
        const ssize_t got = ::read(file_.fd(), out, n);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno != EINTR) return types::fail(::codec::IoError::from_errno(errno));
    }
}

types::Result<std::size_t, ::codec::IoError> BufferedFileReader::read(std::uint8_t* out, std::size_t n) {
    if (pos_ == end_) {
        // Large reads skip the buffer: copying through it would gain nothing.
        if (n >= buf_.size()) return read_file(out, n);
        auto got = read_file(buf_.data(), buf_.size());
        // pos_ still equals end_ here, so after a failed refill the next call tries the file
        // again.
        if (!got) return got;
        pos_ = 0;
        end_ = *got;
    }
    // With 100 bytes buffered, a request for 300 gets 100 and no new file read.
    const std::size_t take = std::min(n, end_ - pos_);
    if (take != 0) std::memcpy(out, buf_.data() + pos_, take);
    pos_ += take;
    return take;
}

types::Result<std::size_t, ::codec::IoError> CheckpointDigestReader::read(std::uint8_t* out, std::size_t n) {
    auto got = inner_.read(out, n);
    if (!got) return got;
    // Takes *got, not n, because a read may come back short.
    hasher_.update(std::span<const std::uint8_t>(out, *got));
    count_ += *got;
    return got;
}

}  // namespace storage::checkpoint
