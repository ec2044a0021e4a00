/*
 * Stores compact headers as JSON, one to a line, and fingerprints a list of them. Loading checks a
 * line's length, then its encoding, then its JSON, and gives up at the first failure; how headers
 * follow one another is not checked here. Saving goes through a staged file that is synced,
 * renamed over the target and made durable by a directory sync, with the caller's seam consulted
 * along the way.
 */
#include <fcntl.h>

#include "codec/json/writer.h"
#include "consensus/block_json.h"
#include "crypto/hash.h"
#include "crypto/tags.h"
#include "storage/datadir.h"
#include "storage/file_source.h"
#include "storage/store_internal.h"

namespace storage {

namespace {

// Least significant byte first whatever the host's byte order, so fingerprints agree between
// machines: 258 becomes 02 01 and six zero bytes.
std::array<std::uint8_t, 8> le64(std::uint64_t v) {
    std::array<std::uint8_t, 8> b{};
    for (std::size_t i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
    return b;
}

}  // namespace

// Two levels: a header is hashed to a leaf under one tag, then the count and the leaves, in list
// order, under another. The same headers in a different order therefore give a different
// fingerprint. An empty list hashes the count 0 alone.
types::Hash256 compact_headers_fingerprint(std::span<const consensus::CompactHeader> headers) {
    std::vector<types::Hash256> leaves;
    leaves.reserve(headers.size());
    for (const auto& h : headers) {
        const auto height = le64(h.height);
        const auto ts = le64(h.timestamp_unix);
        const auto diff = le64(h.difficulty);
        leaves.push_back(crypto::hash_multi(crypto::tags::LOCAL_COMPACT_HEADER,
                                            {height, h.hash.bytes, h.prev_hash.bytes, ts, diff}));
    }
    const auto count = le64(headers.size());
    std::vector<crypto::ByteView> parts;
    parts.reserve(1 + leaves.size());
    parts.emplace_back(count);
    for (const auto& leaf : leaves) parts.emplace_back(leaf.bytes);
    return crypto::hash_multi(crypto::tags::LOCAL_COMPACT_HEADERS, std::span<const crypto::ByteView>(parts));
}

namespace {

types::Result<std::vector<consensus::CompactHeader>, StorageError> read_jsonl_headers(
    const std::filesystem::path& path) {
    auto file = open_regular_for_read(path);
    if (!file) return types::fail(StorageError::from_io(std::move(file).error()));
    FileSource source(*file);
    std::vector<consensus::CompactHeader> headers;
    std::string line;
    // Counts lines from zero, blank ones included, so an error's index points into the file and
    // not into the result. With a header, a blank line and a bad line, the error says 2 while one
    // header has been collected.
    for (std::uint64_t number = 0;; ++number) {
        auto end = read_line(source, line, kMaxHeaderLineBytes);
        if (!end) return types::fail(StorageError::from_io(to_storage_error(end.error())));
        if (*end == LineEnd::None) return headers;
        if (*end == LineEnd::TooLong) {
            return types::fail(
                StorageError::with_index(StorageError::Kind::HeaderCorrupt, number, 0,
                                         "line exceeds " + std::to_string(kMaxHeaderLineBytes) + " bytes"));
        }
        // Accepts CRLF files. The bound was applied before this, so the carriage return counts
        // towards kMaxHeaderLineBytes.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!is_valid_utf8(
                std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()))) {
            return types::fail(StorageError::from_io(IoError::invalid_utf8()));
        }
        // Trimming only decides whether the line is blank; the parser gets the line as read.
        if (!trim_white_space(line).empty()) {
            auto header = consensus::deserialize_compact_header(line);
            if (!header) {
                return types::fail(
                    StorageError::with_index(StorageError::Kind::HeaderCorrupt, number, 0, header.error().message()));
            }
            headers.push_back(*header);
        }
        // A final line without a feed has been parsed by now. A file that ends in a feed, or is
        // empty, leaves through None above instead.
        if (*end == LineEnd::Last) return headers;
    }
}

}  // namespace

types::Result<std::vector<consensus::CompactHeader>, StorageError> load_jsonl_headers(
    const std::filesystem::path& path) {
    auto headers = read_jsonl_headers(path);
    if (!headers) return types::fail(naming_file(std::move(headers).error(), path.string()));
    return headers;
}

std::vector<consensus::CompactHeader> ChainStore::keep_headers_below(std::vector<consensus::CompactHeader> headers,
                                                                     std::uint64_t bound) {
    // The bound itself is excluded and the order kept: a bound of 3 keeps heights 0, 1 and 2. An
    // unbroken list from 0 thus ends up with exactly bound entries, the count that loading a
    // pruned chain insists on.
    std::erase_if(headers, [bound](const consensus::CompactHeader& h) { return h.height >= bound; });
    return headers;
}

namespace detail {

types::Result<void, StorageError> write_headers_file(const std::filesystem::path& path,
                                                     std::span<const consensus::CompactHeader> headers,
                                                     const FileSeam& seam) {
    // O_TRUNC drops whatever an interrupted save left under this name.
    auto file = open_for_write(path, O_CREAT | O_TRUNC, 0666, seam);
    if (!file) return types::fail(io(std::move(file).error()));
    BufferedFileWriter out(*file, path, seam);
    std::string line;
    for (const auto& h : headers) {
        line = ::codec::json::to_text(h);
        line.push_back('\n');
        auto w =
            out.write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
        if (!w) return types::fail(io(std::move(w).error()));
    }
    // Must come before the sync, which cannot reach bytes still held in the writer's buffer.
    if (auto f = out.flush(); !f) return types::fail(io(std::move(f).error()));
    if (auto s = sync_file(*file, path, seam); !s) return types::fail(io(std::move(s).error()));
    return {};
}

}  // namespace detail

types::Result<void, StorageError> ChainStore::write_headers(const std::filesystem::path& dir,
                                                            std::span<const consensus::CompactHeader> headers,
                                                            const StoreOptions& options) {
    const auto target = dir / kHeadersFile;
    // The new contents are synced under the staged name first, so a failure up to here leaves the
    // old headers file whole.
    CV_TRY(detail::write_headers_file(staged(target), headers, options.seam));
    if (auto r = rename_file(staged(target), target, options.seam); !r)
        return types::fail(detail::io(std::move(r).error()));
    // The rename may not survive a crash until the directory is synced. A failure here is reported
    // although the new file is already in place.
    if (auto r = sync_dir_with(dir, options.seam); !r) return types::fail(detail::io(std::move(r).error()));
    return {};
}

}  // namespace storage
