/*
 * Resets a chain directory in steps whose order decides what a crash leaves behind. run_with
 * drives the sequence and hands its FileSeam to the helpers that write, rename and sync, while
 * present_chain_files and read_meta_identity decide beforehand whether the directory may be
 * touched. Between the writing of the journal and its removal an error returns at once, with the
 * journal in place and nothing moved back. Errors travel as RecoveryError values, and the text of
 * an inner error becomes the cause of the outer one. The directory names with a numeric suffix
 * share one process-wide counter.
 */
#include "node/recovery.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <span>
#include <system_error>
#include <utility>

#include "codec/json/read.h"
#include "codec/json/writer.h"
#include "consensus/chain.h"
#include "storage/chain_store.h"
#include "storage/datadir.h"
#include "storage/meta.h"
#include "types/utf8.h"

namespace node::recovery {

namespace fs = std::filesystem;
using Kind = RecoveryError::Kind;

namespace {

RecoveryError err(Kind k, std::string a = {}, std::string b = {}, std::string c = {}) {
    return RecoveryError{k, std::move(a), std::move(b), std::move(c), {}};
}

// Takes the error by value so that it can wrap a fresh err(...) in one expression; a cause already
// set is replaced.
RecoveryError with_cause(RecoveryError e, std::string cause) {
    e.cause = std::move(cause);
    return e;
}

// The caller passes errno as a value, because building the path string or the message here could
// change the global one.
RecoveryError io_errno(Kind k, const fs::path& p, int e) {
    return with_cause(err(k, p.string()), storage::IoError::from_errno(e).message());
}

std::string_view format_name(storage::codec::Format f) { return f == storage::codec::Format::Json ? "Json" : "Binary"; }

// lstat looks at the name itself, so a symlink to a regular file gives false, and so does a name
// that cannot be examined.
bool is_regular_nofollow(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::atomic<std::uint64_t>& counter() {
    // Process-wide: names drawn by different callers in one clock tick
    // still differ.
    static std::atomic<std::uint64_t> c{0};
    // Relaxed order is enough for the callers' fetch_add: they need distinct numbers and order no
    // other memory by them.
    return c;
}

std::uint64_t now_nanos() {
    const auto d = std::chrono::system_clock::now().time_since_epoch();
    const auto n = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    // A wall clock set before 1970 gives 0 instead of wrapping to a huge number; the counter in
    // the name still keeps such names apart.
    return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

// mkdir that fails on an existing name: 0 or the errno.
int make_dir(const fs::path& p) { return ::mkdir(p.c_str(), 0777) == 0 ? 0 : errno; }

// The backup path goes through the JSON writer because it may hold quotes or backslashes, and
// bytes that are not UTF-8 are replaced first. The network needs no escaping: run_with has by then
// matched it against a recorded name that can be one of three plain words.
std::string journal_text(const fs::path& backup, types::NetworkId network, std::uint64_t started) {
    std::string out = "{\n  \"backup\": ";
    out += codec::json::to_text(codec::json::Value::string(types::to_utf8_lossy(backup.native())));
    out += ",\n  \"network\": \"";
    out += types::fmt(network);
    out += "\",\n  \"started_unix\": ";
    out += std::to_string(started);
    out += "\n}";
    return out;
}

// Writes the journal exclusively and forces it to disk.
types::Result<void, RecoveryError> write_journal(const fs::path& path, const std::string& text,
                                                 const storage::FileSeam& seam) {
    // O_EXCL makes an existing journal an error, so the backup path recorded by an earlier reset
    // is not overwritten.
    auto file = storage::open_for_write(path, O_CREAT | O_EXCL, 0666, seam);
    if (!file) return types::fail(with_cause(err(Kind::JournalCreate, path.string()), file.error().message()));
    const auto* data = reinterpret_cast<const std::uint8_t*>(text.data());
    if (auto w = storage::write_all(*file, std::span<const std::uint8_t>(data, text.size()), path, seam); !w) {
        return types::fail(with_cause(err(Kind::Io), w.error().message()));
    }
    // This flushes the file's contents; its name in the directory becomes durable through the
    // caller's synced call.
    if (auto s = storage::sync_file(*file, path, seam); !s) {
        return types::fail(with_cause(err(Kind::Io), s.error().message()));
    }
    return {};
}

// Creating, renaming or removing a file changes the directory, and a sync of the file itself does
// not promise that this change survives a crash. Hence a separate sync after each group of such
// changes.
types::Result<void, RecoveryError> synced(const fs::path& dir, const storage::FileSeam& seam) {
    if (auto r = storage::sync_dir_with(dir, seam); !r) {
        return types::fail(with_cause(err(Kind::Fsync, dir.string()), r.error().message()));
    }
    return {};
}

// The fresh genesis chain in `staging`, checked as the node would load it.
// Gives the staged genesis hash.
types::Result<std::string, RecoveryError> stage(const fs::path& datadir, const fs::path& staging,
                                                types::NetworkId network, storage::codec::Format format,
                                                const storage::FileSeam& seam) {
    const fs::path id = datadir / storage::kInstallIdFile;
    // A missing file, or one that is a link, is skipped without an error. The copy serves the
    // staging directory alone: the install step moves chain files, so the data directory keeps its
    // own.
    if (is_regular_nofollow(id)) {
        std::error_code ec;
        fs::copy_file(id, staging / storage::kInstallIdFile, ec);
        if (ec) return types::fail(with_cause(err(Kind::Io), ec.message()));
    }
    // An empty blocks.jsonl is what marks the empty directory as Json before the store writes to
    // it. For Binary nothing is placed, and the check below confirms that detect gives Binary for
    // such a directory.
    if (format == storage::codec::Format::Json) {
        if (auto w = storage::write_file(staging / "blocks.jsonl", {}, true, seam); !w) {
            return types::fail(with_cause(err(Kind::Io), w.error().message()));
        }
    }
    if (storage::codec::detect(staging) != format) {
        return types::fail(err(Kind::StagingFormat, std::string(format_name(format))));
    }
    auto fresh = consensus::Chain::new_fair(network);
    if (!fresh) return types::fail(with_cause(err(Kind::Consensus), fresh.error().message()));
    storage::StoreOptions store;
    store.seam = seam;
    // Swallows the store's log lines, so that saving and loading the staged chain does not look
    // like activity on the real one.
    store.log = [](storage::LogLevel, std::string_view, std::span<const storage::LogField>) {};
    if (auto s = storage::ChainStore::save(staging, *fresh, store); !s) {
        return types::fail(with_cause(err(Kind::Store), s.error().message()));
    }
    // Reads back what was just saved, so the checks below judge the files that will be installed
    // and not the chain in memory.
    auto loaded = storage::ChainStore::load_or_new(staging, network, store);
    if (!loaded) return types::fail(with_cause(err(Kind::Store), loaded.error().message()));
    const consensus::Chain& c = *loaded;
    // A fresh chain has no headers, no blocks, first height 0 and no horizon. A single leftover in
    // one of these fields stops the reset while the old chain is still in place.
    if (c.network != network || !c.headers.empty() || !c.blocks.empty() || c.first_height != 0 ||
        c.horizon.has_value()) {
        return types::fail(err(Kind::StagedNotClean, std::string(types::fmt(network))));
    }
    // Asked again because save has written files since the first check, and a new block file could
    // have changed the answer.
    if (storage::codec::detect(staging) != format) return types::fail(err(Kind::StagedFormatChanged));
    return c.genesis_hash.fmt();
}

}  // namespace

// Builds the text from the kind and its values, then joins the cause. Interrupted, Consensus,
// Store and Io set no text of their own, so their cause stands alone. A kind added without a case
// here would likewise show nothing but its cause.
std::string RecoveryError::message() const {
    std::string m;
    switch (kind) {
        case Kind::ForceRequired: m = "--force is required"; break;
        case Kind::DatadirMissing: m = "--datadir " + a + " does not exist"; break;
        case Kind::DatadirUnusable: m = "--datadir " + a + " is not a usable directory"; break;
        case Kind::MixedFormat:
            m = a +
                " holds both blocks.bin and blocks.jsonl — an ambiguous mixed-format layout. Refusing to guess "
                "which is the real chain; resolve it by hand first.";
            break;
        case Kind::NoChain:
            m = "no CORVANTISCOIN chain found in " + a +
                ". recover-stalled-fork needs an existing datadir with a chain; check --datadir.";
            break;
        case Kind::Interrupted: break;
        case Kind::Checking: m = "checking " + a; break;
        case Kind::Symlink: m = a + " is a symlink; refusing to follow it"; break;
        case Kind::NotRegular: m = a + " is not a regular file; refusing"; break;
        case Kind::NoMeta:
            m = a +
                " holds chain files but no readable chain-meta.json, so its network and state cannot be "
                "confirmed. Refusing to guess.";
            break;
        case Kind::ReadingMeta: m = "reading " + a; break;
        case Kind::ParsingMeta: m = "parsing " + a; break;
        case Kind::NoNetwork: m = a + " has no network field"; break;
        case Kind::UnknownNetwork: m = a + " names an unknown network " + b; break;
        case Kind::NoGenesis:
            m = a + " has no valid genesis_hash; refusing to reset a chain whose identity cannot be confirmed.";
            break;
        case Kind::WrongNetwork:
            m = "datadir holds a " + a + " chain but --network " + b +
                " was given. Pass the matching --network; refusing to reset a chain for the wrong network.";
            break;
        case Kind::ForeignGenesis:
            m = "the datadir's recorded genesis " + a + " does not match the " + b + " genesis " + c +
                ". This is not a genuine " + b + " chain; refusing.";
            break;
        case Kind::Consensus: break;
        case Kind::NoUniqueDir: m = "could not create a unique directory under " + a; break;
        case Kind::Creating: m = "creating " + a; break;
        case Kind::Fsync: m = "fsync " + a; break;
        case Kind::Staging: m = "could not build a fresh genesis; the datadir was not changed"; break;
        case Kind::StagingFormat: m = "staging did not adopt the " + a + " storage format"; break;
        case Kind::StagedNotClean: m = "the staged genesis is not a clean " + a + " genesis"; break;
        case Kind::StagedFormatChanged: m = "the staged genesis changed storage format"; break;
        case Kind::Store:
        case Kind::Io: break;
        case Kind::JournalCreate: m = "creating " + a + " (it must not already exist)"; break;
        case Kind::MoveFailed:
            m = "failed moving " + a + " into the backup at " + b +
                ". The originals moved so far are there; the journal marks the datadir unsafe to start. Restore "
                "the backup.";
            break;
        case Kind::InstallFailed:
            m = "failed installing " + a + "; the datadir is incomplete and the originals are in " + b +
                ". Restore them to recover.";
            break;
        case Kind::VerifyFailed:
            m = "the reset datadir did not verify; the originals are in " + a + ". Restore them to recover.";
            break;
        case Kind::RemovingJournal: m = std::string("removing ") + storage::kRecoveryJournal; break;
        case Kind::VerifyNoMeta: m = "the reset datadir has no readable metadata"; break;
        case Kind::VerifyNotGenesis: m = "the reset chain is not at genesis (block_count " + a + ")"; break;
        case Kind::VerifyGenesis: m = "the reset genesis does not match the expected genesis"; break;
        case Kind::VerifyFormat: m = "the reset changed the datadir's storage format"; break;
        case Kind::StatePoisoned: m = "node state lock poisoned"; break;
        case Kind::StillLoading: m = "chain is still loading from disk"; break;
    }
    // With kind Checking, a = "/d/blocks.bin" and cause "Permission denied" the result is
    // "checking /d/blocks.bin: Permission denied"; kind Io with the same cause gives just
    // "Permission denied".
    if (cause.empty()) return m;
    if (m.empty()) return cause;
    return m + ": " + cause;
}

// One unsuitable entry fails the whole call, so a caller gets either a list it can move entirely
// or an error, not a partial list. An empty list is a success; run_with turns it into NoChain.
types::Result<std::vector<std::string>, RecoveryError> present_chain_files(const fs::path& dir) {
    std::vector<std::string> out;
    for (const char* name : kChainFiles) {
        const fs::path p = dir / name;
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) {
            // Absence is the one failure that is passed over. Any other errno means the file may
            // exist, and skipping it would leave an old chain file beside the new ones.
            if (errno == ENOENT) continue;
            return types::fail(io_errno(Kind::Checking, p, errno));
        }
        // Tested before the regular-file check so that a link gets its own message. A dangling
        // link is caught as well, since lstat succeeds on it.
        if (S_ISLNK(st.st_mode)) return types::fail(err(Kind::Symlink, p.string()));
        if (!S_ISREG(st.st_mode)) return types::fail(err(Kind::NotRegular, p.string()));
        out.emplace_back(name);
    }
    return out;
}

types::Result<fs::path, RecoveryError> unique_dir(const fs::path& parent, const std::string& prefix) {
    for (std::uint32_t i = 0; i < kUniqueDirTries; ++i) {
        // The number is drawn anew on every try, so a retry after EEXIST has a different name even
        // if the clock did not move.
        const std::uint64_t c = counter().fetch_add(1, std::memory_order_relaxed);
        const fs::path p = parent / (prefix + std::to_string(now_nanos()) + "-" + std::to_string(c));
        const int e = make_dir(p);
        if (e == 0) return p;
        // A taken name is worth another try; a full disk or a missing permission would fail the
        // same way each time, so it is reported at once.
        if (e != EEXIST) return types::fail(io_errno(Kind::Creating, p, e));
    }
    return types::fail(err(Kind::NoUniqueDir, parent.string()));
}

types::Result<fs::path, RecoveryError> resync_backup_dir(const fs::path& datadir, std::uint64_t seconds) {
    const std::string base = std::string(kResyncBackupPrefix) + std::to_string(seconds);
    for (std::uint32_t i = 0; i < kUniqueDirTries; ++i) {
        // The first try leaves the counter alone. For seconds = 1700000000 it is
        // "chain-backup-1700000000"; if that exists and the counter stands at 5, the next is
        // "chain-backup-1700000000-5".
        const fs::path p =
            datadir / (i == 0 ? base : base + "-" + std::to_string(counter().fetch_add(1, std::memory_order_relaxed)));
        const int e = make_dir(p);
        if (e == 0) return p;
        if (e != EEXIST) return types::fail(io_errno(Kind::Creating, p, e));
    }
    return types::fail(err(Kind::NoUniqueDir, datadir.string()));
}

// Gives callers without a seam the same sync and the same Fsync error that run_with uses.
types::Result<void, RecoveryError> checked_sync(const fs::path& dir) { return synced(dir, storage::FileSeam{}); }

// Judges the directory by its metadata and detected format and does not load the chain. The first
// mismatch is returned; run_with wraps it in VerifyFailed, which adds where the originals are.
types::Result<void, RecoveryError> verify_fresh_datadir(const fs::path& dir, const std::string& genesis_hex,
                                                        storage::codec::Format format) {
    auto peek = storage::ChainStore::peek_meta(dir);
    if (!peek) return types::fail(err(Kind::VerifyNoMeta));
    if (peek->block_count != 0) return types::fail(err(Kind::VerifyNotGenesis, std::to_string(peek->block_count)));
    if (peek->genesis_hash != genesis_hex) return types::fail(err(Kind::VerifyGenesis));
    if (storage::codec::detect(dir) != format) return types::fail(err(Kind::VerifyFormat));
    return {};
}

// Reads the two fields that say which chain the directory holds, accepting nothing by default: a
// missing or mistyped field is an error. The genesis text only has to be non-empty here; run_with
// compares it with the expected hash.
types::Result<MetaIdentity, RecoveryError> read_meta_identity(const fs::path& datadir) {
    const fs::path path = datadir / storage::kMetaFile;
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return types::fail(err(Kind::NoMeta, datadir.string()));
    // The size limit keeps an oversized file from being read whole into memory.
    auto bytes = storage::read_file_bounded(path, storage::kMetaMaxBytes);
    if (!bytes) return types::fail(with_cause(err(Kind::ReadingMeta, path.string()), bytes.error().message()));
    if (!types::is_valid_utf8(std::span<const std::uint8_t>(*bytes))) {
        return types::fail(
            with_cause(err(Kind::ReadingMeta, path.string()), storage::IoError::invalid_utf8().message()));
    }
    auto value = codec::json::parse_value(std::span<const std::uint8_t>(*bytes));
    if (!value) return types::fail(with_cause(err(Kind::ParsingMeta, path.string()), value.error().message()));
    const auto* net = value->find("network");
    if (net == nullptr || net->kind() != codec::json::Kind::string)
        return types::fail(err(Kind::NoNetwork, path.string()));
    const std::string& name = net->as_string();
    // The match is exact, so "Mainnet" is refused. The offending value is put into the error as a
    // JSON string, which keeps control characters and quotes in it escaped.
    if (name != "mainnet" && name != "testnet" && name != "devnet") {
        return types::fail(
            err(Kind::UnknownNetwork, path.string(), codec::json::to_text(codec::json::Value::string(name))));
    }
    const auto* gen = value->find("genesis_hash");
    if (gen == nullptr || gen->kind() != codec::json::Kind::string || gen->as_string().empty()) {
        return types::fail(err(Kind::NoGenesis, path.string()));
    }
    return MetaIdentity{name, gen->as_string()};
}

types::Result<RecoverReport, RecoveryError> recover_stalled_fork(const RecoverOptions& options) {
    if (!options.force) return types::fail(err(Kind::ForceRequired));
    return run(options.datadir, options.network);
}

types::Result<RecoverReport, RecoveryError> run(const fs::path& datadir, types::NetworkId network) {
    return run_with(datadir, network, storage::FileSeam{});
}

types::Result<RecoverReport, RecoveryError> run_with(const fs::path& datadir, types::NetworkId network,
                                                     const storage::FileSeam& seam) {
    // 1-9: every check, before anything is created.
    struct stat st {};
    // The path itself is examined, so a datadir that is a symlink to a directory is not S_ISDIR
    // and is refused as unusable.
    if (::lstat(datadir.c_str(), &st) != 0) return types::fail(io_errno(Kind::DatadirMissing, datadir, errno));
    if (!S_ISDIR(st.st_mode)) return types::fail(err(Kind::DatadirUnusable, datadir.string()));
    // An interrupted reset is named before anything else: once its moves
    // are done the directory holds no chain file, and "no chain found"
    // would hide where the originals went.
    if (auto r = storage::ChainStore::refuse_if_interrupted_recovery(datadir); !r) {
        return types::fail(with_cause(err(Kind::Interrupted), r.error().message()));
    }
    // Remembered before the block files move away: it picks the format of the staged chain and is
    // what the final verification compares against.
    const storage::codec::Format format = storage::codec::detect(datadir);
    // Two regular block files are refused here; if one of the pair is a link, present_chain_files
    // refuses it a few lines below.
    if (is_regular_nofollow(datadir / "blocks.bin") && is_regular_nofollow(datadir / "blocks.jsonl")) {
        return types::fail(err(Kind::MixedFormat, datadir.string()));
    }
    auto files_r = present_chain_files(datadir);
    if (!files_r) return types::fail(std::move(files_r).error());
    auto files = std::move(*files_r);
    if (files.empty()) return types::fail(err(Kind::NoChain, datadir.string()));
    auto identity_r = read_meta_identity(datadir);
    if (!identity_r) return types::fail(std::move(identity_r).error());
    auto identity = std::move(*identity_r);
    const std::string requested(types::fmt(network));
    if (identity.network != requested) return types::fail(err(Kind::WrongNetwork, identity.network, requested));
    // The expected genesis is built from the requested network, not read from disk. The recorded
    // hash is compared with it as text, so it must have the very form that fmt gives.
    auto genesis = consensus::Chain::new_fair(network);
    if (!genesis) return types::fail(with_cause(err(Kind::Consensus), genesis.error().message()));
    const std::string expected = genesis->genesis_hash.fmt();
    if (identity.genesis_hash != expected) {
        return types::fail(err(Kind::ForeignGenesis, identity.genesis_hash, requested, expected));
    }
    RecoverReport report;
    report.format = format;
    // Only for the report. If the metadata cannot be peeked, old_tip stays empty and
    // old_block_count 0, and the reset goes on.
    if (auto peek = storage::ChainStore::peek_meta(datadir)) {
        report.old_tip = peek->validated_tip;
        report.old_block_count = peek->block_count;
    }

    // 10-11: backup and staging; the data directory is still untouched.
    auto backup_r = unique_dir(datadir, kRecoveryBackupPrefix);
    if (!backup_r) return types::fail(std::move(backup_r).error());
    auto backup = std::move(*backup_r);
    auto staging = unique_dir(datadir, kStagingPrefix);
    if (!staging) return types::fail(staging.error());
    auto staged = stage(datadir, *staging, network, format, seam);
    if (!staged) {
        std::error_code ec;
        fs::remove_all(*staging, ec);
        // remove deletes a directory only when it is empty, which the backup still is because no
        // file has moved. Failures of the cleanup are ignored, so that the staging error is the
        // one returned.
        fs::remove(backup, ec);
        return types::fail(with_cause(err(Kind::Staging), staged.error().message()));
    }
    report.genesis = *staged;
    report.backup = backup;

    // 12-13: the journal, on disk before the first move.
    const fs::path journal = datadir / storage::kRecoveryJournal;
    CV_TRY(write_journal(journal, journal_text(backup, network, storage::now_unix()), seam));
    // write_journal has flushed the contents, and this flushes the name. Without it a crash could
    // keep the moves below and lose the journal that explains them.
    CV_TRY(synced(datadir, seam));

    // 14-15: the old chain files into the backup.
    for (const std::string& name : files) {
        // With files blocks.bin and chain-meta.json, a failure on the second leaves blocks.bin in
        // the backup and chain-meta.json in place. The journal, already durable, marks that state.
        if (auto r = storage::rename_file(datadir / name, backup / name, seam); !r) {
            return types::fail(with_cause(err(Kind::MoveFailed, name, backup.string()), r.error().message()));
        }
        report.moved.push_back(name);
    }
    // A rename changes two directories: the data directory loses the name and the backup gains it.
    // Both must be flushed before new files take the old names.
    CV_TRY(synced(datadir, seam));
    CV_TRY(synced(backup, seam));

    // 16-17: the staged files into place.
    auto fresh_r = present_chain_files(*staging);
    if (!fresh_r) return types::fail(std::move(fresh_r).error());
    auto fresh = std::move(*fresh_r);
    for (const std::string& name : fresh) {
        if (auto r = storage::rename_file(*staging / name, datadir / name, seam); !r) {
            return types::fail(with_cause(err(Kind::InstallFailed, name, backup.string()), r.error().message()));
        }
    }
    {
        std::error_code ec;
        // A failure here is ignored, since leftover staging files are not among the names that
        // present_chain_files looks for.
        fs::remove_all(*staging, ec);
    }
    CV_TRY(synced(datadir, seam));

    // 18-19: verify, then lift the journal.
    if (auto v = verify_fresh_datadir(datadir, expected, format); !v) {
        return types::fail(with_cause(err(Kind::VerifyFailed, backup.string()), v.error().message()));
    }
    if (auto r = storage::remove_file(journal, seam); !r) {
        return types::fail(with_cause(err(Kind::RemovingJournal), r.error().message()));
    }
    // Makes the removal durable. Until then a crash may bring the journal back, and the directory
    // would be refused although its chain is complete.
    CV_TRY(synced(datadir, seam));
    return report;
}

}  // namespace node::recovery
