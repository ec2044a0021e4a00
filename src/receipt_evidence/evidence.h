// corvantis-receipt-evidence: checks offline that a version-2 payment receipt
// names exactly one output of one block whose id the user obtained from
// somewhere else. It reads two files and a typed block id, prints a verdict
// or one error report, and touches nothing else.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "types/error_report.h"
#include "types/hash256.h"
#include "types/result.h"

namespace receipt_evidence {

inline constexpr const char* PROGRAM_NAME = "corvantis-receipt-evidence";
inline constexpr const char* PROGRAM_VERSION = "2.0.1";
inline constexpr std::uint64_t RECEIPT_LIMIT = 65'536;
inline constexpr std::uint64_t BLOCK_LIMIT = 16'777'216;

struct Cli {
    std::string receipt;
    std::string block;
    std::string anchor;
};

enum class EvidenceErrorKind : std::uint8_t {
    BadAnchor,
    CannotOpen,  // detail = the path as typed
    CannotRead,  // detail = the path as typed
    TooLarge,    // detail = the limit in decimal
    ReceiptJson,
    BlockJson,
    NotVersionTwo,
    ReceiptCryptography,
    UnsupportedKind,
    NoOpening,
    AnchorMismatch,
    HeightMismatch,
    NotCanonical,
    BodyNotCommitted,
    DuplicateOutput,
    OutputAbsent,
};

struct EvidenceError {
    EvidenceErrorKind kind = EvidenceErrorKind::BadAnchor;
    std::string detail;
    std::vector<std::string> causes;  // outermost first

    std::string message() const;
    types::ErrorReport report() const;
};

// The file's bytes, never more than `limit` of them; at most limit + 1 bytes
// are read, so a device or a pipe costs no more memory than that.
types::Result<std::string, EvidenceError> read_bounded(const std::string& path, std::uint64_t limit);

// The anchored check; the verdict text on success.
types::Result<std::string, EvidenceError> verify(const Cli& cli);

// The whole program: exit status 0 with the verdict on `out`, 1 with an error
// report on `err`, 2 for a refused command line (0 for a help request).
// An exception escaping here (out of memory) is a fault of the program and ends it.
// NOLINTNEXTLINE(bugprone-exception-escape)
int main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace receipt_evidence
