// Installing a checkpoint snapshot file into a fresh data directory.
//
// The file comes from a download, so it is authenticated twice: once while
// it is parsed (its bytes are hashed as they are read, and the snapshot is
// checked against the pin), and once more after it has been copied into the
// directory as the wallet's scan archive, by hashing the copy and comparing.
// Everything is written under the marker ".checkpoint-import-in-progress",
// which refuses the directory to every load: a failure at any step between
// its creation and its removal leaves a directory that no node will start
// from, never one that is half written and trusted. Nothing at all is
// written until the snapshot has passed every check.
//
// On success the directory holds the chain files of a pruned chain of this
// installation, "checkpoint-wallet-v3.bin" (the snapshot file's bytes,
// whichever form it had) and no marker; the chain is reloaded from those
// files and compared with the one built, and the reloaded chain returned.
//
// The caller holds the data-directory lock and the node is not writing.
#pragma once

#include <cstdint>
#include <filesystem>

#include "consensus/chain.h"
#include "consensus/checkpoints.h"
#include "storage/chain_store.h"
#include "storage/checkpoint/error.h"
#include "types/network.h"
#include "types/result.h"

namespace storage::checkpoint {

inline constexpr const char* kImportMarkerText = "checkpoint import in progress\n";
inline constexpr const char* kArchiveStaging = "checkpoint-wallet-v3.bin.tmp";
// A snapshot file larger than the version-3 form allows is refused unread.
inline constexpr std::uint64_t MAX_SNAPSHOT_FILE_BYTES = 536'870'912;
inline constexpr std::size_t COPY_BUFFER = 8 * 1024;

types::Result<consensus::Chain, CheckpointError> import_checkpoint_snapshot_with_pin(
    const std::filesystem::path& dir, const std::filesystem::path& snapshot_file, types::NetworkId network,
    const consensus::Checkpoint& pin, const StoreOptions& options = {});

// The same against this build's highest mainnet pin. A build without pins
// refuses (NoPinnedCheckpoint) where the snapshot would be verified against
// it, after the checks of the directory, the file and the environment.
types::Result<consensus::Chain, CheckpointError> import_checkpoint_snapshot(const std::filesystem::path& dir,
                                                                            const std::filesystem::path& snapshot_file,
                                                                            types::NetworkId network,
                                                                            const StoreOptions& options = {});

}  // namespace storage::checkpoint
