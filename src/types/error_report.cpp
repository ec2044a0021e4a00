/*
 * Lays out an error report by sending the message and each cause through append_lines(), with
 * prefixes that decide the indentation.
 */
#include "types/error_report.h"

#include <string_view>

namespace types {

namespace {

// Appends `text`, its first line after `first` and the later ones after `rest`.
void append_lines(std::string& out, std::string_view first, std::string_view rest, std::string_view text) {
    // With first "A" and rest "B", the text "x\ny" becomes "Ax" and "By". Empty text still gives
    // one line, and a final line feed gives an extra line holding only `rest`.
    out += first;
    std::size_t start = 0;
    while (true) {
        const std::size_t nl = text.find('\n', start);
        out += text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        out += '\n';
        if (nl == std::string_view::npos) break;
        start = nl + 1;
        out += rest;
    }
}

}  // namespace

std::string format_error_report(const ErrorReport& report) {
    std::string out;
    append_lines(out, "Error: ", "", report.message);
    if (report.causes.empty()) return out;
    out += "\nCaused by:\n";
    if (report.causes.size() == 1) {
        append_lines(out, "    ", "    ", report.causes.front());
        return out;
    }
    for (std::size_t i = 0; i < report.causes.size(); ++i) {
        std::string number = std::to_string(i);
        // The size test keeps the unsigned subtraction from wrapping around when a number has more
        // than five digits.
        std::string prefix(number.size() < 5 ? 5 - number.size() : 0, ' ');
        prefix += number;
        prefix += ": ";
        // Seven spaces match the five columns of the number plus ": ".
        append_lines(out, prefix, "       ", report.causes[i]);
    }
    return out;
}

}  // namespace types
