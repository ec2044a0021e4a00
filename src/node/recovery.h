// Throwing a data directory's chain away while keeping the wallet, the
// settings, the peer book and the installation's identity.
//
// recover_stalled_fork (and run, which the desktop calls directly) works on
// a stopped node's directory: it stages a fresh genesis chain beside the
// old one and checks it, writes and flushes ".recovery-journal.json", moves
// every chain file into a new "recovery-backup-" directory, installs the
// staged files, verifies them and only then removes the journal. A crash
// before the journal leaves the chain files untouched; a crash after it
// leaves the journal, which makes the chain store refuse the directory and
// name the backup, so the operator restores by hand instead of the node
// running on half a chain.
//
// NodeHandle::resync_chain is the in-process form for a running node.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "storage/codec.h"
#include "storage/file_ops.h"
#include "types/network.h"
#include "types/result.h"

namespace node::recovery {

// One fixed text per kind; `a`, `b`, `c` are the values the text names and
// `cause` the message of the error underneath, appended after ": ".
struct RecoveryError {
    enum class Kind : std::uint8_t {
        ForceRequired,        // "--force is required"
        DatadirMissing,       // a: directory
        DatadirUnusable,      // a: directory
        MixedFormat,          // a: directory
        NoChain,              // a: directory
        Interrupted,          // cause: the chain store's refusal
        Checking,             // a: path
        Symlink,              // a: path
        NotRegular,           // a: path
        NoMeta,               // a: directory
        ReadingMeta,          // a: path
        ParsingMeta,          // a: path
        NoNetwork,            // a: path
        UnknownNetwork,       // a: path, b: the value as a quoted JSON string
        NoGenesis,            // a: path
        WrongNetwork,         // a: recorded network, b: requested network
        ForeignGenesis,       // a: recorded, b: network, c: expected
        Consensus,            // cause: the consensus engine's text
        NoUniqueDir,          // a: parent
        Creating,             // a: path
        Fsync,                // a: directory
        Staging,              // cause: what failed while staging
        StagingFormat,        // a: "Json" or "Binary"
        StagedNotClean,       // a: network
        StagedFormatChanged,  //
        Store,                // cause: the chain store's text
        Io,                   // cause: the system's text
        JournalCreate,        // a: journal path
        MoveFailed,           // a: file name, b: backup directory
        InstallFailed,        // a: file name, b: backup directory
        VerifyFailed,         // a: backup directory
        RemovingJournal,      //
        VerifyNoMeta,         //
        VerifyNotGenesis,     // a: block count
        VerifyGenesis,        //
        VerifyFormat,         //
        StatePoisoned,        // the node lock is poisoned
        StillLoading,         // the chain is still loading
    };

    Kind kind = Kind::Io;
    std::string a, b, c;
    std::string cause;

    std::string message() const;

    friend bool operator==(const RecoveryError&, const RecoveryError&) = default;
};

struct RecoverOptions {
    std::filesystem::path datadir;
    bool force = false;
    types::NetworkId network = types::NetworkId::Mainnet;
};

struct RecoverReport {
    std::filesystem::path backup;
    std::string genesis;             // 64 lower-case hex digits
    std::vector<std::string> moved;  // in the order of kChainFiles
    std::optional<std::string> old_tip;
    std::uint64_t old_block_count = 0;
    storage::codec::Format format = storage::codec::Format::Binary;
};

// The chain files of a data directory, in the order they are looked for.
inline constexpr const char* kChainFiles[] = {
    "blocks.bin",      "blocks.jsonl", "headers.jsonl",           "utxo-horizon.json",
    "chain-meta.json", "chain.json",   "blocks.jsonl.pre-binary",
};
inline constexpr const char* kRecoveryBackupPrefix = "recovery-backup-";
inline constexpr const char* kStagingPrefix = ".recovery-staging-";
inline constexpr const char* kResyncBackupPrefix = "chain-backup-";
inline constexpr std::uint32_t kUniqueDirTries = 10'000;

// The daemon's and the toolkit's entry point: refuses without `force`.
types::Result<RecoverReport, RecoveryError> recover_stalled_fork(const RecoverOptions& options);
// The recovery proper.
types::Result<RecoverReport, RecoveryError> run(const std::filesystem::path& datadir, types::NetworkId network);
// The same with every change to the directory passed through `seam`, so
// that tests can stop it at any step as a crash would.
types::Result<RecoverReport, RecoveryError> run_with(const std::filesystem::path& datadir, types::NetworkId network,
                                                     const storage::FileSeam& seam);

// Names of the chain files present, none of them followed through a link.
types::Result<std::vector<std::string>, RecoveryError> present_chain_files(const std::filesystem::path& dir);
// Creates parent/prefix+N+"-"+C exclusively (N: nanoseconds of the wall
// clock, C: a process-wide counter that grows with every name tried), so
// two calls never share a directory even within one clock tick.
types::Result<std::filesystem::path, RecoveryError> unique_dir(const std::filesystem::path& parent,
                                                               const std::string& prefix);
types::Result<void, RecoveryError> checked_sync(const std::filesystem::path& dir);
types::Result<void, RecoveryError> verify_fresh_datadir(const std::filesystem::path& dir,
                                                        const std::string& genesis_hex, storage::codec::Format format);

struct MetaIdentity {
    std::string network;
    std::string genesis_hash;
};
types::Result<MetaIdentity, RecoveryError> read_meta_identity(const std::filesystem::path& datadir);

// Creates datadir/"chain-backup-"+seconds, or when that name is taken
// (a second resync within the same second) the same name with "-"+C
// appended, never reusing an existing directory.
types::Result<std::filesystem::path, RecoveryError> resync_backup_dir(const std::filesystem::path& datadir,
                                                                      std::uint64_t seconds);

}  // namespace node::recovery
