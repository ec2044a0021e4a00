// Download verification against a SHA-256 checksum list ("SHA256SUMS").
//
// A list fetched from the same place as the files detects a damaged
// download, not a tampered one: whoever can replace the files can replace
// the list. The list has to come from somewhere the operator trusts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

#include "types/result.h"
#include "vevozev/error.h"

namespace vevozev {

struct VerifyOptions {
    std::filesystem::path sums;
    std::optional<std::filesystem::path> dir;
    std::optional<std::string> file;
};

struct ListEntry {
    std::size_t line = 0;
    std::string hash;  // 64 hexadecimal characters as listed
    std::string name;
};

struct VerdictOk {};
struct VerdictMissing {};
struct VerdictMismatch {
    std::string expected;
    std::string actual;
};
using Verdict = std::variant<VerdictOk, VerdictMissing, VerdictMismatch>;

// Every entry of the list text, in order; the first malformed line is an error.
types::Result<std::vector<ListEntry>, Error> parse_sums(std::string_view text);

// The file's SHA-256 as 64 lower-case hex characters, streamed in 64 KiB
// pieces; none when the file is absent. Any other failure to open or read
// it is an error: a file that is there but cannot be read is not "not here".
types::Result<std::optional<std::string>, Error> sha256_file(const std::filesystem::path& path);

// Exit status 0 or 1; verdict lines (or JSON) on `out`, the nothing-present
// line on `err`.
types::Result<std::uint8_t, Error> run_verify(const VerifyOptions& options, bool json, std::ostream& out,
                                              std::ostream& err);

}  // namespace vevozev
