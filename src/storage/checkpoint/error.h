// Errors of the checkpoint snapshot reader, the checkpoint bootstrap and the
// checkpoint import.
//
// Callers show the text as it stands (the daemon prints it, the desktop puts
// it in a dialog), so each kind has one fixed sentence, with its values
// filled in where it has any.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "storage/error.h"
#include "types/network.h"

namespace storage::checkpoint {

struct CheckpointError {
    enum class Kind : std::uint8_t {
        // --- reading a snapshot file ------------------------------------------
        Io,       // detail: the source's error, alone (magic read, trailing probe)
        Decode,   // detail: the binary record reader's text ("io error: ...", size limit, tags)
        Json,     // detail: the JSON reader's text with its position
        CountLimit,
        TrailingBytes,
        WireVersion,
        HeightOverflow,
        HeaderCountMismatch,
        TooManyBodies,
        UtxoPastCheckpoint,
        DuplicateUtxoMeta,
        BodyPastCheckpoint,
        DuplicateRetainedOutput,
        MissingCreationBody,
        OwnershipKeyDiffers,

        // --- building a chain from a snapshot -----------------------------------
        NoPinnedCheckpoint,
        BootstrapDisabled,
        MainnetOnly,
        UnsupportedVersion,   // first: the version
        WrongNetwork,         // first: the snapshot's network index
        AnchorHeight,         // first: the snapshot's height, second: the pin's
        HeaderCount,          // first: headers held, second: expected
        HeaderHeight,         // first: index, second: the height it carries
        HeaderLink,           // first: index
        AnchorId,             // first: height; expected, got: hex ids
        BodyPast,             // first: height
        BodyNotCanonical,     // first: height
        BodyRoot,             // first: height
        DuplicateBody,        // first: height
        UtxoPast,             // first: the UTXO's height, second: the pin's
        BadCommitment,
        BadOutputKey,
        UtxoMissingBody,      // first: height
        UtxoAbsent,
        OutputDiffers,
        DuplicateCommitment,
        UtxoRoot,
        BurnedExceedsMinted,
        SupplyInvariant,      // detail: the supply rule's text
        Consensus,            // detail: the consensus error's text

        // --- importing a snapshot file -------------------------------------------
        NotAFile,             // detail: the path
        EmptyFile,
        TooLarge,             // first: the size, second: the limit
        NotFresh,
        InvalidSnapshot,      // detail: the reader's text
        SourceLengthChanged,
        CopyLengthChanged,
        CopyDiffers,
        NotTrusted,
        ReloadDiffers,
        Storage,              // storage: a file operation's, the save's or the load's error
    };

    Kind kind = Kind::Io;
    std::uint64_t first = 0;
    std::uint64_t second = 0;
    std::string detail;
    std::string expected;
    std::string got;
    StorageError storage;

    static CheckpointError of(Kind kind, std::uint64_t first = 0, std::uint64_t second = 0) {
        CheckpointError e;
        e.kind = kind;
        e.first = first;
        e.second = second;
        return e;
    }
    static CheckpointError with_detail(Kind kind, std::string detail) {
        CheckpointError e;
        e.kind = kind;
        e.detail = std::move(detail);
        return e;
    }
    static CheckpointError from_storage(StorageError error) {
        CheckpointError e;
        e.kind = Kind::Storage;
        e.storage = std::move(error);
        return e;
    }
    static CheckpointError from_io(IoError error) { return from_storage(StorageError::from_io(std::move(error))); }

    std::string message() const;

    friend bool operator==(const CheckpointError&, const CheckpointError&) = default;
};

// "Mainnet", "Testnet", "Devnet": how the bootstrap's messages name networks.
std::string_view network_title(types::NetworkId network) noexcept;

}  // namespace storage::checkpoint
