/*
 * Derives the expected genesis hash by building a new chain for the network with the consensus
 * code, and prints it bare or as one JSON object.
 */
#include "vevozev/genesis.h"

#include "codec/io/memory.h"
#include "codec/json/writer.h"
#include "consensus/chain.h"

namespace vevozev {

types::Result<std::string, Error> pinned_genesis(types::NetworkId network) {
    auto chain = consensus::Chain::new_fair(network);
    if (!chain) return types::fail(Error::of("consensus refused to build genesis: " + chain.error().message()));
    // Only the hash text leaves this function; the chain built to obtain it is dropped.
    return chain->genesis_hash.fmt();
}

types::Result<std::uint8_t, Error> run_genesis(types::NetworkId network, bool json, std::ostream& out) {
    auto hash = pinned_genesis(network);
    if (!hash) return types::fail(std::move(hash).error());
    // The plain form holds nothing but the hash, so scripts can use it unparsed.
    if (!json) {
        out << *hash << '\n';
        return std::uint8_t{0};
    }
    std::string text;
    codec::StringSink sink(text);
    codec::json::Writer writer(sink);
    // A string sink cannot fail, so neither can these.
    (void)writer.begin_object();
    (void)writer.key("genesis");
    (void)writer.string(*hash);
    (void)writer.key("network");
    (void)writer.string(types::fmt(network));
    (void)writer.end_object();
    out << text << '\n';
    return std::uint8_t{0};
}

}  // namespace vevozev
