/*
 * Replaces the chain of a fresh mainnet node with one imported from a checkpoint snapshot, while
 * the node runs. The slow part, importing into a staging directory and copying the archive beside
 * the live files, happens without the node lock. The lock is then taken, the node's fitness is
 * tested again, and install writes the files between creating and removing a marker. Only after
 * that is the chain in memory swapped, so memory does not run ahead of disk. Messages to peers are
 * prepared under the lock and sent after it is released.
 */
#include "node/adopt.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <functional>
#include <system_error>
#include <vector>

#include "node/node.h"
#include "storage/chain_store.h"
#include "storage/checkpoint/import.h"
#include "storage/datadir.h"
#include "storage/file_ops.h"
#include "storage/horizon.h"
#include "storage/meta.h"

namespace node {

namespace fs = std::filesystem;
using K = AdoptError::Kind;

// Kinds that wrap an error from another layer carry their text in `detail`; the others have a
// fixed sentence and are built with an empty `detail`.
std::string AdoptError::message() const {
    switch (kind) {
        case K::NotAdoptable: return "checkpoint fast start is only available on a fresh mainnet chain";
        case K::InvalidName: return "invalid checkpoint asset name";
        case K::InvalidExtension: return "invalid checkpoint extension";
        case K::InvalidSize: return "invalid checkpoint asset size";
        case K::InvalidSha256: return "invalid checkpoint SHA-256";
        case K::Io:
        case K::Import:
        case K::Refused:
        case K::Store: return detail;
        case K::ArchiveExists: return "an existing checkpoint scan archive must not be overwritten";
        case K::CopyChanged: return "copied checkpoint wallet archive changed on disk";
        case K::LockPoisoned: return "node lock poisoned";
        case K::NodeAdvanced: return "node advanced or is shutting down during checkpoint preparation";
        case K::MarkerExists: return "an existing checkpoint marker must not be replaced";
        case K::SealInvalid: return "installed checkpoint lacks a valid local storage seal";
    }
    return detail;
}

// Judges the form of the description only: name, size and digest text. It opens no file and
// compares no digest.
types::Result<void, AdoptError> CheckpointAsset::check() const {
    static constexpr std::string_view kPrefix = "corvantis-checkpoint-";
    static constexpr std::string_view kSuffix = ".bin";
    const std::string_view f = file;
    if (f.size() <= 20 || !f.starts_with(kPrefix)) return types::fail(AdoptError{K::InvalidName, {}});
    if (f.size() < 25 || !f.ends_with(kSuffix)) return types::fail(AdoptError{K::InvalidExtension, {}});
    // The tests above leave at least 25 characters, 21 of prefix and 4 of suffix, so this
    // subtraction cannot wrap below zero. For "corvantis-checkpoint-1200.bin", 29 characters long,
    // the middle is "1200".
    const std::string_view middle = f.substr(kPrefix.size(), f.size() - kPrefix.size() - kSuffix.size());
    // A total of 26 to 65 characters leaves 1 to 40 for the middle, which may hold digits and
    // hyphens only. That also keeps path separators and dots out of the name.
    bool shape = f.size() >= 26 && f.size() <= 65 && !middle.empty();
    for (char c : middle) shape = shape && ((c >= '0' && c <= '9') || c == '-');
    if (!shape) return types::fail(AdoptError{K::InvalidName, {}});
    if (bytes < 1 || bytes > kMaxCheckpointBytes) return types::fail(AdoptError{K::InvalidSize, {}});
    bool hex = sha256.size() == 64;
    for (char c : sha256) hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
    if (!hex) return types::fail(AdoptError{K::InvalidSha256, {}});
    return {};
}

namespace {

AdoptError io(const storage::IoError& e) { return AdoptError{K::Io, e.message()}; }
AdoptError io_errno(int e) { return io(storage::IoError::from_errno(e)); }

// Uses lstat, so a symbolic link counts as existing even when its target is missing.
bool exists_nofollow(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

// Rules 1-6 of adoptability, against the node as it is under the lock.
bool node_adoptable(const NodeInner& n, const Shutdown& stop, const std::atomic<bool>& mining) {
    const consensus::Chain& c = n.chain;
    // When headers are held they give the chain's length; the block list is counted only when
    // there are none. One held entry starting at height 0 still passes as fresh, two do not.
    const std::uint64_t held = c.headers.empty() ? c.blocks.size() : c.headers.size();
    return !n.loading && n.network == types::NetworkId::Mainnet && c.first_height == 0 && held <= 1 &&
           !stop.requested() && !mining.load();
}

using Digest = std::array<std::uint8_t, crypto_hash_sha256_BYTES>;

// SHA-256 of a file read in 128 KiB pieces.
types::Result<Digest, AdoptError> digest_of(const fs::path& path) {
    // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return types::fail(io_errno(errno));
    storage::FileHandle file(fd);
    crypto_hash_sha256_state st;
    crypto_hash_sha256_init(&st);
    std::vector<std::uint8_t> buf(kAdoptCopyChunk);
    for (;;) {
        const ssize_t n = ::read(file.fd(), buf.data(), buf.size());
        // A read interrupted by a signal has consumed nothing and is repeated; a result of 0 is
        // the end of the file.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return types::fail(io_errno(errno));
        if (n == 0) break;
        crypto_hash_sha256_update(&st, buf.data(), static_cast<unsigned long long>(n));
    }
    Digest d{};
    crypto_hash_sha256_final(&st, d.data());
    return d;
}

// Copies `from` to a new file `to` (never over an existing one), flushes it
// and proves the copy by reading it back.
types::Result<void, AdoptError> copy_pending(const fs::path& from, const fs::path& to) {
    const int in_fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in_fd < 0) return types::fail(io_errno(errno));
    storage::FileHandle in(in_fd);
    {
        // O_EXCL makes creation fail when the name is already taken, which is what keeps an
        // existing file from being overwritten.
        auto out = storage::open_for_write(to, O_CREAT | O_EXCL, 0666, storage::FileSeam{});
        if (!out) return types::fail(io(out.error()));
        crypto_hash_sha256_state st;
        crypto_hash_sha256_init(&st);
        std::vector<std::uint8_t> buf(kAdoptCopyChunk);
        for (;;) {
            const ssize_t n = ::read(in.fd(), buf.data(), buf.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return types::fail(io_errno(errno));
            if (n == 0) break;
            const auto len = static_cast<std::size_t>(n);
            // Hashes the bytes as they came from the source, so the digest does not depend on what
            // reached the destination.
            crypto_hash_sha256_update(&st, buf.data(), len);
            if (auto w = storage::write_all(*out, std::span<const std::uint8_t>(buf.data(), len), to, {}); !w) {
                return types::fail(io(w.error()));
            }
        }
        if (auto s = storage::sync_file(*out, to, {}); !s) return types::fail(io(s.error()));
        Digest copied{};
        crypto_hash_sha256_final(&st, copied.data());
        // The writing handle is given up before the copy is opened afresh by digest_of, whose
        // result must equal the digest taken while copying.
        out->reset();
        auto again = digest_of(to);
        if (!again) return types::fail(std::move(again).error());
        if (*again != copied) return types::fail(AdoptError{K::CopyChanged, {}});
    }
    return {};
}

// Opens an existing file read-only and forces it to stable storage.
types::Result<void, AdoptError> flush_file(const fs::path& path, const storage::FileSeam& seam) {
    // An absent file counts as flushed, so the caller can pass a fixed list of names.
    if (!exists_nofollow(path)) return {};
    // The seam is asked just before the real sync, and an error from it is returned as if the sync
    // had failed.
    if (auto c = seam.check(storage::FileStep::Sync, path); !c) return types::fail(io(c.error()));
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return types::fail(io_errno(errno));
    storage::FileHandle file(fd);
    while (::fsync(file.fd()) != 0) {
        if (errno != EINTR) return types::fail(io_errno(errno));
    }
    return {};
}

// Steps 10-15 under the lock: any failure here is fatal to the node.
types::Result<void, AdoptError> install(const fs::path& d, const consensus::Chain& chain,
                                        const storage::StoreOptions& store) {
    // The order of steps is the point here. The marker must be on disk before the first chain file
    // changes and may go only after everything is flushed and the seal has been checked, so that a
    // stop at any step between leaves the marker behind. The caller holds the node lock and treats
    // each error as final.
    const storage::FileSeam& seam = store.seam;
    const fs::path marker = d / storage::kImportMarker;
    {
        // O_EXCL again: a marker that is already there makes the installation fail before it
        // changes a chain file.
        auto m = storage::open_for_write(marker, O_CREAT | O_EXCL, 0666, seam);
        if (!m) return types::fail(io(m.error()));
        const std::string_view text = kAdoptMarkerText;
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
        if (auto w = storage::write_all(*m, std::span<const std::uint8_t>(bytes, text.size()), marker, seam); !w) {
            return types::fail(io(w.error()));
        }
        if (auto s = storage::sync_file(*m, marker, seam); !s) return types::fail(io(s.error()));
    }
    // Syncing the file covers its contents; its name in the directory needs this separate sync.
    // Without it a power loss could keep new chain files but lose the marker.
    if (auto s = storage::sync_dir_with(d, seam); !s) return types::fail(io(s.error()));
    if (auto s = storage::ChainStore::save(d, chain, store); !s) {
        return types::fail(AdoptError{K::Store, s.error().message()});
    }
    // Both names lie in the data directory, so this only renames; the bytes were copied and
    // verified before the lock was taken.
    if (auto r = storage::rename_file(d / kPendingArchive, d / storage::kCheckpointArchiveV3, seam); !r) {
        return types::fail(io(r.error()));
    }
    for (const fs::path& f : {storage::ChainStore::blocks_path(d), d / storage::kHeadersFile, d / storage::kHorizonFile,
                              d / storage::kMetaFile, d / storage::kCheckpointArchiveV3}) {
        CV_TRY(flush_file(f, seam));
    }
    // Makes the archive's new name durable before the marker can be removed.
    if (auto s = storage::sync_dir_with(d, seam); !s) return types::fail(io(s.error()));
    // Must come before the marker is removed: a failed check then leaves the directory still
    // marked.
    if (!storage::ChainStore::is_own_file_trusted(d)) return types::fail(AdoptError{K::SealInvalid, {}});
    if (auto r = storage::remove_file(marker, seam); !r) return types::fail(io(r.error()));
    if (auto s = storage::sync_dir_with(d, seam); !s) return types::fail(io(s.error()));
    return {};
}

}  // namespace

// The answer holds only for the moment it is given, since the lock is released before returning.
// Adoption therefore asks node_adoptable again once its import is done.
bool NodeHandle::can_adopt_checkpoint_snapshot() const {
    fs::path d;
    {
        PoisonLock lock(inner->mu);
        if (lock.poisoned()) return false;
        if (!node_adoptable(inner->inner, *stop, *mining)) return false;
        // The path is copied so that the look at the disk below can run without the lock.
        d = inner->inner.datadir;
    }
    return !storage::ChainStore::checkpoint_counts_unknown(d);
}

types::Result<std::uint64_t, AdoptError> NodeHandle::adopt_checkpoint_snapshot(const fs::path& source) {
    const auto pin = consensus::anchor_pin(types::NetworkId::Mainnet);
    if (!pin) {
        // A build without pins cannot authenticate a snapshot; the running
        // node's directory is no import's business, so nothing is read.
        const auto no_pin =
            storage::checkpoint::CheckpointError::of(storage::checkpoint::CheckpointError::Kind::NoPinnedCheckpoint);
        return types::fail(AdoptError{K::Import, no_pin.message()});
    }
    return adopt_checkpoint_snapshot_with_pin(source, *pin);
}

// Returns the block count of the adopted chain. It takes the node lock itself, more than once, and
// runs the import between two of those holds. Failures before install leave the node running on
// its old chain; a failure inside install stops the node.
types::Result<std::uint64_t, AdoptError> NodeHandle::adopt_checkpoint_snapshot_with_pin(
    const fs::path& source, const consensus::Checkpoint& pin, const storage::FileSeam& seam) {
    // 1-2: only a fresh mainnet node, into a staging directory of its own.
    if (!can_adopt_checkpoint_snapshot()) return types::fail(AdoptError{K::NotAdoptable, {}});
    fs::path d;
    {
        PoisonLock lock(inner->mu);
        d = inner->inner.datadir;
    }
    // Process id and clock form the name, for example ".checkpoint-stage-4321-1700000000" for
    // process 4321. mkdir fails on an existing directory, so a name clash ends the attempt instead
    // of sharing a directory.
    const fs::path stage_dir =
        d / (".checkpoint-stage-" + std::to_string(::getpid()) + "-" + std::to_string(inner->clocks.wall()));
    if (::mkdir(stage_dir.c_str(), 0777) != 0) return types::fail(io_errno(errno));

    // Whatever happens from here, the staging directory goes, and the
    // pending copy too unless a marker now guards it.
    struct Cleanup {
        fs::path stage, marker, pending;
        ~Cleanup() {
            // The error_code overloads keep the destructor from throwing when a removal fails.
            std::error_code ec;
            fs::remove_all(stage, ec);
            // After a success the pending copy has already been renamed, so there is nothing left
            // under this name to remove.
            if (!exists_nofollow(marker)) fs::remove(pending, ec);
        }
    } cleanup{stage_dir, d / storage::kImportMarker, d / kPendingArchive};

    // 3-5: import, then the pending copy, all without the lock.
    storage::StoreOptions quiet = inner->store_options();
    auto imported = storage::checkpoint::import_checkpoint_snapshot_with_pin(stage_dir, source,
                                                                             types::NetworkId::Mainnet, pin, quiet);
    if (!imported) return types::fail(AdoptError{K::Import, imported.error().message()});
    // Tested before copying, because from the copy onwards Cleanup treats the pending name as this
    // call's own file.
    if (exists_nofollow(d / storage::kCheckpointArchiveV3) || exists_nofollow(d / kPendingArchive)) {
        cleanup.pending.clear();  // not ours to remove
        return types::fail(AdoptError{K::ArchiveExists, {}});
    }
    // Copying into the data directory now leaves only a rename for the time under the lock.
    CV_TRY(copy_pending(stage_dir / storage::kCheckpointArchiveV3, d / kPendingArchive));

    // Filled under the lock, where the chain can be read, and called after it is released.
    std::function<void()> ask_peers;
    std::function<void()> announce;
    std::uint64_t adopted = 0;
    {
        PoisonLock lock(inner->mu);
        if (lock.poisoned()) return types::fail(AdoptError{K::LockPoisoned, {}});
        NodeInner& n = inner->inner;
        // Blocks may have arrived, mining may have begun or a shutdown may have been asked for
        // during the import, so the first answer no longer counts.
        if (!node_adoptable(n, *stop, *mining)) return types::fail(AdoptError{K::NodeAdvanced, {}});
        if (auto r = storage::ChainStore::refuse_if_interrupted_recovery(d); !r) {
            return types::fail(AdoptError{K::Refused, r.error().message()});
        }
        if (storage::ChainStore::checkpoint_counts_unknown(d)) return types::fail(AdoptError{K::MarkerExists, {}});

        storage::StoreOptions store = inner->store_options();
        // The caller's seam reaches only the installation; the import above ran with the node's
        // own options.
        store.seam = seam;
        if (auto r = install(d, *imported, store); !r) {
            // The marker stays and refuses the directory at the next start;
            // this node stops rather than run on files it cannot vouch for.
            n.loading = true;
            mining->store(false);
            stop->request();
            inner->log.error("checkpoint adoption failed: " + r.error().message());
            return types::fail(std::move(r).error());
        }

        // Reached only once the files are installed. The steps below read the new chain, so the
        // move has to come first.
        n.chain = std::move(*imported);
        // Side blocks and pooled transactions were collected against the old chain and are dropped
        // with it.
        n.side_blocks.clear();
        n.ibd_cursor = next_needed_height(n.chain);
        n.mempool = consensus::Mempool{};
        n.bump_tip(inner->clocks.wall(), inner->log);
        // Counted under the lock, as the chain may grow as soon as it is released.
        adopted = chain_block_count(n.chain);
        // Services may be absent, or have either callback unset; the matching function then stays
        // empty and is skipped below.
        const NodeServices* svc = inner->services.get();
        if (svc != nullptr && svc->request_blocks_from) ask_peers = svc->request_blocks_from(n, n.ibd_cursor);
        if (svc != nullptr && svc->announce_tip) announce = svc->announce_tip(n);
    }
    if (announce) announce();
    if (ask_peers) ask_peers();
    inner->log.info("checkpoint snapshot adopted: " + std::to_string(adopted) + " blocks");
    return adopted;
}

}  // namespace node
