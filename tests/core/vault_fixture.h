// The fixture App with a real wallet session: a data directory holding a
// plaintext wallet or the sample Vault, the App built over it, Vault jobs
// run to their applied result, and a restart (the App dropped and built
// again over the same directory).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "app_fixture.h"
#include "core/app/vault_run.h"

namespace core::test {

// Holds the session mutex on a thread of its own until released (at most
// ten seconds).
class SessionHolder {
public:
    explicit SessionHolder(WalletSession& session)
        : thread_([this, &session] {
              WalletSession::Guard g = session.lock();
              held_.set_value();
              release_.get_future().wait_for(std::chrono::seconds(10));
          }) {
        held_.get_future().wait();
    }
    ~SessionHolder() { release(); }
    SessionHolder(const SessionHolder&) = delete;
    SessionHolder& operator=(const SessionHolder&) = delete;
    void release() {
        if (!thread_.joinable()) return;
        release_.set_value();
        thread_.join();
    }

private:
    std::promise<void> held_;
    std::promise<void> release_;
    std::thread thread_;
};

inline const std::string NEW_PASSWORD = "a different long password";

class VaultApp : public AppScreen {
protected:
    // Builds the App again over the data directory, as a restart would.
    void restart() {
        app.reset();
        AppEnv env;
        env.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
        env.hardware_threads = 4;
        app = App::construct(ctx(), data.lock, DEVNET, env);
        app->node_ops = node.ops();
    }
    // Frames until the running job's result is applied (bounded: key
    // derivation on a loaded machine takes a while).
    bool settle() {
        for (int i = 0; i < 6000 && app->vault.busy; ++i) {
            app->apply_job_result(std::chrono::steady_clock::now());
            if (app->vault.busy) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return !app->vault.busy;
    }
    // Asks for a job with the inputs as typed and waits for its result.
    void run(VaultJob kind) {
        app->request_vault(kind);
        ASSERT_TRUE(settle());
    }
    void type_passwords(std::string_view password, std::string_view again) {
        app->vault.password.assign(password);
        app->vault.confirm.assign(again);
    }
    void unlock_vault() {
        app->vault.password.assign(VAULT_PASSWORD);
        run(VaultJob::Unlock);
        ASSERT_EQ(app->vault.custody, Custody::Unlocked) << app->vault.message.value_or("");
    }
    std::string message() const { return app->vault.message.value_or(""); }
    std::string address() {
        WalletSession::Guard g = app->wallet->lock();
        return g->address_string();
    }
};

}  // namespace core::test
