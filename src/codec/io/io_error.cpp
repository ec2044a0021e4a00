#include "codec/io/io_error.h"

#include <cstring>

namespace codec {

IoError IoError::from_errno(int code) {
    char buf[256];
    // The GNU strerror_r may return a static string instead of filling buf.
    const char* text = ::strerror_r(code, buf, sizeof buf);
    std::string out(text);
    out.append(" (os error ").append(std::to_string(code)).append(")");
    return IoError{IoErrorKind::os, code, std::move(out)};
}

}  // namespace codec
