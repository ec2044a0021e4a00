// Chain snapshot directories (export and re-validating import) and the
// migration of a JSON-lines block file to the binary form.
//
// Every write here is arranged so that the data directory never holds a
// chain it has not validated: the import builds and checks the new chain in
// a staging directory and installs it with the chain store's crash-safe
// rewrite, so a tampered snapshot or a crash leaves the old chain in force;
// the migration swaps files only after every block was read back, and
// forces the new file to disk before it takes the old one's place.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "daemon/daemon.h"
#include "node/recovery.h"
#include "storage/codec.h"
#include "storage/file_ops.h"
#include "storage/file_source.h"
#include "storage/meta.h"
#include "storage/snapshot_manifest.h"

namespace corvantisd {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kManifestMaxBytes = 64 * 1024;
constexpr const char* kStagingPrefix = ".snapshot-import-";

Failure io_failure(const std::string& context, const storage::IoError& error) {
    return Failure{context, {error.message()}};
}

Failure storage_failure(const storage::StorageError& error) { return Failure{error.message(), {}}; }

void replace_all(std::string& text, const std::string& from, const std::string& to) {
    if (from.empty()) return;
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// True when both paths name one existing file or directory.
bool same_entry(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    return fs::equivalent(a, b, ec) && !ec;
}

std::string_view block_file_name(storage::codec::Format format) {
    return format == storage::codec::Format::Binary ? storage::codec::kBinaryFile : storage::codec::kJsonFile;
}

// A new temporary file. A leftover of an interrupted run goes first (unlink
// removes a planted link, never its target); then O_EXCL|O_NOFOLLOW makes
// sure the write lands in a file this run created, not through a link put
// in its place.
types::Result<storage::FileHandle, storage::IoError> create_temporary(const fs::path& tmp,
                                                                      const storage::FileSeam& seam) {
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return types::fail(storage::IoError::from_errno(errno));
    return storage::open_for_write(tmp, O_CREAT | O_EXCL | O_NOFOLLOW, 0666, seam);
}

// `bytes` to `path` through `path`.tmp, forced to disk before the rename:
// `path` is never written in place, so a link planted there is replaced,
// not followed.
std::optional<Failure> write_through_temporary(const fs::path& path, std::string_view bytes) {
    fs::path tmp = path;
    tmp += ".tmp";
    const storage::FileSeam seam;
    auto out = create_temporary(tmp, seam);
    if (!out) return io_failure("creating " + tmp.string(), out.error());
    auto failed = [&](Failure f) {
        out->reset();
        (void)storage::remove_file(tmp, seam);
        return f;
    };
    const std::span data(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    if (auto w = storage::write_all(*out, data, tmp, seam); !w) {
        return failed(io_failure("writing " + tmp.string(), w.error()));
    }
    if (auto w = storage::sync_file(*out, tmp, seam); !w)
        return failed(io_failure("writing " + tmp.string(), w.error()));
    out->reset();
    if (auto r = storage::rename_file(tmp, path, seam); !r) {
        return failed(io_failure("renaming " + tmp.string(), r.error()));
    }
    return std::nullopt;
}

// Copies the first `length` bytes of `from` to `to` through `to`.tmp, forced
// to disk before the rename, so `to` is either the old file or the whole copy.
std::optional<Failure> copy_prefix(const fs::path& from, const fs::path& to, std::uint64_t length) {
    auto in = storage::open_regular_for_read(from);
    if (!in) return io_failure("reading " + from.string(), in.error());
    fs::path tmp = to;
    tmp += ".tmp";
    const storage::FileSeam seam;
    auto out = create_temporary(tmp, seam);
    if (!out) return io_failure("creating " + tmp.string(), out.error());
    storage::BufferedFileWriter writer(*out, tmp, seam);
    std::array<std::uint8_t, storage::BufferedFileWriter::kCapacity> buf{};
    std::uint64_t left = length;
    auto failed = [&](Failure f) {
        out->reset();
        (void)storage::remove_file(tmp, seam);
        return f;
    };
    while (left > 0) {
        const std::size_t want = left < buf.size() ? static_cast<std::size_t>(left) : buf.size();
        auto got = storage::read_some(*in, buf.data(), want);
        if (!got) return failed(io_failure("reading " + from.string(), got.error()));
        if (*got == 0) {
            return failed(Failure{from.string() + " is shorter than the " + std::to_string(length) +
                                      " bytes its commit record names",
                                  {}});
        }
        if (auto w = writer.write(std::span<const std::uint8_t>(buf.data(), *got)); !w) {
            return failed(io_failure("writing " + tmp.string(), w.error()));
        }
        left -= *got;
    }
    if (auto w = writer.flush(); !w) return failed(io_failure("writing " + tmp.string(), w.error()));
    if (auto s = storage::sync_file(*out, tmp, seam); !s)
        return failed(io_failure("writing " + tmp.string(), s.error()));
    out->reset();
    if (auto r = storage::rename_file(tmp, to, seam); !r)
        return failed(io_failure("renaming " + tmp.string(), r.error()));
    return std::nullopt;
}

// Writes `blocks` to the new temporary `path` in `format` through the
// 8 KiB buffer; with `sync` the file is forced to disk before it is closed.
std::optional<Failure> write_blocks(const fs::path& path, std::span<const consensus::Block> blocks,
                                    storage::codec::Format format, bool sync) {
    const storage::FileSeam seam;
    auto out = create_temporary(path, seam);
    if (!out) return io_failure("creating " + path.string(), out.error());
    storage::BufferedFileWriter writer(*out, path, seam);
    for (const auto& block : blocks) {
        if (auto w = storage::codec::write_block(writer, block, format); !w) return storage_failure(w.error());
    }
    if (auto w = writer.flush(); !w) return io_failure("writing " + path.string(), w.error());
    if (sync) {
        if (auto s = storage::sync_file(*out, path, seam); !s) return io_failure("writing " + path.string(), s.error());
    }
    return std::nullopt;
}

std::optional<storage::SnapshotManifest> read_manifest(const fs::path& dir) {
    auto bytes = storage::read_file_bounded(dir / storage::kSnapshotManifestFile, kManifestMaxBytes);
    if (!bytes) return std::nullopt;
    const std::string text(bytes->begin(), bytes->end());
    auto manifest = storage::SnapshotManifest::deserialize(text);
    if (!manifest) return std::nullopt;
    return std::move(manifest).value();
}

std::string one_decimal(double value) {
    std::array<char, 64> buf{};
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg) the one formatter with this rounding.
    const int n = std::snprintf(buf.data(), buf.size(), "%.1f", value);
    return n > 0 ? std::string(buf.data(), static_cast<std::size_t>(n)) : std::string();
}

// The staging directories of imports that a crash interrupted: never a
// chain in force, only a copy of the snapshot that was being checked. The
// data-directory lock is held, so no other import is using one.
void remove_stale_staging(const fs::path& datadir) {
    std::error_code ec;
    for (fs::directory_iterator it(datadir, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->path().filename().string().starts_with(kStagingPrefix)) continue;
        std::error_code kind;
        if (it->is_symlink(kind) || !it->is_directory(kind)) continue;
        std::error_code ignored;
        fs::remove_all(it->path(), ignored);
    }
}

// Removes the staging directory of an import on every way out.
struct StagingDir {
    fs::path path;
    StagingDir(const StagingDir&) = delete;
    StagingDir& operator=(const StagingDir&) = delete;
    explicit StagingDir(fs::path p) : path(std::move(p)) {}
    ~StagingDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

}  // namespace

std::optional<Failure> export_snapshot(const fs::path& datadir, const fs::path& out) {
    if (auto r = storage::ChainStore::refuse_if_interrupted_recovery(datadir); !r) return storage_failure(r.error());
    const auto meta = storage::ChainStore::read_meta(datadir);
    if (meta && (meta->first_height != 0 || meta->pruned)) {
        return Failure{
            "this datadir is pruned \xE2\x80\x94 it cannot export a full snapshot. Resync from an archive node (a "
            "seed) first",
            {}};
    }
    const storage::codec::Format format = storage::codec::detect(datadir);
    const std::string name(block_file_name(format));
    const fs::path source = datadir / name;
    if (!storage::size_of(source)) return Failure{"no " + name + " in " + datadir.string(), {}};
    // Without a commit record no byte of the block file is committed, so
    // there is nothing to copy yet.
    if (!meta) return Failure{"no chain-meta.json \xE2\x80\x94 run the node once", {}};
    if (same_entry(out, datadir)) {
        return Failure{"refusing to export the data directory " + datadir.string() + " onto itself", {}};
    }
    // A link as --out would send the export wherever whoever made it chose.
    struct stat st {};
    if (::lstat(out.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        return Failure{"refusing to export into " + out.string() + ": it is a symbolic link", {}};
    }
    if (auto made = storage::create_dirs(out); !made) return io_failure("creating " + out.string(), made.error());
    if (auto copied = copy_prefix(source, out / name, meta->validated_bytes)) return copied;

    storage::SnapshotManifest manifest;
    manifest.network = meta->network;
    manifest.genesis = meta->genesis_hash;
    manifest.tip = meta->validated_tip;
    manifest.blocks = meta->block_count;
    manifest.format = std::string(storage::json_format_name(format == storage::codec::Format::Binary));
    const std::string text = manifest.serialize();
    if (auto written = write_through_temporary(out / storage::kSnapshotManifestFile, text)) return written;
    if (auto s = storage::sync_dir_with(out, {}); !s) return io_failure("fsync " + out.string(), s.error());
    print_line(report_line("wrote", out.string()));
    print_line(report_line("blocks", std::to_string(manifest.blocks)));
    print_line(report_line("tip", manifest.tip));
    print_line(report_line("genesis", manifest.genesis));
    print_line(report_line("network", storage::network_title(meta->network)));
    print_line(report_line("verify", "importer re-checks PoW and supply"));
    return std::nullopt;
}

std::optional<Failure> import_snapshot(const fs::path& datadir, types::NetworkId network, const fs::path& from,
                                       const storage::StoreOptions& options) {
    print_line(report_line("importing", from.string()));
    print_line(report_line("verify", "full PoW + supply (not trusted)"));
    if (auto r = storage::ChainStore::refuse_if_interrupted_recovery(datadir); !r) return storage_failure(r.error());

    fs::path source;
    storage::codec::Format source_format = storage::codec::Format::Json;
    const bool from_file = storage::is_regular(from);
    if (from_file) {
        source = from;
        if (from.extension() == ".bin") source_format = storage::codec::Format::Binary;
    } else if (storage::entry_exists(from / storage::codec::kBinaryFile)) {
        source = from / storage::codec::kBinaryFile;
        source_format = storage::codec::Format::Binary;
    } else {
        source = from / storage::codec::kJsonFile;
    }
    if (!storage::entry_exists(source)) {
        return Failure{"no blocks.bin or blocks.jsonl at " + from.string(), {}};
    }
    if (same_entry(from, datadir) || same_entry(source, storage::codec::block_file_path(datadir))) {
        return Failure{"refusing to import the data directory " + datadir.string() + " into itself", {}};
    }
    const std::optional<storage::SnapshotManifest> manifest = from_file ? std::nullopt : read_manifest(from);
    if (manifest && manifest->network != network) {
        return Failure{"snapshot is " + std::string(storage::network_title(manifest->network)) + " but " +
                           std::string(storage::network_title(network)) + " was requested",
                       {}};
    }
    if (auto made = storage::create_dirs(datadir); !made) {
        return io_failure("creating " + datadir.string(), made.error());
    }

    // The snapshot is installed and validated in a directory of its own
    // first; the data directory's chain stays in force until the new one has
    // passed every check.
    remove_stale_staging(datadir);
    auto made = node::recovery::unique_dir(datadir, kStagingPrefix);
    if (!made) return Failure{made.error().message(), {}};
    const StagingDir staging(std::move(made).value());
    const storage::codec::Format target_format = storage::codec::detect(datadir);
    const fs::path staged_blocks = staging.path / std::string(block_file_name(target_format));
    if (source_format == target_format) {
        auto size = storage::size_of(source);
        if (!size) return Failure{"no blocks.bin or blocks.jsonl at " + from.string(), {}};
        if (auto copied = copy_prefix(source, staged_blocks, *size)) return copied;
    } else {
        auto blocks = storage::codec::read_block_file(source, source_format);
        if (!blocks) return storage_failure(blocks.error());
        if (auto written = write_blocks(staged_blocks, *blocks, target_format, false)) return written;
    }
    storage::ChainMeta placeholder;
    placeholder.network = network;
    placeholder.protocol_version = storage::kStoredProtocolVersion;
    if (manifest) {
        placeholder.genesis_hash = manifest->genesis;
        placeholder.block_count = manifest->blocks;
    }
    const std::string text = placeholder.serialize();
    if (auto w =
            storage::write_file(staging.path / storage::kMetaFile,
                                std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), false, {});
        !w) {
        return io_failure("writing " + (staging.path / storage::kMetaFile).string(), w.error());
    }

    // What the user gave is named in a refusal, not the staging copy, which
    // is gone by the time the message is read.
    const auto as_given = [&](Failure f) {
        replace_all(f.message, staged_blocks.string(), source.string());
        for (std::string& cause : f.causes) replace_all(cause, staged_blocks.string(), source.string());
        return f;
    };
    auto chain = storage::ChainStore::load_or_new(staging.path, network, options);
    if (!chain) return as_given(storage_failure(chain.error()));
    if (auto supply = chain->verify_supply(); !supply) return as_given(Failure{supply.error().message(), {}});
    if (manifest) {
        const std::string tip = chain->tip_hash().fmt();
        if (!manifest->tip.empty() && manifest->tip != tip) {
            return Failure{"imported tip " + tip + " != snapshot tip " + manifest->tip, {}};
        }
        const std::string genesis = chain->genesis_hash.fmt();
        if (!manifest->genesis.empty() && manifest->genesis != genesis) {
            return Failure{"imported genesis " + genesis + " != snapshot genesis " + manifest->genesis, {}};
        }
    }
    // Every file is staged beside its old form and committed by the record
    // last: a failure or a crash before that leaves the old chain in force.
    if (auto saved = storage::ChainStore::rewrite_all(datadir, *chain, options); !saved) {
        return storage_failure(saved.error());
    }
    print_status(*chain, datadir, network);
    return std::nullopt;
}

std::optional<Failure> migrate_storage(const fs::path& datadir) {
    print_line(report_line("datadir", datadir.string()));
    print_line(report_line("note", "stop `corvantisd run` first"));
    if (auto r = storage::ChainStore::refuse_if_interrupted_recovery(datadir); !r) return storage_failure(r.error());
    if (storage::codec::detect(datadir) != storage::codec::Format::Json) {
        return Failure{"this datadir is already binary", {}};
    }
    const fs::path source = datadir / storage::codec::kJsonFile;
    const auto before = storage::size_of(source);
    if (!before) return Failure{"no blocks.jsonl in " + datadir.string(), {}};
    // Lines past the committed length were never committed; carrying them
    // into the binary file would commit them behind the record's back.
    const auto meta = storage::ChainStore::read_meta(datadir);
    const std::uint64_t limit = meta && !meta->validated_by.empty() ? meta->validated_bytes : UINT64_MAX;
    auto blocks = storage::codec::read_block_file(source, storage::codec::Format::Json, limit);
    if (!blocks) return storage_failure(blocks.error());
    if (blocks->empty()) return Failure{"the chain file is empty \xE2\x80\x94 nothing to convert", {}};

    const fs::path tmp = datadir / "blocks.bin.tmp";
    if (auto written = write_blocks(tmp, *blocks, storage::codec::Format::Binary, true)) return written;
    auto converted = storage::codec::read_block_file(tmp, storage::codec::Format::Binary);
    if (!converted) {
        (void)storage::remove_file(tmp, {});
        return storage_failure(converted.error());
    }
    if (converted->size() != blocks->size()) {
        (void)storage::remove_file(tmp, {});
        return Failure{"converted file has " + std::to_string(converted->size()) + " blocks, source had " +
                           std::to_string(blocks->size()) + " \xE2\x80\x94 not swapping",
                       {}};
    }
    for (std::size_t i = 0; i < blocks->size(); ++i) {
        if ((*blocks)[i].hash() != (*converted)[i].hash()) {
            (void)storage::remove_file(tmp, {});
            return Failure{"block " + std::to_string(i) + " differs after conversion \xE2\x80\x94 not swapping", {}};
        }
    }
    const std::uint64_t after = storage::size_of(tmp).value_or(0);
    // The new file's entry is on disk before it replaces anything.
    if (auto s = storage::sync_dir_with(datadir, {}); !s) return io_failure("fsync " + datadir.string(), s.error());
    if (auto r = storage::rename_file(tmp, datadir / storage::codec::kBinaryFile, {}); !r) {
        return io_failure("renaming " + tmp.string(), r.error());
    }
    if (auto r = storage::rename_file(source, datadir / "blocks.jsonl.pre-binary", {}); !r) {
        return io_failure("renaming " + source.string(), r.error());
    }
    if (auto s = storage::sync_dir_with(datadir, {}); !s) return io_failure("fsync " + datadir.string(), s.error());
    if (meta) {
        storage::ChainMeta updated = *meta;
        updated.validated_bytes = after;
        const std::string text = updated.serialize();
        if (auto w = storage::replace_file_durably(
                datadir / storage::kMetaFile,
                std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), {});
            !w) {
            return io_failure("writing " + (datadir / storage::kMetaFile).string(), w.error());
        }
    }
    constexpr double kMiB = 1024.0 * 1024.0;
    const std::uint64_t saved = *before > after ? *before - after : 0;
    const double percent = *before == 0 ? 0.0 : 100.0 * static_cast<double>(saved) / static_cast<double>(*before);
    print_line(report_line("before", one_decimal(static_cast<double>(*before) / kMiB) + " MB"));
    print_line(report_line("after", one_decimal(static_cast<double>(after) / kMiB) + " MB"));
    print_line(
        report_line("saved", one_decimal(static_cast<double>(saved) / kMiB) + " MB (" + one_decimal(percent) + " %)"));
    print_line(report_line("verified", "every block hash matched before the swap"));
    print_line(report_line("kept", "blocks.jsonl.pre-binary \xE2\x80\x94 delete when happy"));
    return std::nullopt;
}

}  // namespace corvantisd
