/*
 * Builds and commits the record that vouches for the stored chain files, and later checks those
 * files against it. On a save, write_meta measures the files on disk, build_record combines the
 * sizes with the chain's identity, and commit_record replaces the record, so the data files must
 * be in place before write_meta runs. On a load, read_meta yields the record and the three
 * matching functions compare a file with it. The write side returns a StorageError, while the read
 * side reduces a failure to nullopt or false.
 */
#include <fcntl.h>

#include <cstdio>

#include "ledger/state_fingerprint.h"
#include "storage/datadir.h"
#include "storage/horizon.h"
#include "storage/store_internal.h"

namespace storage {

namespace detail {

// Records store this text and the matching functions compare it as a plain string, so both sides
// have to format hashes through here.
std::string hex(const types::Hash256& h) { return h.fmt(); }

StorageError io(IoError e) { return StorageError::from_io(std::move(e)); }

StorageError io(IoError e, const std::filesystem::path& path) {
    return naming_file(StorageError::from_io(std::move(e)), path.string());
}

void log_event(const StoreOptions& options, LogLevel level, std::string_view message,
               std::initializer_list<LogField> fields) {
    const std::span<const LogField> view(fields.begin(), fields.size());
    // A caller's sink replaces stderr entirely. The view points into the caller's initializer
    // list, so a sink must not keep it after returning.
    if (options.log) {
        options.log(level, message, view);
        return;
    }
    std::string line = level == LogLevel::Warn ? "WARN storage: " : "INFO storage: ";
    line += message;
    for (const LogField& f : view) line += " " + f.key + "=" + f.value;
    line.push_back('\n');
    // NOLINTNEXTLINE(cert-err33-c) a log line that cannot be written has nowhere else to go.
    std::fputs(line.c_str(), stderr);
}

FullView FullView::of(const consensus::Chain& chain) {
    FullView v;
    v.network = chain.network;
    v.genesis_hash = chain.genesis_hash;
    v.horizon_work = chain.horizon_work;
    v.block_count = chain.block_count();
    v.tip = chain.tip_hash();
    v.first = chain.first_height;
    v.blocks = chain.blocks;
    return v;
}

// Unlike the Chain overload this one also fills below, which lets hash_at answer for the height
// just under the first block held.
FullView FullView::of(const ChainTail& tail) {
    FullView v;
    v.network = tail.network;
    v.genesis_hash = tail.genesis_hash;
    v.horizon_work = tail.horizon_work;
    v.block_count = tail.block_count;
    v.tip = tail.tip;
    v.first = tail.first;
    v.below = tail.below;
    v.blocks = tail.blocks;
    return v;
}

// Answers only for heights the view covers. With first 100 and 5 blocks, height 99 gives below,
// 100 to 104 give block hashes, and 105 gives nullopt. The test for first > 0 keeps first - 1 from
// wrapping, and a block whose header states another height is not used.
std::optional<types::Hash256> FullView::hash_at(std::uint64_t h) const {
    if (first > 0 && h == first - 1) return below;
    if (h >= first && h - first < blocks.size()) {
        const consensus::Block& b = blocks[h - first];
        if (b.header.height == h) return b.hash();
    }
    return std::nullopt;
}

// count must lie between first and first + blocks.size(), because the unsigned subtraction would
// wrap below first. With first 100 and count 105, five blocks remain and the tip is the hash at
// height 104; with count 100 no blocks remain and the tip comes from below.
FullView FullView::prefix(std::uint64_t count) const {
    FullView v = *this;
    v.block_count = count;
    v.blocks = blocks.first(count - first);
    v.tip = count == 0 ? genesis_hash : hash_at(count - 1).value_or(genesis_hash);
    return v;
}

// Describes a chain stored from height 0, so block_file_matches will expect all block_count blocks
// in the file. Both fingerprints stay empty, and for that reason the header and horizon checks
// refuse such a record.
types::Result<ChainMeta, StorageError> build_record(const std::filesystem::path& dir, const FullView& chain,
                                                    const FileSizes& sizes, const StoreOptions& options) {
    ChainMeta m;
    m.network = chain.network;
    m.genesis_hash = hex(chain.genesis_hash);
    auto id = ensure_install_id(dir, options.seam);
    if (!id) return types::fail(io(std::move(id).error(), dir / kInstallIdFile));
    m.validated_by = *std::move(id);
    m.block_count = chain.block_count;
    m.protocol_version = kStoredProtocolVersion;
    m.validated_tip = hex(chain.tip);
    m.validated_bytes = sizes.blocks;
    m.first_height = 0;
    m.pruned = false;
    m.horizon_work = consensus::work_to_decimal(chain.horizon_work);
    m.validated_horizon_bytes = sizes.horizon;
    m.validated_headers_bytes = sizes.headers;
    return m;
}

types::Result<ChainMeta, StorageError> build_record(const std::filesystem::path& dir, const consensus::Chain& chain,
                                                    const FileSizes& sizes, const StoreOptions& options) {
    // From here on the chain is pruned, and its record needs the two fingerprints that the
    // FullView form leaves empty.
    if (chain.first_height == 0) return build_record(dir, FullView::of(chain), sizes, options);
    ChainMeta m;
    {
        // Checked before ensure_install_id, so a chain without its horizon fails before the
        // directory is touched.
        if (!chain.horizon) return types::fail(StorageError::of(StorageError::Kind::MissingHorizon));
        m.validated_horizon_fingerprint = hex(ledger::state_fingerprint::state_fingerprint(*chain.horizon));
        m.validated_headers_fingerprint = hex(compact_headers_fingerprint(chain.headers));
    }
    m.network = chain.network;
    m.genesis_hash = hex(chain.genesis_hash);
    // A record naming an identity nobody can read back would never be trusted
    // again; better to fail the save and keep the previous record.
    auto id = ensure_install_id(dir, options.seam);
    if (!id) return types::fail(io(std::move(id).error(), dir / kInstallIdFile));
    m.validated_by = *std::move(id);
    m.block_count = chain.block_count();
    m.protocol_version = kStoredProtocolVersion;
    m.validated_tip = hex(chain.tip_hash());
    m.validated_bytes = sizes.blocks;
    m.first_height = chain.first_height;
    m.pruned = chain.first_height > 0;
    m.horizon_work = consensus::work_to_decimal(chain.horizon_work);
    m.validated_horizon_bytes = sizes.horizon;
    m.validated_headers_bytes = sizes.headers;
    return m;
}

types::Result<void, StorageError> commit_record(const std::filesystem::path& dir, const ChainMeta& record,
                                                const StoreOptions& options) {
    const std::string text = record.serialize();
    // The bytes passed are a view of text, which must stay alive until the call returns.
    auto r = replace_file_durably(
        dir / kMetaFile, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
        options.seam);
    if (!r) return types::fail(io(std::move(r).error(), dir / kMetaFile));
    return {};
}

types::Result<void, StorageError> write_horizon_file(const std::filesystem::path& path,
                                                     const ledger::LedgerState& horizon, const FileSeam& seam) {
    const std::string text = horizon_text(horizon);
    auto r =
        write_file(path, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                   true, seam);
    if (!r) return types::fail(io(std::move(r).error(), path));
    return {};
}

// Writes straight to path, and O_TRUNC empties an existing file on opening. A failure partway
// therefore leaves an incomplete file at path, so pass a staged name when the current file has to
// survive.
types::Result<void, StorageError> write_blocks_file(const std::filesystem::path& path,
                                                    std::span<const consensus::Block> blocks, codec::Format format,
                                                    const FileSeam& seam) {
    auto file = open_for_write(path, O_CREAT | O_TRUNC, 0666, seam);
    if (!file) return types::fail(io(std::move(file).error(), path));
    BufferedFileWriter out(*file, path, seam);
    for (const consensus::Block& b : blocks) CV_TRY(codec::write_block(out, b, format));
    // Flushing must come before the sync, since bytes still held in the writer's buffer would not
    // be covered by it.
    if (auto f = out.flush(); !f) return types::fail(io(std::move(f).error(), path));
    if (auto s = sync_file(*file, path, seam); !s) return types::fail(io(std::move(s).error(), path));
    return {};
}

// The size comparison comes first because it is cheap and spares parsing a file that cannot match.
// An empty file or an empty recorded fingerprint counts as no match, so a record that never
// covered the headers cannot vouch for them.
bool headers_file_matches(const std::filesystem::path& path, const ChainMeta& record) {
    const auto size = size_of(path);
    if (!size || *size == 0 || *size != record.validated_headers_bytes) return false;
    if (record.validated_headers_fingerprint.empty()) return false;
    auto headers = load_jsonl_headers(path);
    return headers && hex(compact_headers_fingerprint(*headers)) == record.validated_headers_fingerprint;
}

// Follows the same steps as headers_file_matches, but the fingerprint is taken over the ledger
// state loaded from the file.
bool horizon_file_matches(const std::filesystem::path& path, const ChainMeta& record) {
    const auto size = size_of(path);
    if (!size || *size == 0 || *size != record.validated_horizon_bytes) return false;
    if (record.validated_horizon_fingerprint.empty()) return false;
    auto state = load_horizon_file(path);
    return state && hex(ledger::state_fingerprint::state_fingerprint(*state)) == record.validated_horizon_fingerprint;
}

// Compares byte size, number of blocks, first height and last hash. With block_count 120 and
// first_height 100, the file must hold 20 blocks, starting at height 100 and ending in
// validated_tip.
bool block_file_matches(const std::filesystem::path& path, codec::Format format, const ChainMeta& record) {
    const auto size = size_of(path);
    if (!size || *size != record.validated_bytes) return false;
    // Without this test the subtraction below would wrap to a huge count.
    if (record.block_count < record.first_height) return false;
    const std::uint64_t bodies = record.block_count - record.first_height;
    auto blocks = codec::read_block_file(path, format);
    if (!blocks || blocks->size() != bodies) return false;
    // Must return before front() and back(), which are undefined on an empty container.
    if (bodies == 0) return true;
    return blocks->front().header.height == record.first_height && hex(blocks->back().hash()) == record.validated_tip;
}

}  // namespace detail

std::filesystem::path staged(const std::filesystem::path& path) {
    std::filesystem::path p = path;
    p += ".tmp";
    return p;
}

// Cannot report a failure, so it falls back to a fresh id, whereas build_record fails the save
// when the stored id is unavailable.
std::string ChainStore::install_id(const std::filesystem::path& dir) {
    auto id = ensure_install_id(dir);
    if (id) return *std::move(id);
    return fresh_install_id();
}

std::filesystem::path ChainStore::blocks_path(const std::filesystem::path& dir) { return codec::block_file_path(dir); }

types::Result<void, StorageError> ChainStore::write_meta(const std::filesystem::path& dir,
                                                         const consensus::Chain& chain, const StoreOptions& options) {
    detail::FileSizes sizes;
    // A file whose size cannot be read is recorded as 0 bytes instead of failing the save. For
    // horizon and headers a 0 never matches later, because their checks refuse empty files.
    sizes.blocks = size_of(codec::block_file_path(dir)).value_or(0);
    sizes.horizon = size_of(dir / kHorizonFile).value_or(0);
    sizes.headers = size_of(dir / kHeadersFile).value_or(0);
    auto record = detail::build_record(dir, chain, sizes, options);
    if (!record) return types::fail(std::move(record).error());
    return detail::commit_record(dir, *record, options);
}

std::optional<ChainMeta> ChainStore::parse_meta(const std::string& text) {
    auto m = ChainMeta::deserialize(std::string_view(text));
    if (!m) return std::nullopt;
    return *std::move(m);
}

// A failed read, invalid UTF-8 and a malformed record all give nullopt, so a caller cannot tell
// them apart. UTF-8 is checked here on the raw bytes because parse_meta uses the text overload of
// deserialize.
std::optional<ChainMeta> ChainStore::read_meta(const std::filesystem::path& dir) {
    auto bytes = read_file_bounded(dir / kMetaFile, kMetaMaxBytes);
    if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
    return parse_meta(std::string(bytes->begin(), bytes->end()));
}

std::optional<MetaPeek> ChainStore::peek_meta(const std::filesystem::path& dir) {
    auto m = read_meta(dir);
    // A record without a validated tip has nothing to show as one, so it is treated like an absent
    // record.
    if (!m || m->validated_tip.empty()) return std::nullopt;
    return MetaPeek{m->genesis_hash, m->block_count, m->validated_tip};
}

// Writes the staged file in full before renaming it, so a failed write leaves the previous horizon
// in place. The record is not updated here; write_meta has to follow for the new size and
// fingerprint to be recorded.
types::Result<void, StorageError> ChainStore::write_horizon(const std::filesystem::path& dir,
                                                            const consensus::Chain& chain,
                                                            const StoreOptions& options) {
    if (!chain.horizon) return types::fail(StorageError::of(StorageError::Kind::MissingHorizon));
    const auto target = dir / kHorizonFile;
    CV_TRY(detail::write_horizon_file(staged(target), *chain.horizon, options.seam));
    if (auto r = rename_file(staged(target), target, options.seam); !r) {
        return types::fail(detail::io(std::move(r).error(), staged(target)));
    }
    // The rename changes a directory entry, and on POSIX systems that change is sure to outlast a
    // crash only once the directory itself is synced. An error here is reported although the new
    // file is already in place.
    if (auto r = sync_dir_with(dir, options.seam); !r) return types::fail(detail::io(std::move(r).error(), dir));
    return {};
}

}  // namespace storage
