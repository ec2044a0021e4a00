// The one error type of every JSON reader.
//
// Readers of text, bytes and streams record where they stopped; readers of an
// already parsed tree have no position to give. Messages follow the fixed
// wording that other nodes and tools compare against, so the text is kept
// apart from the position and joined only in message().
#pragma once

#include <cstddef>
#include <string>

#include "codec/io/io_error.h"

namespace codec::json {

enum class ErrorCategory {
    syntax,  // malformed JSON text
    data,    // well-formed JSON of the wrong shape for the record
    eof,     // the text ended inside a value
    io,      // the stream could not be read
};

struct Error {
    ErrorCategory category = ErrorCategory::data;
    std::string text;
    std::size_t line = 0;  // 1-based; 0 when the source has no positions
    std::size_t column = 0;
    IoError io{};  // the stream's own error, for ErrorCategory::io

    // text, followed by " at line L column C" when a position is known.
    std::string message() const;
};

}  // namespace codec::json
