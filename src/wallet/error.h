// Errors of the wallet library.
//
// Every refusal is one kind with one fixed text; the few texts that name
// values (heights, block ids, amounts) take them from the fields below. A
// failure that has an underlying reason (the JSON reader's complaint, the
// operating system's error) carries it as `cause`, shown after the text.
#pragma once

#include <cstdint>
#include <string>

namespace wallet {

enum class WalletErrorKind : std::uint8_t {
    // Opening and saving a plaintext wallet.
    VaultPresent,
    SeedMissing,
    UnfinishedSave,    // text = the temporary, text2 = the database, cause = why it does not read
    SeedNotHex,
    SeedLength,
    DatabaseDamaged,
    SwapInPlaintext,
    FolderUnavailable,
    InvalidSeedFilename,
    MigrationStarted,
    WalletInUse,       // text = the lock file
    LinkedFile,        // text = the refused path
    RandomUnavailable,
    Io,                // cause = the operating system's error
    // State export and import.
    StateTooLarge,
    InvalidState,
    UnsupportedStateVersion,
    UnknownNetwork,
    // Secrets read back from the database.
    BadScalarHex,
    ScalarLength,
    NonCanonicalScalar,
    // Swap journal.
    JournalFormat,
    JournalTooManyRecords,
    JournalBadId,
    JournalBadRevision,
    JournalBadPayloadSize,
    JournalTooLarge,
    ResetWithSwapRecords,
    // Scanning.
    NoCanonicalAnchorPage,
    AnchorMissing,        // a = scanned_to
    ChainChanged,         // a = scanned_to, text = block id, text2 = anchor
    NoCanonicalAnchorSend,
    RebaseEmpty,
    RebaseStart,          // a = birth height, b = first height
    RebaseGap,            // a = expected height
    RebaseNotShorter,     // a = last height, b = scanned_to
    DifferentWallet,
    // Checkpoint ingest.
    CheckpointNotFresh,
    CheckpointBeforeBirth,
    CheckpointBadHash,
    CheckpointOutputOutside,
    CheckpointDuplicate,
    PostCheckpointNotExtending,
    PostCheckpointNotContinuous,
    // Payment building.
    AmountOverflow,
    TooManyInputsNeeded,  // a = the input limit
    InsufficientFunds,    // a = have, b = need (darks, shown as amounts)
    Build,                // text = the builder's message
    // Offline signing.
    Air,                  // a = the AirErrorKind, text = its message
    AirNonceReused,
    AirHistoryFull,
    OwnAddress,
    AirFeeBelowRelay,     // a = the request's fee, b = the relay floor
    // Receipts.
    NoOutputMatch,
    NoHistoryMatch,
    // Counter invoices.
    InvoiceRule,       // text = the broken rule's message
    InvoiceDuplicate,  // text = the reference
    InvoicesFull,      // a = the limit
    CloseNoteMissing,
    NoInvoice,
};

struct WalletError {
    WalletErrorKind kind = WalletErrorKind::Io;
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    std::string text;
    std::string text2;
    std::string cause;

    static WalletError of(WalletErrorKind kind) { return WalletError{kind, 0, 0, {}, {}, {}}; }
    static WalletError with_cause(WalletErrorKind kind, std::string cause) {
        return WalletError{kind, 0, 0, {}, {}, std::move(cause)};
    }
    static WalletError io(std::string cause) { return with_cause(WalletErrorKind::Io, std::move(cause)); }

    // The text of the kind with its values filled in.
    std::string message() const;
    // The message followed by ": " and the cause, when there is one.
    std::string display() const;

    friend bool operator==(const WalletError&, const WalletError&) = default;
};

}  // namespace wallet
