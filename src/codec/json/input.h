// Byte inputs of the JSON text reader.
//
// The reader looks at most one byte ahead and takes bytes one at a time, so an
// input never has to give up more than the reader has parsed. That is what
// lets a record be read out of the middle of a stream whose every delivered
// byte is digested: the stream stops right after the record's closing bracket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "codec/io/byte_source.h"
#include "codec/io/io_error.h"

namespace codec::json {

inline constexpr int kEnd = -1;     // peek(): the input is used up
inline constexpr int kFailed = -2;  // peek(): the source reported an error

struct TextPosition {
    std::size_t line = 1;    // 1-based
    std::size_t column = 0;  // bytes taken on this line so far
};

// A complete text or byte string in memory. Positions are worked out only
// when an error needs one.
class MemoryInput {
public:
    static constexpr bool can_fail = false;
    static constexpr bool contiguous = true;

    explicit MemoryInput(std::span<const std::uint8_t> bytes) noexcept
        : begin_(bytes.data()), p_(bytes.data()), end_(bytes.data() + bytes.size()) {}
    explicit MemoryInput(std::string_view text) noexcept
        : MemoryInput(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())) {}

    int peek() const noexcept { return p_ != end_ ? *p_ : kEnd; }
    void bump() noexcept { ++p_; }

    TextPosition position() const noexcept {
        TextPosition pos;
        for (const std::uint8_t* q = begin_; q != p_; ++q) {
            if (*q == '\n') {
                ++pos.line;
                pos.column = 0;
            } else {
                ++pos.column;
            }
        }
        return pos;
    }
    const IoError& io_error() const noexcept { return none_; }

    // Bytes taken so far.
    std::size_t offset() const noexcept { return static_cast<std::size_t>(p_ - begin_); }

    // Direct access for scanning ahead; skip_to() takes the bytes before `q`.
    const std::uint8_t* cursor() const noexcept { return p_; }
    const std::uint8_t* limit() const noexcept { return end_; }
    void skip_to(const std::uint8_t* q) noexcept { p_ = q; }

private:
    const std::uint8_t* begin_;
    const std::uint8_t* p_;
    const std::uint8_t* end_;
    IoError none_{};
};

// Pulls one byte per read from a ByteSource, after an optional prefix that
// the caller already took from the same stream (a file magic, for instance);
// positions count from the first byte of the prefix.
class StreamInput {
public:
    static constexpr bool can_fail = true;
    static constexpr bool contiguous = false;

    explicit StreamInput(ByteSource source, std::span<const std::uint8_t> prefix = {}) noexcept
        : source_(source), prefix_(prefix) {}

    int peek() {
        if (ahead_ == kNone) fill();
        return ahead_;
    }
    void bump() noexcept {
        if (ahead_ == '\n') {
            ++pos_.line;
            pos_.column = 0;
        } else {
            ++pos_.column;
        }
        ahead_ = kNone;
        ++taken_;
    }

    TextPosition position() const noexcept { return pos_; }
    const IoError& io_error() const noexcept { return error_; }

    // Bytes taken so far, the prefix included; the one looked at but not yet
    // taken is not counted.
    std::uint64_t offset() const noexcept { return taken_; }

private:
    static constexpr int kNone = -3;

    void fill() {
        if (prefix_pos_ < prefix_.size()) {
            ahead_ = prefix_[prefix_pos_++];
            return;
        }
        std::uint8_t byte = 0;
        auto got = source_.read(&byte, 1);
        if (!got) {
            error_ = std::move(got).error();
            ahead_ = kFailed;
        } else {
            ahead_ = *got == 0 ? kEnd : byte;
        }
    }

    ByteSource source_;
    std::span<const std::uint8_t> prefix_;
    std::size_t prefix_pos_ = 0;
    int ahead_ = kNone;
    TextPosition pos_{};
    std::uint64_t taken_ = 0;
    IoError error_{};
};

}  // namespace codec::json
