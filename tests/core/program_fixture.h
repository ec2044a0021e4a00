// Driving the shipped corvantis-core from a test under a virtual display:
// the child process with its output in a file, the environment it gets,
// and the xdotool look-ups of its windows. Every wait is bounded.
#pragma once

#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "child_process.h"
#include "storage/temp_dir.h"
#include "xdotool.h"

extern char** environ;

namespace program_test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The environment of the test with these names set to these values, or
// removed when the value is null.
inline std::vector<std::string> environment(const std::vector<std::pair<std::string, const char*>>& changes) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        bool changed = false;
        for (const auto& [name, value] : changes) changed |= entry.rfind(name + "=", 0) == 0;
        if (!changed) env.push_back(entry);
    }
    for (const auto& [name, value] : changes) {
        if (value != nullptr) env.push_back(name + "=" + value);
    }
    return env;
}

struct Child {
    pid_t pid = -1;
    fs::path out;
    int status = -1;

    // Reaps the process if it has ended; true when it has.
    bool ended() {
        if (status >= 0) return true;
        int st = 0;
        if (::waitpid(pid, &st, WNOHANG) != pid) return false;
        status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return true;
    }
    bool wait_end(std::chrono::seconds limit) {
        const auto end = Clock::now() + limit;
        while (!ended() && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return ended();
    }
};

// `program` with `args`, its output (both streams) in a new file in `dir`.
inline Child start(const std::string& program, const fs::path& dir, const std::vector<std::string>& args,
                   const std::vector<std::string>& env) {
    std::vector<char*> envp;
    envp.reserve(env.size() + 1);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    Child r;
    r.out = dir / ("out-" + std::to_string(Clock::now().time_since_epoch().count()));
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    r.pid = test_process::spawn(argv, envp.data(), r.out, r.out);
    return r;
}

// The xdotool side is the display tests' own.
using core::test::capture;
using core::test::find_window;

// Whether `file` came to hold `text` within `limit`.
inline bool wait_for_text(const fs::path& file, const std::string& text, std::chrono::seconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (storage_test::read_text(file).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

}  // namespace program_test
