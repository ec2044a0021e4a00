// Errors of the desktop foundation, one fixed message per kind; `detail`
// carries the path or the toolkit's own words.
#pragma once

#include <cstdint>
#include <string>

namespace core {

enum class UiErrorKind : std::uint8_t {
    FontMissing,
    NoDisplay,
    WindowFailed,
    ImageWriteFailed,
    BadArguments,
};

struct UiError {
    UiErrorKind kind = UiErrorKind::FontMissing;
    std::string detail;

    // "could not load the font {detail}", …
    std::string message() const;
    friend bool operator==(const UiError&, const UiError&) = default;
};

}  // namespace core
