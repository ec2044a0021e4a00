// Writer threads taken under the node lock and started once it is let go.
//
// Starting a thread per session while holding the lock held it for up to
// two seconds on a loaded node with 60 sessions. The deciding code runs
// under the lock and records each start here, with its writer ticket
// already taken, so the caps still bound what is alive; the caller starts
// them after the release.
#pragma once

#include <functional>
#include <utility>
#include <vector>

namespace node {

struct WriterStarts {
    std::vector<std::function<void()>> starts;

    void add(std::function<void()> start) { starts.push_back(std::move(start)); }
    void append(WriterStarts&& more) {
        for (auto& s : more.starts) starts.push_back(std::move(s));
        more.starts.clear();
    }
    bool empty() const noexcept { return starts.empty(); }
};

// Starts every writer recorded; needs no lock, and must not run under the
// node lock.
inline void start_writers(const WriterStarts& w) {
    for (const auto& start : w.starts) start();
}

}  // namespace node
