/*
 * Reads unsigned decimal text one digit at a time, and wraps that reader in a CLI11 validator that
 * either returns an error message or rewrites the option's text.
 */
#include "cmdline/decimal.h"

#include <string>

namespace cmdline {

std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max) {
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

CLI::Validator decimal(std::uint64_t max) {
    return {[max](std::string& text) -> std::string {
                const std::optional<std::uint64_t> value = parse_decimal(text, max);
                if (!value) return "'" + text + "' is not a decimal number from 0 to " + std::to_string(max);
                // "007" is rewritten here to "7"; the empty string returned next is how a CLI11
                // validator reports success.
                text = std::to_string(*value);
                return {};
            },
            // No description: the help shows the option's value name alone.
            ""};
}

}  // namespace cmdline
