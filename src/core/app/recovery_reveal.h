// The Recovery workspace's state: the words check, the reveal switches and
// the texts a reveal job hands back, and the clipboard guard for what was
// copied from it.
//
// A reveal is proved first (the Vault password, or a confirmation for a
// plaintext wallet) and worked out on a one-shot thread from a copy of the
// committed envelope; the GUI thread only try-locks the job's cell. The
// revealed texts live in SecretText and are wiped with the switches.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/widgets/buttons.h"
#include "wallet/recovery.h"

namespace core {

inline constexpr std::string_view REVEAL_PASSWORD_KEY = "recovery-reveal-password";
inline constexpr std::string_view REVEAL_WRONG_PASSWORD = "Wrong password or damaged vault. Nothing was changed.";
inline constexpr std::string_view WALLET_BUSY_LABEL = "Wallet busy";
// Copied secrets are taken off the clipboard after this long, if still there.
inline constexpr std::chrono::seconds CLIPBOARD_HOLD{60};

// What a reveal job hands back: the three texts, or why there are none.
struct RevealCell {
    std::mutex mu;
    bool done = false;
    std::optional<std::string> failure;
    widgets::SecretText words;
    widgets::SecretText seed_hex;
    widgets::SecretText view_key;
};

// Which reveal the proof asked for is to be switched on.
enum class RevealAsk : std::uint8_t { None, Words, Seed, ViewKey };

// The Recovery workspace's reveal switches and what they show: cleared on
// every navigation, minimise and focus loss so nothing revealed stays on
// screen behind another page.
struct RecoveryReveal {
    bool words = false;
    bool seed = false;
    bool view_key = false;
    // The proof row is open for this reveal.
    RevealAsk asking = RevealAsk::None;
    // The proof's password field (held by pointer so that the switches stay
    // a plain value; the text wipes itself when dropped).
    std::shared_ptr<widgets::SecretText> password = std::make_shared<widgets::SecretText>();
    std::optional<std::string> failure = std::nullopt;  // the last proof's refusal
    std::shared_ptr<RevealCell> job = nullptr;          // the reveal job in flight
    std::shared_ptr<RevealCell> texts = nullptr;        // its result, held while a switch is on

    bool any() const { return words || seed || view_key; }
    // Switches everything off and wipes the texts and the password; a job
    // still running is forgotten and its result dropped.
    void clear();
};

enum class StudioOutcome : std::uint8_t { None, Matched, Failed };

// The words check: the typed phrase and the outcome of the last check.
struct RecoveryStudio {
    static constexpr std::size_t MAX_PHRASE_CHARS = wallet::MAX_PHRASE_BYTES;
    widgets::SecretText phrase;
    StudioOutcome outcome = StudioOutcome::None;
    wallet::RecoveryError error;

    // Checks the typed phrase against `address` and wipes it, whatever the
    // result.
    void check(const crypto::Address& address);
    void reset() {
        phrase.clear();
        outcome = StudioOutcome::None;
    }
};

// A secret put on the clipboard: when, and a digest to recognise it by
// without keeping a copy.
struct ClipboardGuard {
    std::optional<std::chrono::steady_clock::time_point> since;
    std::uint64_t digest = 0;
};
std::uint64_t clipboard_digest(std::string_view text);

}  // namespace core
