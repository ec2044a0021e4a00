/*
 * Turns an error's kind, and the values stored with it, into one line of text. The switch picks
 * the sentence, and first, second, expected, got, detail and storage fill its gaps. What first and
 * second mean depends on the kind, so the place that raises an error must pass them in the order
 * its case reads them. The text is built anew on each call and the error stays unchanged.
 */
#include "storage/checkpoint/error.h"

namespace storage::checkpoint {

std::string_view network_title(types::NetworkId network) noexcept {
    switch (network) {
        case types::NetworkId::Mainnet: return "Mainnet";
        case types::NetworkId::Testnet: return "Testnet";
        case types::NetworkId::Devnet: return "Devnet";
    }
    // Reached by a value that is none of the three named networks.
    return "Mainnet";
}

std::string CheckpointError::message() const {
    using std::to_string;
    switch (kind) {
        case Kind::Io:
        case Kind::Decode:
        // The text was written where the failure arose and is returned as it stands; a file cut
        // short, for example, gives "failed to fill whole buffer".
        case Kind::Json: return detail;
        // From here to OwnershipKeyDiffers the kinds come from the compact file reader, which
        // stores no height or index with them, so the text can't say which record failed.
        case Kind::CountLimit: return "snapshot vector exceeds count limit";
        case Kind::TrailingBytes: return "checkpoint contains trailing bytes";
        case Kind::WireVersion: return "invalid checkpoint wire version";
        case Kind::HeightOverflow: return "checkpoint height overflow";
        case Kind::HeaderCountMismatch: return "checkpoint header count mismatch";
        case Kind::TooManyBodies: return "too many historical bodies";
        case Kind::UtxoPastCheckpoint: return "UTXO creation is past checkpoint";
        case Kind::DuplicateUtxoMeta: return "duplicate compact UTXO metadata";
        case Kind::BodyPastCheckpoint: return "body is past checkpoint";
        case Kind::DuplicateRetainedOutput: return "duplicate output in retained creation bodies";
        case Kind::MissingCreationBody: return "compact UTXO missing authenticated creation body";
        case Kind::OwnershipKeyDiffers: return "compact UTXO ownership key differs from original";

        case Kind::NoPinnedCheckpoint:
            return "checkpoint state bootstrap is unavailable: this build carries no pinned checkpoint";
        case Kind::BootstrapDisabled: return "checkpoint state bootstrap is disabled by CORVANTIS_NO_ASSUME_VALID";
        case Kind::MainnetOnly: return "checkpoint state bootstrap is mainnet-only";
        case Kind::UnsupportedVersion: return "unsupported checkpoint snapshot version " + to_string(first);
        case Kind::WrongNetwork: {
            // The bound is tested before the cast, so only 0, 1 and 2 are turned back into a
            // network.
            const auto network = first < 3 ? static_cast<types::NetworkId>(first) : types::NetworkId::Mainnet;
            return "checkpoint snapshot is " + std::string(network_title(network)) + ", but " +
                   std::string(network_title(types::NetworkId::Mainnet)) + " was requested";
        }
        case Kind::AnchorHeight:
            // The snapshot's height comes first and the pin's second: 900 against a pin at 1000
            // reads "anchored at height 900, build expects 1000".
            return "snapshot is anchored at height " + to_string(first) + ", build expects " + to_string(second);
        case Kind::HeaderCount:
            // The second value is the pin's height plus one, so 100 headers for a pin at 100 read
            // "has 100 headers, expected 101".
            return "checkpoint snapshot has " + to_string(first) + " headers, expected " + to_string(second);
        case Kind::HeaderHeight:
            // The first value is the position in the list and the second is the height the header
            // claims, such as index 7 carrying height 9.
            return "checkpoint header index " + to_string(first) + " carries height " + to_string(second);
        case Kind::HeaderLink: return "checkpoint header " + to_string(first) + " does not link to its predecessor";
        case Kind::AnchorId:
            // The only kind that reads expected and got; the bootstrap fills them in after
            // creating the error, as the ids are text and don't fit the numeric values.
            return "checkpoint hash mismatch at height " + to_string(first) + ": expected " + expected + ", got " + got;
        // This kind and UtxoPast repeat tests of the compact reader, because a snapshot read from
        // the JSON form arrives unchecked. Here the height is named as well.
        case Kind::BodyPast: return "snapshot body " + to_string(first) + " is past the checkpoint";
        case Kind::BodyNotCanonical: return "snapshot body " + to_string(first) + " is not canonical";
        case Kind::BodyRoot: return "snapshot body " + to_string(first) + " does not match its header body root";
        case Kind::DuplicateBody: return "duplicate snapshot body at height " + to_string(first);
        case Kind::UtxoPast:
            return "UTXO created at height " + to_string(first) + " is past checkpoint " + to_string(second);
        case Kind::BadCommitment: return "bad commitment in checkpoint UTXO";
        case Kind::BadOutputKey: return "bad output key in checkpoint UTXO";
        case Kind::UtxoMissingBody:
            return "surviving UTXO at height " + to_string(first) + " is missing its authenticated body";
        case Kind::UtxoAbsent: return "surviving UTXO absent from authenticated body";
        case Kind::OutputDiffers: return "full output differs from the checkpoint-authenticated body";
        case Kind::DuplicateCommitment: return "duplicate commitment in checkpoint UTXO set";
        case Kind::UtxoRoot: return "checkpoint UTXO root does not match checkpoint header";
        case Kind::BurnedExceedsMinted: return "snapshot burned supply exceeds minted supply";
        // The detail is the supply check's own message, placed after the fixed words.
        case Kind::SupplyInvariant: return "checkpoint state violates supply invariant: " + detail;
        case Kind::Consensus: return detail;

        case Kind::NotAFile: return "checkpoint snapshot is not a file: " + detail;
        case Kind::EmptyFile: return "checkpoint snapshot is empty";
        case Kind::TooLarge:
            // The first value is the actual size and the second the limit, both in bytes.
            return "checkpoint snapshot is " + to_string(first) + " bytes; maximum accepted size is " +
                   to_string(second);
        case Kind::NotFresh:
            return "checkpoint state import requires fresh chain state; refusing to replace existing chain files.";
        case Kind::InvalidSnapshot: return "invalid checkpoint snapshot: " + detail;
        case Kind::SourceLengthChanged: return "checkpoint source changed length while being authenticated";
        case Kind::CopyLengthChanged: return "checkpoint scan source changed length during import";
        case Kind::CopyDiffers: return "checkpoint bytes changed after authentication; import interrupted";
        case Kind::NotTrusted: return "checkpoint import did not produce a trusted local validation record";
        case Kind::ReloadDiffers: return "checkpoint state changed after persistence round-trip";
        // The nested storage error words its own message; detail is not used.
        case Kind::Storage: return storage.message();
    }
    // Each case above returns, so this is reached only when kind matches none of them.
    return detail;
}

}  // namespace storage::checkpoint
