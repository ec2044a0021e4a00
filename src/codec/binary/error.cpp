/*
 * Renders an error as text, drawing on the fields its kind uses: the tag or index found, the
 * variant count, or the wrapped I/O error.
 */
#include "codec/binary/error.h"

namespace codec::binary {

std::string Error::message() const {
    switch (kind) {
        case ErrorKind::unexpected_eof: return "io error: unexpected end of file";
        case ErrorKind::stream_ended: return "io error: failed to fill whole buffer";
        case ErrorKind::io: return "io error: " + io.message();
        case ErrorKind::invalid_tag: return "tag for enum is not valid, found " + std::to_string(value);
        case ErrorKind::invalid_variant:
            return "invalid value: integer `" + std::to_string(value) + "`, expected variant index 0 <= i < " +
                   std::to_string(variants);
        case ErrorKind::size_limit: return "the size limit has been reached";
    }
    // Reached only by a value outside the enumeration, as each case above returns.
    return "the size limit has been reached";
}

}  // namespace codec::binary
