// Swap journal limits. The journal's records are kept intact and checked on
// every state taken in; nothing here creates, changes or interprets them.
#pragma once

#include <cstddef>

#include "wallet/wallet_file.h"

namespace wallet::swap_journal {

inline constexpr std::size_t MAX_RECORDS = 64;
inline constexpr std::size_t MAX_PAYLOAD_BYTES = 2 * 1024 * 1024;
inline constexpr std::size_t MAX_TOTAL_PAYLOAD_BYTES = 8 * 1024 * 1024;

// The textual UUID layout 8-4-4-4-12 in lowercase hexadecimal.
bool is_valid_id(std::string_view id) noexcept;

}  // namespace wallet::swap_journal
