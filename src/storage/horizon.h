// "utxo-horizon.json": the ledger state just below the first body a pruned
// chain still holds, written whole on every save of such a chain.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "ledger/state.h"
#include "storage/error.h"
#include "storage/file_ops.h"
#include "types/result.h"

namespace storage {

inline constexpr const char* kHorizonFile = "utxo-horizon.json";
// About 180 bytes per unspent output: room for millions of them. A larger
// file is refused before any of it is parsed, so that no string or list in
// a hostile file can make the reader allocate more than this.
inline constexpr std::uint64_t kHorizonMaxBytes = std::uint64_t{1} << 30;

struct HorizonUtxo {
    std::string commit;     // 64 hex digits, either case on reading
    std::string output_pk;  // 64 hex digits
    std::uint64_t height = 0;
    bool is_coinbase = false;
};

struct HorizonFile {
    std::uint64_t height = 0;
    std::uint64_t minted = 0;
    std::uint64_t burned = 0;
    std::uint64_t tx_count = 0;
    std::uint64_t coinbase_maturity = 0;
    std::string kernel_sum;
    std::uint64_t kernel_count = 0;
    std::vector<HorizonUtxo> utxos;  // ascending commitment order when written
};

// The compact JSON text of a state: no blank, no line break, no final newline.
std::string horizon_text(const ledger::LedgerState& state);

// The state a horizon record stands for. Its fork heights are mainnet's and
// its set caches version-2 leaves; a caller adopting it for a chain sets
// both for its own network. A commitment given twice keeps its first entry.
types::Result<ledger::LedgerState, StorageError> horizon_state(const HorizonFile& file);

// Parses a whole horizon text.
types::Result<ledger::LedgerState, StorageError> parse_horizon(std::span<const std::uint8_t> text);
// Reads and parses a horizon file, streaming it so memory follows the entries.
types::Result<ledger::LedgerState, StorageError> load_horizon_file(const std::filesystem::path& path);

// Gives the state its network's fork heights and the leaf version of its
// height, as a chain that adopts it as its horizon needs.
void adopt_for_network(ledger::LedgerState& state, types::NetworkId network);

}  // namespace storage
