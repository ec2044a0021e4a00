// The display tests' window-manager side: xdotool lines run through the
// shell, and the wait for a window to be mapped.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace core::test {

// Standard output of a command (a fixed xdotool line).
inline std::string capture(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    ::pclose(p);
    return out;
}

// The first window whose name holds `name`, waited for up to `limit`.
inline std::string find_window(const std::string& name, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        std::string id = capture("xdotool search --name '" + name + "' 2>/dev/null");
        if (const auto nl = id.find('\n'); nl != std::string::npos) id.resize(nl);
        if (!id.empty()) return id;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return {};
}

}  // namespace core::test
