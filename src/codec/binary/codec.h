// The fixed-width little-endian binary record form.
//
// A record is its fields in declaration order, back to back, with no names,
// lengths, padding or alignment: integers little-endian in their width,
// 32-byte values raw, byte strings and lists as a u64 count and the items,
// optional values as a tag byte (0 absent, 1 present and the value), unit
// enumerations as a u32 index.
//
// Records get their form as overloads of `read_bin(reader, record)`,
// `write_bin(out, record)` in this namespace. Two readers exist: one over a
// record held in memory and one over a stream that charges every read to a
// byte budget shared by the whole stream. Counts read from the input are never
// trusted for memory: a list reserves at most 1 MiB of elements before any
// arrive, so a count of 2^64 - 1 costs nothing until the input runs out.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "codec/binary/error.h"
#include "codec/io/byte_source.h"
#include "codec/try.h"
#include "types/result.h"

namespace codec::binary {

// Elements set aside for a list before they have arrived, in bytes of memory.
inline constexpr std::size_t kMaxReserveBytes = std::size_t{1} << 20;

// --- readers ------------------------------------------------------------------

// Reads a record held in memory. Bytes after the record are not looked at.
class MemoryReader {
public:
    explicit MemoryReader(std::span<const std::uint8_t> bytes) noexcept : bytes_(bytes) {}

    // A fixed-width field (integer, tag, index).
    types::Result<void, Error> read_scalar(std::uint8_t* out, std::size_t width) { return take(out, width); }
    // Bytes of a 32-byte value.
    types::Result<void, Error> read_units(std::uint8_t* out, std::size_t n) { return take(out, n); }
    // The n bytes of a byte string whose length was read.
    types::Result<void, Error> read_byte_string(std::vector<std::uint8_t>& out, std::uint64_t n) {
        if (n > bytes_.size() - pos_) return types::fail(Error{ErrorKind::unexpected_eof});
        const auto len = static_cast<std::size_t>(n);
        out.assign(bytes_.begin() + static_cast<std::ptrdiff_t>(pos_),
                   bytes_.begin() + static_cast<std::ptrdiff_t>(pos_ + len));
        pos_ += len;
        return {};
    }

    // Bytes read so far.
    std::size_t consumed() const noexcept { return pos_; }

private:
    types::Result<void, Error> take(std::uint8_t* out, std::size_t n) {
        if (n > bytes_.size() - pos_) return types::fail(Error{ErrorKind::unexpected_eof});
        std::memcpy(out, bytes_.data() + pos_, n);
        pos_ += n;
        return {};
    }

    std::span<const std::uint8_t> bytes_;
    std::size_t pos_ = 0;
};

// What a bounded stream may still deliver; shared by every read from it.
struct Budget {
    std::uint64_t remaining = 0;
};

// Reads records from a stream under a byte budget. Every read charges its
// width before it happens: a fixed-width field as a whole, the bytes of a
// 32-byte value or a byte string one by one. A read that the budget cannot
// cover fails with "the size limit has been reached", even when the stream
// holds the bytes; a stream that ends first fails with "failed to fill whole
// buffer". Reads take exactly the bytes asked for, never more.
class StreamReader {
public:
    StreamReader(ByteSource source, Budget& budget) noexcept : source_(source), budget_(&budget) {}

    types::Result<void, Error> read_scalar(std::uint8_t* out, std::size_t width) {
        if (budget_->remaining < width) return types::fail(Error{ErrorKind::size_limit});
        budget_->remaining -= width;
        return fill(out, width);
    }

    types::Result<void, Error> read_units(std::uint8_t* out, std::size_t n) {
        // Charged byte by byte: the budget may run out part way, after the
        // bytes it did cover have been read.
        const auto covered = static_cast<std::size_t>(std::min<std::uint64_t>(n, budget_->remaining));
        budget_->remaining -= covered;
        CV_TRY(fill(out, covered));
        if (covered < n) return types::fail(Error{ErrorKind::size_limit});
        return {};
    }

    types::Result<void, Error> read_byte_string(std::vector<std::uint8_t>& out, std::uint64_t n) {
        out.clear();
        // Grows with what has arrived, never more than 1 MiB ahead of it.
        while (out.size() < n) {
            const std::size_t have = out.size();
            const auto step =
                static_cast<std::size_t>(std::min<std::uint64_t>(n - have, std::max(kMaxReserveBytes, have)));
            out.resize(have + step);
            CV_TRY(read_units(out.data() + have, step));
        }
        return {};
    }

    const Budget& budget() const noexcept { return *budget_; }

private:
    types::Result<void, Error> fill(std::uint8_t* out, std::size_t n) {
        while (n != 0) {
            auto got = source_.read(out, n);
            if (!got) return types::fail(Error{ErrorKind::io, 0, 0, std::move(got).error()});
            if (*got == 0) return types::fail(Error{ErrorKind::stream_ended});
            out += *got;
            n -= *got;
        }
        return {};
    }

    ByteSource source_;
    Budget* budget_;
};

// --- writers ------------------------------------------------------------------

// Appends to a byte vector.
class Encoder {
public:
    explicit Encoder(std::vector<std::uint8_t>& out) noexcept : out_(&out) {}
    void put(const std::uint8_t* bytes, std::size_t n) { out_->insert(out_->end(), bytes, bytes + n); }

private:
    std::vector<std::uint8_t>* out_;
};

// Counts the bytes a record would take.
class SizeCounter {
public:
    void put(const std::uint8_t*, std::size_t n) noexcept { size_ += n; }
    std::uint64_t size() const noexcept { return size_; }

private:
    std::uint64_t size_ = 0;
};

// Buffers bytes for a sink; keeps the first write error for finish().
class StreamEncoder {
public:
    explicit StreamEncoder(ByteSink sink) : sink_(sink) { buffer_.reserve(kBuffer); }

    void put(const std::uint8_t* bytes, std::size_t n) {
        if (failed_) return;
        if (buffer_.size() + n > kBuffer) {
            flush();
            if (failed_) return;
        }
        if (n >= kBuffer) {
            write(std::string_view(reinterpret_cast<const char*>(bytes), n));
            return;
        }
        buffer_.append(reinterpret_cast<const char*>(bytes), n);
    }

    types::Result<void, Error> finish() {
        flush();
        if (failed_) return types::fail(Error{ErrorKind::io, 0, 0, error_});
        return {};
    }

private:
    static constexpr std::size_t kBuffer = 64 * 1024;

    void flush() {
        if (!buffer_.empty()) write(buffer_);
        buffer_.clear();
    }
    void write(std::string_view bytes) {
        if (failed_) return;
        auto r = sink_.write_all(bytes);
        if (!r) {
            failed_ = true;
            error_ = std::move(r).error();
        }
    }

    ByteSink sink_;
    std::string buffer_;
    bool failed_ = false;
    IoError error_{};
};

// --- primitives ---------------------------------------------------------------

template <class R>
types::Result<void, Error> read_bin(R& r, std::uint8_t& out) {
    return r.read_scalar(&out, 1);
}
template <class R>
types::Result<void, Error> read_bin(R& r, std::uint32_t& out) {
    std::uint8_t b[4] = {};
    CV_TRY(r.read_scalar(b, 4));
    out = static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
          static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
    return {};
}
template <class R>
types::Result<void, Error> read_bin(R& r, std::uint64_t& out) {
    std::uint8_t b[8] = {};
    CV_TRY(r.read_scalar(b, 8));
    out = 0;
    for (int i = 7; i >= 0; --i) out = (out << 8) | b[i];
    return {};
}
template <class R>
types::Result<void, Error> read_bin(R& r, std::array<std::uint8_t, 32>& out) {
    return r.read_units(out.data(), out.size());
}
template <class R>
types::Result<void, Error> read_bin(R& r, std::vector<std::uint8_t>& out) {
    std::uint64_t n = 0;
    CV_TRY(read_bin(r, n));
    return r.read_byte_string(out, n);
}

// A list: the count, then each element read by `read_element(T&)`. The count
// reserves at most 1 MiB; beyond it the list grows as elements arrive.
template <class R, class T, class F>
types::Result<void, Error> read_list(R& r, std::vector<T>& out, F&& read_element) {
    std::uint64_t n = 0;
    CV_TRY(read_bin(r, n));
    out.clear();
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, kMaxReserveBytes / sizeof(T))));
    for (std::uint64_t i = 0; i < n; ++i) {
        T element{};
        CV_TRY(read_element(element));
        out.push_back(std::move(element));
    }
    return {};
}

// A list of records in their own form.
template <class R, class T>
types::Result<void, Error> read_bin(R& r, std::vector<T>& out) {
    return read_list(r, out, [&](T& element) { return read_bin(r, element); });
}

// An optional value: tag 0 absent, tag 1 the value; any other tag is refused.
template <class R, class T>
types::Result<void, Error> read_bin(R& r, std::optional<T>& out) {
    std::uint8_t tag = 0;
    CV_TRY(read_bin(r, tag));
    if (tag == 0) {
        out.reset();
        return {};
    }
    if (tag != 1) return types::fail(Error{ErrorKind::invalid_tag, tag});
    T value{};
    CV_TRY(read_bin(r, value));
    out = std::move(value);
    return {};
}

// A unit enumeration's index, below `variants`.
template <class R>
types::Result<std::uint32_t, Error> read_variant(R& r, std::uint32_t variants) {
    std::uint32_t index = 0;
    CV_TRY(read_bin(r, index));
    if (index >= variants) return types::fail(Error{ErrorKind::invalid_variant, index, variants});
    return index;
}

template <class Out>
void write_bin(Out& out, std::uint8_t v) {
    out.put(&v, 1);
}
template <class Out>
void write_bin(Out& out, std::uint32_t v) {
    const std::uint8_t b[4] = {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
                               static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 24)};
    out.put(b, 4);
}
template <class Out>
void write_bin(Out& out, std::uint64_t v) {
    std::uint8_t b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
    out.put(b, 8);
}
template <class Out>
void write_bin(Out& out, const std::array<std::uint8_t, 32>& v) {
    out.put(v.data(), v.size());
}
template <class Out>
void write_bin(Out& out, const std::vector<std::uint8_t>& v) {
    write_bin(out, static_cast<std::uint64_t>(v.size()));
    out.put(v.data(), v.size());
}
template <class Out, class T>
void write_bin(Out& out, const std::vector<T>& list) {
    write_bin(out, static_cast<std::uint64_t>(list.size()));
    for (const T& element : list) write_bin(out, element);
}
template <class Out, class T>
void write_bin(Out& out, const std::optional<T>& v) {
    if (!v) {
        write_bin(out, std::uint8_t{0});
        return;
    }
    write_bin(out, std::uint8_t{1});
    write_bin(out, *v);
}

// --- entry points -------------------------------------------------------------

// The exact number of bytes of the record's form.
template <class T>
std::uint64_t encoded_size(const T& value) {
    SizeCounter counter;
    write_bin(counter, value);
    return counter.size();
}

// Appends the record to `out`, growing it once to the exact size.
template <class T>
void encode_into(const T& value, std::vector<std::uint8_t>& out) {
    out.reserve(out.size() + static_cast<std::size_t>(encoded_size(value)));
    Encoder e(out);
    write_bin(e, value);
}

template <class T>
std::vector<std::uint8_t> encode(const T& value) {
    std::vector<std::uint8_t> out;
    encode_into(value, out);
    return out;
}

// The record at the start of `bytes`; what follows it is not looked at.
template <class T>
types::Result<T, Error> decode(std::span<const std::uint8_t> bytes) {
    MemoryReader r(bytes);
    T out{};
    CV_TRY(read_bin(r, out));
    return out;
}

// The next record of a bounded stream.
template <class T>
types::Result<T, Error> decode(StreamReader& r) {
    T out{};
    CV_TRY(read_bin(r, out));
    return out;
}

// Writes the record to a sink when its whole size fits the budget (which it
// then takes from); fails before writing anything when it does not.
template <class T>
types::Result<void, Error> encode_bounded(const T& value, ByteSink sink, Budget& budget) {
    const std::uint64_t size = encoded_size(value);
    if (size > budget.remaining) return types::fail(Error{ErrorKind::size_limit});
    budget.remaining -= size;
    StreamEncoder e(sink);
    write_bin(e, value);
    return e.finish();
}

}  // namespace codec::binary
