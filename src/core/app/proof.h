// The Proof Cards' state: what the last check of the receipt box found, and
// the receipt being built for a history row.
//
// A receipt is signed from the wallet under the session mutex, so it is
// built on a one-shot thread; the frame try-locks the cell and takes the
// JSON text (or the failure) from there. The check itself needs nothing but
// the text.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "wallet/receipt.h"

namespace core {

// A receipt that passed the check, as its card shows it.
struct ProofCard {
    std::string address;  // as in the receipt
    std::string memo;
    std::string commit;  // as in the receipt
    // Fields the signature does not cover: "kind" and "timestamp" for a
    // version-1 receipt, none for version 2.
    std::vector<std::string_view> unsigned_fields;
    std::uint64_t amount = 0;  // darks
    std::uint64_t height = 0;
    std::uint32_t version = 2;
    // The receipt carried a blinding factor and its commitment opened to the amount.
    bool opening_proven = false;
    wallet::ReceiptKind kind = wallet::ReceiptKind::Unrecognised;

    friend bool operator==(const ProofCard&, const ProofCard&) = default;
};

// Nothing checked (or an empty box), a refusal's text, or a card.
using ProofCheck = std::variant<std::monostate, std::string, ProofCard>;

// What the receipt job hands back: the receipt's JSON text, or nothing
// when it could not be built.
struct ReceiptCell {
    std::mutex mu;
    bool done = false;
    std::optional<std::string> json;
};

}  // namespace core
