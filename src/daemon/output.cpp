#include <cstdio>
#include <string>

#include "daemon/daemon.h"

namespace corvantisd {

std::string report_line(std::string_view label, std::string_view value) {
    std::string line(label);
    if (line.size() < 15) line.append(15 - line.size(), '.');
    line += ' ';
    line += value;
    return line;
}

void print_line(std::string_view text) {
    std::string line(text);
    line += '\n';
    // A report line that cannot be written has nowhere else to go.
    // NOLINTNEXTLINE(cert-err33-c)
    std::fwrite(line.data(), 1, line.size(), stdout);
    // NOLINTNEXTLINE(cert-err33-c)
    std::fflush(stdout);
}

namespace {

// Further lines of a multi-line cause keep the depth of its first line.
std::string indent_rest(const std::string& text, std::size_t depth) {
    std::string out;
    for (char c : text) {
        out += c;
        if (c == '\n') out.append(depth, ' ');
    }
    return out;
}

}  // namespace

std::string render_failure(const Failure& failure) {
    std::string out = "Error: " + failure.message + "\n";
    if (failure.causes.empty()) return out;
    out += "\nCaused by:\n";
    if (failure.causes.size() == 1) {
        out += "    " + indent_rest(failure.causes[0], 4) + "\n";
        return out;
    }
    for (std::size_t i = 0; i < failure.causes.size(); ++i) {
        std::string number = std::to_string(i);
        if (number.size() < 5) number.insert(0, 5 - number.size(), ' ');
        out += number + ": " + indent_rest(failure.causes[i], 7) + "\n";
    }
    return out;
}

}  // namespace corvantisd
