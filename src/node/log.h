// Structured log events of the node. The node never writes to a terminal
// itself: whoever starts it (daemon, desktop, tests) hands in a sink, and
// the program decides on filtering and colour.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace node {

enum class LogLevel : std::uint8_t { Debug, Info, Warn, Error };

std::string_view level_name(LogLevel level) noexcept;

struct LogEvent {
    LogLevel level = LogLevel::Info;
    std::string_view target;  // the component: "node::runtime", ...
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;
};

using LogSink = std::function<void(const LogEvent&)>;

// Writes info and above to standard error, one line per event:
// "<LEVEL> <target>: <message> key=value ...".
LogSink stderr_log();

inline constexpr std::string_view kRuntimeTarget = "node::runtime";

// A sink with a short way to emit events; an empty sink drops them.
struct Logger {
    LogSink sink;

    void emit(LogLevel level, std::string message, std::vector<std::pair<std::string, std::string>> fields = {}) const {
        if (!sink) return;
        sink(LogEvent{level, kRuntimeTarget, std::move(message), std::move(fields)});
    }
    void debug(std::string m) const { emit(LogLevel::Debug, std::move(m)); }
    void info(std::string m) const { emit(LogLevel::Info, std::move(m)); }
    void warn(std::string m) const { emit(LogLevel::Warn, std::move(m)); }
    void error(std::string m) const { emit(LogLevel::Error, std::move(m)); }
};

}  // namespace node
