/*
 * Turns a till error into its text. The kind decides the source: four kinds hand back the detail
 * they carry, the others a fixed sentence, and a detail set on one of those is not shown. The
 * header's report wraps the same text, so a wording changed here changes there too.
 */
#include "till/error.h"

#include "codec/io/io_error.h"

namespace till {

// Only the text is kept, with no separate field for the number, so later code cannot branch on
// errno. Two such errors compare equal when their texts do.
Error Error::os(int code) { return Error{ErrorKind::Os, codec::IoError::from_errno(code).text}; }

std::string Error::message() const {
    using K = ErrorKind;
    // There is no default case, so a compiler that warns about unhandled enumerators can point out
    // a kind added without a message.
    switch (kind) {
        case K::Os:
        case K::Json:
        case K::Consensus:
        case K::InvoiceRule: return detail;
        case K::NotDevnet: return "This view-only checkout prototype supports Devnet only";
        case K::NotTillDirectory: return "Choose an existing dedicated till directory";
        case K::TillDirectoryUnsafe: return "Till directory must belong to you and must not be writable by others";
        case K::MissingMarker: return "Missing Devnet marker";
        case K::NotUtf8: return "stream did not contain valid UTF-8";
        case K::NotBoundedRegular: return "Expected a bounded regular file";
        case K::NotOwnerOnly: return "Use an owner-only file with one link";
        case K::ChangedDuringOpen: return "File changed during open";
        case K::BadViewKey: return "Invalid view key";
        case K::BadViewKeyPoints: return "Invalid view-key points";
        case K::BadInvoiceDirectory: return "Invalid invoice directory";
        case K::InvoiceDirectoryUnsafe:
            return "Invoice directory must belong to you and must not be writable by others";
        case K::BadSocketAddress: return "invalid socket address syntax";
        case K::NotLoopback: return "RPC must be loopback";
        case K::ConnectTimedOut: return "connection timed out";
        case K::ResponseTooLarge: return "Node response too large";
        case K::NodeRefused: return "Node refused request";
        case K::MissingResult: return "Missing node result";
        case K::IdentityMismatch: return "Node identity or readiness mismatch";
        case K::MissingTip: return "Missing tip";
        case K::ChainTooLong: return "Prototype needs an unpruned Devnet chain of at most 10000 blocks";
        case K::IncompletePage: return "Incomplete chain page";
        case K::ChainChanged: return "Chain changed during scan";
        case K::TipMismatch: return "Chain changed or does not match its reported tip; retry";
        case K::BadConfirmationPolicy: return "Invalid confirmation policy";
        case K::InvoiceLimitExceeded: return "Invoice limit exceeded";
        case K::InvoiceIdentityMismatch: return "Invoice identity mismatch";
        case K::BadDescription: return "Invalid description";
        case K::InvoiceLimitReached: return "Invoice limit reached";
        case K::BadReferenceOrExpiry: return "Invalid invoice reference or expiry";
        case K::WriteZero: return "failed to write whole buffer";
    }
    // Reached only when kind holds a value that is no enumerator, since each enumerator returns
    // above.
    return detail;
}

}  // namespace till
