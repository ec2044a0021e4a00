// The till's own copy of the node's chain: every block fetched from height 0
// to the node's tip and applied with the full consensus rules to a devnet
// chain built from this program's genesis, then scanned with the view key.
// The node is trusted for nothing but delivering the blocks.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "consensus/chain.h"
#include "crypto/keys.h"
#include "till/error.h"
#include "till/rpc.h"
#include "types/result.h"
#include "wallet/counter.h"

namespace till {

inline constexpr std::uint64_t MAX_TIP_HEIGHT = 10'000;
inline constexpr std::uint64_t PAGE_BLOCKS = 128;

struct Rebuilt {
    consensus::Chain chain;
    std::uint64_t tip = 0;
    std::vector<wallet::Incoming> rows;
};

// The plain outputs of a block that open with the view key, appended to
// `rows` in body order; a coinbase output is never a payment.
void scan_block(const consensus::Block& block, const crypto::ViewKey& key, std::vector<wallet::Incoming>& rows);

// Identity and readiness, every block from 0 to the tip re-verified and
// scanned, and the tip confirmed against the node again at the end.
types::Result<Rebuilt, Error> rebuild_chain(std::string_view address, const crypto::ViewKey& key,
                                            const RpcLimits& limits = {});

}  // namespace till
