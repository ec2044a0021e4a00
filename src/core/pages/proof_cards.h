// Proof Cards: the receipt a received or mined history row signs, and the
// check of any receipt text with the card that says what it proves and,
// as plainly, what it does not.
//
// The check runs inside the program on the text alone: it contacts no node
// and never consults the chain.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/app/app.h"
#include "core/app/proof.h"
#include "wallet/wallet_file.h"

namespace core::views {

inline constexpr std::string_view RECEIPT_FAILED_TEXT = "Could not build a receipt";
inline constexpr std::string_view RECEIPT_COPIED_TEXT = "Receipt copied — opening its Proof Card";
inline constexpr std::string_view NOTHING_ESTABLISHED_TEXT =
    "Nothing about this document has been established. Do not treat it as evidence of anything.";
// The receipt box keeps at most this much; a receipt is well under a kilobyte.
inline constexpr std::size_t RECEIPT_TEXT_MAX = 64 * 1024;

// The check of a receipt's text: nothing for white space only, else the
// refusal's text or the card.
ProofCheck check_receipt(std::string_view text);
// Checks `App.receipt_text` into `App.proof_card`.
void check_receipt(App& app);

struct Verdict {
    std::string_view text;
    Color colour;
};
Verdict verdict(wallet::ReceiptKind kind);
// The "WHAT THIS PROVES" text and the "WHAT IT DOES NOT" statements.
std::string proves_text(const ProofCard& card);
std::vector<std::string> not_proven(const ProofCard& card);

// The "Receipt" button's action for a history row.
void make_receipt(App& app, const wallet::HistoryEntry& entry);

void proof_workspace(App& app, ui::Ui& ui);
void proof_card(const ProofCard& card, ui::Ui& ui);

}  // namespace core::views
