// Non-owning handles on anything that yields or takes bytes.
//
// The JSON stream reader and the bounded binary reader pull their bytes through
// a ByteSource; a checkpoint reader that digests what it hands out, a plain
// file or a test buffer all fit behind it without sharing a base class.
// A source's read returns how many bytes it delivered (0 only at the end) and
// may deliver fewer than asked for; a sink's write_all takes every byte or fails.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

#include "codec/io/io_error.h"
#include "types/result.h"

namespace codec {

template <class T>
concept ReadsBytes = requires(T& t, std::uint8_t* buf, std::size_t n) {
    { t.read(buf, n) } -> std::same_as<types::Result<std::size_t, IoError>>;
};

template <class T>
concept WritesBytes = requires(T& t, std::string_view bytes) {
    { t.write_all(bytes) } -> std::same_as<types::Result<void, IoError>>;
};

class ByteSource {
public:
    template <class T>
        requires(!std::is_same_v<std::remove_cvref_t<T>, ByteSource> && ReadsBytes<T>)
    ByteSource(T& source) noexcept  // NOLINT: implicit on purpose, it is a reference
        : ctx_(&source), read_(&call<T>) {}

    types::Result<std::size_t, IoError> read(std::uint8_t* buf, std::size_t n) { return read_(ctx_, buf, n); }

private:
    template <class T>
    static types::Result<std::size_t, IoError> call(void* ctx, std::uint8_t* buf, std::size_t n) {
        return static_cast<T*>(ctx)->read(buf, n);
    }

    void* ctx_;
    types::Result<std::size_t, IoError> (*read_)(void*, std::uint8_t*, std::size_t);
};

class ByteSink {
public:
    template <class T>
        requires(!std::is_same_v<std::remove_cvref_t<T>, ByteSink> && WritesBytes<T>)
    ByteSink(T& sink) noexcept  // NOLINT: implicit on purpose, it is a reference
        : ctx_(&sink), write_(&call<T>) {}

    types::Result<void, IoError> write_all(std::string_view bytes) { return write_(ctx_, bytes); }

private:
    template <class T>
    static types::Result<void, IoError> call(void* ctx, std::string_view bytes) {
        return static_cast<T*>(ctx)->write_all(bytes);
    }

    void* ctx_;
    types::Result<void, IoError> (*write_)(void*, std::string_view);
};

}  // namespace codec
