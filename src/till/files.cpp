/*
 * Checks the till's directories and files before their content is used, and writes new invoices.
 * Reads follow one path: regular_private opens and checks the file, read_capped takes in a bounded
 * amount, and only then is the text tested as UTF-8 and parsed. Writes go through a staging file
 * that is linked to its final name once its content is synced. The two sides depend on each other:
 * the reader demands a single link and a name equal to the reference, and the writer's steps
 * produce both.
 */
#include "till/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>

#include "crypto/group.h"
#include "crypto/os_random.h"
#include "crypto/secret.h"
#include "types/hex.h"
#include "types/utf8.h"

namespace till {

namespace {

using K = ErrorKind;

types::Unexpected<Error> fail(ErrorKind kind) { return types::fail(Error::of(kind)); }
types::Unexpected<Error> fail_os(int code) { return types::fail(Error::os(code)); }
// An operating-system error about a file or folder, naming it.
types::Unexpected<Error> fail_os_at(const std::filesystem::path& path, int code) {
    // The code arrives by value, so building the path text cannot disturb the errno being
    // reported.
    return types::fail(Error{ErrorKind::Os, path.string() + ": " + Error::os(code).detail});
}

// Overwrites a text's whole storage when it goes out of scope.
struct WipeOnExit {
    std::string& text;
    explicit WipeOnExit(std::string& t) : text(t) {}
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;
    ~WipeOnExit() { wallet::wipe_text(text); }
};

struct Dir {
    DIR* dir = nullptr;
    Dir() = default;
    Dir(const Dir&) = delete;
    Dir& operator=(const Dir&) = delete;
    ~Dir() {
        if (dir != nullptr) ::closedir(dir);
    }
};

// Only the write bits of group and others matter, so they may still read: 0755 & 022 is 0 and
// passes, while 0775 & 022 leaves 020 and is refused.
bool owned_and_not_writable_by_others(const struct stat& st) {
    return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && st.st_uid == ::geteuid();
}

// The next name of a listing, or the empty text at its end (no entry has an
// empty name). A failed read is the system's error.
types::Result<std::string, Error> next_name(DIR* dir) {
    // A null from readdir means either the end or a failure, and errno alone tells them apart. It
    // must be cleared first, or a value left by an earlier call would look like a failed read.
    errno = 0;
    // NOLINTNEXTLINE(concurrency-mt-unsafe) each listing is read by one thread only.
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
        if (errno != 0) return fail_os(errno);
        return std::string();
    }
    // The name is copied because the entry's storage may be overwritten by the next readdir on the
    // same listing.
    return std::string(entry->d_name);
}

}  // namespace

File& File::operator=(File&& other) noexcept {
    // Without this test a self-move would close the descriptor and leave the object empty. The
    // source is set to -1 so that only one owner closes the descriptor; 0 is a valid one, hence
    // the tests for fd >= 0.
    if (this != &other) {
        if (fd >= 0) ::close(fd);
        fd = other.fd;
        other.fd = -1;
    }
    return *this;
}

File::~File() {
    if (fd >= 0) ::close(fd);
}

types::Result<File, Error> regular_private(const std::filesystem::path& path, std::uint64_t limit) {
    struct stat before {};
    if (::lstat(path.c_str(), &before) != 0) return fail_os_at(path, errno);
    if (!S_ISREG(before.st_mode) || static_cast<std::uint64_t>(before.st_size) > limit) {
        return fail(K::NotBoundedRegular);
    }
    // Any permission bit for group or others refuses the file: 0640 & 077 leaves 040, while 0600
    // gives 0. A second hard link is refused too, because the same content would then be reachable
    // under another name.
    if ((before.st_mode & 077) != 0 || before.st_nlink != 1 || before.st_uid != ::geteuid()) {
        return fail(K::NotOwnerOnly);
    }
    // Non-blocking, so that a FIFO put in its place cannot hold the open;
    // the identity check below refuses it anyway.
    File file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (file.fd < 0) return fail_os_at(path, errno);
    struct stat after {};
    if (::fstat(file.fd, &after) != 0) return fail_os_at(path, errno);
    // Device and inode together identify a file, so this ties the checks made on the path to the
    // descriptor that will be read.
    if (after.st_dev != before.st_dev || after.st_ino != before.st_ino) return fail(K::ChangedDuringOpen);
    return file;
}

types::Result<void, Error> read_capped(const File& file, std::uint64_t limit, std::string& out) {
    const std::size_t start = out.size();
    // One byte beyond the limit is asked for, so that an oversized file shows itself: with a limit
    // of 1024, reading 1025 bytes proves it too large, while exactly 1024 passes.
    const std::size_t want = static_cast<std::size_t>(limit) + 1;
    out.resize(start + want);
    std::size_t got = 0;
    while (got < want) {
        const ssize_t n = ::read(file.fd, out.data() + start + got, want - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            out.resize(start + got);
            return fail_os(e);
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    // Trims the unused tail. Whatever was read stays in the output even when the call fails, so a
    // caller reading a secret must wipe it on the error paths as well.
    out.resize(start + got);
    if (got > limit) return fail(K::NotBoundedRegular);
    return {};
}

types::Result<void, Error> check_till_directory(const std::filesystem::path& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) return fail_os_at(dir, errno);
    if (!S_ISDIR(st.st_mode)) return fail(K::NotTillDirectory);
    if (!owned_and_not_writable_by_others(st)) return fail(K::TillDirectoryUnsafe);
    return {};
}

types::Result<void, Error> check_marker(const std::filesystem::path& dir) {
    const std::filesystem::path path = dir / MARKER_NAME;
    struct stat before {};
    if (::lstat(path.c_str(), &before) != 0) return fail_os_at(path, errno);
    if (!S_ISREG(before.st_mode)) return fail(K::MissingMarker);
    const File file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (file.fd < 0) return fail_os_at(path, errno);
    struct stat after {};
    if (::fstat(file.fd, &after) != 0) return fail_os_at(path, errno);
    if (!S_ISREG(after.st_mode) || after.st_dev != before.st_dev || after.st_ino != before.st_ino) {
        return fail(K::MissingMarker);
    }
    // One byte more than the marker is enough to tell it is not the marker.
    std::array<char, MARKER_TEXT.size() + 1> bytes{};
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(file.fd, bytes.data() + got, bytes.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_os(errno);
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    // The marker is 7 bytes and the buffer 8, so a full buffer means extra content. The loop is
    // needed because one read may return fewer bytes than asked for.
    if (got > MARKER_TEXT.size()) return fail(K::MissingMarker);
    const std::string_view text(bytes.data(), got);
    // Tested before the comparison, so that undecodable content gets its own error instead of
    // passing for a missing marker.
    if (!types::is_valid_utf8(text)) return fail(K::NotUtf8);
    if (text != MARKER_TEXT) return fail(K::MissingMarker);
    return {};
}

types::Result<crypto::ViewKey, Error> parse_view_key(std::string_view text) {
    constexpr std::string_view PREFIX = "cvview1";
    const std::string_view key = types::trim_white_space(text);
    if (!key.starts_with(PREFIX)) return fail(K::BadViewKey);
    const std::string_view digits = key.substr(PREFIX.size());
    // The 128 digits make 64 bytes: the first 32 are the secret scan scalar, the last 32 the
    // encoded spend point. The exact length also keeps the digit indexes below in range.
    if (digits.size() != 128) return fail(K::BadViewKey);
    crypto::Secret<std::array<std::uint8_t, 64>> bytes;
    for (std::size_t i = 0; i < 64; ++i) {
        const int hi = types::hex_value(digits[2 * i]);
        const int lo = types::hex_value(digits[2 * i + 1]);
        if (hi < 0 || lo < 0) return fail(K::BadViewKey);
        // The first digit of a pair is the high half: "a3" gives (10 << 4) | 3 = 163.
        bytes.get()[i] = static_cast<std::uint8_t>((hi << 4) | lo);
    }
    const std::span<const std::uint8_t, 64> all(bytes.get());
    std::optional<crypto::Scalar> parsed = crypto::Scalar::from_canonical(all.first<32>());
    if (!parsed) return fail(K::BadViewKey);
    crypto::Secret<crypto::Scalar> scan(*parsed);
    // The optional still holds a plain copy of the secret scalar after it is placed in its Secret,
    // so that copy is wiped by hand.
    crypto::wipe(&*parsed, sizeof(crypto::Scalar));
    // Neither point is taken on faith: the public point derived from the scan scalar must decode,
    // and so must the spend point below, before a key is returned.
    const crypto::Bytes32 scan_public = crypto::Point::mul_base(scan.get()).encode();
    if (!crypto::Point::decode(scan_public)) return fail(K::BadViewKeyPoints);
    crypto::ViewKey view;
    std::copy(all.begin() + 32, all.end(), view.spend.begin());
    if (!crypto::Point::decode(view.spend)) return fail(K::BadViewKeyPoints);
    view.scan = std::move(scan);
    return view;
}

types::Result<crypto::ViewKey, Error> load_view_key(const std::filesystem::path& path) {
    auto file = regular_private(path, VIEW_KEY_LIMIT);
    if (!file) return types::fail(std::move(file).error());
    std::string text;
    // Room for limit + 1 bytes is exactly what read_capped resizes to from an empty text. Growing
    // later would move the text and leave a copy of the key in released memory that the wipe
    // cannot reach.
    text.reserve(static_cast<std::size_t>(VIEW_KEY_LIMIT) + 1);
    // Declared after the text, so it is destroyed first and wipes storage that still exists, on
    // each return below.
    const WipeOnExit wipe(text);
    CV_TRY(read_capped(*file, VIEW_KEY_LIMIT, text));
    if (!types::is_valid_utf8(text)) return fail(K::NotUtf8);
    return parse_view_key(text);
}

types::Result<std::filesystem::path, Error> open_invoice_directory(const std::filesystem::path& dir) {
    std::filesystem::path invoices = dir / INVOICES_NAME;
    struct stat st {};
    // Creation is tried only when stat finds nothing. Since stat follows links, a link to a
    // directory gets past this line; the lstat below sees the link itself and refuses it.
    if (::stat(invoices.c_str(), &st) != 0 && ::mkdir(invoices.c_str(), 0700) != 0) return fail_os_at(invoices, errno);
    if (::lstat(invoices.c_str(), &st) != 0) return fail_os_at(invoices, errno);
    if (!S_ISDIR(st.st_mode)) return fail(K::BadInvoiceDirectory);
    if (!owned_and_not_writable_by_others(st)) return fail(K::InvoiceDirectoryUnsafe);
    return invoices;
}

bool has_json_extension(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    // A dot at position 0 is no extension, so ".json" does not count. Staging names such as
    // ".stage-12-34" have only that leading dot, so a leftover one is passed over by both
    // listings.
    if (dot == std::string_view::npos || dot == 0) return false;
    return name.substr(dot + 1) == "json";
}

bool valid_reference(std::string_view reference) {
    if (reference.empty() || reference.size() > REFERENCE_BYTES) return false;
    const auto alnum = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    };
    if (!alnum(reference.front())) return false;
    for (const char c : reference) {
        if (!alnum(c) && c != '-' && c != '_') return false;
    }
    return true;
}

// All or nothing: one file that fails a check fails the whole load, and no partial list is
// returned.
types::Result<std::vector<wallet::Invoice>, Error> load_invoices(const std::filesystem::path& invoices) {
    Dir listing;
    listing.dir = ::opendir(invoices.c_str());
    if (listing.dir == nullptr) return fail_os_at(invoices, errno);
    std::vector<wallet::Invoice> out;
    while (true) {
        auto name = next_name(listing.dir);
        if (!name) return types::fail(std::move(name).error());
        if (name->empty()) break;
        const std::string& file_name = *name;
        if (!has_json_extension(file_name)) continue;
        // Tested before the file is opened, so 2000 invoices load and the next name ending in
        // ".json" is an error rather than being left out silently.
        if (out.size() >= INVOICE_LIMIT) return fail(K::InvoiceLimitExceeded);
        auto file = regular_private(invoices / file_name, INVOICE_FILE_LIMIT);
        if (!file) return types::fail(std::move(file).error());
        std::string text;
        CV_TRY(read_capped(*file, INVOICE_FILE_LIMIT, text));
        if (!types::is_valid_utf8(text)) return fail(K::NotUtf8);
        auto invoice = wallet::parse_invoice(text);
        if (!invoice) return types::fail(Error::of(K::Json, invoice.error().message()));
        if (auto broken = invoice->check()) return types::fail(Error::of(K::InvoiceRule, *broken));
        // Cuts off the 5 characters of ".json", which has_json_extension has already found:
        // "abc.json" gives "abc". As the stem must equal the reference, two files of one directory
        // cannot yield the same reference.
        const std::string_view stem = std::string_view(file_name).substr(0, file_name.size() - 5);
        if (!valid_reference(invoice->reference) || invoice->reference != stem) {
            return fail(K::InvoiceIdentityMismatch);
        }
        out.push_back(std::move(invoice).value());
    }
    return out;
}

// Counts names without opening them, so a file that load_invoices would refuse is counted too.
types::Result<std::size_t, Error> count_invoice_files(const std::filesystem::path& invoices) {
    Dir listing;
    listing.dir = ::opendir(invoices.c_str());
    if (listing.dir == nullptr) return fail_os_at(invoices, errno);
    std::size_t count = 0;
    while (true) {
        auto name = next_name(listing.dir);
        // An entry the listing cannot deliver is not counted.
        if (!name || name->empty()) break;
        if (has_json_extension(*name)) ++count;
    }
    return count;
}

namespace {

// A write may take only part of the bytes, so the loop goes on from where it stopped. A result of
// 0 is made an error, since retrying it could loop without end.
types::Result<void, Error> write_all(int fd, std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_os(errno);
        }
        if (n == 0) return fail(K::WriteZero);
        done += static_cast<std::size_t>(n);
    }
    return {};
}

types::Result<void, Error> sync(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return fail_os(errno);
    }
    return {};
}

// Steps 1 to 6 of the write; the caller removes a staging file left behind.
types::Result<void, Error> stage_and_link(int dir, const std::string& stage, const std::string& name,
                                          std::string_view body) {
    const File file(::openat(dir, stage.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.fd < 0) return fail_os(errno);
    // The creation mode passes through the umask; the file is 0600 whatever it is.
    if (::fchmod(file.fd, 0600) != 0) return fail_os(errno);
    CV_TRY(write_all(file.fd, body));
    // The content must reach the disk before the final name exists; linked first, a crash could
    // leave that name on an incomplete file.
    CV_TRY(sync(file.fd));
    // A link never replaces an existing name: a second invoice of the same
    // reference fails here with "File exists".
    if (::linkat(dir, stage.c_str(), dir, name.c_str(), 0) != 0) return fail_os(errno);
    // Until this unlink the file has two links, and regular_private would refuse the new invoice.
    // The directory is synced last so that both name changes are covered.
    if (::unlinkat(dir, stage.c_str(), 0) != 0) return fail_os(errno);
    return sync(dir);
}

}  // namespace

types::Result<void, Error> write_invoice(const std::filesystem::path& invoices, const wallet::Invoice& invoice) {
    std::uint64_t nonce = 0;
    // The random number, together with the process id, keeps staging names apart between writers.
    // A failure of the random source is reported as EIO.
    if (!crypto::os_random(std::span(reinterpret_cast<std::uint8_t*>(&nonce), sizeof nonce))) return fail_os(EIO);
    const std::string stage = ".stage-" + std::to_string(::getpid()) + "-" + std::to_string(nonce);
    // The reference goes into the name unchanged, so the caller must pass one that valid_reference
    // accepts; load_invoices refuses others.
    const std::string name = invoice.reference + ".json";
    // Every step works relative to the directory as it was opened, so a
    // directory renamed or replaced meanwhile is not written into.
    const File dir(::open(invoices.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.fd < 0) return fail_os_at(invoices, errno);
    auto written = stage_and_link(dir.fd, stage, name, wallet::serialize_invoice(invoice));
    // After success the staging name is already gone and nothing happens here. After a failure it
    // may remain, and it is removed without replacing the first error, which is the one returned.
    struct stat st {};
    if (::fstatat(dir.fd, stage.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) (void)::unlinkat(dir.fd, stage.c_str(), 0);
    return written;
}

std::uint64_t now_unix() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // The cast drops fractions of a second toward zero, and a clock set before 1970 is clamped to
    // 0 because the negative count would wrap to a huge unsigned value.
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

}  // namespace till
