// The counter: merchant invoices, matched to received payments by memo,
// with a payment state and a hand-over verdict under a confirmation
// threshold. Everything derived is recomputed from the rows on each call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "crypto/keys.h"
#include "types/network.h"
#include "wallet/payment_request.h"
#include "wallet/wallet_file.h"

namespace wallet {

inline constexpr std::size_t MAX_INVOICES = 2'000;
inline constexpr std::size_t INVOICE_TEXT_CHARS = 64;

// One received payment as the counter sees it.
struct Incoming {
    std::optional<std::uint64_t> height;
    std::string memo;
    std::string txid;
    std::uint64_t amount = 0;
    std::uint64_t timestamp = 0;

    friend bool operator==(const Incoming&, const Incoming&) = default;
};

enum class InvoiceState : std::uint8_t { Waiting, PastDeadline, Paid, Short, Overpaid, Closed };

struct InvoiceStatus {
    std::vector<Incoming> matched;
    std::vector<Incoming> candidates;
    InvoiceState state = InvoiceState::Waiting;
    // Short: missing darks; Overpaid: excess darks.
    std::uint64_t difference = 0;
    bool late = false;
    std::uint64_t received_total = 0;

    std::string headline() const;
};

enum class SettlementKind : std::uint8_t { NotPaid, Unconfirmed, Confirming, Confirmed, Closed };

struct Settlement {
    SettlementKind kind = SettlementKind::NotPaid;
    std::uint64_t have = 0;
    std::uint64_t need = 0;

    std::string headline() const;

    friend bool operator==(const Settlement&, const Settlement&) = default;
};

struct TillRow {
    Invoice invoice;
    InvoiceStatus status;
};

namespace counter {

InvoiceStatus status(const Invoice& invoice, const std::vector<Incoming>& rows, std::uint64_t now);
Settlement settlement(const InvoiceStatus& status, std::uint64_t tip, std::uint64_t need);
// Every invoice in list order with its status at `now` against the received
// entries of `history`, as status() would give over all of them. Payments
// are looked up by memo and by amount, so a full till against a long
// history costs about one pass over each rather than their product.
std::vector<TillRow> till(std::span<const Invoice> invoices, std::span<const HistoryEntry> history, std::uint64_t now);
// The request that asks for this invoice; the payer quotes the reference.
PaymentRequest request_for(const Invoice& invoice, const crypto::Address& address, types::NetworkId network);

}  // namespace counter

}  // namespace wallet
