/*
 * Archives the chain of an old pruned data directory so that the node can start over, and reports
 * the result as text or JSON. run_upgrade_pruned first demands the two consent flags, then looks
 * at the path itself, then at the commit record, and only after that takes the directory lock. It
 * repeats the record check under the lock before handing over to recover_stalled_fork, which does
 * the actual move. A refusal on the way returns an error before that hand-over, so the order of
 * the steps matters.
 */
#include "vevozev/upgrade.h"

#include <sys/stat.h>

#include <cerrno>

#include "codec/io/memory.h"
#include "codec/json/read.h"
#include "codec/json/writer.h"
#include "node/recovery.h"
#include "storage/dirlock.h"
#include "storage/file_ops.h"
#include "vevozev/files.h"

namespace vevozev {
namespace {

// 16 MiB, the bound given to read_file_bounded, so that an absurdly large record is not loaded
// whole.
constexpr std::size_t MAX_RECORD_BYTES = 16u << 20;

// A missing key, a value that is not a string and an empty string all count as unusable. The kind
// is tested before as_string, so the accessor only runs on a string.
bool usable_fingerprint(const codec::json::Value& record, std::string_view key) {
    const codec::json::Value* v = record.find(key);
    return v != nullptr && v->kind() == codec::json::Kind::string && !v->as_string().empty();
}

}  // namespace

bool network_given_explicitly(std::span<const std::string> args) {
    // Starts at 1 because args[0] is the program name; with no arguments the loop does not run.
    // The '=' in the prefix keeps a longer option such as "--networks" from matching.
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--network" || args[i].starts_with("--network=")) return true;
    }
    return false;
}

// Reads the record from disk on each call, which is what makes the second call under the lock
// worthwhile. A record that cannot be read or parsed fails with its own message, not with the "not
// such a case" one.
types::Result<void, Error> legacy_pruned_check(const std::filesystem::path& datadir) {
    auto bytes = storage::read_file_bounded(datadir / "chain-meta.json", MAX_RECORD_BYTES);
    if (!bytes) return types::fail(Error::of(bytes.error().message()));
    auto record = codec::json::parse_value(std::span<const std::uint8_t>(*bytes));
    if (!record) return types::fail(Error::of(record.error().message()));
    const codec::json::Value* pruned = record->find("pruned");
    const codec::json::Value* first = record->find("first_height");
    // Both fingerprints must be usable to count as sealed. With pruned true and first_height 500,
    // one filled fingerprint and one empty one still make the record legacy, while first_height 0
    // never does. Each kind test stands before its accessor.
    const bool legacy = record->is_object() && pruned != nullptr && pruned->kind() == codec::json::Kind::boolean &&
                        pruned->as_bool() && first != nullptr && first->kind() == codec::json::Kind::u64 &&
                        first->as_u64() > 0 &&
                        !(usable_fingerprint(*record, "validated_horizon_fingerprint") &&
                          usable_fingerprint(*record, "validated_headers_fingerprint"));
    if (!legacy) {
        return types::fail(
            Error::of("upgrade-pruned only accepts legacy pruned data without complete seals; this "
                      "datadir is not such a case"));
    }
    return {};
}

types::Result<std::uint8_t, Error> run_upgrade_pruned(types::NetworkId network, bool explicit_network,
                                                      const std::filesystem::path& datadir, bool force, bool json,
                                                      std::ostream& out) {
    // Comes before anything on disk is touched, so the closing sentence of the message holds.
    if (!force) {
        return types::fail(Error::of(
            "Legacy pruned 1.1.x state cannot be safely sealed without its deleted historical bodies. Stop the node, "
            "back up the wallet, and re-run upgrade-pruned with --force to preserve the old chain in a recovery backup "
            "and start a fresh verified resync. No files were changed."));
    }
    if (!explicit_network) {
        return types::fail(
            Error::of("recover-stalled-fork requires an explicit --network (for example --network mainnet)"));
    }
    const std::string shown = path_text(datadir);
    // lstat describes a link itself; stat would describe its target and the symlink test below
    // could never fire.
    struct stat st {};
    if (::lstat(datadir.c_str(), &st) != 0) {
        return types::fail(Error::of("--datadir " + shown + " does not exist").caused_by(os_error_text(errno)));
    }
    if (S_ISLNK(st.st_mode))
        return types::fail(Error::of("--datadir " + shown + " is a symlink; refusing to follow it"));
    if (!S_ISDIR(st.st_mode)) return types::fail(Error::of("--datadir " + shown + " is not a directory"));
    const std::filesystem::path lock_path = datadir / storage::dirlock::kLockFileName;
    // st is reused, so it may be read only when this lstat succeeded; otherwise it would still
    // describe the data directory. A failed lstat, as with no lock file yet, is no error here.
    if (::lstat(lock_path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        return types::fail(
            Error::of(path_text(lock_path) + " is a symlink; refusing (lock acquisition would follow it)"));
    }
    // Turns away an unsuitable directory before its lock is requested.
    CV_TRY(legacy_pruned_check(datadir));

    auto lock = storage::dirlock::acquire(datadir);
    if (!lock) return types::fail(Error::of(lock.error().message()));
    // Checked again under the lock: a node may have rewritten the record
    // between the first look and the lock.
    CV_TRY(legacy_pruned_check(datadir));

    // The lock stays held through the reset and the output, so no node can
    // open the directory while its chain files move.
    auto report = node::recovery::recover_stalled_fork({datadir, true, network});
    if (!report) return types::fail(Error::of(report.error().message()));
    const std::string backup = path_text(report->backup);
    if (!json) {
        out << "Legacy pruned chain archived in " << backup << "\n"
            << "Wallet preserved. Restart the node with mining off until the whole chain is independently verified "
               "and synchronized.\n"
            << "No unverified old storage seals were trusted or minted.\n";
        return std::uint8_t{0};
    }
    std::string text;
    codec::StringSink sink(text);
    codec::json::Writer writer(sink);
    // A string sink cannot fail, so neither can these.
    (void)writer.begin_object();
    (void)writer.key("backup");
    (void)writer.string(backup);
    (void)writer.key("network");
    (void)writer.string(types::fmt(network));
    (void)writer.key("old_tip");
    // The key is written in either case, with null when the report has no old tip, so readers can
    // count on it being there.
    if (const std::optional<std::string>& old_tip = report->old_tip; old_tip) {
        (void)writer.string(*old_tip);
    } else {
        (void)writer.null();
    }
    (void)writer.key("resync_required");
    (void)writer.boolean(true);
    (void)writer.key("wallet_preserved");
    (void)writer.boolean(true);
    (void)writer.end_object();
    // The object is built whole in memory first, so the stream gets it in one piece.
    out << text << '\n';
    return std::uint8_t{0};
}

}  // namespace vevozev
