// Text formatters shared by the desktop screens. Pure; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace core::widgets {

// Decimal with "," every three digits from the right: 1234567 → "1,234,567".
std::string format_int(std::uint64_t n);

// "1.50 kH/s", "42 H/s"; the unit is picked before rounding (999.6 → "1000 H/s").
std::string format_hashrate(double rate);

// "59s ago", "1 min ago", "23 h ago", "1 d ago"; an event time of 0 is "—".
std::string ago(std::uint64_t event, std::uint64_t now);

// Texts longer than 20 bytes become the first 10, "…" and the last 6; the
// cuts move inward to UTF-8 character boundaries for non-ASCII texts.
std::string short_hex(std::string_view text);

}  // namespace core::widgets
