// The first-run panel: the choice between a new wallet, the 24 words on
// paper and an encrypted backup, and the words flow with its password.
//
// Nothing here writes to disk. The panel's one output is a provisioning
// request (the Vault password and the wallet's secret) for the setup
// screen's job. Every secret it holds lives in a SecretText, which wipes
// itself over its whole capacity; the generated seed never outlives the
// frame that drew it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/app/backup_recovery.h"
#include "core/app/provision.h"
#include "core/app/waker.h"
#include "core/ui/ui.h"
#include "core/widgets/buttons.h"
#include "crypto/keys.h"
#include "crypto/os_random.h"
#include "types/network.h"

namespace core {

inline constexpr std::chrono::seconds ONBOARDING_IDLE{300};

inline constexpr std::string_view SETUP_UNAVAILABLE =
    "Encrypted setup is not available on this platform or without the wallet directory lock. No plaintext wallet "
    "will be created.";
inline constexpr std::string_view SETUP_NOT_VERIFIED =
    "Type your written words back first. Nothing is saved until this wallet can be recovered from them.";
inline constexpr std::string_view SETUP_NOT_ACKNOWLEDGED = "Confirm the recovery and password notice first.";
inline constexpr std::string_view SETUP_MISMATCH = "The passwords do not match.";
inline constexpr std::string_view SETUP_VERIFIED = "Written backup matches this wallet.";

// The words flow: create (words generated here, typed back from paper) or
// restore (words typed from paper), then the new Vault password.
struct Setup {
    widgets::SecretText phrase;        // create: the generated words; restore: the typed ones
    widgets::SecretText backup_check;  // create: the words typed back from paper
    widgets::SecretText password;
    widgets::SecretText confirmation;  // the password typed again
    std::optional<std::string> error;  // the last refusal
    std::chrono::steady_clock::time_point touched_at{};
    bool generated = false;  // create flow
    // Create flow: scan public key ‖ spend public key of the generated wallet.
    std::array<std::uint8_t, 64> public_keys{};
    bool revealed = false;  // the generated words are on screen
    bool verified = false;  // the typed-back words derive `public_keys`
    bool resume_marker = false;  // a Vault directory without a committed wallet
    bool acknowledged = false;   // offline copy and no-reset notice confirmed

    // A create flow from a fresh seed: 32 bytes of the system's random
    // source; only the words and the public keys are kept. None when the
    // random source fails.
    static std::unique_ptr<Setup> create(std::chrono::steady_clock::time_point now,
                                         crypto::RandomFill fill = crypto::os_random);
    // The same from a given seed.
    static std::unique_ptr<Setup> from_seed(std::span<const std::uint8_t, 32> seed,
                                            std::chrono::steady_clock::time_point now);

    // The typed-back check of the create flow; the typed words are wiped
    // whatever the outcome.
    void verify(ui::Ctx& ctx);
    // "Save encrypted wallet": the checks in their order, a refusal stored
    // in `error`; once they pass, the request takes the password (the field
    // is wiped) and a copy of the words, and the other typing is wiped.
    std::optional<ProvisionRequest> save(ui::Ctx& ctx);
    // Inactivity, focus loss or minimising: everything typed goes, the
    // generated words of the create flow stay.
    void clear_inputs(ui::Ctx& ctx);
};

// The panel's state; a transition chosen during a frame waits in
// `replacement` until the body has returned.
struct Onboarding {
    struct Choose {};
    struct Words {
        std::unique_ptr<Setup> setup;
    };
    struct Backup {
        std::unique_ptr<BackupRecovery> recovery;
    };
    using State = std::variant<Choose, Words, Backup>;

    State state = Choose{};
    std::optional<State> replacement;
    // The choice screen's refusal: new words could not be drawn.
    std::optional<std::string> choose_error;
    // Where new words come from; tests give a source that fails.
    crypto::RandomFill random = crypto::os_random;
    // The frame's instant, as the frame loop last gave it.
    std::chrono::steady_clock::time_point clock = std::chrono::steady_clock::now();
    // Posted by the backup inspection thread when its outcome is in.
    std::shared_ptr<app::Waker> waker;

    static Onboarding choose() { return Onboarding{}; }
    // The resume state: the original words are asked for.
    static Onboarding resume(std::chrono::steady_clock::time_point now);
    // The backup flow, entered from the resume state or not.
    static Backup backup(bool from_marker);

    Setup* setup() {
        auto* w = std::get_if<Words>(&state);
        return w != nullptr ? w->setup.get() : nullptr;
    }
    // Once per frame before drawing: the idle, focus and minimise wipe (the
    // backup flow keeps its own rule), then the activity clock.
    void frame(ui::Ctx& ctx, bool focused, bool minimised, bool had_input, std::chrono::steady_clock::time_point now);
    // Swaps a pending replacement in (dropping, and so wiping, the old state).
    void apply_replacement();

    // The centred card with the kicker and the body; applies a pending
    // replacement after the body. At most one request a frame.
    std::optional<ProvisionRequest> show_panel(ui::Ui& ui, float column_width, bool available,
                                               types::NetworkId network);
    std::optional<ProvisionRequest> show(ui::Ui& ui, bool available, types::NetworkId network);
};

namespace onboarding {

// A field label over a masked single-line field of the full width.
ui::Response secret_field(ui::Ui& ui, widgets::SecretText& text, std::string_view id, std::string_view label);

}  // namespace onboarding

}  // namespace core
