// The App a desktop frame benchmark draws: built by App::construct on
// devnet in a locked data directory of its own, inside the renderer-less
// harness at 1280 × 820, with no node. The directory goes with it.
#pragma once

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "core/app/app.h"
#include "core/ui/harness.h"
#include "storage/dirlock.h"

namespace core::bench {

// The calling thread's CPU time in seconds, for manual benchmark timing.
inline double thread_seconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct BenchApp {
    std::filesystem::path dir;
    std::unique_ptr<ui::Harness> harness;
    std::unique_ptr<App> app;

    // The status of a synced devnet node of 12,345 blocks and eight peers.
    static node::StatusSnap synced_status() {
        node::StatusSnap s;
        s.tip_height = 12'344;
        s.blocks = 12'345;
        s.live_peers = 8;
        s.supply_invariant_ok = true;
        return s;
    }

    // None when no directory, lock or harness could be had.
    static std::unique_ptr<BenchApp> make(const std::string& name,
                                          types::NetworkId network = types::NetworkId::Devnet) {
        namespace fs = std::filesystem;
        auto b = std::make_unique<BenchApp>();
        std::string tmpl = (fs::temp_directory_path() / ("cv-bench-" + name + "-XXXXXX")).string();
        if (::mkdtemp(tmpl.data()) == nullptr) return nullptr;
        b->dir = tmpl;
        auto lock = storage::dirlock::acquire(b->dir);
        auto h = ui::Harness::create(ImVec2(1280, 820));
        if (!lock || !h) return nullptr;
        b->harness = std::move(*h);
        AppEnv env;
        env.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
        env.hardware_threads = 4;
        b->app =
            App::construct(b->harness->ctx(), std::make_shared<const storage::DirLock>(std::move(*lock)), network, env);
        return b;
    }
    ~BenchApp() {
        app.reset();
        harness.reset();
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
};

}  // namespace core::bench
