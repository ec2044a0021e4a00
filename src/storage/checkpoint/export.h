// Exporting a checkpoint snapshot from an archive chain.
//
// The builder proves, before anything is written, that the archive holds
// the pinned block, that every body up to it is canonical and matches its
// header, and that replaying those blocks from a fresh genesis reproduces
// the pinned block's roots, id and supply; it then keeps exactly what a
// verifier needs (every header, the bodies that created the surviving
// outputs, the burned total, one entry per surviving output). The writer
// cross-checks the snapshot once more and writes the version-3 file through
// a temporary file of its own, forced to disk and renamed into place.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "consensus/chain.h"
#include "consensus/checkpoints.h"
#include "storage/checkpoint/snapshot.h"
#include "types/result.h"

namespace storage::checkpoint {

// The height of the checkpoint the releases pin (the last of the mainnet pins).
inline constexpr std::uint64_t kCheckpointHeight = 540'000;

struct ExportError {
    enum class Kind : std::uint8_t {
        // --- building -------------------------------------------------------------
        NotMainnet,
        NotArchive,
        NoPin,
        TooShort,           // first: blocks held, second: blocks needed
        WrongAnchor,        // first: the pin's height
        NonCanonical,       // first: height
        BodyRoot,           // first: height
        Replay,             // detail: the consensus error's text
        ReplayTip,          // detail: the replayed tip id, expected: the pinned id
        Supply,             // detail: the supply rule's text
        MetadataDisagrees,
        DuplicateSurviving,
        MissingSource,
        // --- writing --------------------------------------------------------------
        Io,                 // detail: the system's text
        ContentIo,          // detail: the system's text
        NotAuthenticated,
        Hex,                // detail: the hex parser's text
        DuplicateMeta,
        MetaDiffers,
        DuplicateCreation,
        MissingCreation,
        FullDiffers,
        SizeLimit,
    };

    Kind kind = Kind::Io;
    std::uint64_t first = 0;
    std::uint64_t second = 0;
    std::string detail;
    std::string expected;

    std::string message() const;

    friend bool operator==(const ExportError&, const ExportError&) = default;
};

// The snapshot of `chain` at `pin` (none: this build has no pin to export
// at). The chain is only read; the replay works on copies of its blocks.
types::Result<CheckpointSnapshot, ExportError> checkpoint_snapshot_from_chain(
    const consensus::Chain& chain, const std::optional<consensus::Checkpoint>& pin);

// Writes `snapshot` to `out` through `out` + ".tmp", which must not exist
// (it is created exclusively, so a file another process left there is
// never truncated or removed). Missing parents of `out` are created.
types::Result<void, ExportError> export_checkpoint_snapshot(const std::filesystem::path& out,
                                                            const CheckpointSnapshot& snapshot);

}  // namespace storage::checkpoint
