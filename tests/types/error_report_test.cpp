// The error report of the small programs: how causes are laid out by count
// and how a cause of several lines continues.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "types/error_report.h"

namespace {

TEST(ErrorReport, LayoutByNumberOfCauses) {
    struct Case {
        types::ErrorReport report;
        std::string text;
    };
    std::vector<std::string> eleven;
    for (int i = 0; i < 11; ++i) eleven.push_back("c" + std::to_string(i));
    std::string eleven_text = "Error: top\n\nCaused by:\n";
    for (int i = 0; i < 11; ++i) {
        eleven_text += (i < 10 ? "    " : "   ") + std::to_string(i) + ": c" + std::to_string(i) + "\n";
    }
    const std::vector<Case> cases = {
        {{"top", {}}, "Error: top\n"},
        {{"top", {"why"}}, "Error: top\n\nCaused by:\n    why\n"},
        {{"top", {"outer", "inner"}}, "Error: top\n\nCaused by:\n    0: outer\n    1: inner\n"},
        {{"top", {"line one\nline two"}}, "Error: top\n\nCaused by:\n    line one\n    line two\n"},
        {{"top", {"a\nb", "c"}}, "Error: top\n\nCaused by:\n    0: a\n       b\n    1: c\n"},
        {{"top", eleven}, eleven_text},
    };
    for (const Case& c : cases) EXPECT_EQ(types::format_error_report(c.report), c.text);
}

}  // namespace
