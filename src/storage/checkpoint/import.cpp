/*
 * Turns a snapshot file into a stored chain in a fresh directory. The file is parsed and hashed in
 * one pass and the chain is built from it in memory, all before the directory is touched. Then a
 * marker goes down, the chain is saved, and the snapshot is copied in as an archive whose bytes
 * must match the hash taken while parsing. The marker is removed only after the files are forced
 * to disk, and the chain is finally loaded back and compared with the one built. Each step depends
 * on the one before it, so the order matters.
 */
#include "storage/checkpoint/import.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cstring>
#include <span>
#include <string_view>
#include <utility>

#include "storage/checkpoint/bootstrap.h"
#include "storage/checkpoint/compact_wire_v3.h"
#include "storage/checkpoint/digest_reader.h"
#include "storage/codec.h"
#include "storage/horizon.h"

namespace storage::checkpoint {

namespace {

using Kind = CheckpointError::Kind;
using Path = std::filesystem::path;

CheckpointError io_error(IoError e) { return CheckpointError::from_io(std::move(e)); }
// Errors raised while reading through the codec come in its own type. An operating system error is
// rebuilt from its code, so it reads like one from the file layer; other kinds keep their text.
CheckpointError io_error(const ::codec::IoError& e) {
    return CheckpointError::from_io(e.kind == ::codec::IoErrorKind::os ? IoError::from_errno(e.os_code)
                                                                       : IoError::custom(e.text));
}

// True when the entry exists, links followed, whatever its type.
bool exists_followed(const Path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

types::Result<void, CheckpointError> sync_dir(const Path& dir, const FileSeam& seam) {
    if (auto r = sync_dir_with(dir, seam); !r) return types::fail(io_error(std::move(r).error()));
    return {};
}

// Reads `file` to its end through a digest reader: its count and digest.
types::Result<std::pair<std::uint64_t, crypto::Blake3Digest>, CheckpointError> digest_file(FileHandle file) {
    CheckpointDigestReader reader(std::move(file), SNAPSHOT_READ_BUFFER);
    std::array<std::uint8_t, COPY_BUFFER> buf{};
    for (;;) {
        auto got = reader.read(buf.data(), buf.size());
        if (!got) return types::fail(io_error(got.error()));
        if (*got == 0) break;
    }
    // Both values are taken after the read that returned 0, so they cover the file to its end.
    return std::pair{reader.count(), reader.digest()};
}

// Creates the marker, which must not exist yet, and forces it and the
// directory to disk.
types::Result<void, CheckpointError> place_marker(const Path& dir, const FileSeam& seam) {
    const Path marker = dir / kImportMarker;
    // Exclusive creation means a marker that is already there makes the import fail instead of
    // being taken over.
    auto file = open_for_write(marker, O_CREAT | O_EXCL, 0666, seam);
    if (!file) return types::fail(io_error(std::move(file).error()));
    const std::string_view text = kImportMarkerText;
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    if (auto w = write_all(*file, bytes, marker, seam); !w) return types::fail(io_error(std::move(w).error()));
    if (auto s = sync_file(*file, marker, seam); !s) return types::fail(io_error(std::move(s).error()));
    file->reset();
    // Syncing the file secures its content; the directory sync secures its name. Without the
    // second, a crash could leave saved chain files with no marker beside them.
    return sync_dir(dir, seam);
}

// Copies the snapshot file to a new staging file, forced to disk; the number
// of bytes copied.
types::Result<std::uint64_t, CheckpointError> copy_to_staging(const Path& from, const Path& to, const FileSeam& seam) {
    auto source = open_regular_for_read(from);
    if (!source) return types::fail(io_error(std::move(source).error()));
    // A staging file that already exists fails the import here and is not overwritten.
    auto target = open_for_write(to, O_CREAT | O_EXCL, 0666, seam);
    if (!target) return types::fail(io_error(std::move(target).error()));
    std::array<std::uint8_t, COPY_BUFFER> buf{};
    std::uint64_t copied = 0;
    for (;;) {
        auto got = read_some(*source, buf.data(), buf.size());
        if (!got) return types::fail(io_error(std::move(got).error()));
        if (*got == 0) break;
        // Writes just the bytes this read delivered. A read may fill less than the buffer, and the
        // rest of it would be left over from the round before.
        if (auto w = write_all(*target, std::span<const std::uint8_t>(buf.data(), *got), to, seam); !w) {
            return types::fail(io_error(std::move(w).error()));
        }
        copied += *got;
    }
    // Forced to disk before the caller renames it, so the archive name cannot end up on a file
    // whose content was lost.
    if (auto s = sync_file(*target, to, seam); !s) return types::fail(io_error(std::move(s).error()));
    return copied;
}

// Forces each chain file that exists, then the directory, to disk.
types::Result<void, CheckpointError> sync_chain_files(const Path& dir, const FileSeam& seam) {
    const Path files[] = {codec::block_file_path(dir), dir / kHeadersFile,         dir / kHorizonFile,
                          dir / "chain-meta.json",     dir / kCheckpointArchiveV3, dir / "install-id"};
    for (const Path& path : files) {
        // Which of these files exist depends on what the save wrote, so an absent one is skipped
        // and is no error.
        if (!exists_followed(path)) continue;
        auto file = open_regular_for_read(path);
        if (!file) return types::fail(io_error(std::move(file).error()));
        if (auto s = sync_file(*file, path, seam); !s) return types::fail(io_error(std::move(s).error()));
    }
    return sync_dir(dir, seam);
}

// Compares totals and commitments, not block by block. The tip hash and UTXO root stand for
// history and state, while supply, work and first height are compared as values of their own.
bool same_chain(const consensus::Chain& a, const consensus::Chain& b) {
    return a.tip_hash() == b.tip_hash() && a.state.utxo_root() == b.state.utxo_root() &&
           a.state.kernels.sum == b.state.kernels.sum && a.state.minted == b.state.minted &&
           a.state.burned == b.state.burned && a.total_work == b.total_work && a.first_height == b.first_height;
}

// The import against `pin`, or without one against this build's compiled
// checkpoint: the earlier checks (a fresh directory, a readable file) then
// come first, so that a build without a pin still says what is wrong with
// the directory or the environment.
types::Result<consensus::Chain, CheckpointError> import_against(const Path& dir, const Path& snapshot_file,
                                                                types::NetworkId network,
                                                                const consensus::Checkpoint* pin,
                                                                const StoreOptions& options) {
    const FileSeam& seam = options.seam;
    // Comes before all other checks, so a directory in the middle of a recovery is refused
    // whatever the snapshot file looks like.
    if (auto r = ChainStore::refuse_if_interrupted_recovery(dir); !r) {
        return types::fail(CheckpointError::from_storage(std::move(r).error()));
    }

    struct stat st {};
    if (::stat(snapshot_file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return types::fail(CheckpointError::with_detail(Kind::NotAFile, snapshot_file.string()));
    }
    // This size is the reference for two later checks: the bytes parsed and the bytes copied must
    // both equal it.
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size == 0) return types::fail(CheckpointError::of(Kind::EmptyFile));
    if (size > MAX_SNAPSHOT_FILE_BYTES) {
        return types::fail(CheckpointError::of(Kind::TooLarge, size, MAX_SNAPSHOT_FILE_BYTES));
    }

    // Any one of these means the directory already holds chain data. A directory that does not
    // exist yet passes, and so does one holding just "install-id", which is not in the list.
    const Path existing[] = {codec::block_file_path(dir), dir / "chain-meta.json",    dir / kHorizonFile,
                             dir / kHeadersFile,          dir / kCheckpointArchiveV3, dir / kCheckpointArchiveV2};
    for (const Path& path : existing) {
        if (exists_followed(path)) return types::fail(CheckpointError::of(Kind::NotFresh));
    }

    // Parse and authenticate in one pass: the digest covers exactly the
    // bytes the reader consumed, and the reader consumes the whole file.
    auto opened = open_regular_for_read(snapshot_file);
    if (!opened) return types::fail(io_error(std::move(opened).error()));
    CheckpointDigestReader reader(std::move(opened).value(), SNAPSHOT_READ_BUFFER);
    auto snapshot = compact_wire_v3::read(reader);
    if (!snapshot) return types::fail(CheckpointError::with_detail(Kind::InvalidSnapshot, snapshot.error().message()));
    // The size was taken before the file was opened for reading, so a file that grew or shrank in
    // between is caught here.
    if (reader.count() != size) return types::fail(CheckpointError::of(Kind::SourceLengthChanged));
    const std::uint64_t authenticated = reader.count();
    // Kept until the copy is checked, since the snapshot itself is moved into the chain builder
    // next.
    const crypto::Blake3Digest digest = reader.digest();

    // The pin passed in takes precedence; a null pointer selects the compiled checkpoint, and the
    // builder then reports when there is none.
    auto built = pin != nullptr ? chain_from_checkpoint_snapshot_with_pin(std::move(snapshot).value(), network, *pin)
                                : chain_from_checkpoint_snapshot(std::move(snapshot).value(), network);
    if (!built) return types::fail(std::move(built).error());
    // Stays in memory unchanged to the end, as the reference for the reloaded chain.
    const consensus::Chain chain = std::move(built).value();

    // Nothing has been written so far. From the marker on, every failure
    // leaves it in place.
    if (auto made = create_dirs(dir); !made) return types::fail(io_error(std::move(made).error()));
    CV_TRY(place_marker(dir, seam));
    // Runs only once the marker is on disk, so a save cut short leaves a directory that can be
    // recognised as an unfinished import.
    if (auto saved = ChainStore::save(dir, chain, options); !saved) {
        return types::fail(CheckpointError::from_storage(std::move(saved).error()));
    }

    const Path staging = dir / kArchiveStaging;
    const Path archive = dir / kCheckpointArchiveV3;
    // Opens the snapshot by its path a second time, so these bytes need not be the ones parsed
    // above. That is why the staging file is read back and hashed instead of relying on the
    // earlier pass.
    auto copied = copy_to_staging(snapshot_file, staging, seam);
    if (!copied) return types::fail(std::move(copied).error());
    // A cheap test before hashing: 1000 bytes parsed and 1001 copied fail here without reading the
    // copy.
    if (*copied != size) return types::fail(CheckpointError::of(Kind::CopyLengthChanged));
    auto staged_file = open_regular_for_read(staging);
    if (!staged_file) return types::fail(io_error(std::move(staged_file).error()));
    auto copy_digest = digest_file(std::move(staged_file).value());
    if (!copy_digest) return types::fail(std::move(copy_digest).error());
    if (copy_digest->first != authenticated || copy_digest->second != digest) {
        return types::fail(CheckpointError::of(Kind::CopyDiffers));
    }
    // Renamed only after the digest matched, so the archive name never refers to unchecked bytes.
    if (auto r = rename_file(staging, archive, seam); !r) return types::fail(io_error(std::move(r).error()));
    CV_TRY(sync_dir(dir, seam));

    // Covers the saved chain files together with the archive. It has to precede the marker's
    // removal, or a crash could keep the removal and lose the data.
    CV_TRY(sync_chain_files(dir, seam));
    if (!ChainStore::is_own_file_trusted(dir)) return types::fail(CheckpointError::of(Kind::NotTrusted));

    if (auto r = remove_file(dir / kImportMarker, seam); !r) return types::fail(io_error(std::move(r).error()));
    // Makes the removal itself lasting; otherwise the marker could reappear after a crash although
    // the import had finished.
    CV_TRY(sync_dir(dir, seam));

    // Reads the directory back the way a normal start does. The caller receives this reloaded
    // chain, not the one built in memory, so what it works with is what the disk holds.
    auto reloaded = ChainStore::load_or_new(dir, network, options);
    if (!reloaded) return types::fail(CheckpointError::from_storage(std::move(reloaded).error()));
    if (!same_chain(chain, *reloaded)) return types::fail(CheckpointError::of(Kind::ReloadDiffers));
    return std::move(reloaded).value();
}

}  // namespace

types::Result<consensus::Chain, CheckpointError> import_checkpoint_snapshot_with_pin(const Path& dir,
                                                                                     const Path& snapshot_file,
                                                                                     types::NetworkId network,
                                                                                     const consensus::Checkpoint& pin,
                                                                                     const StoreOptions& options) {
    return import_against(dir, snapshot_file, network, &pin, options);
}

types::Result<consensus::Chain, CheckpointError> import_checkpoint_snapshot(const Path& dir, const Path& snapshot_file,
                                                                            types::NetworkId network,
                                                                            const StoreOptions& options) {
    // The null pin stands for the compiled checkpoint, so a build without one still goes through
    // the directory and file checks first.
    return import_against(dir, snapshot_file, network, nullptr, options);
}

}  // namespace storage::checkpoint

namespace storage {

types::Result<consensus::Chain, checkpoint::CheckpointError> ChainStore::import_checkpoint_snapshot(
    const std::filesystem::path& dir, const std::filesystem::path& snapshot_file, types::NetworkId network) {
    // Passes no store options, so the free function's defaults apply.
    return checkpoint::import_checkpoint_snapshot(dir, snapshot_file, network);
}

}  // namespace storage
