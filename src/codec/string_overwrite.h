// Growing a string for output that is written over at once.
//
// std::string::resize fills what it adds, and the compact decoder then
// writes over every byte of it: for a page of blocks the fill alone cost
// about a tenth of the decoding. The standard library's
// resize_and_overwrite leaves the new characters to the writer; libstdc++
// 12 offers it only to C++23, so it is reached through one small file
// compiled as such (see CMakeLists.txt).
#pragma once

#include <cstddef>
#include <string>

namespace codec {

// `write(data, n, context)` gets the string's `n` characters, the first
// s.size() of them as they were, writes the rest and returns how many the
// string keeps (at most `n`). It must not read a character it has not
// written past the old size.
using OverwriteFn = std::size_t (*)(char* data, std::size_t n, void* context);
void resize_and_overwrite(std::string& s, std::size_t n, OverwriteFn write, void* context);

template <class Write>
void resize_and_overwrite(std::string& s, std::size_t n, Write& write) {
    resize_and_overwrite(
        s, n, [](char* data, std::size_t size, void* context) { return (*static_cast<Write*>(context))(data, size); },
        &write);
}

}  // namespace codec
