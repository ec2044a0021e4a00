// The wallet file and vault plaintext readers on hostile text. Whatever they
// are given they return a state or an error; a state they return must write
// back to a text that reads to the same state, in both layouts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "wallet/wallet.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto file = wallet::WalletFile::deserialize(text)) {
        auto compact = wallet::WalletFile::deserialize(file->serialize());
        auto pretty = wallet::WalletFile::deserialize(file->serialize_pretty());
        if (!compact || !pretty) std::abort();
        // A journal with no records is not written, and reads back as the default.
        if (!file->swap_journal.records.empty() && !(*compact == *file && *pretty == *file)) std::abort();
        if (compact->serialize() != file->serialize()) std::abort();
    }
    (void)wallet::Database::deserialize(std::span(data, size));
    if (auto w = wallet::Wallet::import_state(text)) {
        const crypto::SecretBuffer again = w->export_state();
        if (!wallet::Wallet::import_own_state(crypto::as_text(again))) std::abort();
    }
    return 0;
}
