// "snapshot.json": the description written beside a chain snapshot's block
// file. The importer re-validates every block whatever it says; it only
// names the network the snapshot is for and lets the importer confirm that
// it rebuilt the tip and genesis the exporter saw.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "codec/json/error.h"
#include "types/network.h"
#include "types/result.h"

namespace storage {

inline constexpr const char* kSnapshotManifestFile = "snapshot.json";
inline constexpr std::uint32_t kSnapshotManifestVersion = 1;

struct SnapshotManifest {
    std::uint32_t v = kSnapshotManifestVersion;
    types::NetworkId network = types::NetworkId::Devnet;
    std::string genesis;
    std::string tip;
    std::uint64_t blocks = 0;
    std::string format = "json";

    // Pretty, two-space indent, members in declaration order, no newline
    // after the closing brace.
    std::string serialize() const;

    // The object form (unknown keys skipped, a repeated or missing required
    // key refused; "format" may be left out) or the positional form (an
    // array of the members in order, "format" optional).
    static types::Result<SnapshotManifest, ::codec::json::Error> deserialize(std::string_view text);
};

// "binary" or "json": the manifest's name of a block-file format.
std::string_view json_format_name(bool binary) noexcept;

}  // namespace storage
