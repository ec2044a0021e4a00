// In-memory byte sources and sinks.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <string_view>

#include "codec/io/io_error.h"
#include "types/result.h"

namespace codec {

// Reads from a borrowed byte range. `max_chunk` caps each delivery so that
// readers can be exercised against sources that hand out short reads.
class MemorySource {
public:
    explicit MemorySource(std::span<const std::uint8_t> bytes,
                          std::size_t max_chunk = std::numeric_limits<std::size_t>::max()) noexcept
        : bytes_(bytes), max_chunk_(max_chunk == 0 ? 1 : max_chunk) {}
    explicit MemorySource(std::string_view text,
                          std::size_t max_chunk = std::numeric_limits<std::size_t>::max()) noexcept
        : MemorySource(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), max_chunk) {}

    types::Result<std::size_t, IoError> read(std::uint8_t* buf, std::size_t n) noexcept {
        const std::size_t take = std::min({n, bytes_.size() - pos_, max_chunk_});
        if (take != 0) std::memcpy(buf, bytes_.data() + pos_, take);
        pos_ += take;
        return take;
    }

    // Bytes handed out so far.
    std::size_t consumed() const noexcept { return pos_; }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
    std::size_t max_chunk_;
};

// Appends to a caller's string; never fails.
class StringSink {
public:
    explicit StringSink(std::string& out) noexcept : out_(&out) {}

    types::Result<void, IoError> write_all(std::string_view bytes) {
        out_->append(bytes);
        return {};
    }

    std::string& buffer() noexcept { return *out_; }

private:
    std::string* out_;
};

}  // namespace codec
