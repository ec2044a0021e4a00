// Recovery from an encrypted backup file: the backup is opened and
// authenticated on a thread of its own ("corvantis-backup-preview"), what it
// holds is shown for the user to compare, and the words or the whole saved
// state go to the setup job as a request with a new Vault password. The
// backup is only ever read; nothing here writes anywhere.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/app/provision.h"
#include "core/app/waker.h"
#include "core/ui/context.h"
#include "core/widgets/buttons.h"
#include "types/network.h"
#include "types/result.h"
#include "wallet/wallet.h"

namespace core {

inline constexpr std::string_view PREVIEW_STOPPED = "Backup verification stopped unexpectedly. Nothing was written.";
inline constexpr std::string_view PREVIEW_NOT_STARTED = "Could not start backup verification. Nothing was written.";
inline constexpr std::string_view BACKUP_INPUTS = "Enter an absolute backup filename and that backup's password.";
// 256 MiB of state and the envelope's own 71 bytes.
inline constexpr std::size_t BACKUP_READ_LIMIT = 268'435'527;
inline constexpr std::size_t BACKUP_MAX_PATH_BYTES = 4096;
inline constexpr std::size_t BACKUP_MAX_PASSWORD_CHARS = 1024;
// Idle time after which what was typed and shown is wiped.
inline constexpr std::chrono::seconds BACKUP_IDLE{300};

// What an authenticated backup holds, for comparison before recovery.
struct BackupPreview {
    // Keys only: the 24 words of the backup's seed.
    struct Words {
        Words() : words(std::make_unique<widgets::SecretText>()) {}
        std::unique_ptr<widgets::SecretText> words;
    };
    // The full saved state: a copy of the backup's wallet, in memory only,
    // its sent entries withheld.
    struct State {
        wallet::Wallet wallet;
    };

    std::string address;
    std::variant<Words, State> secret;
    std::uint64_t scan_height = 0;
    std::uint64_t history_entries = 0;
    // Keys only: sent entries still unconfirmed; full state: those withheld.
    std::uint64_t pending_sends = 0;
    std::uint64_t reservations = 0;
};

// The cell the inspection thread fills once; the frame only try-locks it.
struct PreviewSlot {
    std::mutex mu;
    std::optional<types::Result<BackupPreview, std::string>> outcome;
};

// The inspection itself, on the calling thread: read, check, open and
// count. `path` and `password` are only read; the file is never changed.
types::Result<BackupPreview, std::string> inspect_backup(std::string_view path, std::string_view password,
                                                         bool full_state, types::NetworkId network);

struct BackupRecovery {
    std::unique_ptr<widgets::SecretText> path = std::make_unique<widgets::SecretText>();
    std::unique_ptr<widgets::SecretText> old_password = std::make_unique<widgets::SecretText>();
    std::unique_ptr<widgets::SecretText> new_password = std::make_unique<widgets::SecretText>();
    std::unique_ptr<widgets::SecretText> confirmation = std::make_unique<widgets::SecretText>();
    std::optional<BackupPreview> preview;
    std::optional<std::string> error;
    std::chrono::steady_clock::time_point touched_at = std::chrono::steady_clock::now();
    // The inspection running: its cell, shared with the thread. Dropping
    // the state leaves the thread to finish alone; its outcome is lost.
    std::shared_ptr<PreviewSlot> job;
    bool from_marker = false;   // entered from the resume state
    bool full_state = false;    // false: keys only
    bool acknowledged = false;  // the confirmation switch
    bool discard = false;       // the running inspection's outcome is to be dropped
    bool back = false;          // leave this flow at the end of the frame

    // Wipes the four texts, drops the preview (wiping its secret), turns
    // the switch off and goes back to keys only; the rest is kept.
    void clear();
    // The same, and the toolkit's copies of the fields.
    void clear(ui::Ctx& ctx);
    // Starts the inspection thread with the texts moved in (they are wiped
    // there); false when no thread could be started.
    bool inspect(std::unique_ptr<widgets::SecretText> backup_path, std::unique_ptr<widgets::SecretText> password,
                 bool full, types::NetworkId network, std::shared_ptr<app::Waker> waker);
    // Takes a finished inspection's outcome, unless it was to be dropped.
    // Tried, never waited for.
    void collect();
    // The frame loop's idle rule: minimised, or BACKUP_IDLE since the last
    // input, wipes everything and drops a running inspection's outcome.
    // Focus loss alone does not (the user may be reading the address off
    // another window).
    void idle(ui::Ctx& ctx, bool minimised, std::chrono::steady_clock::time_point now);
};

namespace backup_recovery {

// A masked field of the full width over `text`, at most 1024 characters.
ui::Response field(ui::Ui& ui, widgets::SecretText& text, std::string_view id, std::string_view hint);

// The screen of the flow (pages/backup_recovery.cpp): collects a finished
// inspection first, then draws; returns the request once the user has
// confirmed a verified backup. `back` is left set for the owner to leave
// the flow.
std::optional<ProvisionRequest> show(ui::Ui& ui, BackupRecovery& state, types::NetworkId network,
                                     const std::shared_ptr<app::Waker>& waker);

}  // namespace backup_recovery

}  // namespace core
