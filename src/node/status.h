// The status record of a node: one consistent copy, taken in one pass under
// the node lock, of everything a status display needs. It owns its texts
// and needs no lock afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "consensus/work.h"
#include "crypto/group.h"
#include "types/hash256.h"

namespace consensus {
struct Chain;
}

namespace node {

// The two costly facts a status display derives from the ledger: whether
// the supply equation holds (a scalar multiplication and a decode) and the
// UTXO root (a hash over every unspent output). Status is asked far more
// often than the tip moves, so both are kept until the ledger differs.
struct LedgerFacts {
    bool supply_ok = false;
    types::Hash256 utxo_root;
};

struct LedgerFactsCache {
    // The supply check is a pure function of these four values, so a match
    // reuses its verdict exactly.
    struct SupplyKey {
        std::optional<crypto::Point> commitment_sum;
        crypto::Bytes32 kernel_sum{};
        std::uint64_t minted = 0;
        std::uint64_t burned = 0;
        friend bool operator==(const SupplyKey&, const SupplyKey&) = default;
    };
    // The root follows from the blocks up to the tip, which the tip id and
    // the genesis id name; the counts and the sum are there so that a ledger
    // changed under the same tip (a replaced chain, a restored snapshot)
    // never reuses a stale root.
    struct RootKey {
        types::Hash256 genesis;
        types::Hash256 tip;
        std::uint64_t height = 0;
        std::uint64_t utxos = 0;
        std::uint64_t tx_count = 0;
        SupplyKey supply;
        friend bool operator==(const RootKey&, const RootKey&) = default;
    };
    std::optional<SupplyKey> supply_key;
    std::optional<RootKey> root_key;
    LedgerFacts facts;
};

// The facts of `chain`'s ledger, recomputed only for what changed since the
// cached ones. The caller holds the node lock.
const LedgerFacts& ledger_facts(LedgerFactsCache& cache, const consensus::Chain& chain);

// Where the node stands against the network.
struct SyncState {
    // 0 in step (also while loading), 1 catching up, 2 verifying a branch or
    // stalled within the rewind window, 3 the same beyond it.
    std::uint8_t state = 0;
    bool flag = false;
    std::uint64_t count = 0;

    friend bool operator==(const SyncState&, const SyncState&) = default;
};

inline constexpr std::string_view kHoldCatchingUp = "waiting to catch up with the network";
inline constexpr std::string_view kHoldNoTemplate = "the chain will not give this node a block template";
// Followed by the save's error.
inline constexpr std::string_view kHoldSaveFailing = "chain save failing: ";

struct StatusSnap {
    std::string tip_hash;
    std::uint64_t tip_height = 0;
    std::uint64_t tip_timestamp = 0;   // 0 while loading
    std::uint64_t blocks = 0;          // while loading: blocks loaded so far
    std::uint64_t load_total = 0;
    bool loading = false;
    std::uint64_t first_height = 0;
    bool pruned = false;
    consensus::Work total_work = 0;
    std::uint64_t difficulty = 0;      // required of the next block
    std::uint64_t minted = 0;
    std::uint64_t burned_fees = 0;
    std::uint64_t utxos = 0;
    std::uint64_t kernels = 0;
    std::uint64_t coinbase_maturity = 0;
    bool counts_known = false;         // false for a chain started from a checkpoint snapshot
    std::string utxo_root;
    bool supply_invariant_ok = false;  // false while loading
    std::uint64_t mempool = 0;
    std::uint64_t known_peers = 0;
    std::uint64_t live_peers = 0;
    std::uint64_t reachable_nodes = 0;
    std::map<std::string, std::string> peer_versions;
    std::uint64_t best_peer_height = 0;
    std::uint64_t blocks_behind = 0;
    SyncState sync;
    std::uint64_t fork_rewind = 0;
    bool stalled_on_fork = false;
    bool reorg_in_flight = false;
    bool mining = false;
    std::string mining_hold;           // why mining waits, or empty
    std::uint64_t mining_threads = 0;
    std::uint64_t hashrate = 0;        // hashes per second while mining, else 0
    std::uint64_t hashes_total = 0;
    std::uint64_t blocks_found = 0;
    std::uint64_t started_at = 0;
    bool tor_proxy = false;
    std::optional<std::string> last_dial_error;
    std::optional<std::string> last_save_error;
    std::optional<std::string> upnp_status;
    bool running = true;

    friend bool operator==(const StatusSnap&, const StatusSnap&) = default;
};

// Agent text -> number of peers that announced it, from the address ->
// agent table the peer plane keeps.
std::map<std::string, std::uint64_t> peer_version_counts(const std::map<std::string, std::string>& agents);

}  // namespace node
