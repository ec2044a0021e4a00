// The error of a byte source or sink: an operating-system failure, a short
// stream, or data the sink refuses.
#pragma once

#include <string>

namespace codec {

enum class IoErrorKind {
    os,              // a failed system call; `os_code` holds errno
    unexpected_eof,  // the source ended before the bytes asked for
    invalid_data,    // the sink refused the bytes (a capped buffer)
};

struct IoError {
    IoErrorKind kind = IoErrorKind::os;
    int os_code = 0;
    std::string text;

    // "Permission denied (os error 13)" for system failures, the fixed text otherwise.
    static IoError from_errno(int code);
    static IoError invalid_data(std::string text) { return IoError{IoErrorKind::invalid_data, 0, std::move(text)}; }
    static IoError unexpected_eof(std::string text) { return IoError{IoErrorKind::unexpected_eof, 0, std::move(text)}; }

    const std::string& message() const { return text; }
};

}  // namespace codec
