// Errors of the binary record form.
#pragma once

#include <cstdint>
#include <string>

#include "codec/io/io_error.h"

namespace codec::binary {

enum class ErrorKind {
    unexpected_eof,   // "io error: unexpected end of file" (in memory)
    stream_ended,     // "io error: failed to fill whole buffer" (stream)
    io,               // "io error: " and the source's own message
    invalid_tag,      // "tag for enum is not valid, found {value}"
    invalid_variant,  // "invalid value: integer `{value}`, expected variant index 0 <= i < {variants}"
    size_limit,       // "the size limit has been reached"
};

struct Error {
    ErrorKind kind = ErrorKind::unexpected_eof;
    std::uint64_t value = 0;     // the tag or index found
    std::uint32_t variants = 0;  // how many variants the enumeration has
    IoError io{};                // the source's or sink's error, for ErrorKind::io

    std::string message() const;
};

}  // namespace codec::binary
