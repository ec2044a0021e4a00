// Unsigned numbers on the command line: decimal digits only.
//
// The parser's own integer conversion follows C's strtoull with base 0, so
// "010" would be read as octal 8 and "0x10" as 16, "-1" would wrap and
// "1e3" would be taken as a float. Every unsigned option of every program
// goes through this one rule instead.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace cmdline {

// The value of `text` when it is one or more ASCII digits, read as decimal
// (leading zeros included), no larger than `max`; otherwise nothing.
std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max);

// A validator for an option of at most `max`, to be given to the option's
// transform() (check() would hand it a copy): it rewrites the accepted text
// to its plain decimal form, so that the parser's conversion that runs after
// it sees no leading zero to take for an octal prefix.
CLI::Validator decimal(std::uint64_t max);

template <class T>
CLI::Validator decimal_for() {
    static_assert(std::numeric_limits<T>::is_integer && !std::numeric_limits<T>::is_signed);
    return decimal(std::numeric_limits<T>::max());
}

}  // namespace cmdline
