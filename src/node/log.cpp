/*
 * Formats node events as single lines for standard error, leaving out debug events and appending
 * the fields in the order given.
 */
#include "node/log.h"

#include <cstdio>

namespace node {

std::string_view level_name(LogLevel level) noexcept {
    switch (level) {
        case LogLevel::Debug: return "DEBUG";
        case LogLevel::Info: return "INFO";
        case LogLevel::Warn: return "WARN";
        case LogLevel::Error: return "ERROR";
    }
    return "INFO";
}

LogSink stderr_log() {
    return [](const LogEvent& e) {
        if (e.level == LogLevel::Debug) return;
        // The line is built whole and written by one fwrite, so that events from several threads
        // do not mix inside a line.
        std::string line(level_name(e.level));
        line += ' ';
        line += e.target;
        line += ": ";
        line += e.message;
        for (const auto& [k, v] : e.fields) {
            line += ' ';
            line += k;
            line += '=';
            line += v;
        }
        line += '\n';
        // NOLINTNEXTLINE(cert-err33-c) a log line that stderr refuses has nowhere left to be reported.
        std::fwrite(line.data(), 1, line.size(), stderr);
    };
}

}  // namespace node
