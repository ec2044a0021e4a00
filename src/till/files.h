// The till directory and the files in it: the start-up checks of the
// directory, its marker and its "invoices" subdirectory, the opening of a
// private file, the view key, and the invoice files themselves.
//
// Nothing here follows a symbolic link where the answer matters, and every
// read is bounded: the till trusts nothing in its directory that it did not
// check first.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/keys.h"
#include "till/error.h"
#include "types/result.h"
#include "wallet/wallet_file.h"

namespace till {

inline constexpr std::uint64_t VIEW_KEY_LIMIT = 1'024;
inline constexpr std::uint64_t INVOICE_FILE_LIMIT = 8'192;
inline constexpr std::size_t INVOICE_LIMIT = 2'000;
inline constexpr std::size_t REFERENCE_BYTES = 48;
inline constexpr std::size_t DESCRIPTION_BYTES = 64;
inline constexpr std::uint64_t MAX_EXPIRES_IN = 604'800;
inline constexpr std::string_view MARKER_NAME = ".corvantis-checkout-devnet";
inline constexpr std::string_view MARKER_TEXT = "devnet\n";
inline constexpr std::string_view INVOICES_NAME = "invoices";

// An open descriptor, closed when dropped.
struct File {
    int fd = -1;

    File() = default;
    explicit File(int descriptor) noexcept : fd(descriptor) {}
    File(File&& other) noexcept : fd(other.fd) { other.fd = -1; }
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();
};

// Opens a file that only this user can read: a regular file (not a link)
// of at most `limit` bytes, no group or other permission bit, one link,
// owned by the effective user, and still the same file once it is open.
types::Result<File, Error> regular_private(const std::filesystem::path& path, std::uint64_t limit);

// Appends the rest of the file to `out`, but never more than `limit` bytes:
// a file that grew past its limit after it was checked is refused as one
// that was too large to begin with. `out` should have room reserved for
// limit + 1 bytes when it will hold a secret, so that it never reallocates.
types::Result<void, Error> read_capped(const File& file, std::uint64_t limit, std::string& out);

// The till directory itself: a directory (not a link to one) of this user,
// writable by nobody else.
types::Result<void, Error> check_till_directory(const std::filesystem::path& dir);
// The marker file: a regular file (not a link) holding exactly "devnet\n".
types::Result<void, Error> check_marker(const std::filesystem::path& dir);

// The view key text: "cvview1" and 128 hex digits, white space around it.
types::Result<crypto::ViewKey, Error> parse_view_key(std::string_view text);
// The view-key file through regular_private; the text read is wiped.
types::Result<crypto::ViewKey, Error> load_view_key(const std::filesystem::path& path);

// The "invoices" subdirectory, created (mode 0700) when missing, and held to
// the same owner and no-write rule as the till directory.
types::Result<std::filesystem::path, Error> open_invoice_directory(const std::filesystem::path& dir);

// Whether a file name's extension (the text after its last dot, in a name
// that is not only a leading dot) is "json".
bool has_json_extension(std::string_view name);
// 1 to 48 ASCII letters, digits, "-" and "_", beginning with a letter or digit.
bool valid_reference(std::string_view reference);

// Every invoice file of the directory, in listing order.
types::Result<std::vector<wallet::Invoice>, Error> load_invoices(const std::filesystem::path& invoices);
// The number of names with the extension "json" in the directory.
types::Result<std::size_t, Error> count_invoice_files(const std::filesystem::path& invoices);

// Writes "<reference>.json" through a staging file that is synced and then
// hard-linked into place, so an existing invoice is never replaced and a
// crash never leaves a partial one; the directory is synced after.
types::Result<void, Error> write_invoice(const std::filesystem::path& invoices, const wallet::Invoice& invoice);

// Current wall-clock time in Unix seconds; 0 before 1970.
std::uint64_t now_unix();

}  // namespace till
