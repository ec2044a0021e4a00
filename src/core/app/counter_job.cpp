// Invoice changes off the GUI thread. The job thread takes the session
// mutex with an ordinary wait and changes the wallet through the session's
// change path (in place for a plaintext wallet; for a Vault on a copy that
// is sealed and written before it replaces the unlocked wallet); the guard
// publishes the new view on release, so the list shows the change on the
// frame after.
#include <pthread.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>

#include "core/app/app.h"
#include "core/theme/palette.h"

namespace core {

namespace {

constexpr std::string_view JOB_UNSTARTED = "Could not start the wallet worker. Nothing was changed.";

void wipe(std::string& text) {
    std::fill(text.begin(), text.end(), '\0');
    text.clear();
}

}  // namespace

types::Result<void, SessionError> apply_invoice_change(wallet::Wallet& w, const InvoiceChange& change) {
    types::Result<void, wallet::WalletError> done;
    switch (change.kind) {
        case InvoiceChangeKind::Add: done = w.add_invoice(change.invoice); break;
        case InvoiceChangeKind::Close: done = w.close_invoice(change.reference, CLOSED_AT_THE_COUNTER); break;
        case InvoiceChangeKind::Remove: done = w.remove_invoice(change.reference); break;
    }
    if (!done) return types::fail(SessionError::of(done.error()));
    return {};
}

void App::start_invoice_change(const ui::Ctx& ctx, InvoiceChange change) {
    if (counter_busy()) return;
    auto slot = std::make_shared<InvoiceJobSlot>();
    const InvoiceChangeKind kind = change.kind;
    try {
        std::thread([session = wallet, slot, wake = waker, change = std::move(change)] {
            pthread_setname_np(pthread_self(), "corvantis-till");
            types::Result<void, SessionError> outcome = types::fail(SessionError::text(std::string(JOB_STOPPED)));
            try {
                WalletSession::Guard held(*session);
                outcome = held->change([&](wallet::Wallet& w) { return apply_invoice_change(w, change); });
            } catch (...) {
                // The session's own change path keeps a Vault as it was on
                // any failure; what escaped is only reported.
            }
            {
                const std::lock_guard<std::mutex> g(slot->mu);
                slot->outcome = std::move(outcome);
            }
            wake->wake();
        }).detach();
    } catch (const std::system_error& e) {
        spdlog::warn("cannot start the invoice worker: {}", e.what());
        toasts.push(ctx, JOB_UNSTARTED, Palette::DANGER);
        return;
    }
    counter.job = std::move(slot);
    counter.job_kind = kind;
}

void App::take_invoice_change(const ui::Ctx& ctx) {
    if (!counter.job) return;
    std::optional<types::Result<void, SessionError>> taken;
    {
        std::unique_lock<std::mutex> g(counter.job->mu, std::try_to_lock);
        if (!g.owns_lock()) return;
        taken = std::exchange(counter.job->outcome, std::nullopt);
    }
    if (!taken) return;
    counter.job.reset();
    if (const types::Result<void, SessionError>& outcome = *taken; !outcome) {
        spdlog::debug("invoice change refused: {}", outcome.error().detail);
        toasts.push(ctx, outcome.error().message, Palette::DANGER);
        return;
    }
    switch (counter.job_kind) {
        case InvoiceChangeKind::Add:
            wipe(counter_reference);
            wipe(counter_amount);
            wipe(counter_description);
            toasts.push(ctx, "Invoice added", Palette::SUCCESS);
            break;
        case InvoiceChangeKind::Close:
            toasts.push(ctx, "Invoice closed \xE2\x80\x94 no payment was invented", Palette::SUCCESS);
            break;
        case InvoiceChangeKind::Remove: break;
    }
}

void App::wipe_counter() {
    wipe(counter_reference);
    wipe(counter_amount);
    wipe(counter_description);
    counter.remove_confirm.reset();
    counter.till.clear();
    counter.till_of.reset();
    counter.policy.typing = false;
    wipe(counter.policy.typed);
}

}  // namespace core
