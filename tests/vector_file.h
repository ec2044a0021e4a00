// Reads a fixture kept in tests/vectors/. A missing or unreadable file is
// reported with its full path so the failing test says what it could not open,
// and callers stop before touching what they failed to read.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace corvantis_test {

inline std::string vector_path(const std::string& name) { return std::string(CORVANTIS_VECTORS_DIR) + "/" + name; }

// Fills `text` with the whole file; fails the calling test with the path on any error.
inline ::testing::AssertionResult read_vector_file(const std::string& name, std::string& text) {
    const std::string path = vector_path(name);
    std::ifstream in(path, std::ios::binary);
    if (!in) return ::testing::AssertionFailure() << "cannot open vector file " << path;
    std::stringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return ::testing::AssertionFailure() << "cannot read vector file " << path;
    text = ss.str();
    if (text.empty()) return ::testing::AssertionFailure() << "vector file " << path << " is empty";
    return ::testing::AssertionSuccess();
}

}  // namespace corvantis_test
