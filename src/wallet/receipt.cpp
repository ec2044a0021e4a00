/*
 * Makes, reads and checks signed payment receipts. prove_output and prove_history fill a receipt
 * from the wallet's records, and sign_receipt signs it last, since the signature covers the fields
 * as they stand. verify_receipt goes the other way: it parses the text, opens the commitment if a
 * blinding factor is given, and checks the signature against the spend key in the receipt's own
 * address. Both directions share receipt_digest, so its field order and tags must stay fixed for
 * receipts already issued to keep verifying.
 */
#include "wallet/receipt.h"

#include "codec/io/memory.h"
#include "codec/json/read.h"
#include "codec/json/writer.h"
#include "crypto/commit.h"
#include "crypto/generators.h"
#include "crypto/hash.h"
#include "crypto/schnorr.h"
#include "crypto/tags.h"
#include "types/hash256.h"
#include "types/le_bytes.h"
#include "types/utf8.h"
#include "wallet/hex.h"
#include "wallet/wallet.h"

namespace wallet {

namespace {

namespace json = codec::json;
using K = ReceiptErrorKind;

// The position of a name is the index that read_receipt switches on, so names, rules and cases
// must be changed together and in the same order.
constexpr std::string_view kReceiptKeys[] = {"v",     "kind",   "address",   "amount_darks", "memo", "commit",
                                             "blind", "height", "timestamp", "sig_r",        "sig_s"};
constexpr json::MemberRule kReceiptRules[] = {
    json::MemberRule::required, json::MemberRule::required, json::MemberRule::required, json::MemberRule::required,
    json::MemberRule::required, json::MemberRule::required, json::MemberRule::required, json::MemberRule::required,
    json::MemberRule::required, json::MemberRule::required, json::MemberRule::required};
// The count in the description is plain text and has to be kept in step with the key list by hand.
constexpr json::StructDesc kReceiptDesc{"struct PaymentReceipt", "struct PaymentReceipt with 11 elements", kReceiptKeys,
                                        kReceiptRules};

template <class R>
types::Result<void, json::Error> read_receipt(R& r, PaymentReceipt& p) {
    // The index is a position in kReceiptKeys: 3 is amount_darks, and the default branch takes the
    // last one, 10, for sig_s.
    return json::read_struct(r, kReceiptDesc, [&](std::size_t i) -> types::Result<void, json::Error> {
        switch (i) {
            case 0: return json::read_json(r, p.v);
            case 1: return json::read_json(r, p.kind);
            case 2: return json::read_json(r, p.address);
            case 3: return json::read_json(r, p.amount_darks);
            case 4: return json::read_json(r, p.memo);
            case 5: return json::read_json(r, p.commit);
            case 6: return json::read_json(r, p.blind);
            case 7: return json::read_json(r, p.height);
            case 8: return json::read_json(r, p.timestamp);
            case 9: return json::read_json(r, p.sig_r);
            default: return json::read_json(r, p.sig_s);
        }
    });
}

// A view without a copy: the string must outlive the hash call that uses it.
crypto::ByteView text_part(std::string_view s) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Changes ASCII letters only, so a query pasted in upper case can match identifiers kept in lower
// case.
std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return out;
}

std::string hex32(const std::array<std::uint8_t, 32>& b) { return types::to_hex(b.data(), b.size()); }

void append_string(std::string& out, std::string_view text) {
    codec::StringSink sink(out);
    (void)json::detail::write_escaped(sink, text);
}

}  // namespace

// For Unreadable the parser's own message is the whole text; the other kinds have fixed wording,
// with the version number added for UnknownVersion.
std::string ReceiptError::message() const {
    switch (kind) {
        case K::Unreadable: return cause;
        case K::UnknownVersion:
            return "This receipt is version " + std::to_string(version) +
                   ", which this wallet does not know how to check. A newer version may say more than this one can "
                   "read, so it is refused rather than half-understood.";
        case K::BadAddress: return "receipt address";
        case K::CommitHex: return "commit hex";
        case K::CommitLength: return "commit must be 32 bytes";
        case K::BlindHex: return "blind hex";
        case K::BlindLength: return "blind must be 32 bytes";
        case K::NonCanonicalBlind: return "non-canonical blinding factor";
        case K::OpeningMismatch: return "commitment does not open to the stated amount";
        case K::SigRHex: return "sig_r";
        case K::SigSHex: return "sig_s";
        case K::SignatureLength: return "signature fields must be 32 bytes";
        case K::SpendKey: return "spend public key";
        case K::BadSignature: return "receipt signature is not valid for this address";
    }
    return cause;
}

std::string ReceiptError::display() const {
    // For Unreadable, message() already returns the cause, so appending it would print it twice.
    if (kind == K::Unreadable || cause.empty()) return message();
    return message() + ": " + cause;
}

// Written by hand to fix the layout: two-space indent, one field per line, in the order of
// kReceiptKeys.
std::string PaymentReceipt::to_json() const {
    std::string out = "{\n";
    // Names go in unescaped, which works because each is a literal with no special characters.
    // Values that are text go through append_string instead.
    auto key = [&](std::string_view k) {
        out += "  \"";
        out += k;
        out += "\": ";
    };
    auto num = [&](std::string_view k, std::uint64_t value, bool last = false) {
        key(k);
        out += std::to_string(value);
        out += last ? "\n" : ",\n";
    };
    auto str = [&](std::string_view k, std::string_view value, bool last = false) {
        key(k);
        append_string(out, value);
        out += last ? "\n" : ",\n";
    };
    num("v", v);
    str("kind", kind);
    str("address", address);
    num("amount_darks", amount_darks);
    str("memo", memo);
    str("commit", commit);
    str("blind", blind);
    num("height", height);
    num("timestamp", timestamp);
    str("sig_r", sig_r);
    // The last field gets no comma after it; a field added below this one must take over the flag.
    str("sig_s", sig_s, true);
    out += "}";
    return out;
}

namespace receipt {

// The version selects both the tag and the field list. Text fields are hashed as written, not
// decoded, so changing the letter case of the commit hex changes the digest and breaks the
// signature.
types::Hash256 receipt_digest(const PaymentReceipt& p) {
    const auto amount = types::le64(p.amount_darks);
    const auto height = types::le64(p.height);
    // The version 1 layout has no kind and no timestamp. It is kept as it is so that receipts
    // signed under it can still be checked.
    if (p.v == 1) {
        return crypto::hash_multi(crypto::tags::RECEIPT_V1, {text_part(p.address), amount, text_part(p.commit),
                                                             text_part(p.blind), text_part(p.memo), height});
    }
    const auto timestamp = types::le64(p.timestamp);
    return crypto::hash_multi(crypto::tags::RECEIPT_V2,
                              {text_part(p.kind), text_part(p.address), amount, text_part(p.commit), text_part(p.blind),
                               text_part(p.memo), height, timestamp});
}

// Every other field must be final before this call, because a later change makes the signature
// fail.
void sign_receipt(const crypto::WalletKeys& keys, PaymentReceipt& p) {
    // Set before hashing, since receipt_digest chooses its layout by this value.
    p.v = 2;
    const types::Hash256 digest = receipt_digest(p);
    const crypto::SchnorrSig sig = crypto::schnorr::sign(keys.spend.get(), crypto::G(), digest.bytes);
    p.sig_r = hex32(sig.r);
    p.sig_s = hex32(sig.s);
}

// Checks only that the text has the shape of a receipt; addresses, hex fields and the signature
// are left to verify_receipt.
types::Result<PaymentReceipt, ReceiptError> parse_receipt(std::string_view text) {
    json::MemoryReader r{json::MemoryInput(text)};
    PaymentReceipt p;
    auto read = read_receipt(r, p);
    // finish() runs only after a successful read, so an earlier error is reported and not
    // replaced.
    if (read) read = r.finish();
    if (!read) return types::fail(ReceiptError{K::Unreadable, 0, read.error().message()});
    return p;
}

// Needs no wallet: everything it checks against comes from the text itself. Each failed step
// returns its own error kind, and a result is built only after the signature has passed.
types::Result<VerifiedReceipt, ReceiptError> verify_receipt(std::string_view text) {
    auto parsed = parse_receipt(text);
    if (!parsed) return types::fail(std::move(parsed).error());
    const PaymentReceipt& p = *parsed;
    // Must precede the digest, which would treat any version other than 1 as version 2.
    if (p.v != 1 && p.v != 2) return types::fail(ReceiptError{K::UnknownVersion, p.v, {}});

    auto address = crypto::Address::decode(p.address);
    if (!address) return types::fail(ReceiptError{K::BadAddress, 0, std::string(crypto::message(address.error()))});

    bool opening_proven = false;
    // Without a blinding factor there is nothing to open, so the commit field is not decoded at
    // all. Sent receipts take this path, as prove_history leaves blind unset and puts a
    // transaction identifier in commit.
    if (!p.blind.empty()) {
        std::vector<std::uint8_t> commit;
        if (auto h = decode_hex(p.commit, commit); !h) return types::fail(ReceiptError{K::CommitHex, 0, h.error()});
        if (commit.size() != 32) return types::fail(ReceiptError{K::CommitLength, 0, {}});
        std::vector<std::uint8_t> blind;
        if (auto h = decode_hex(p.blind, blind); !h) return types::fail(ReceiptError{K::BlindHex, 0, h.error()});
        if (blind.size() != 32) return types::fail(ReceiptError{K::BlindLength, 0, {}});
        const auto scalar = crypto::Scalar::from_canonical(std::span<const std::uint8_t, 32>(blind.data(), 32));
        // The scalar has been read by now, so the decoded bytes are cleared before its validity is
        // tested, which covers both outcomes of that test.
        crypto::wipe(blind.data(), blind.size());
        if (!scalar) return types::fail(ReceiptError{K::NonCanonicalBlind, 0, {}});
        // Rebuilds the commitment from the stated amount and the blinding factor. A different
        // amount gives different bytes, so a match ties the amount to the commitment.
        const crypto::Commitment c = crypto::Commitment::create(p.amount_darks, *scalar);
        if (!std::equal(c.bytes.begin(), c.bytes.end(), commit.begin())) {
            return types::fail(ReceiptError{K::OpeningMismatch, 0, {}});
        }
        opening_proven = true;
    }

    const types::Hash256 digest = receipt_digest(p);
    std::vector<std::uint8_t> r_bytes;
    std::vector<std::uint8_t> s_bytes;
    if (auto h = decode_hex(p.sig_r, r_bytes); !h) return types::fail(ReceiptError{K::SigRHex, 0, h.error()});
    if (auto h = decode_hex(p.sig_s, s_bytes); !h) return types::fail(ReceiptError{K::SigSHex, 0, h.error()});
    // Both lengths are checked before the copies below, which write into the fixed arrays of the
    // signature.
    if (r_bytes.size() != 32 || s_bytes.size() != 32) return types::fail(ReceiptError{K::SignatureLength, 0, {}});
    // The key comes from the address in the receipt, so success shows that the holder of that
    // address's spend key signed these fields.
    const auto spend = crypto::Point::decode(address->spend);
    if (!spend) return types::fail(ReceiptError{K::SpendKey, 0, {}});
    crypto::SchnorrSig sig;
    std::copy(r_bytes.begin(), r_bytes.end(), sig.r.begin());
    std::copy(s_bytes.begin(), s_bytes.end(), sig.s.begin());
    if (!crypto::schnorr::verify(*spend, crypto::G(), digest.bytes, sig)) {
        return types::fail(ReceiptError{K::BadSignature, 0, {}});
    }

    VerifiedReceipt out;
    out.version = p.v;
    // An unfamiliar kind does not fail verification; it is passed on as Unrecognised for the
    // caller to handle.
    out.kind = p.kind == "received" ? ReceiptKind::Received
               : p.kind == "mined"  ? ReceiptKind::Mined
               : p.kind == "sent"   ? ReceiptKind::Sent
                                    : ReceiptKind::Unrecognised;
    out.address = p.address;
    out.memo = p.memo;
    out.commit = p.commit;
    out.amount_darks = p.amount_darks;
    out.height = p.height;
    out.timestamp = p.timestamp;
    // Lets the caller tell an amount checked against its commitment from one that rests on the
    // signature alone.
    out.opening_proven = opening_proven;
    return out;
}

}  // namespace receipt

// Finds an owned output by the start of its commitment hex and signs a receipt for it. If several
// outputs share the prefix, the first in the list is used.
types::Result<PaymentReceipt, WalletError> Wallet::prove_output(std::string_view query) const {
    const std::string q = lower_ascii(types::trim_white_space(query));
    const OwnedOutput* chosen = nullptr;
    std::string commit_hex;
    for (const OwnedOutput& o : db.outputs) {
        std::string h = hex32(o.commit);
        if (h.starts_with(q)) {
            chosen = &o;
            commit_hex = std::move(h);
            break;
        }
    }
    if (chosen == nullptr) return types::fail(WalletError::of(WalletErrorKind::NoOutputMatch));

    PaymentReceipt p;
    for (const HistoryEntry& h : db.history) {
        // Here the history entry of an output carries the commitment hex as its txid. If no entry
        // matches, the timestamp keeps its default.
        if (h.txid == commit_hex) {
            p.timestamp = h.timestamp;
            break;
        }
    }
    p.kind = chosen->is_coinbase ? "mined" : "received";
    p.address = address_string();
    p.amount_darks = chosen->value;
    p.memo = chosen->memo;
    p.commit = std::move(commit_hex);
    // Including the blinding factor is what lets verify_receipt rebuild the commitment, and it
    // also discloses that factor to whoever gets the receipt.
    p.blind = chosen->blind_hex;
    p.height = chosen->height;
    receipt::sign_receipt(keys, p);
    return p;
}

// Uses the first entry in history order whose txid starts with the query, so a short prefix finds
// the entry nearest the front.
types::Result<PaymentReceipt, WalletError> Wallet::prove_history(std::string_view query) const {
    const std::string q = lower_ascii(types::trim_white_space(query));
    for (const HistoryEntry& h : db.history) {
        if (!h.txid.starts_with(q)) continue;
        // Entries that are not sends are proved through their output. The full txid is passed on,
        // not the typed prefix, so the lookup cannot land on another output with the same
        // beginning.
        if (h.direction != Direction::Sent) return prove_output(h.txid);
        PaymentReceipt p;
        p.kind = "sent";
        p.address = address_string();
        p.amount_darks = h.amount;
        p.memo = h.memo;
        p.commit = h.txid;
        // A send that has no height yet is written with 0.
        p.height = h.height.value_or(0);
        // No blinding factor is set for a send, so verification reports the opening as not proven
        // and relies on the signature.
        p.timestamp = h.timestamp;
        receipt::sign_receipt(keys, p);
        return p;
    }
    return types::fail(WalletError::of(WalletErrorKind::NoHistoryMatch));
}

}  // namespace wallet
