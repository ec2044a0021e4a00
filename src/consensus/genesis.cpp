/*
 * Fills in a network's launch values, writes them as compact JSON and hashes that text. The steps
 * are separate: fair() gives the config, genesis_document() turns it into bytes, and
 * genesis_hash_of() hashes whatever text it is handed.
 */
#include "consensus/genesis.h"

#include "consensus/params.h"
#include "crypto/hash.h"
#include "crypto/tags.h"

namespace consensus {
namespace {

// A JSON string. The built-in values are plain ASCII; escaping is here only
// so that no value could ever break the document's structure.
void put_string(std::string& out, std::string_view s) {
    static constexpr char HEX[] = "0123456789abcdef";
    out.push_back('"');
    for (const char ch : s) {
        // Where char is signed, a byte from 0x80 up would be negative, pass the test below 0x20
        // and index HEX out of range.
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(ch);
        } else if (c < 0x20) {
            out += "\\u00";
            out.push_back(HEX[c >> 4]);
            out.push_back(HEX[c & 0x0f]);
        } else {
            out.push_back(ch);
        }
    }
    out.push_back('"');
}

void put_member(std::string& out, std::string_view key, bool first) {
    if (!first) out.push_back(',');
    put_string(out, key);
    out.push_back(':');
}

}  // namespace

// The allocations are left empty, which the document shows as [].
GenesisConfig GenesisConfig::fair(types::NetworkId network) {
    GenesisConfig g;
    g.chain_name = CHAIN_NAME;
    g.coin_name = COIN_NAME;
    g.ticker = TICKER;
    g.protocol_version = BLOCK_VERSION;
    // The document counts whole coins, hence the division from darks.
    g.max_supply_corva = MAX_SUPPLY_DARKS / types::DARKS_PER_COIN;
    g.initial_reward_corva = INITIAL_REWARD_DARKS / types::DARKS_PER_COIN;
    g.halving_interval = HALVING_INTERVAL;
    g.network = network;
    return g;
}

// Member order is part of the hashed bytes, so moving, adding or renaming one changes the genesis
// hash.
std::string genesis_document(const GenesisConfig& config) {
    std::string out = "{";
    put_member(out, "network", true);
    put_string(out, types::fmt(config.network));
    put_member(out, "chain_name", false);
    put_string(out, config.chain_name);
    put_member(out, "coin_name", false);
    put_string(out, config.coin_name);
    put_member(out, "ticker", false);
    put_string(out, config.ticker);
    put_member(out, "allocations", false);
    out.push_back('[');
    for (std::size_t i = 0; i < config.allocations.size(); ++i) {
        if (i != 0) out.push_back(',');
        put_string(out, config.allocations[i]);
    }
    out.push_back(']');
    put_member(out, "protocol_version", false);
    out += std::to_string(config.protocol_version);
    put_member(out, "max_supply_corva", false);
    out += std::to_string(config.max_supply_corva);
    put_member(out, "initial_reward_corva", false);
    out += std::to_string(config.initial_reward_corva);
    put_member(out, "halving_interval", false);
    out += std::to_string(config.halving_interval);
    out.push_back('}');
    return out;
}

// The text is hashed as given, without parsing: equivalent JSON with one extra space gives another
// hash.
types::Hash256 genesis_hash_of(std::string_view document) {
    return crypto::hash_multi(crypto::tags::GENESIS, {crypto::bytes_of(document)});
}

}  // namespace consensus
