// The payment job: a new payment, or the retry of a withheld one, built,
// recorded and handed to the embedded node on the "corvantis-payment"
// thread, over the session the job took out of the wallet mutex.
//
// The node lock is held only for short reads and for the final insertion:
// the scan check and the tip read, then (after coin selection, proofs,
// signatures and, for a Vault, the sealed write, all made without it) the
// chain-dependent admission rules and the pool insertion. The expensive
// context-free checks of the transaction run between the two with the lock
// released (node::runtime::admit_tx).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/app/app.h"
#include "core/wallet_state/wallet_state.h"
#include "node/state.h"
#include "types/result.h"

namespace core {

inline constexpr std::string_view PAYMENT_THREAD_NAME = "corvantis-payment";
inline constexpr std::string_view PAYMENT_START_FAILED = "Could not start payment preparation. No payment was created.";
inline constexpr std::string_view OWN_ADDRESS_TEXT = "that is your own address";
inline constexpr std::string_view SESSION_POISONED_TEXT = "Wallet state lock failed. Restart Core.";
inline constexpr std::string_view RETRY_GONE_TEXT = "This payment is no longer pending and withheld. Refresh Activity.";
inline constexpr std::string_view RETRY_SWAP_TEXT = "Withdrawn swap payments cannot be retried here.";
inline constexpr std::string_view RETRY_NO_TX_TEXT = "This old payment has no saved transaction to retry.";
inline constexpr std::string_view RETRY_MISMATCH_TEXT =
    "Saved transaction does not match the payment record. Nothing was broadcast.";
inline constexpr std::string_view SECURED_DURING_PAYMENT_TEXT =
    "A payment operation finished while the wallet was being secured. Unlock and check Activity before creating "
    "another payment.";

// The order handed to VaultUi::start_payment. The recipient and memo texts
// are wiped when the order is dropped, wherever that happens.
struct PaymentJob {
    std::string to;
    std::string memo;
    std::optional<std::string> retry;  // the withheld payment's txid (64 lower-case hex)
    std::shared_ptr<node::NodeState> node;
    std::uint64_t amount = 0;
    std::uint64_t fee = 0;
    // The wall clock in seconds since 1970 for the pending entry; none:
    // read the system clock (a clock before 1970 records 0).
    std::optional<std::uint64_t> now;

    PaymentJob() = default;
    PaymentJob(PaymentJob&&) noexcept = default;
    PaymentJob& operator=(PaymentJob&&) noexcept = default;
    PaymentJob(const PaymentJob&) = delete;
    PaymentJob& operator=(const PaymentJob&) = delete;
    ~PaymentJob() { wipe(); }
    void wipe() noexcept;
};

// A new payment on the session: the recipient checks, the scan check and
// the tip read under a short node-lock hold, the build and the record (a
// Vault through its sealed commit) with no node lock, then the submission.
// Gives the transaction id as lower-case hex.
types::Result<std::string, SessionError> send_payment(WalletState& state, node::NodeState& node, const PaymentJob& job);

// Hands the saved transaction of the withheld payment `txid` to the node
// again, after checking it against its record. The wallet is not changed.
types::Result<std::string, SessionError> retry_withheld(const WalletState& state, node::NodeState& node,
                                                        std::string_view txid);

// The job body: takes the session out of `session`, runs the payment and
// hands the session back in the result with the outcome. Never throws: a
// step that escapes gives a result without a session and JOB_STOPPED.
JobResult run_payment_job(PaymentJob job, WalletSession& session) noexcept;

}  // namespace core
