// The commit record "chain-meta.json".
//
// A save counts once this record is in place: it names the stored chain and
// carries the validation record that lets a later start trust the chain
// files without verifying them again (who validated them, how many bytes of
// the block file that covers, and for a pruned chain the sizes and
// fingerprints of the header and horizon files). The hash-valued members are
// kept as text; readers never look inside them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "codec/json/error.h"
#include "types/network.h"
#include "types/result.h"

namespace storage {

struct ChainMeta {
    types::NetworkId network = types::NetworkId::Mainnet;
    std::string genesis_hash;
    std::uint64_t block_count = 0;
    std::uint32_t protocol_version = 0;
    std::string validated_by;
    std::string validated_tip;
    std::uint64_t validated_bytes = 0;
    std::uint64_t first_height = 0;
    bool pruned = false;
    std::string horizon_work;
    std::uint64_t validated_horizon_bytes = 0;
    std::uint64_t validated_headers_bytes = 0;
    std::string validated_horizon_fingerprint;
    std::string validated_headers_fingerprint;

    // The file's layout: pretty, two-space indent, members in declaration
    // order, no newline after the closing brace.
    std::string serialize() const;

    // The object form (keys in any order, unknown keys skipped, a repeated
    // key refused) or the positional form (the first four members required).
    static types::Result<ChainMeta, ::codec::json::Error> deserialize(std::string_view text);
    // The same from bytes; strings must be valid UTF-8.
    static types::Result<ChainMeta, ::codec::json::Error> deserialize(std::span<const std::uint8_t> bytes);

    friend bool operator==(const ChainMeta&, const ChainMeta&) = default;
};

// What a status display needs of a record while the chain is still loading.
struct MetaPeek {
    std::string genesis_hash;
    std::uint64_t block_count = 0;
    std::string validated_tip;

    friend bool operator==(const MetaPeek&, const MetaPeek&) = default;
};

inline constexpr const char* kMetaFile = "chain-meta.json";
inline constexpr const char* kMetaTmpFile = "chain-meta.json.tmp";
inline constexpr std::uint32_t kStoredProtocolVersion = 8;
// A record is a few hundred bytes; a file far larger is not one.
inline constexpr std::size_t kMetaMaxBytes = 64 * 1024;

// "Mainnet", "Testnet", "Devnet", as refusals name a network.
std::string_view network_title(types::NetworkId network) noexcept;

}  // namespace storage
