// An App for screen tests: built by App::construct on an empty data
// directory inside the harness, with its node calls answered by a fake and
// its status, wallet view and custody set by the test. No node runs.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/app/app.h"
#include "core_fixture.h"
#include "wallet_fixture.h"

namespace core::test {

// The start of an App whose embedded devnet node listens on these loopback
// ports, with `vars` as its environment and the proxy off unless `vars`
// sets it.
inline AppEnv devnet_node_env(std::uint16_t p2p_port, std::uint16_t rpc_port,
                              std::map<std::string, std::string> vars = {}) {
    AppEnv env;
    vars.try_emplace("CORVANTIS_PROXY", "off");
    env.env = [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
    env.hardware_threads = 2;
    env.args = {"corvantis-core",
                "--network",
                "devnet",
                "--listen",
                "127.0.0.1:" + std::to_string(p2p_port),
                "--rpc-listen",
                "127.0.0.1:" + std::to_string(rpc_port)};
    env.launch = app::embedded_node();
    return env;
}

// The node as screens see it. Every call is counted; `refuse` makes calls
// fail with that text; `hold` makes calls wait until `release` (at most
// ten seconds, so a forgotten release cannot hang a test).
class FakeNode {
public:
    void refuse(std::string text) {
        const std::lock_guard<std::mutex> g(mu_);
        refusal_ = std::move(text);
    }
    void accept() {
        const std::lock_guard<std::mutex> g(mu_);
        refusal_.reset();
    }
    void hold() {
        const std::lock_guard<std::mutex> g(mu_);
        held_ = true;
    }
    void release() {
        {
            const std::lock_guard<std::mutex> g(mu_);
            held_ = false;
        }
        cv_.notify_all();
    }
    void set_status(node::StatusSnap s) {
        const std::lock_guard<std::mutex> g(mu_);
        status_ = std::move(s);
    }
    void set_peers(node::PeerView p) {
        const std::lock_guard<std::mutex> g(mu_);
        peers_ = std::move(p);
    }
    int calls() const {
        const std::lock_guard<std::mutex> g(mu_);
        return calls_;
    }
    bool mining() const {
        const std::lock_guard<std::mutex> g(mu_);
        return mining_;
    }
    bool gpu() const {
        const std::lock_guard<std::mutex> g(mu_);
        return gpu_;
    }
    int gpu_calls() const {
        const std::lock_guard<std::mutex> g(mu_);
        return gpu_calls_;
    }
    int thread_calls() const {
        const std::lock_guard<std::mutex> g(mu_);
        return thread_calls_;
    }
    std::size_t threads() const {
        const std::lock_guard<std::mutex> g(mu_);
        return threads_;
    }

    NodeOps ops() {
        NodeOps o;
        o.status = [this]() -> types::Result<node::StatusSnap, std::string> {
            std::unique_lock<std::mutex> g = enter();
            if (refusal_) return types::fail(*refusal_);
            return status_;
        };
        o.set_mining = [this](bool on) -> types::Result<void, std::string> {
            std::unique_lock<std::mutex> g = enter();
            if (refusal_) return types::fail(*refusal_);
            mining_ = on;
            return {};
        };
        o.set_mining_threads = [this](std::size_t n) -> types::Result<void, std::string> {
            std::unique_lock<std::mutex> g = enter();
            if (refusal_) return types::fail(*refusal_);
            threads_ = n;
            ++thread_calls_;
            return {};
        };
        // A switch read, like the node's atomic: not counted, never held.
        o.mining = [this] {
            const std::lock_guard<std::mutex> g(mu_);
            return mining_;
        };
        o.set_gpu_mining = [this](bool on) -> types::Result<void, std::string> {
            std::unique_lock<std::mutex> g = enter();
            if (refusal_) return types::fail(*refusal_);
            gpu_ = on;
            ++gpu_calls_;
            return {};
        };
        o.resync_chain = [this]() -> types::Result<std::filesystem::path, std::string> {
            std::unique_lock<std::mutex> g = enter();
            if (refusal_) return types::fail(*refusal_);
            return std::filesystem::path("chain-backup-1");
        };
        o.peer_view = [this]() -> types::Result<node::PeerView, std::string> {
            std::unique_lock<std::mutex> g = enter();
            if (refusal_) return types::fail(*refusal_);
            return peers_;
        };
        return o;
    }

private:
    std::unique_lock<std::mutex> enter() {
        std::unique_lock<std::mutex> g(mu_);
        ++calls_;
        cv_.wait_for(g, std::chrono::seconds(10), [this] { return !held_; });
        return g;
    }

    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::optional<std::string> refusal_;
    bool held_ = false;
    node::StatusSnap status_;
    node::PeerView peers_;
    int calls_ = 0;
    bool mining_ = false;
    bool gpu_ = false;
    std::size_t threads_ = 0;
    int gpu_calls_ = 0;
    int thread_calls_ = 0;
};

class AppScreen : public Screen {
protected:
    void SetUp() override {
        Screen::SetUp();
        if (HasFatalFailure()) return;
        AppEnv env;
        env.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
        env.hardware_threads = 4;
        app = App::construct(ctx(), data.lock, DEVNET, env);
        app->node_ops = node.ops();
    }

    // What the status poll would have stored.
    void set_status(node::StatusSnap s) { app->status = std::move(s); }
    // The wallet as the screens will read it; custody goes to the Vault
    // screens' copy too.
    void set_view(WalletView v) {
        app->vault.custody = v.custody;
        app->wallet->show(std::move(v));
    }
    void set_custody(Custody c) {
        WalletView v = *app->view();
        v.custody = c;
        set_view(std::move(v));
    }

    DataDir data;
    FakeNode node;
    std::unique_ptr<App> app;
};

}  // namespace core::test
