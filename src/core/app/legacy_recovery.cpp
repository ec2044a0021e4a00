// The legacy pruned recovery job and its intake. The job reads and rewrites
// the chain files, so it runs on a one-shot thread holding a clone of the
// data-directory lock; the frame only try-locks the cell it fills.
#include "core/app/legacy_recovery.h"

#include <spdlog/spdlog.h>

#include <system_error>
#include <thread>
#include <utility>

#include "core/app/app.h"
#include "core/theme/palette.h"
#include "node/recovery.h"
#include "storage/chain_store.h"
#include "storage/dirlock.h"

namespace core {

namespace fs = std::filesystem;

namespace {

LegacyRecoveryResult refused(std::string text) {
    return LegacyRecoveryResult{LegacyRecoveryResult::Kind::Refused, std::move(text)};
}

}  // namespace

LegacyRecoveryResult run_legacy_recovery(const fs::path& dir, types::NetworkId network) {
    const std::string shown = dir.string();
    // The directory's own entry: a link is never followed.
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(dir, ec);
    if (ec || st.type() == fs::file_type::not_found) {
        const std::error_code cause = ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory);
        return refused("--datadir " + shown + " does not exist: " + cause.message());
    }
    if (fs::is_symlink(st)) return refused("--datadir " + shown + " is a symlink; refusing to follow it");
    if (!fs::is_directory(st)) return refused("--datadir " + shown + " is not a directory");

    // The lock file is opened by every later acquire; through a link that
    // would lock (and write the pid into) whatever it points at.
    const fs::path lock_file = dir / storage::dirlock::kLockFileName;
    const fs::file_status lst = fs::symlink_status(lock_file, ec);
    if (!ec && fs::is_symlink(lst))
        return refused(lock_file.string() + " is a symlink; refusing (lock acquisition would follow it)");

    if (!storage::ChainStore::legacy_pruned_recovery_required(dir, network))
        return LegacyRecoveryResult{LegacyRecoveryResult::Kind::NotEligible, std::string(NOT_ELIGIBLE_TEXT)};

    auto report = node::recovery::run(dir, network);
    if (!report) return refused(report.error().message());
    return LegacyRecoveryResult{LegacyRecoveryResult::Kind::Recovered, report->backup.string()};
}

void App::recover_legacy_pruned(const ui::Ctx& ctx) {
    if (!legacy_recovery_pending || !legacy_confirm || legacy_recovery_running->load() || legacy_recovery || node ||
        node_starting)
        return;
    if (!lock) {
        toasts.push(ctx, "Core has no data-directory lock; recovery refused", Palette::DANGER);
        return;
    }
    legacy_confirm = false;
    legacy_recovery_running->store(true);
    legacy_recovery = std::make_shared<LegacyRecoveryCell>();
    // The lock clone keeps the directory locked for the whole run, even if
    // App let go of its own.
    std::thread([dir = data_dir, held = lock, network = network, cell = legacy_recovery, wake = waker] {
        LegacyRecoveryResult result = run_legacy_recovery(dir, network);
        {
            const std::lock_guard<std::mutex> g(cell->mu);
            cell->result = std::move(result);
        }
        wake->wake();
    }).detach();
}

void App::take_legacy_recovery(const ui::Ctx& ctx) {
    if (!legacy_recovery) return;
    std::unique_lock<std::mutex> g(legacy_recovery->mu, std::try_to_lock);
    if (!g.owns_lock()) return;
    std::optional<LegacyRecoveryResult>& cell = legacy_recovery->result;
    if (!cell) return;
    const LegacyRecoveryResult result = std::move(*cell);
    g.unlock();
    legacy_recovery.reset();
    legacy_recovery_running->store(false);
    switch (result.kind) {
        case LegacyRecoveryResult::Kind::Refused:
            spdlog::warn("legacy pruned recovery refused: {}", result.text);
            node_error = "Legacy pruned recovery refused: " + result.text + ". Keep the backup and journal.";
            return;
        case LegacyRecoveryResult::Kind::NotEligible:
            // Repaired meanwhile: nothing was changed and nothing stands in
            // the node's way any more.
            spdlog::info("legacy pruned recovery: {}; starting the node", result.text);
            break;
        case LegacyRecoveryResult::Kind::Recovered:
            spdlog::info("legacy pruned recovery: chain backed up in {}", result.text);
            toasts.push(ctx, "Legacy chain backed up in " + result.text + ". Wallet preserved. Resync from genesis.",
                        Palette::NOTICE);
            break;
    }
    legacy_recovery_pending = false;
    node_error.reset();
    start_node();
}

void App::legacy_recovery_frame(const ui::Ctx& ctx) {
    if (legacy_recovery_requested) {
        legacy_recovery_requested = false;
        recover_legacy_pruned(ctx);
    }
    take_legacy_recovery(ctx);
}

}  // namespace core
