// The desktop benchmarks' fixtures: a data directory of their own, locked
// as start-up locks it, and the App a frame benchmark draws, built by
// App::construct on it inside the renderer-less harness at 1280 × 820,
// with no node. The directory goes with them.
#pragma once

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "core/app/app.h"
#include "core/ui/harness.h"
#include "storage/dirlock.h"
#include "wallet/wallet.h"

namespace core::bench {

// The calling thread's CPU time in seconds, for manual benchmark timing.
inline double thread_seconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The environment of an App in a benchmark: `vars` and nothing else, four
// hardware threads.
inline AppEnv bench_env(std::map<std::string, std::string> vars = {}) {
    AppEnv env;
    env.env = [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
    env.hardware_threads = 4;
    return env;
}

// A directory of its own under the temporary directory, removed with it,
// and its data directory `data()` locked as start-up locks it. `prepare`
// runs on the data directory before the lock is taken; `lock` stays empty
// when a step fails.
struct BenchDir {
    std::filesystem::path root;
    std::shared_ptr<const storage::DirLock> lock;

    explicit BenchDir(const std::string& name, const std::function<bool(const std::filesystem::path&)>& prepare = {}) {
        namespace fs = std::filesystem;
        std::string tmpl = (fs::temp_directory_path() / ("cv-bench-" + name + "-XXXXXX")).string();
        if (::mkdtemp(tmpl.data()) == nullptr) return;
        root = tmpl;
        std::error_code ec;
        fs::create_directory(data(), ec);
        if (ec || (prepare && !prepare(data()))) return;
        auto l = storage::dirlock::acquire(data());
        if (l) lock = std::make_shared<const storage::DirLock>(std::move(*l));
    }
    ~BenchDir() {
        lock.reset();
        std::error_code ec;
        if (!root.empty()) std::filesystem::remove_all(root, ec);
    }
    BenchDir(const BenchDir&) = delete;
    BenchDir& operator=(const BenchDir&) = delete;
    std::filesystem::path data() const { return root / "data"; }
};

// An empty plaintext devnet wallet in the data directory: a BenchDir step.
inline bool empty_wallet(const std::filesystem::path& data) {
    auto w = wallet::Wallet::open_at(data, types::NetworkId::Devnet, "core.seed");
    return w && w->save();
}

struct BenchApp {
    std::unique_ptr<BenchDir> dir;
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
        auto b = std::make_unique<BenchApp>();
        b->dir = std::make_unique<BenchDir>(name);
        auto h = ui::Harness::create(ImVec2(1280, 820));
        if (!b->dir->lock || !h) return nullptr;
        b->harness = std::move(*h);
        b->app = App::construct(b->harness->ctx(), b->dir->lock, network, bench_env());
        return b;
    }
    ~BenchApp() {
        app.reset();
        harness.reset();
    }
};

}  // namespace core::bench
