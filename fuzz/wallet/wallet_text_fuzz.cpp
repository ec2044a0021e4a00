// What a wallet reads from a user, a payer or a file: payment requests
// (URIs and links), receipts as the evidence verifier reads them, Air
// intents and signed answers, invoices, the vault plaintext, the vault
// envelope's header and the legacy seed and database files. Built once per
// reader (CV_WALLET_TEXT picks it), each target with its own corpus.
// Whatever the bytes, the reader returns a value or an error; what it
// returns must write back to a text that reads to the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "../scratch_dir.h"
#include "receipt_evidence/evidence.h"
#include "wallet/air.h"
#include "wallet/payment_request.h"
#include "wallet/receipt.h"
#include "wallet/vault.h"
#include "wallet/vault_store.h"
#include "wallet/wallet_file.h"

namespace {

enum WalletText { PaymentRequest = 1, Receipt, AirIntent, AirSigned, Invoice, StateDocument, VaultHeader, Legacy };

// A receipt, then after the first NUL byte the block it points into, both
// as files the way the evidence program is given them.
void check_evidence(std::string_view text) {
    const auto cut = text.find('\0');
    const std::string_view receipt = text.substr(0, cut);
    const std::string_view block = cut == std::string_view::npos ? std::string_view{} : text.substr(cut + 1);
    const auto as_bytes = [](std::string_view s) { return reinterpret_cast<const std::uint8_t*>(s.data()); };
    const auto receipt_path = fuzz::put_file("receipt.json", as_bytes(receipt), receipt.size());
    const auto block_path = fuzz::put_file("block.json", as_bytes(block), block.size());
    receipt_evidence::Cli cli{receipt_path.string(), block_path.string(), std::string(64, '0')};
    (void)receipt_evidence::verify(cli);
    (void)wallet::receipt::parse_receipt(receipt);
    (void)wallet::receipt::verify_receipt(receipt);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::span<const std::uint8_t> bytes(data, size);
    switch (CV_WALLET_TEXT) {
        case PaymentRequest: {
            (void)wallet::PaymentRequest::is_candidate(text);
            auto request = wallet::PaymentRequest::parse(text);
            if (!request) break;
            for (const std::string& again : {request->to_uri(), request->to_link()}) {
                auto reread = wallet::PaymentRequest::parse(again);
                if (!reread || reread->to_uri() != request->to_uri()) std::abort();
            }
            break;
        }
        case Receipt: check_evidence(text); break;
        case AirIntent: {
            auto intent = wallet::Intent::parse(text);
            if (!intent) break;
            auto again = wallet::Intent::parse(intent->to_package());
            if (!again || again->to_package() != intent->to_package()) std::abort();
            break;
        }
        case AirSigned: {
            // Also as scanned frames, one a line, and a payload they complete.
            wallet::air::FrameReader reader;
            for (std::string_view rest = text; !rest.empty();) {
                const auto end = rest.find('\n');
                auto whole = reader.add(rest.substr(0, end));
                if (whole) (void)wallet::Signed::parse(*whole);
                rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
            }
            auto answer = wallet::Signed::parse(text);
            if (!answer) break;
            auto again = wallet::Signed::parse(answer->to_package());
            if (!again || !(*again == *answer)) std::abort();
            break;
        }
        case Invoice: {
            auto invoice = wallet::parse_invoice(text);
            if (!invoice) break;
            auto again = wallet::parse_invoice(wallet::serialize_invoice(*invoice));
            if (!again || !(*again == *invoice)) std::abort();
            break;
        }
        case StateDocument: (void)wallet::StateDocument::parse(text); break;
        case VaultHeader: {
            if (!wallet::vault::check_header(bytes)) break;
            (void)wallet::vault::header_network(bytes);
            const wallet::Vault locked = wallet::Vault::locked(bytes);
            if (locked.is_unlocked()) std::abort();
            break;
        }
        case Legacy:
            (void)wallet::vault_store::parse_seed(bytes);
            (void)wallet::vault_store::parse_database(bytes);
            break;
        default: std::abort();
    }
    return 0;
}
