// The till's error: one kind per condition, each with one fixed message,
// except the kinds that carry someone else's text (the operating system's,
// the JSON reader's, the consensus code's, an invoice rule's).
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "types/error_report.h"

namespace till {

enum class ErrorKind : std::uint8_t {
    Os,          // detail = the system's text for errno
    Json,        // detail = the JSON reader's message
    Consensus,   // detail = the consensus error's text
    InvoiceRule, // detail = the broken invoice rule's message
    NotDevnet,
    NotTillDirectory,
    TillDirectoryUnsafe,
    MissingMarker,
    NotUtf8,
    NotBoundedRegular,
    NotOwnerOnly,
    ChangedDuringOpen,
    BadViewKey,
    BadViewKeyPoints,
    BadInvoiceDirectory,
    InvoiceDirectoryUnsafe,
    BadSocketAddress,
    NotLoopback,
    ConnectTimedOut,
    ResponseTooLarge,
    NodeRefused,
    MissingResult,
    IdentityMismatch,
    MissingTip,
    ChainTooLong,
    IncompletePage,
    ChainChanged,
    TipMismatch,
    BadConfirmationPolicy,
    InvoiceLimitExceeded,
    InvoiceIdentityMismatch,
    BadDescription,
    InvoiceLimitReached,
    BadReferenceOrExpiry,
    WriteZero,
};

struct Error {
    ErrorKind kind = ErrorKind::Os;
    std::string detail;

    static Error of(ErrorKind kind, std::string detail = {}) { return Error{kind, std::move(detail)}; }
    // The system's text for an errno value: "No such file or directory (os error 2)".
    static Error os(int code);

    std::string message() const;
    types::ErrorReport report() const { return types::ErrorReport{message(), {}}; }

    friend bool operator==(const Error&, const Error&) = default;
};

}  // namespace till
