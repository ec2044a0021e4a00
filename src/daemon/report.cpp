/*
 * Prints a chain's state to standard output, either as labelled lines or as the JSON of its last
 * block. The chain is only read, and the status report goes line by line through report_line and
 * print_line. Both helpers for counts and heights allow for a chain that holds headers without all
 * its bodies, so the numbers do not simply follow from the stored blocks.
 */
#include <string>

#include "consensus/block_json.h"
#include "daemon/daemon.h"
#include "p2p/wire.h"
#include "storage/chain_store.h"
#include "types/amount.h"
#include "types/hash256.h"

namespace corvantisd {

namespace {

// Digits come out lowest first and are put in front: 407 yields 7, then 0, then 4. Zero needs its
// own case, as the loop would leave the text empty.
std::string work_decimal(consensus::Work work) {
    if (work == 0) return "0";
    std::string digits;
    while (work != 0) {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(work % 10)));
        work /= 10;
    }
    return digits;
}

}  // namespace

// Headers, when present, give the count directly. Otherwise the heights below the first stored
// body are added: first_height 1000 with 50 bodies gives 1050.
std::uint64_t block_count(const consensus::Chain& chain) {
    if (!chain.headers.empty()) return chain.headers.size();
    return chain.first_height + chain.blocks.size();
}

void print_status(const consensus::Chain& chain, const std::filesystem::path& datadir, types::NetworkId network) {
    const auto& state = chain.state;
    print_line(report_line("coin", "CORVANTISCOIN (CORVA)"));
    print_line(report_line("network", types::fmt(network)));
    print_line(report_line("datadir", datadir.string()));
    print_line(report_line("blocks", std::to_string(block_count(chain))));
    if (chain.first_height != 0) {
        print_line(report_line("pruned", "yes \xE2\x80\x94 bodies from height " + std::to_string(chain.first_height)));
    }
    // "none" sets a chain without any block apart from one whose tip is at height 0.
    std::string tip_height = "none";
    if (!chain.headers.empty()) {
        tip_height = std::to_string(chain.headers.back().height);
    } else if (!chain.blocks.empty()) {
        tip_height = std::to_string(chain.blocks.back().header.height);
    }
    print_line(report_line("tip_height", tip_height));
    print_line(report_line("tip", chain.tip_hash().fmt()));
    print_line(report_line("genesis", chain.genesis_hash.fmt()));
    print_line(report_line("difficulty", std::to_string(chain.next_difficulty())));
    print_line(report_line("minted", types::format_amount(state.minted)));
    print_line(report_line("burned_fees", types::format_amount(state.burned)));
    // Minted less burned, held at 0 when burned is the larger, so the subtraction cannot go below
    // zero. Minted 600 and burned 25 give 575.
    print_line(report_line("circulating",
                           types::format_amount(state.minted >= state.burned ? state.minted - state.burned : 0)));
    print_line(report_line("utxos", std::to_string(state.utxo.size())));
    // This comes from the data directory, not from the chain object, so datadir must be the one
    // the chain belongs to.
    const bool unknown = storage::ChainStore::checkpoint_counts_unknown(datadir);
    const std::string unknown_text = "unknown (pre-checkpoint history not counted)";
    print_line(report_line("kernels", unknown ? unknown_text : std::to_string(state.kernels.count)));
    print_line(report_line("transactions", unknown ? unknown_text : std::to_string(state.tx_count)));
    print_line(report_line("utxo_root", state.utxo_root().fmt()));
    // A failed proof is reported as a line of its own and does not end the report; callers that
    // must reject such a chain have to check it themselves.
    auto supply = chain.verify_supply();
    print_line(report_line("supply_proof",
                           supply ? "OK \xE2\x80\x94 \xCE\xA3 UTXO \xE2\x88\x92 \xCE\xA3 excess == circulating\xC2\xB7G"
                                  : "FAILED: " + supply.error().message()));
    print_line(report_line("total_work", work_decimal(chain.total_work)));
    // The lines from here to the mempool count are fixed text, so a change to the consensus rules
    // does not reach them.
    print_line(report_line("max_supply", "90000000 CORVA"));
    print_line(report_line("tail", "none"));
    print_line(report_line("reward_era0", "6 CORVA"));
    print_line(report_line("halving_every", "7500000"));
    print_line(report_line("peers", "0"));
    print_line(report_line("mempool", "0"));
    const std::string_view magic = p2p::p2p_magic(network);
    print_line(
        report_line("p2p_magic", types::to_hex(reinterpret_cast<const std::uint8_t*>(magic.data()), magic.size())));
}

// Looks at stored bodies only, so a chain with headers but no bodies also prints null, which keeps
// the output valid JSON.
void print_tip(const consensus::Chain& chain) {
    if (chain.blocks.empty()) {
        print_line("null");
        return;
    }
    print_line(codec::json::to_pretty_text(chain.blocks.back()));
}

}  // namespace corvantisd
