// The in-process chain reset of a running node.
//
// The commit record goes into the backup first, then the checkpoint scan
// archive, then the block file: a crash after the record has moved leaves a
// block file without a record, which the next start replays and verifies
// in full instead of trusting, and a crash after the block file has moved
// leaves a directory that starts from genesis. No order of crash leaves a
// record vouching for files it does not describe.
#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <system_error>

#include "node/node.h"
#include "node/recovery.h"
#include "storage/chain_store.h"
#include "storage/codec.h"
#include "storage/datadir.h"
#include "storage/file_ops.h"
#include "storage/meta.h"

namespace node {

namespace {

using recovery::RecoveryError;
namespace fs = std::filesystem;

RecoveryError io_failure(std::string text) {
    RecoveryError e;
    e.kind = RecoveryError::Kind::Io;
    e.cause = std::move(text);
    return e;
}

bool exists_nofollow(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

types::Result<void, RecoveryError> move_aside(const fs::path& from, const fs::path& to) {
    if (!exists_nofollow(from)) return {};
    if (auto r = storage::rename_file(from, to, storage::FileSeam{}); !r) {
        return types::fail(io_failure(r.error().message()));
    }
    return {};
}

}  // namespace

types::Result<fs::path, RecoveryError> NodeHandle::resync_chain() {
    mining->store(false);
    std::function<void()> ask_peers;
    fs::path backup;
    {
        PoisonLock lock(inner->mu);
        if (lock.poisoned()) return types::fail(RecoveryError{RecoveryError::Kind::StatePoisoned, {}, {}, {}, {}});
        NodeInner& n = inner->inner;
        if (n.loading) return types::fail(RecoveryError{RecoveryError::Kind::StillLoading, {}, {}, {}, {}});
        const std::uint64_t now = inner->clocks.wall();
        const fs::path dir = n.datadir;
        const storage::codec::Format format = storage::codec::detect(dir);
        const char* block_file = format == storage::codec::Format::Json ? "blocks.jsonl" : "blocks.bin";

        if (auto made = storage::create_dirs(dir); !made) return types::fail(io_failure(made.error().message()));
        auto dir_r = recovery::resync_backup_dir(dir, now);
        if (!dir_r) return types::fail(std::move(dir_r).error());
        backup = *dir_r;

        CV_TRY(move_aside(dir / storage::kMetaFile, backup / storage::kMetaFile));
        CV_TRY(move_aside(dir / storage::kCheckpointArchiveV3, backup / storage::kCheckpointArchiveV3));
        std::error_code ec;
        if (fs::exists(dir / block_file, ec)) {
            CV_TRY(move_aside(dir / block_file, backup / block_file));
            // An empty block file keeps the directory's storage format.
            if (auto w = storage::write_file(dir / block_file, {}, true, storage::FileSeam{}); !w) {
                return types::fail(io_failure(w.error().message()));
            }
        }
        if (auto s = storage::sync_dir(backup); !s) return types::fail(io_failure(s.error().message()));
        if (auto s = storage::sync_dir(dir); !s) return types::fail(io_failure(s.error().message()));

        auto fresh = consensus::Chain::new_fair(n.network);
        if (!fresh) return types::fail(io_failure(fresh.error().message()));
        n.chain = std::move(*fresh);
        if (auto saved = storage::ChainStore::save(dir, n.chain, inner->store_options()); !saved) {
            return types::fail(io_failure(saved.error().message()));
        }

        n.side_blocks.clear();
        n.ibd_cursor = 0;
        n.stalled_on_fork.store(false);
        n.fork_rewind.store(0);
        n.best_peer_height = 0;
        n.best_peer_seen_at = 0;
        n.hold_since = now;
        n.mempool = consensus::Mempool{};
        n.bump_tip(now, inner->log);
        if (inner->services && inner->services->request_blocks_from) {
            ask_peers = inner->services->request_blocks_from(n, 0);
        }
    }
    if (ask_peers) ask_peers();
    inner->log.info("chain file moved aside — IBD from genesis, backup " + backup.string());
    return backup;
}

}  // namespace node
