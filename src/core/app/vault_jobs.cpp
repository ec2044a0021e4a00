// The job slot of the Vault screens. A job takes the wallet session out on
// its own thread (never the GUI thread's wait), works on it and hands it
// back through the slot; the frame applies the result when the session
// mutex is free.
#include <atomic>
#include <thread>
#include <utility>

#include "core/app/app.h"

namespace core {

void App::request_vault(VaultJob kind) {
    if (kind != VaultJob::Lock) {
        request_vault_job(kind);
        return;
    }
    // Every lock request drops what was typed and the last job's texts.
    vault.wipe_inputs();
    vault.message.reset();
    vault.detail.clear();
    vault.backup_running = false;
    if (vault.job || vault.pending) {
        if (kind == VaultJob::Lock) vault.lock_pending = true;
        return;
    }
    vault.lock_pending = false;
    vault.busy = true;
    ready = false;
    ready_dismissed = false;
    vault.job = std::make_shared<JobSlot>();
    std::thread([session = wallet, slot = vault.job, wake = waker] {
        JobResult result;
        try {
            WalletState state = session->take();
            // Locking derives no key: it only drops the unlocked state.
            if (auto* store = std::get_if<wallet::VaultStore>(&state.backend)) store->lock();
            result.session = std::move(state);
        } catch (...) {
            // Whatever the job held is gone with it; the session stays busy.
            result.session.reset();
            result.message = std::string(JOB_STOPPED);
        }
        {
            const std::lock_guard<std::mutex> g(slot->mu);
            slot->result = std::move(result);
        }
        wake->wake();
    }).detach();
}

void App::apply_job_result(std::chrono::steady_clock::time_point now) {
    if (vault.job) {
        // The job's thread holds the other reference to its slot until it
        // ends: a slot held here alone and still empty was left without a
        // result. Read first, so that a result filled just before the
        // thread ended is seen below.
        const bool ended = vault.job.use_count() == 1;
        std::atomic_thread_fence(std::memory_order_acquire);
        std::unique_lock<std::mutex> g(vault.job->mu, std::try_to_lock);
        if (g.owns_lock()) {
            std::optional<JobResult>& cell = vault.job->result;
            if (cell) {
                vault.pending = std::move(*cell);
            } else if (ended) {
                JobResult stopped;
                stopped.message = std::string(JOB_STOPPED);
                if (vault.payment_running) stopped.payment = PaymentOutcome{std::string(JOB_STOPPED), {}};
                vault.pending = std::move(stopped);
            }
            if (vault.pending) {
                g.unlock();
                vault.job.reset();
            }
        }
    }
    if (!vault.pending) return;
    {
        WalletSession::Guard session(*wallet, std::try_to_lock);
        if (!session.owns()) return;  // next frame
        JobResult& r = *vault.pending;
        if (!r.session) {
            vault.custody = Custody::Failed;
        } else {
            if (auto* store = std::get_if<wallet::VaultStore>(&r.session->backend); store && vault.lock_pending) {
                // The lock asked for is done; the gate shows the job's message again.
                store->lock();
                vault.lock_pending = false;
            }
            vault.custody = r.session->custody();
            vault.committed = r.session->vault_committed();
            session.state() = std::move(*r.session);
        }
        vault.message = r.message;
        vault.detail = std::move(r.detail);
        vault.payment = std::move(r.payment);
        if (r.air) air_signed = std::move(r.air);
        vault.busy = false;
        vault.pending.reset();
        vault.last_input = now;
        sync_hold->store(vault.custody != Custody::Legacy && vault.custody != Custody::Unlocked);
    }
    if (vault.custody == Custody::Unlocked && !node && !node_starting) start_node();
}

}  // namespace core
