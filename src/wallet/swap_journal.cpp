/*
 * Validates a journal as a whole: version, record count, then each record's id, revision and
 * payload size, and last the payload total. The first rule broken decides the error, and nothing
 * is changed.
 */
#include "wallet/swap_journal.h"

#include "wallet/error.h"

namespace wallet {

namespace swap_journal {

// The length test comes first, so the dash positions 8, 13, 18 and 23 exist. Uppercase digits are
// refused, which leaves one spelling per id and lets validate() find duplicates by plain
// comparison.
bool is_valid_id(std::string_view id) noexcept {
    if (id.size() != 36) return false;
    for (std::size_t i = 0; i < id.size(); ++i) {
        const char c = id[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

}  // namespace swap_journal

types::Result<void, WalletError> Journal::validate() const {
    using K = WalletErrorKind;
    if (v != 1) return types::fail(WalletError::of(K::JournalFormat));
    if (records.size() > swap_journal::MAX_RECORDS) return types::fail(WalletError::of(K::JournalTooManyRecords));
    std::size_t total = 0;
    for (std::size_t i = 0; i < records.size(); ++i) {
        const swap_journal::Record& r = records[i];
        if (!swap_journal::is_valid_id(r.id)) return types::fail(WalletError::of(K::JournalBadId));
        // Looks at earlier records only, so each pair is compared once: at most 64 * 63 / 2 = 2016
        // comparisons.
        for (std::size_t j = 0; j < i; ++j) {
            if (records[j].id == r.id) return types::fail(WalletError::of(K::JournalBadId));
        }
        if (r.revision == 0) return types::fail(WalletError::of(K::JournalBadRevision));
        if (r.payload.empty() || r.payload.size() > swap_journal::MAX_PAYLOAD_BYTES) {
            return types::fail(WalletError::of(K::JournalBadPayloadSize));
        }
        total += r.payload.size();
    }
    // The sum cannot wrap, since 64 payloads of 2 MiB make 128 MiB; five full payloads, 10 MiB,
    // already break the 8 MiB total.
    if (total > swap_journal::MAX_TOTAL_PAYLOAD_BYTES) return types::fail(WalletError::of(K::JournalTooLarge));
    return {};
}

}  // namespace wallet
