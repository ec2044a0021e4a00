/*
 * Hands out an open file's bytes through one buffer that read, has_more and read_line share. They
 * take bytes between pos_ and end_ and call refill once the two meet, so the calls can be mixed
 * without losing a byte. Storage errors leave here in codec form; to_storage_error turns them
 * back.
 */
#include "storage/file_source.h"

#include <algorithm>
#include <cstring>

namespace storage {

types::Result<void, ::codec::IoError> FileSource::refill() {
    // Emptied before the read, so a failed read leaves no stale bytes to hand out.
    pos_ = end_ = 0;
    if (left_ == 0) return {};
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left_, buf_.size()));
    auto got = read_some(file_, buf_.data(), want);
    if (!got) {
        const IoError& e = got.error();
        if (e.os_error != 0) return types::fail(::codec::IoError::from_errno(e.os_error));
        return types::fail(::codec::IoError{::codec::IoErrorKind::os, 0, e.message()});
    }
    end_ = *got;
    left_ -= *got;
    // Zero bytes mean the end of the file. Clearing the allowance makes that final: later refills
    // return early even if the file grows.
    if (*got == 0) left_ = 0;
    return {};
}

types::Result<std::size_t, ::codec::IoError> FileSource::read(std::uint8_t* out, std::size_t n) {
    if (n == 0) return std::size_t{0};
    if (pos_ == end_) CV_TRY(refill());
    const std::size_t take = std::min(n, end_ - pos_);
    if (take != 0) std::memcpy(out, buf_.data() + pos_, take);
    pos_ += take;
    return take;
}

types::Result<bool, ::codec::IoError> FileSource::has_more() {
    if (pos_ == end_) CV_TRY(refill());
    return pos_ != end_;
}

types::Result<LineEnd, ::codec::IoError> read_line(FileSource& source, std::string& line, std::size_t max_bytes) {
    line.clear();
    for (;;) {
        if (source.pos_ == source.end_) {
            CV_TRY(source.refill());
            if (source.end_ == 0) return line.empty() ? LineEnd::None : LineEnd::Last;
        }
        const std::uint8_t* start = source.buf_.data() + source.pos_;
        const std::size_t avail = source.end_ - source.pos_;
        const auto* nl = static_cast<const std::uint8_t*>(std::memchr(start, '\n', avail));
        const std::size_t take = nl != nullptr ? static_cast<std::size_t>(nl - start) : avail;
        // The feed is not counted, so a line of exactly max_bytes still passes.
        if (line.size() + take > max_bytes) return LineEnd::TooLong;
        line.append(reinterpret_cast<const char*>(start), take);
        source.pos_ += take;
        if (nl != nullptr) {
            ++source.pos_;
            return LineEnd::Feed;
        }
    }
}

IoError to_storage_error(const ::codec::IoError& e) {
    if (e.kind == ::codec::IoErrorKind::os && e.os_code != 0) return IoError::from_errno(e.os_code);
    return IoError::custom(e.message());
}

}  // namespace storage
