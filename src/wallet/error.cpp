/*
 * Turns a WalletError into text for the user. message() picks the sentence for the kind and fills
 * in the numbers and strings its creator left in a, b, text and text2, so the creator must set the
 * fields that the kind's sentence reads. display() builds on message() and appends the cause.
 */
#include "wallet/error.h"

#include "types/amount.h"
#include "wallet/wallet.h"

namespace wallet {

// A field left unset is not noticed here: it prints as 0 or as nothing, and the sentence still
// comes out. What a and b mean depends on the kind alone.
std::string WalletError::message() const {
    using K = WalletErrorKind;
    // There is no default label, so a compiler that warns about unhandled enumerators can point
    // out a kind that has no text yet.
    switch (kind) {
        case K::VaultPresent:
            return "Encrypted wallet or interrupted vault migration found. Open the vault; plaintext fallback and "
                   "replacement seeds are disabled.";
        case K::SeedMissing:
            return "Wallet database exists but its seed is missing. Preserve the database and recover the original "
                   "seed; no replacement seed was created.";
        case K::UnfinishedSave:
            // Why the temporary file could not be read is not part of this sentence; it travels in
            // cause and appears only through display().
            return "Unfinished wallet database save found: " + text + " beside " + text2 +
                   ", which does not read as a whole wallet database. Preserve both database files and resolve the "
                   "interrupted save before opening the wallet.";
        case K::SeedNotHex: return "seed file is not hex";
        case K::SeedLength: return "seed must be 32 bytes of hex";
        case K::DatabaseDamaged: return "wallet database is damaged or unsupported; original file preserved";
        case K::SwapInPlaintext:
            return "Swap recovery data found in plaintext wallet storage. Preserve the file; use the encrypted "
                   "recovery workflow.";
        case K::FolderUnavailable: return "wallet folder unavailable";
        case K::InvalidSeedFilename: return "invalid wallet seed filename";
        case K::MigrationStarted: return "Vault migration has started; writing legacy plaintext is disabled.";
        case K::WalletInUse:
            // Here a is a process id, and zero leaves it out: 4211 gives "Another program (process
            // 4211)", while 0 gives just "Another program".
            return (a != 0 ? "Another program (process " + std::to_string(a) + ")" : std::string("Another program")) +
                   " is working in this wallet (" + text +
                   " is locked). Close it first; two programs saving one wallet would lose each other's updates.";
        case K::LinkedFile: return text + " is a symlink, hard link or non-regular file; refusing to use it";
        case K::RandomUnavailable: return "The system's secure random source is unavailable; no wallet was created.";
        // The system's reason is the entire message, so an Io error made without a cause gives an
        // empty string.
        case K::Io: return cause;
        case K::StateTooLarge: return "wallet state is too large";
        case K::InvalidState: return "invalid wallet state";
        case K::UnsupportedStateVersion: return "unsupported wallet state version";
        case K::UnknownNetwork: return "unknown wallet network";
        case K::BadScalarHex: return "bad scalar hex";
        case K::ScalarLength: return "scalar must be 32 bytes";
        case K::NonCanonicalScalar: return "non-canonical scalar in wallet file";
        case K::JournalFormat: return "Unsupported swap journal format. Preserve the original vault.";
        case K::JournalTooManyRecords: return "Too many swap recovery records.";
        case K::JournalBadId: return "Invalid or duplicate swap recovery ID.";
        case K::JournalBadRevision: return "Invalid swap recovery revision.";
        case K::JournalBadPayloadSize: return "Invalid swap recovery payload size.";
        case K::JournalTooLarge: return "Swap journal exceeds its size limit.";
        case K::ResetWithSwapRecords:
            return "Swap recovery records exist; reconcile them before resetting wallet state. Nothing was changed.";
        case K::NoCanonicalAnchorPage:
            return "Wallet scan history has no canonical block anchor. An incremental page cannot validate old "
                   "observations; preserve a backup and rebuild the scan.";
        case K::AnchorMissing:
            return "The node did not provide the wallet's scan anchor at height " + std::to_string(a) + ".";
        case K::ChainChanged:
            // text is the block the chain now has at height a, and text2 the one the wallet
            // recorded. Swapping them would reverse the meaning, and as both are strings the
            // compiler cannot catch it.
            return "the chain changed below the scan position: block " + std::to_string(a) + " is now " +
                   Wallet::short_text(text) + ", this wallet last saw " + Wallet::short_text(text2) +
                   ". Preserve a backup and reconcile the wallet before sending.";
        case K::NoCanonicalAnchorSend:
            return "Wallet scan history has no canonical block anchor. Preserve a backup and rebuild the scan before "
                   "sending.";
        case K::RebaseEmpty: return "The node supplied no blocks to rebase on.";
        case K::RebaseStart:
            // With a = 100 and b = 120 this reads "(100), not from 120": the wanted start comes
            // first, the supplied one second.
            return "A rebase needs the chain from the wallet's birth height (" + std::to_string(a) + "), not from " +
                   std::to_string(b) + ".";
        case K::RebaseGap:
            return "The node's chain has a gap at height " + std::to_string(a) + ". Nothing was changed.";
        case K::RebaseNotShorter:
            // The node's last height comes first, then the wallet's position: a = 900 and b = 1000
            // describe a node chain that is shorter.
            return "The node's chain reaches " + std::to_string(a) + ", which is not below the wallet's scan at " +
                   std::to_string(b) + ". Use an ordinary scan.";
        case K::DifferentWallet: return "Scan candidate belongs to a different wallet.";
        case K::CheckpointNotFresh: return "checkpoint recovery requires a fresh, unscanned wallet";
        case K::CheckpointBeforeBirth: return "checkpoint precedes wallet birth height";
        case K::CheckpointBadHash: return "invalid authenticated checkpoint hash";
        case K::CheckpointOutputOutside: return "checkpoint output outside wallet history";
        case K::CheckpointDuplicate: return "duplicate checkpoint output";
        case K::PostCheckpointNotExtending: return "post-checkpoint body does not extend the wallet's saved chain";
        case K::PostCheckpointNotContinuous: return "post-checkpoint scan page is not continuous";
        case K::AmountOverflow: return "amount overflow";
        case K::TooManyInputsNeeded:
            // The number shown is the limit on inputs, not how many this payment would have
            // needed.
            return "This payment would need more than " + std::to_string(a) +
                   " coins (inputs), the most one transaction may spend. Your balance is spread over many small "
                   "outputs, such as mining rewards. Send a smaller amount first, or send several payments in parts.";
        case K::InsufficientFunds:
            return "insufficient funds: have " + types::format_amount(a) + ", need " + types::format_amount(b);
        // These two kinds have no sentence of their own: text is passed on unchanged, so an empty
        // text gives an empty message. The number that Air keeps in a is not printed.
        case K::Build:
        case K::Air: return text;
        case K::AirNonceReused: return "This Air nonce was already used for a different request.";
        case K::AirHistoryFull: return "Air signing history is full. No new payment was signed.";
        case K::OwnAddress: return "That is your own address.";
        case K::AirFeeBelowRelay:
            return "The fee in this Air request (" + std::to_string(a) + ") is below what the network relays (" +
                   std::to_string(b) + "). Nothing was signed.";
        case K::NoOutputMatch: return "no owned output matches that commitment";
        case K::NoHistoryMatch: return "no history entry matches";
        // For invoices this is the sentence from Invoice::check(), which add_invoice moves in
        // whole.
        case K::InvoiceRule: return text;
        case K::InvoiceDuplicate:
            return "This till already has an invoice with the reference " + text +
                   ". Two invoices sharing one reference would both be settled by the same payment.";
        case K::InvoicesFull:
            // add_invoice puts MAX_INVOICES in a, so this prints 2000.
            return "This till is holding " + std::to_string(a) +
                   " invoices, which is as many as it keeps. Remove some that are settled.";
        case K::CloseNoteMissing:
            return "Say why this is closed. A till with unexplained closures cannot be reconciled at the end of the "
                   "day.";
        case K::NoInvoice: return "no invoice with that reference";
    }
    // Reached only when kind holds a value outside the enumerators, as after a bad cast.
    return "wallet error";
}

std::string WalletError::display() const {
    std::string out = message();
    // Io is left out because message() has already returned the cause; appending it would give
    // "disk full: disk full". An empty cause adds nothing, so no sentence ends in a dangling
    // colon.
    if (!cause.empty() && kind != WalletErrorKind::Io) {
        out += ": ";
        out += cause;
    }
    return out;
}

}  // namespace wallet
