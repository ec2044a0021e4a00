/*
 * Turns a ChainMeta into JSON text and back. kKeys ties the two directions together: serialize
 * writes its entries by index, and read_record hands the same table to detail::read_keyed_record
 * along with read_member, which fills the one field an index stands for. A member's position is
 * therefore part of the format, and kKeys, the switch cases and the key calls must change
 * together. The two deserialize overloads differ just in the input they wrap.
 */
#include "storage/meta.h"

#include <array>

#include "codec/json/input.h"
#include "codec/json/shapes.h"
#include "codec/json/text_reader.h"
#include "codec/try.h"
#include "storage/datadir.h"
#include "storage/keyed_record.h"

namespace storage {

namespace {

using ::codec::json::Error;
using ::codec::json::MemoryInput;
using ::codec::json::TextReader;

constexpr std::size_t kMembers = 14;
// Counted from the front of kKeys, so network, genesis_hash, block_count and protocol_version are
// the required ones; reordering the table would change which these are.
constexpr std::size_t kRequired = 4;

// A new key belongs at the end: the positional form knows members by place, so an insertion would
// shift the later ones.
constexpr std::array<std::string_view, kMembers> kKeys = {
    "network",
    "genesis_hash",
    "block_count",
    "protocol_version",
    "validated_by",
    "validated_tip",
    "validated_bytes",
    "first_height",
    "pruned",
    "horizon_work",
    "validated_horizon_bytes",
    "validated_headers_bytes",
    "validated_horizon_fingerprint",
    "validated_headers_fingerprint",
};

// Order matters: read_member casts the index of the matched name straight to NetworkId. The
// spellings must also agree with network_dir_name, which serialize uses for this member, or a
// written record would not read back.
constexpr std::array<std::string_view, 3> kNetworkNames = {"mainnet", "testnet", "devnet"};

using detail::append_json_string;

template <class Reader>
types::Result<void, Error> read_member(Reader& r, std::size_t index, ChainMeta& m) {
    using ::codec::json::U32;
    using ::codec::json::U64;
    switch (index) {
        case 0: {
            const ::codec::json::EnumDesc desc{kNetworkNames};
            CODEC_ASSIGN(const std::size_t v, r.read_variant(desc));
            m.network = static_cast<types::NetworkId>(v);
            return {};
        }
        case 1: {
            CODEC_ASSIGN(m.genesis_hash, r.read_string());
            return {};
        }
        case 2: {
            CODEC_ASSIGN(m.block_count, r.read_uint(U64));
            return {};
        }
        case 3: {
            // Reading with the U32 bound is what keeps the narrowing cast below from losing bits.
            CODEC_ASSIGN(const std::uint64_t v, r.read_uint(U32));
            m.protocol_version = static_cast<std::uint32_t>(v);
            return {};
        }
        case 4: {
            CODEC_ASSIGN(m.validated_by, r.read_string());
            return {};
        }
        case 5: {
            CODEC_ASSIGN(m.validated_tip, r.read_string());
            return {};
        }
        case 6: {
            CODEC_ASSIGN(m.validated_bytes, r.read_uint(U64));
            return {};
        }
        case 7: {
            CODEC_ASSIGN(m.first_height, r.read_uint(U64));
            return {};
        }
        case 8: {
            CODEC_ASSIGN(m.pruned, r.read_bool());
            return {};
        }
        case 9: {
            CODEC_ASSIGN(m.horizon_work, r.read_string());
            return {};
        }
        case 10: {
            CODEC_ASSIGN(m.validated_horizon_bytes, r.read_uint(U64));
            return {};
        }
        case 11: {
            CODEC_ASSIGN(m.validated_headers_bytes, r.read_uint(U64));
            return {};
        }
        case 12: {
            CODEC_ASSIGN(m.validated_horizon_fingerprint, r.read_string());
            return {};
        }
        // Stands for index 13, the last entry of kKeys. A fifteenth key without its own case would
        // land here and overwrite the fingerprint.
        default: {
            CODEC_ASSIGN(m.validated_headers_fingerprint, r.read_string());
            return {};
        }
    }
}

template <class Reader>
types::Result<ChainMeta, Error> read_record(Reader& r) {
    // The count in the second text repeats kMembers by hand and has to follow it.
    return detail::read_keyed_record<ChainMeta>(
        r, "struct ChainMeta", "struct ChainMeta with 14 elements", kKeys, kRequired,
        [](Reader& rr, std::size_t i, ChainMeta& m) { return read_member(rr, i, m); });
}

}  // namespace

std::string_view network_title(types::NetworkId network) noexcept {
    switch (network) {
        case types::NetworkId::Mainnet: return "Mainnet";
        case types::NetworkId::Testnet: return "Testnet";
        case types::NetworkId::Devnet: return "Devnet";
    }
    // Reached only by a value that matches none of the cases, such as one cast from an unlisted
    // integer.
    return "Mainnet";
}

std::string ChainMeta::serialize() const {
    std::string out = "{\n";
    // The comma goes in front of each key but the first, so none trails the last value. key(2),
    // for example, ends the genesis_hash line with a comma, then writes two spaces, the quoted
    // block_count and a colon.
    auto key = [&](std::size_t i) {
        if (i != 0) out += ",\n";
        out += "  ";
        append_json_string(out, kKeys[i]);
        out += ": ";
    };
    key(0);
    append_json_string(out, network_dir_name(network));
    key(1);
    append_json_string(out, genesis_hash);
    key(2);
    out += std::to_string(block_count);
    key(3);
    out += std::to_string(protocol_version);
    key(4);
    append_json_string(out, validated_by);
    key(5);
    append_json_string(out, validated_tip);
    key(6);
    out += std::to_string(validated_bytes);
    key(7);
    out += std::to_string(first_height);
    key(8);
    out += pruned ? "true" : "false";
    key(9);
    append_json_string(out, horizon_work);
    key(10);
    out += std::to_string(validated_horizon_bytes);
    key(11);
    out += std::to_string(validated_headers_bytes);
    key(12);
    append_json_string(out, validated_horizon_fingerprint);
    key(13);
    append_json_string(out, validated_headers_fingerprint);
    out += "\n}";
    return out;
}

types::Result<ChainMeta, Error> ChainMeta::deserialize(std::string_view text) {
    TextReader<MemoryInput> r{MemoryInput(text)};
    return read_record(r);
}

types::Result<ChainMeta, Error> ChainMeta::deserialize(std::span<const std::uint8_t> bytes) {
    TextReader<MemoryInput> r{MemoryInput(bytes)};
    return read_record(r);
}

}  // namespace storage
