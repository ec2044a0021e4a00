// The start of a payment job on the job slot. The GUI thread only hands
// the order over: the job takes the session out itself, so nothing here
// waits for the session or the node.
#include <pthread.h>
#include <spdlog/spdlog.h>

#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "core/app/app.h"
#include "core/app/payment_job.h"

namespace core {

void VaultUi::start_payment(const std::shared_ptr<WalletSession>& session,
                            const std::shared_ptr<std::atomic<bool>>& hold, PaymentJob order,
                            const std::shared_ptr<app::Waker>& wake) {
    // The slot is taken: the order goes, its texts wiped on the way out.
    if (job || pending) return;
    payment_running = true;
    lock_pending = false;
    backup_running = false;
    wipe_inputs();
    message.reset();
    payment.reset();
    detail.clear();
    // No scan may run against the emptied session.
    hold->store(true);

    auto slot = std::make_shared<JobSlot>();
    auto taken = std::make_shared<PaymentJob>(std::move(order));
    std::function<void()> body = [session, slot, wake, taken] {
        // Linux keeps 15 bytes of a thread name: the longest prefix shows.
        const std::string name(PAYMENT_THREAD_NAME.substr(0, 15));
        pthread_setname_np(pthread_self(), name.c_str());
        JobResult result = run_payment_job(std::move(*taken), *session);
        {
            const std::lock_guard<std::mutex> g(slot->mu);
            slot->result = std::move(result);
        }
        wake->wake();
    };
    try {
        if (payment_thread) {
            payment_thread(std::move(body));
        } else {
            std::thread(std::move(body)).detach();
        }
    } catch (const std::system_error& e) {
        // Nothing was taken out: the outcome says so at once, the slot
        // stays free and the hold follows the session again, so that the
        // next payment can start.
        spdlog::warn("cannot start the payment worker: {}", e.what());
        taken->wipe();
        payment_running = false;
        payment = PaymentOutcome{std::string(PAYMENT_START_FAILED), {}};
        hold->store(custody != Custody::Legacy && custody != Custody::Unlocked);
        return;
    }
    job = std::move(slot);
    busy = true;
}

}  // namespace core
