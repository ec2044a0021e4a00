// The files of a data directory, each read by the loader the node uses at
// start: the input becomes the file in a private directory. Built once per
// file (CV_CHAIN_FILE picks it), each target with its own corpus. Whatever a
// file holds, its reader returns a value or an error; a record that reads
// must write back to a text that reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "../scratch_dir.h"
#include "ledger/state_fingerprint.h"
#include "p2p/peer_book.h"
#include "storage/chain_store.h"
#include "storage/codec.h"
#include "storage/horizon.h"
#include "storage/meta.h"
#include "storage/snapshot_manifest.h"

namespace {

enum ChainFile { Meta = 1, Horizon, Headers, BlocksBin, BlocksJsonl, Manifest, Peers };

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto& dir = fuzz::scratch_dir();
    switch (CV_CHAIN_FILE) {
        case Meta: {
            fuzz::put_file(storage::kMetaFile, data, size);
            const auto meta = storage::ChainStore::read_meta(dir);
            if (!meta) break;
            auto again = storage::ChainMeta::deserialize(meta->serialize());
            if (!again || !(*again == *meta)) std::abort();
            break;
        }
        case Horizon: {
            const auto path = fuzz::put_file(storage::kHorizonFile, data, size);
            auto state = storage::load_horizon_file(path);
            if (!state) break;
            const std::string written = storage::horizon_text(*state);
            auto again = storage::parse_horizon(
                std::span(reinterpret_cast<const std::uint8_t*>(written.data()), written.size()));
            if (!again || ledger::state_fingerprint::state_fingerprint(*again) !=
                              ledger::state_fingerprint::state_fingerprint(*state)) {
                std::abort();
            }
            break;
        }
        case Headers: {
            const auto path = fuzz::put_file(storage::kHeadersFile, data, size);
            (void)storage::load_jsonl_headers(path);
            break;
        }
        case BlocksBin:
        case BlocksJsonl: {
            const auto format =
                CV_CHAIN_FILE == BlocksBin ? storage::codec::Format::Binary : storage::codec::Format::Json;
            const auto path =
                fuzz::put_file(storage::codec::block_file_path(dir, format).filename().string(), data, size);
            (void)storage::codec::read_block_file(path, format);
            break;
        }
        case Manifest: {
            auto manifest = storage::SnapshotManifest::deserialize(text);
            if (!manifest) break;
            auto again = storage::SnapshotManifest::deserialize(manifest->serialize());
            if (!again || again->serialize() != manifest->serialize()) std::abort();
            break;
        }
        case Peers: {
            fuzz::put_file(std::string(p2p::kPeersFile), data, size);
            const auto peers = p2p::load_known_peers(dir);
            if (peers.size() > p2p::kPeersFileEntries) std::abort();
            break;
        }
        default: std::abort();
    }
    return 0;
}
