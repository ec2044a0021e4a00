#include "codec/string_overwrite.h"

namespace codec {

void resize_and_overwrite(std::string& s, std::size_t n, OverwriteFn write, void* context) {
#if defined(__cpp_lib_string_resize_and_overwrite)
    s.resize_and_overwrite(n, [&](char* data, std::size_t size) { return write(data, size, context); });
#else
    // A standard library without it: the same result after a fill.
    s.resize(n);
    s.resize(write(s.data(), n, context));
#endif
}

}  // namespace codec
