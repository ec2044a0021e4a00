/*
 * Turns a snapshot manifest into JSON text and back. Writing builds the text by hand, member by
 * member; reading hands the shared keyed-record reader a callback that fills one member per index.
 * The two directions share no table of keys, so a key that is added or renamed must be changed in
 * both.
 */
#include "storage/snapshot_manifest.h"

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

constexpr std::size_t kMembers = 6;
// Counts from the front of kKeys: indexes 0 to 4 are required and "format", at 5, is not, so an
// optional key belongs at the end.
constexpr std::size_t kRequired = 5;
// A key's position is the index read_member switches on: "tip" at 3 fills m.tip. Reordering the
// keys without the cases would put values in the wrong members.
constexpr std::array<std::string_view, kMembers> kKeys = {"v", "network", "genesis", "tip", "blocks", "format"};
// A name's position is cast straight to types::NetworkId, so "testnet" becomes the value 1; the
// order must follow the enum.
constexpr std::array<std::string_view, 3> kNetworkNames = {"mainnet", "testnet", "devnet"};

using detail::append_json_string;

template <class Reader>
types::Result<void, Error> read_member(Reader& r, std::size_t index, SnapshotManifest& m) {
    using ::codec::json::U32;
    using ::codec::json::U64;
    switch (index) {
        case 0: {
            CODEC_ASSIGN(const std::uint64_t v, r.read_uint(U32));
            m.v = static_cast<std::uint32_t>(v);
            return {};
        }
        case 1: {
            const ::codec::json::EnumDesc desc{kNetworkNames};
            CODEC_ASSIGN(const std::size_t v, r.read_variant(desc));
            m.network = static_cast<types::NetworkId>(v);
            return {};
        }
        case 2: {
            CODEC_ASSIGN(m.genesis, r.read_string());
            return {};
        }
        case 3: {
            CODEC_ASSIGN(m.tip, r.read_string());
            return {};
        }
        case 4: {
            CODEC_ASSIGN(m.blocks, r.read_uint(U64));
            return {};
        }
        default: {
            CODEC_ASSIGN(m.format, r.read_string());
            return {};
        }
    }
}

template <class Reader>
types::Result<SnapshotManifest, Error> read_record(Reader& r) {
    return detail::read_keyed_record<SnapshotManifest>(
        r, "struct SnapshotManifest", "struct SnapshotManifest with 6 elements", kKeys, kRequired,
        [](Reader& rr, std::size_t i, SnapshotManifest& m) { return read_member(rr, i, m); });
}

}  // namespace

std::string_view json_format_name(bool binary) noexcept { return binary ? "binary" : "json"; }

std::string SnapshotManifest::serialize() const {
    std::string out = "{\n  \"v\": " + std::to_string(v) + ",\n  \"network\": ";
    // The name written must be one of kNetworkNames, or read_member could not read it back.
    append_json_string(out, network_dir_name(network));
    out += ",\n  \"genesis\": ";
    append_json_string(out, genesis);
    out += ",\n  \"tip\": ";
    append_json_string(out, tip);
    out += ",\n  \"blocks\": " + std::to_string(blocks) + ",\n  \"format\": ";
    append_json_string(out, format);
    out += "\n}";
    return out;
}

types::Result<SnapshotManifest, Error> SnapshotManifest::deserialize(std::string_view text) {
    TextReader<MemoryInput> r{MemoryInput(text)};
    return read_record(r);
}

}  // namespace storage
