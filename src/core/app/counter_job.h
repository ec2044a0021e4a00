// The Counter's state between frames and the job that carries an invoice
// change to the wallet session. The change runs on a one-shot thread: it
// waits for the session mutex and, for a Vault, for the commit's sealing
// and flush, none of which may stall a frame. The frame takes the outcome
// from the slot when it is free.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/wallet_state/view.h"
#include "core/wallet_state/wallet_state.h"
#include "storage/file_ops.h"
#include "types/result.h"
#include "wallet/counter.h"
#include "wallet/wallet_file.h"

namespace core {

// The note a close by hand records on the invoice.
inline constexpr std::string_view CLOSED_AT_THE_COUNTER = "closed at the counter";

enum class InvoiceChangeKind : std::uint8_t { Add, Close, Remove };

struct InvoiceChange {
    InvoiceChangeKind kind = InvoiceChangeKind::Add;
    wallet::Invoice invoice;  // Add
    std::string reference;    // Close and Remove
};

// Filled once by the job thread, try-locked by the frame.
struct InvoiceJobSlot {
    std::mutex mu;
    std::optional<types::Result<void, SessionError>> outcome;
};

// The confirmation policy's field: a drag in progress or typed entry, and
// the value the edit started from. The file is written when the edit ends,
// never on the frames in between.
struct PolicyEdit {
    bool dragging = false;
    bool moved = false;          // the pointer moved while pressed
    float carry = 0.0f;          // pointer travel turned into steps so far
    std::uint64_t from = 0;      // the value when the edit began
    bool typing = false;         // in-place typing is open
    int focus_wait = 0;          // frames left for the typing field to take the keyboard
    std::string typed;
};

struct CounterUi {
    // The removal confirmation: the reference it stands under, kept across
    // frames and pages until one of its buttons is used or the wallet locks.
    std::optional<std::string> remove_confirm;
    PolicyEdit policy;
    // The change in flight and its kind; none while the slot is free.
    std::shared_ptr<InvoiceJobSlot> job;
    InvoiceChangeKind job_kind = InvoiceChangeKind::Add;
    // Whole seconds since the epoch (0 before it); tests set their own.
    std::function<std::uint64_t()> clock;
    // Tests: consulted before every file change of the policy's save.
    storage::FileSeam seam;
    // The till of `till_of`, kept while that view is the newest: a view
    // never changes, and of the clock the till reads only whether a
    // deadline has passed, which each frame sets again.
    std::shared_ptr<const WalletView> till_of;
    std::vector<wallet::TillRow> till;
    // Heights of rows by their shape at `layout_width`, learned from rows
    // drawn; rows out of sight are skipped at these heights.
    float layout_width = -1.0f;
    std::vector<std::pair<std::uint64_t, float>> row_heights;
};

// The change applied to one wallet, with the wallet's refusal as the
// session's error text.
types::Result<void, SessionError> apply_invoice_change(wallet::Wallet& w, const InvoiceChange& change);

}  // namespace core
