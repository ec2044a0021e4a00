// Offline signing's two pieces of work off the GUI thread: the signing, a
// job of the Vault job slot (it holds the whole session through the
// wallet's change and a Vault's sealed, durable write), and the broadcast
// of a signed answer, a one-shot thread over the node alone. The frame
// applies either outcome with take_air.
#include <pthread.h>
#include <spdlog/spdlog.h>

#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "core/app/app.h"
#include "core/pages/air_card.h"
#include "core/wallet_state/wallet_state.h"
#include "core/widgets/format.h"
#include "ledger/state.h"

namespace core {

namespace {

constexpr std::string_view SIGNING_START_FAILED = "Could not start the signing. Nothing was signed.";

// The signing over a taken session. Never throws: whatever escapes becomes
// a result without a session, which the slot reports as a stopped worker.
JobResult run_air_signing(const wallet::Intent& intent, std::uint64_t maturity, std::uint64_t now,
                          WalletState session) noexcept {
    JobResult result;
    try {
        AirSigned out{std::nullopt, {}, intent};
        if (std::holds_alternative<Busy>(session.backend)) {
            out.failure = std::string(WALLET_BUSY_TEXT);
        } else if (const auto* failed = std::get_if<Failed>(&session.backend)) {
            out.failure = failed->text;
        } else {
            // A legacy wallet signs and saves itself; a Vault signs on a copy
            // that replaces the session's wallet once it is sealed and written.
            auto changed = session.change([&](wallet::Wallet& w) -> types::Result<void, SessionError> {
                auto tx = w.prepare_air_payment(intent, maturity, now);
                if (!tx) return types::fail(SessionError::of(tx.error()));
                out.tx = std::move(*tx);
                return {};
            });
            if (!changed) {
                out.tx.reset();
                out.failure = std::move(changed.error().message);
            }
        }
        result.session = std::move(session);
        result.air = std::move(out);
    } catch (...) {
        result.session.reset();
        result.air.reset();
        result.message = std::string(JOB_STOPPED);
    }
    return result;
}

}  // namespace

void App::start_air_signing() {
    air_error.reset();
    air_note.reset();
    if (!air_incoming) return;
    if (air_signing || vault.job || vault.pending) {
        air_error = std::string(WALLET_BUSY_TEXT);
        return;
    }
    // Without a status (the offline machine runs no node) the rule of this
    // program's network counts, never mainnet's.
    const std::uint64_t maturity =
        status ? status->coinbase_maturity : ledger::COINBASE_MATURITY[types::index(network)];
    const std::uint64_t now = unix_now();

    vault.payment_running = false;
    sync_hold->store(true);
    auto slot = std::make_shared<JobSlot>();
    try {
        std::thread([session = wallet, slot, wake = waker, intent = *air_incoming, maturity, now] {
            pthread_setname_np(pthread_self(), "corvantis-air");
            JobResult result = run_air_signing(intent, maturity, now, session->take());
            {
                const std::lock_guard<std::mutex> g(slot->mu);
                slot->result = std::move(result);
            }
            wake->wake();
        }).detach();
    } catch (const std::system_error& e) {
        spdlog::warn("cannot start the signing worker: {}", e.what());
        air_error = std::string(SIGNING_START_FAILED);
        sync_hold->store(vault.custody != Custody::Legacy && vault.custody != Custody::Unlocked);
        return;
    }
    vault.job = std::move(slot);
    vault.busy = true;
    air_signing = true;
}

void App::take_air() {
    if (air_signed) {
        AirSigned done = std::move(*air_signed);
        air_signed.reset();
        air_signing = false;
        if (!done.tx) {
            air_error = std::move(done.failure);
        } else {
            std::string package = wallet::Signed::answer(done.intent, *done.tx).to_package();
            auto cut = wallet::air::frames(package);
            if (!cut) {
                // The wallet has recorded the payment; the request stays on
                // screen so that the same answer can be asked for again.
                air_error = cut.error().fmt();
            } else {
                air_frames = std::move(*cut);
                air_frame_index = 0;
                air_frame_shown_at.reset();
                air_incoming.reset();
                air_paste = std::move(package);
                air_note = std::string(views::AIR_SIGNED_NOTE);
            }
        }
    } else if (air_signing && !vault.job && !vault.pending) {
        // The job ended without an answer of its own: it stopped.
        air_signing = false;
        air_error = std::string(JOB_STOPPED);
    }

    if (!air_broadcast) return;
    std::unique_lock<std::mutex> g(air_broadcast->mu, std::try_to_lock);
    if (!g.owns_lock() || !air_broadcast->outcome) return;
    app::AirBroadcastSlot& slot = *air_broadcast;
    if (*slot.outcome) {
        air_accepted = std::move(slot.accepted);
        // A request written while the answer was on its way is not the one answered.
        if (air_request && air_request->nonce == slot.nonce) {
            air_request.reset();
            air_frames.clear();
            air_frame_index = 0;
            air_frame_shown_at.reset();
        }
        air_note = "Handed to the network. Transaction " + widgets::short_hex(**slot.outcome);
    } else {
        air_error = std::move(slot.outcome->error());
    }
    g.unlock();
    air_broadcast.reset();
}

namespace app {

bool start_air_broadcast(const std::shared_ptr<AirBroadcastSlot>& slot, std::shared_ptr<node::NodeHandle> node,
                         ledger::Transaction tx, std::shared_ptr<Waker> wake) {
    try {
        std::thread([slot, node = std::move(node), tx = std::move(tx), wake = std::move(wake)] {
            pthread_setname_np(pthread_self(), "corvantis-send");
            auto outcome = WalletState::broadcast_foreign(*node->inner, tx);
            {
                const std::lock_guard<std::mutex> g(slot->mu);
                slot->outcome = std::move(outcome);
            }
            wake->wake();
        }).detach();
    } catch (const std::system_error& e) {
        spdlog::warn("cannot start the broadcast: {}", e.what());
        return false;
    }
    return true;
}

}  // namespace app

}  // namespace core
