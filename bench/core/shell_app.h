// The App the shell's benchmarks draw: built over a fresh data directory in
// the renderer-less harness, no node, the status of a synced devnet node
// of 12,345 blocks and eight peers. The directory goes with it.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "core/app/app.h"
#include "core/ui/harness.h"
#include "storage/dirlock.h"

namespace core::bench {

class ShellApp {
public:
    ShellApp() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "cv-bench-shell-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) return;
        dir_ = tmpl;
        auto lock = storage::dirlock::acquire(dir_);
        auto h = ui::Harness::create(ImVec2(1280, 820));
        if (!lock || !h) return;
        harness_ = std::move(*h);
        AppEnv env;
        env.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
        env.hardware_threads = 4;
        app_ = App::construct(harness_->ctx(), std::make_shared<const storage::DirLock>(std::move(*lock)),
                              types::NetworkId::Devnet, env);
        node::StatusSnap s;
        s.tip_height = 12'344;
        s.blocks = 12'345;
        s.live_peers = 8;
        s.supply_invariant_ok = true;
        app_->status = s;
        harness_->set_recording(false);
    }
    ~ShellApp() {
        app_.reset();
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    ShellApp(const ShellApp&) = delete;
    ShellApp& operator=(const ShellApp&) = delete;

    bool ok() const { return app_ != nullptr; }
    App& app() { return *app_; }
    ui::Harness& harness() { return *harness_; }
    ui::Ctx& ctx() { return harness_->ctx(); }

private:
    std::filesystem::path dir_;
    std::unique_ptr<ui::Harness> harness_;
    std::unique_ptr<App> app_;
};

}  // namespace core::bench
