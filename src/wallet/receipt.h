// Payment receipts: a signed statement that this wallet received, mined or
// sent a payment, checkable with nothing but the receipt itself.
//
// New receipts are version 2 and sign every field but the signature; version
// 1 receipts (which covered neither kind nor timestamp) are still verified.
// The signer's spend key is inside its own address, so a receipt verifies
// the same on every network. verify_receipt and its result are the public
// entry points for every checker (desktop, command line, evidence verifier).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "crypto/keys.h"
#include "types/hash256.h"
#include "types/result.h"

namespace wallet {

struct PaymentReceipt {
    std::uint32_t v = 1;
    std::string kind;
    std::string address;
    std::uint64_t amount_darks = 0;
    std::string memo;
    std::string commit;
    std::string blind;
    std::uint64_t height = 0;
    std::uint64_t timestamp = 0;
    std::string sig_r;
    std::string sig_s;

    // Pretty JSON with the eleven keys in order, no trailing newline.
    std::string to_json() const;

    friend bool operator==(const PaymentReceipt&, const PaymentReceipt&) = default;
};

enum class ReceiptKind : std::uint8_t { Received, Mined, Sent, Unrecognised };

struct VerifiedReceipt {
    std::uint32_t version = 2;
    ReceiptKind kind = ReceiptKind::Unrecognised;
    std::string address;
    std::string memo;
    std::string commit;
    std::uint64_t amount_darks = 0;
    std::uint64_t height = 0;
    std::uint64_t timestamp = 0;
    // The receipt carried a blinding factor and the commitment opened to the amount.
    bool opening_proven = false;

    friend bool operator==(const VerifiedReceipt&, const VerifiedReceipt&) = default;
};

enum class ReceiptErrorKind : std::uint8_t {
    Unreadable,  // cause = the JSON reader's message
    UnknownVersion,
    BadAddress,  // cause = the decoding error
    CommitHex,   // cause = the hex error
    CommitLength,
    BlindHex,  // cause = the hex error
    BlindLength,
    NonCanonicalBlind,
    OpeningMismatch,
    SigRHex,  // cause = the hex error
    SigSHex,  // cause = the hex error
    SignatureLength,
    SpendKey,
    BadSignature,
};

struct ReceiptError {
    ReceiptErrorKind kind = ReceiptErrorKind::Unreadable;
    std::uint64_t version = 0;
    std::string cause;

    // The message alone (the reader's message for Unreadable).
    std::string message() const;
    // The message, then ": " and the cause when there is one.
    std::string display() const;
};

namespace receipt {

// Sets v to 2 and signs with the spend key over the Ristretto base point.
void sign_receipt(const crypto::WalletKeys& keys, PaymentReceipt& receipt);
// The 32-byte message a receipt of its version signs.
types::Hash256 receipt_digest(const PaymentReceipt& receipt);
// Reads and checks a receipt's JSON text; no node and no wallet needed.
types::Result<VerifiedReceipt, ReceiptError> verify_receipt(std::string_view text);
// The receipt record alone, as the verifier reads it.
types::Result<PaymentReceipt, ReceiptError> parse_receipt(std::string_view text);

}  // namespace receipt

}  // namespace wallet
