/*
 * Compares files on disk with a checksum list and turns the outcome into an exit status.
 * run_verify reads the list, checks that it is UTF-8, has parse_sums split it into entries and has
 * sha256_file hash each selected one. Verdicts are collected first and printed afterwards, so a
 * malformed list or an unreadable file ends the run as an error with no verdict shown. An absent
 * file is a verdict, not an error, and only counts against the run when no selected file is
 * present.
 */
#include "vevozev/verify.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>

#include "codec/io/memory.h"
#include "codec/json/writer.h"
#include "storage/file_ops.h"
#include "types/utf8.h"
#include "vevozev/files.h"

namespace vevozev {
namespace {

// Bytes asked for per read, which keeps memory use the same whatever the size of the file.
constexpr std::size_t CHUNK = 65536;
// The list is held whole; a real one is a few kilobytes.
constexpr std::size_t MAX_LIST_BYTES = 16u << 20;

// SHA-256 has 32 bytes, hence 64 digits. Either case passes here; run_verify lowers the hash
// before it compares.
bool is_hex_hash(std::string_view h) {
    if (h.size() != 64) return false;
    for (const char c : h) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

// Works on a copy, so the entry keeps its hash as listed. Only A to F need changing, because
// is_hex_hash has already ruled out other letters.
std::string lower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

// Byte offset of the first white-space character, or npos.
std::size_t first_white_space(std::string_view text) {
    std::size_t at = 0;
    for (const char32_t c : code_points(text)) {
        if (is_white_space(c)) return at;
        // Adds the UTF-8 length of the character just passed, so the result is a byte offset:
        // U+00E9 adds 2 and U+20AC adds 3. This holds only for valid UTF-8, which run_verify
        // checks before parsing.
        at += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    }
    return std::string_view::npos;
}

// Reads the length of a UTF-8 character from its first byte: 0x20 gives 1, 0xC2 gives 2, 0xE3
// gives 3. The offset must lie inside the text and at the start of a character.
std::size_t width_at(std::string_view text, std::size_t at) {
    const auto b = static_cast<unsigned char>(text[at]);
    return b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
}

// Lets unique_ptr free the context on each early return of sha256_file.
struct DigestContext {
    void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
};

// Closes the descriptor on each way out of sha256_file; a negative value means nothing was opened.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

types::Result<std::vector<ListEntry>, Error> parse_sums(std::string_view text) {
    std::vector<ListEntry> entries;
    std::size_t number = 0;
    std::size_t start = 0;
    // The bound is inclusive, so text ending in a newline yields one last empty line, which is
    // skipped; empty text likewise gives an empty list. The break below ends the loop when no
    // newline is left.
    while (start <= text.size()) {
        const std::size_t nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        // Blank and comment lines are counted too, so the number in a message matches the line in
        // an editor.
        ++number;
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = types::trim_white_space(line);
        if (!line.empty() && line.front() != '#') {
            const std::string n = std::to_string(number);
            const std::size_t ws = first_white_space(line);
            // The line is already trimmed, so no inner white space means there is only one field.
            if (ws == std::string_view::npos) {
                return types::fail(Error::of("line " + n + " is not '<hash>  <file>'"));
            }
            const std::string_view hash = line.substr(0, ws);
            if (!is_hex_hash(hash)) return types::fail(Error::of("line " + n + " has no SHA-256 hash"));
            // Steps over the whole separator, which may take several bytes, and the trim removes
            // the rest, such as the second of two spaces. Spaces inside the name survive. The loop
            // below drops the '*' that sha256sum uses to mark binary mode.
            std::string_view name = types::trim_white_space(line.substr(ws + width_at(line, ws)));
            while (!name.empty() && name.front() == '*') name.remove_prefix(1);
            // run_verify appends the name to its directory, so a separator or ".." could lead
            // outside it. A name made only of '*' is empty by now and is refused as well.
            if (name.empty() || name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos ||
                name == "." || name == "..") {
                return types::fail(
                    Error::of("line " + n + " names '" + std::string(name) + "', which is not a plain file name"));
            }
            entries.push_back(ListEntry{number, std::string(hash), std::string(name)});
        }
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return entries;
}

types::Result<std::optional<std::string>, Error> sha256_file(const std::filesystem::path& path) {
    Fd f;
    // O_NONBLOCK makes the open of a FIFO without a writer return at once instead of waiting for
    // one.
    f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (f.fd < 0) {
        // Saved at once, since the calls that build the message may change errno.
        const int e = errno;
        // Only absence (a dangling link included) means "not here"; a file
        // that is there but refuses us is a problem the operator must see.
        if (e == ENOENT) return std::optional<std::string>{};
        return types::fail(Error::of("cannot open " + path_text(path)).caused_by(os_error_text(e)));
    }
    // Reads block from here on, as a regular file does anyway; a FIFO would
    // otherwise stall the whole run.
    const int flags = ::fcntl(f.fd, F_GETFL);
    if (flags >= 0) (void)::fcntl(f.fd, F_SETFL, flags & ~O_NONBLOCK);

    std::unique_ptr<EVP_MD_CTX, DigestContext> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        return types::fail(Error::of("SHA-256 is not available from OpenSSL"));
    }
    std::vector<std::uint8_t> buffer(CHUNK);
    while (true) {
        // A read may return less than the buffer holds, so only n bytes are hashed. An interrupted
        // read is repeated, and 0 means the end; an empty file still gets the digest of empty
        // input.
        const ssize_t n = ::read(f.fd, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return types::fail(Error::of(os_error_text(errno)));
        }
        if (n == 0) break;
        if (EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<std::size_t>(n)) != 1) {
            return types::fail(Error::of("SHA-256 is not available from OpenSSL"));
        }
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int len = 0;
    // The buffer has room for OpenSSL's largest digest, so the length is checked to make sure that
    // exactly 64 digits come out.
    if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &len) != 1 || len != 32) {
        return types::fail(Error::of("SHA-256 is not available from OpenSSL"));
    }
    static constexpr char HEX[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(64);
    // High half first: byte 0xAF becomes "af". The lower-case digits are what run_verify expects
    // in its comparison.
    for (unsigned i = 0; i < len; ++i) {
        hex += HEX[digest[i] >> 4];
        hex += HEX[digest[i] & 15];
    }
    return std::optional<std::string>(std::move(hex));
}

types::Result<std::uint8_t, Error> run_verify(const VerifyOptions& o, bool json, std::ostream& out, std::ostream& err) {
    // An explicit directory wins, otherwise the list's own is used: "/tmp/SUMS" gives "/tmp". A
    // bare "SUMS" gives an empty path, and appending a name to that stays relative to the working
    // directory.
    std::filesystem::path dir;
    if (o.dir) {
        dir = *o.dir;
    } else if (o.sums.has_relative_path() || !o.sums.has_root_path()) {
        dir = o.sums.parent_path();
    } else {
        dir = ".";  // "/" has no parent
    }

    const std::string list_text = path_text(o.sums);
    auto bytes = storage::read_file_bounded(o.sums, MAX_LIST_BYTES);
    if (!bytes) return types::fail(Error::of("cannot read " + list_text).caused_by(bytes.error().message()));
    const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    if (!types::is_valid_utf8(text)) {
        return types::fail(Error::of("cannot read " + list_text).caused_by("stream did not contain valid UTF-8"));
    }
    // The whole list is parsed before any file is hashed, so one bad line stops the run even when
    // only another entry was asked for.
    auto entries = parse_sums(text);
    if (!entries) return types::fail(std::move(entries).error());

    std::vector<std::pair<std::string, Verdict>> results;
    bool named = false;
    for (const ListEntry& e : *entries) {
        if (o.file && e.name != *o.file) continue;
        // Set before hashing, so a listed but absent file is reported as missing and not as
        // unlisted.
        named = true;
        auto digest = sha256_file(dir / e.name);
        if (!digest) return types::fail(std::move(digest).error());
        if (!*digest) {
            results.emplace_back(e.name, VerdictMissing{});
        } else if (lower(e.hash) == **digest) {
            results.emplace_back(e.name, VerdictOk{});
        } else {
            results.emplace_back(e.name, VerdictMismatch{lower(e.hash), **digest});
        }
    }
    if (o.file && !named) return types::fail(Error::of(*o.file + " is not listed in " + list_text));

    bool present = false;
    bool mismatch = false;
    if (json) {
        std::string s;
        codec::StringSink sink(s);
        codec::json::Writer w(sink, codec::json::Layout::pretty);
        (void)w.begin_array();
        for (const auto& [name, verdict] : results) {
            (void)w.begin_object();
            (void)w.key("file");
            (void)w.string(name);
            (void)w.key("result");
            if (std::holds_alternative<VerdictOk>(verdict)) {
                (void)w.string("Ok");
            } else if (std::holds_alternative<VerdictMissing>(verdict)) {
                (void)w.string("Missing");
            } else {
                // A mismatch is an object holding both hashes,
                // {"Mismatch":{"actual":…,"expected":…}}, where the other verdicts are plain
                // strings.
                const auto& m = std::get<VerdictMismatch>(verdict);
                (void)w.begin_object();
                (void)w.key("Mismatch");
                (void)w.begin_object();
                (void)w.key("actual");
                (void)w.string(m.actual);
                (void)w.key("expected");
                (void)w.string(m.expected);
                (void)w.end_object();
                (void)w.end_object();
            }
            (void)w.end_object();
        }
        (void)w.end_array();
        out << s << '\n';
    }
    // Runs in JSON mode too, because the flags behind the exit status are set here.
    for (const auto& [name, verdict] : results) {
        if (std::holds_alternative<VerdictOk>(verdict)) {
            present = true;
            if (!json) out << "  OK        " << name << '\n';
        } else if (std::holds_alternative<VerdictMissing>(verdict)) {
            if (!json) out << "  not here  " << name << '\n';
        } else {
            // A damaged file is still a present one, so it does not lead to the "none of the
            // listed files" message.
            present = true;
            mismatch = true;
            if (!json) out << "  MISMATCH  " << name << "  \xE2\x80\x94 do not run this file\n";
        }
    }
    // One good file and one missing file give 0, one good and one mismatching give 1, and nothing
    // but missing files give 1. An empty list also ends here.
    if (!present) {
        err << "none of the listed files are in " << path_text(dir) << '\n';
        return std::uint8_t{1};
    }
    return std::uint8_t{mismatch ? std::uint8_t{1} : std::uint8_t{0}};
}

}  // namespace vevozev
