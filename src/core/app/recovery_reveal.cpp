// The reveal job of the Recovery workspace and the clipboard guard.
//
// The job never takes the session out and never holds it across key
// derivation: it copies the committed envelope (or a plaintext wallet's
// keys) under a short lock on its own thread, releases the session, and
// proves the password by unlocking that copy. The GUI thread never waits
// on the session or the job.
#include "core/app/recovery_reveal.h"

#include <imgui.h>

#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "core/app/app.h"
#include "core/app/settings.h"
#include "crypto/keys.h"
#include "wallet/vault.h"

namespace core {

void RecoveryReveal::clear() {
    words = seed = view_key = false;
    asking = RevealAsk::None;
    failure.reset();
    job.reset();
    if (texts) {
        const std::lock_guard<std::mutex> g(texts->mu);
        texts->words.clear();
        texts->seed_hex.clear();
        texts->view_key.clear();
    }
    texts.reset();
    if (password) password->clear();
}

void RecoveryStudio::check(const crypto::Address& address) {
    auto r = wallet::recovery::verify_phrase(address, phrase.view());
    if (r) {
        outcome = StudioOutcome::Matched;
    } else {
        outcome = StudioOutcome::Failed;
        error = r.error();
    }
    phrase.clear();
}

std::uint64_t clipboard_digest(std::string_view text) {
    // FNV-1a: enough to recognise our own copy, and 64 bits say nothing
    // useful about a 256-bit secret.
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (const char c : text) {
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3ULL;
    }
    return h;
}

namespace {

// What the job copies out of the session under its short lock.
struct RevealSource {
    std::optional<crypto::WalletKeys> keys;              // a plaintext wallet
    std::optional<std::vector<std::uint8_t>> envelope;  // a Vault's committed bytes
    types::NetworkId network = types::NetworkId::Mainnet;
};

RevealSource copy_source(WalletSession& session) {
    RevealSource src;
    WalletSession::Guard g = session.lock();
    if (auto* w = std::get_if<wallet::Wallet>(&g.state().backend)) {
        src.keys = w->keys.clone();
    } else if (auto* store = std::get_if<wallet::VaultStore>(&g.state().backend)) {
        if (store->committed && !store->commit_uncertain) src.envelope = *store->committed;
        src.network = store->network;
    }
    return src;
}

void fill_texts(RevealCell& cell, const crypto::WalletKeys& keys) {
    const crypto::SecretBuffer words = keys.to_mnemonic();
    cell.words.assign(crypto::as_text(words));
    constexpr char HEX[] = "0123456789abcdef";
    char* out = cell.seed_hex.data();
    const std::span<const std::uint8_t> seed = keys.seed.get();
    for (std::size_t i = 0; i < seed.size(); ++i) {
        out[2 * i] = HEX[seed[i] >> 4];
        out[2 * i + 1] = HEX[seed[i] & 0xf];
    }
    const crypto::SecretBuffer view = crypto::ViewKey::from_keys(keys).encode();
    cell.view_key.assign(crypto::as_text(view));
}

}  // namespace

void App::start_reveal(RevealAsk ask) {
    if (recovery_reveal.job || ask == RevealAsk::None) return;
    recovery_reveal.asking = ask;
    recovery_reveal.failure.reset();
    auto cell = std::make_shared<RevealCell>();
    auto password = std::make_shared<widgets::SecretText>();
    if (recovery_reveal.password) {
        password->assign(recovery_reveal.password->view());
        recovery_reveal.password->clear();
    }
    recovery_reveal.job = cell;
    std::thread([session = wallet, cell, password, wake = waker] {
        std::optional<std::string> failure;
        try {
            RevealSource src = copy_source(*session);
            if (src.keys) {
                fill_texts(*cell, *src.keys);
            } else if (src.envelope) {
                wallet::Vault copy = wallet::Vault::locked(*src.envelope);
                src.envelope->assign(src.envelope->size(), 0);
                if (auto r = copy.unlock(password->view(), src.network); !r)
                    failure = std::string(r.error() == wallet::VaultError::WrongNetwork ? wallet::message(r.error())
                                                                                        : REVEAL_WRONG_PASSWORD);
                else
                    fill_texts(*cell, copy.unlocked->wallet.keys);
            } else {
                failure = std::string(WALLET_BUSY_TEXT);
            }
        } catch (...) {
            failure = std::string(WALLET_BUSY_TEXT);
        }
        password->clear();
        {
            const std::lock_guard<std::mutex> g(cell->mu);
            cell->failure = std::move(failure);
            cell->done = true;
        }
        wake->wake();
    }).detach();
}

void App::take_reveal() {
    RecoveryReveal& r = recovery_reveal;
    if (!r.job) return;
    std::unique_lock<std::mutex> g(r.job->mu, std::try_to_lock);
    if (!g.owns_lock() || !r.job->done) return;
    if (r.job->failure) {
        r.failure = std::move(r.job->failure);
        g.unlock();
        r.job.reset();
        return;
    }
    g.unlock();
    r.texts = std::move(r.job);
    r.job.reset();
    switch (r.asking) {
        case RevealAsk::Words: r.words = true; break;
        case RevealAsk::Seed: r.seed = true; break;
        case RevealAsk::ViewKey: r.view_key = true; break;
        case RevealAsk::None: break;
    }
    r.asking = RevealAsk::None;
}

void App::note_copied(std::string_view text, std::chrono::steady_clock::time_point now) {
    clipboard_guard.since = now;
    clipboard_guard.digest = clipboard_digest(text);
}

void App::guard_clipboard(const ui::Ctx& ctx, std::chrono::steady_clock::time_point now) {
    if (!clipboard_guard.since || ctx.imgui == nullptr) return;
    if (now < *clipboard_guard.since || now - *clipboard_guard.since < CLIPBOARD_HOLD) return;
    ImGuiContext* previous = ImGui::GetCurrentContext();
    ImGui::SetCurrentContext(ctx.imgui);
    const char* held = ImGui::GetClipboardText();
    // Something the user copied since is theirs: leave it.
    if (held != nullptr && clipboard_digest(held) == clipboard_guard.digest) ImGui::SetClipboardText("");
    ImGui::SetCurrentContext(previous);
    clipboard_guard = {};
}

}  // namespace core
