/*
 * Carries the words flow of the first run from a seed or typed words to a provisioning request.
 * For a generated wallet the words and public keys are kept, and the words typed back from paper
 * must derive those same keys before save lets it through; restored words skip that step and need
 * only derive a wallet. Refusals land in `error`. The per-frame call wipes typed secrets on
 * idleness, focus loss or minimising, and a change of state waits for apply_replacement.
 */
#include "core/app/onboarding.h"

#include <algorithm>

#include "crypto/mnemonic.h"
#include "wallet/recovery.h"
#include "wallet/vault.h"

namespace core {

namespace {

// Bytes 0 to 31 are the scan key and 32 to 63 the spend key, the layout from_seed writes; change
// both together.
crypto::Address address_of(const std::array<std::uint8_t, 64>& public_keys) {
    crypto::Address a;
    std::copy_n(public_keys.begin(), 32, a.scan.begin());
    std::copy_n(public_keys.begin() + 32, 32, a.spend.begin());
    return a;
}

}  // namespace

std::unique_ptr<Setup> Setup::from_seed(std::span<const std::uint8_t, 32> seed,
                                        std::chrono::steady_clock::time_point now) {
    auto s = std::make_unique<Setup>();
    s->generated = true;
    s->touched_at = now;
    crypto::WalletKeys keys = crypto::WalletKeys::from_seed(seed);
    {
        // The words as the encoder returns them, straight into the field's
        // buffer; the encoder's own buffer wipes itself on the way out.
        const crypto::SecretBuffer words = crypto::mnemonic::from_entropy(seed);
        s->phrase.assign(crypto::as_text(words));
    }
    const crypto::Address a = keys.address();
    std::copy(a.scan.begin(), a.scan.end(), s->public_keys.begin());
    std::copy(a.spend.begin(), a.spend.end(), s->public_keys.begin() + 32);
    keys.zeroize();
    return s;
}

std::unique_ptr<Setup> Setup::create(std::chrono::steady_clock::time_point now, crypto::RandomFill fill) {
    crypto::SecretBytes32 seed;
    if (!fill(seed.get())) return nullptr;
    return from_seed(seed.get(), now);
}

void Setup::verify(ui::Ctx& ctx) {
    // An earlier success is withdrawn before the new check, so a failed second try closes save
    // again.
    revealed = false;
    verified = false;
    if (generated) {
        auto checked = wallet::recovery::verify_phrase(address_of(public_keys), backup_check.view());
        if (checked) {
            verified = true;
            error.reset();
        } else {
            error = checked.error().fmt();
        }
    }
    widgets::wipe_secret(ctx, backup_check);
}

namespace {

// The refusal of "Save encrypted wallet", none when it may go ahead.
std::optional<std::string> save_refusal(const Setup& s) {
    // The first failing check gives the text shown: two different passwords report the mismatch
    // even when both would also fail the policy.
    if (s.generated && !s.verified) return std::string(SETUP_NOT_VERIFIED);
    if (!s.acknowledged) return std::string(SETUP_NOT_ACKNOWLEDGED);
    if (s.password.view() != s.confirmation.view()) return std::string(SETUP_MISMATCH);
    if (auto policy = wallet::Vault::validate_password(s.password.view()); !policy)
        return std::string(wallet::message(policy.error()));
    // Only whether the words derive a wallet matters here; the keys are
    // dropped (and wiped) at once.
    if (auto keys = wallet::recovery::keys_from_phrase(s.phrase.view()); !keys) return keys.error().fmt();
    return std::nullopt;
}

}  // namespace

std::optional<ProvisionRequest> Setup::save(ui::Ctx& ctx) {
    if (std::optional<std::string> refusal = save_refusal(*this)) {
        error = std::move(refusal);
        return std::nullopt;
    }
    // Built before the wipes, since it reads the password field. `phrase` itself is left as it is.
    ProvisionRequest request = ProvisionRequest::of_phrase(password.view(), phrase.view());
    widgets::wipe_secret(ctx, password);
    widgets::wipe_secret(ctx, confirmation);
    widgets::wipe_secret(ctx, backup_check);
    revealed = false;
    error.reset();
    return request;
}

void Setup::clear_inputs(ui::Ctx& ctx) {
    revealed = false;
    widgets::wipe_secret(ctx, backup_check);
    widgets::wipe_secret(ctx, password);
    widgets::wipe_secret(ctx, confirmation);
    // `verified` is kept, so a checked create flow needs its password and notice again but not the
    // paper words.
    acknowledged = false;
    error.reset();
    if (!generated) widgets::wipe_secret(ctx, phrase);
}

Onboarding Onboarding::resume(std::chrono::steady_clock::time_point now) {
    auto s = std::make_unique<Setup>();
    s->resume_marker = true;
    s->touched_at = now;
    Onboarding o;
    o.state = Words{std::move(s)};
    return o;
}

Onboarding::Backup Onboarding::backup(bool from_marker) {
    Backup b{std::make_unique<BackupRecovery>()};
    b.recovery->from_marker = from_marker;
    return b;
}

void Onboarding::frame(ui::Ctx& ctx, bool focused, bool minimised, bool had_input,
                       std::chrono::steady_clock::time_point now) {
    clock = now;
    if (auto* b = std::get_if<Backup>(&state)) {
        b->recovery->idle(ctx, minimised, now);
        if (had_input) b->recovery->touched_at = now;
        return;
    }
    Setup* s = setup();
    if (s == nullptr) return;
    // A clock that went backwards counts as no time passed.
    const bool idle = now >= s->touched_at && now - s->touched_at >= ONBOARDING_IDLE;
    // Tested against the old touched_at: input arriving 300 s after the last one still finds the
    // fields wiped, and only then restarts the count.
    if (!focused || minimised || idle) s->clear_inputs(ctx);
    if (had_input) s->touched_at = now;
}

void Onboarding::apply_replacement() {
    if (!replacement) return;
    state = std::move(*replacement);
    // A moved-from optional still holds a value; without the reset the next call would install an
    // emptied state.
    replacement.reset();
}

}  // namespace core
