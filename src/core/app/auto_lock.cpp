/*
 * Decides on each call whether an unlocked vault should now be locked, weighing focus, minimising,
 * idle time and a pending lock, and then requests the Lock job.
 */
#include <optional>

#include "core/app/app.h"

namespace core {

namespace {

std::optional<std::chrono::seconds> idle_limit(app::AutoLock choice) {
    switch (choice) {
        // Leave also gets 300 seconds: it locks on losing focus, and this limit covers a window
        // that stays focused.
        case app::AutoLock::Leave:
        case app::AutoLock::Five: return std::chrono::seconds(300);
        case app::AutoLock::Fifteen: return std::chrono::seconds(900);
        case app::AutoLock::Sixty: return std::chrono::seconds(3600);
        case app::AutoLock::Never: return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

void App::auto_lock(bool focused, bool minimised, bool had_input, std::chrono::steady_clock::time_point now) {
    if (minimised) vault.wipe_inputs();
    const std::optional<std::chrono::seconds> limit = idle_limit(vault.auto_lock);
    const auto idle_passed = [&] {
        return vault.custody == Custody::Unlocked && limit && now >= vault.last_input &&
               now - vault.last_input >= *limit;
    };
    bool locks = false;
    if (focused && !minimised) {
        // Judged before this call's input renews last_input: with a 300 second limit, a key
        // pressed after 310 idle seconds still locks.
        locks = idle_passed();
        if (had_input) vault.last_input = now;
    } else if (vault.auto_lock == app::AutoLock::Leave) {
        vault.lock_pending = true;
        locks = vault.custody == Custody::Unlocked;
    } else {
        locks = idle_passed();
    }
    if (!locks) locks = vault.lock_pending && vault.custody == Custody::Unlocked;
    if (locks) request_vault(VaultJob::Lock);
}

}  // namespace core
