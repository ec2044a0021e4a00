// Starting a fresh mainnet node from an authenticated checkpoint snapshot.
//
// The snapshot is imported into a staging directory and its scan archive
// copied beside the chain as a ".pending" file, all without the node lock.
// The installation then runs under the lock and under the crash marker
// ".checkpoint-import-in-progress": any failure from the marker on stops the
// node and leaves the marker, so the directory is refused at the next start
// instead of being trusted half written.
#pragma once

#include <cstdint>
#include <string>

#include "types/result.h"

namespace node {

struct AdoptError {
    enum class Kind : std::uint8_t {
        NotAdoptable,      // the node is not a fresh mainnet chain
        InvalidName,       // descriptor: file name
        InvalidExtension,  // descriptor: file suffix
        InvalidSize,       // descriptor: byte count
        InvalidSha256,     // descriptor: digest text
        Io,                // detail: the system's text
        Import,            // detail: the import's text
        ArchiveExists,     // a scan archive or pending copy is in the directory
        CopyChanged,       // the pending copy read back differently
        LockPoisoned,      // the node lock is poisoned
        NodeAdvanced,      // the node changed while the snapshot was prepared
        Refused,           // detail: the chain store's refusal
        MarkerExists,      // the directory started from a checkpoint before
        SealInvalid,       // the installed files are not trusted as our own
        Store,             // detail: the chain store's text
    };

    Kind kind = Kind::Io;
    std::string detail;

    std::string message() const;

    friend bool operator==(const AdoptError&, const AdoptError&) = default;
};

// The checkpoint descriptor of a release description.
struct CheckpointAsset {
    std::string file;
    std::uint64_t height = 0;
    std::uint64_t bytes = 0;
    std::string sha256;

    types::Result<void, AdoptError> check() const;
};

inline constexpr std::uint64_t kCheckpointHeight = 540'000;
inline constexpr std::uint64_t kMaxCheckpointBytes = 536'870'912;
inline constexpr std::size_t kAdoptCopyChunk = 131'072;
inline constexpr const char* kPendingArchive = "checkpoint-wallet-v3.bin.pending";
inline constexpr const char* kAdoptMarkerText = "checkpoint fast-start adoption in progress\n";
inline constexpr std::uint32_t kAdoptAnnounceLimit = 128;

}  // namespace node
