// The error report of the small programs (the receipt verifier, the till):
// "Error: " and the message, then, when there are causes, a blank line,
// "Caused by:" and the causes outermost first. One cause is indented by four
// spaces; two or more are numbered from 0, the number right-aligned in five
// columns. A cause of several lines keeps its later lines under its text.
#pragma once

#include <string>
#include <vector>

namespace types {

struct ErrorReport {
    std::string message;
    std::vector<std::string> causes;  // outermost first
};

// The whole report, each line ended by a line feed.
std::string format_error_report(const ErrorReport& report);

}  // namespace types
