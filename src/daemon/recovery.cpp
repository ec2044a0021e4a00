// The checkpoint import and the stalled-fork reset: both replace a data
// directory's chain wholesale, through the chain store's import and the
// node's recovery routine, and report what they did.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "daemon/daemon.h"
#include "node/recovery.h"
#include "storage/chain_store.h"
#include "storage/checkpoint/import.h"
#include "storage/file_ops.h"

namespace corvantisd {

namespace fs = std::filesystem;

namespace {

// A context with its cause below it, as the error printer lists them.
Failure from_recovery(const node::recovery::RecoveryError& error) {
    // The cause is kept apart from the context so that render_failure can list it under "Caused
    // by". Clearing it on a copy makes message() give the context alone; if that leaves nothing,
    // the cause itself becomes the main message.
    if (error.cause.empty()) return Failure{error.message(), {}};
    node::recovery::RecoveryError head = error;
    head.cause.clear();
    const std::string context = head.message();
    if (context.empty()) return Failure{error.cause, {}};
    return Failure{context, {error.cause}};
}

std::string os_text(int error_number) { return storage::IoError::from_errno(error_number).message(); }

}  // namespace

// With a pin, the snapshot is imported against the checkpoint the caller passed; without one, the
// variant that takes no pin is used. The status report is printed only after a successful import.
std::optional<Failure> import_checkpoint(const fs::path& datadir, types::NetworkId network, const fs::path& from,
                                         const std::optional<consensus::Checkpoint>& pin,
                                         const storage::StoreOptions& options) {
    print_line(report_line("importing", from.string()));
    print_line(report_line("verify", "compiled checkpoint + authenticated state"));
    auto imported =
        pin ? storage::checkpoint::import_checkpoint_snapshot_with_pin(datadir, from, network, *pin, options)
            : storage::checkpoint::import_checkpoint_snapshot(datadir, from, network, options);
    if (!imported) return Failure{imported.error().message(), {}};
    const consensus::Chain& chain = *imported;
    // The last header is preferred, then the chain's own tip height. A tip of 1200 prints "height
    // 1201"; with neither source the tip stays 0 and the line says height 1.
    std::uint64_t tip = 0;
    if (!chain.headers.empty()) {
        tip = chain.headers.back().height;
    } else if (const auto height = chain.tip_height()) {
        tip = *height;
    }
    print_line(report_line("next_sync", "height " + std::to_string(tip + 1)));
    print_status(chain, datadir, network);
    return std::nullopt;
}

// Checks the arguments first and looks at the disk only once force is given, so a run without it
// ends in the explanation of what would be reset. It changes nothing itself; an empty result means
// the reset may go ahead.
std::optional<Failure> check_before_reset(const std::optional<fs::path>& datadir, bool network_explicit, bool force) {
    if (!network_explicit) {
        return Failure{"recover-stalled-fork requires an explicit --network (for example --network mainnet)", {}};
    }
    if (!datadir) {
        return Failure{"recover-stalled-fork requires an explicit --datadir (the directory of the stalled node)", {}};
    }
    const std::string dir = datadir->string();
    if (!force) {
        return Failure{"recover-stalled-fork resets the chain in " + dir +
                           " to a fresh genesis (the wallet is kept). Stop the node, then re-run with --force.",
                       {}};
    }
    struct stat st {};
    // lstat describes the entry itself. With stat a link would be followed, and the symlink test
    // below could not be true.
    if (::lstat(datadir->c_str(), &st) != 0) {
        // Saved at once, because building the message strings may allocate and overwrite errno.
        const int error_number = errno;
        return Failure{"--datadir " + dir + " does not exist", {os_text(error_number)}};
    }
    if (S_ISLNK(st.st_mode)) return Failure{"--datadir " + dir + " is a symlink; refusing to follow it", {}};
    if (!S_ISDIR(st.st_mode)) return Failure{"--datadir " + dir + " is not a directory", {}};
    const fs::path lock = *datadir / ".corvantis-lock";
    // A lock file that does not exist is fine: lstat then fails and the mode left in st from the
    // directory is not consulted.
    if (::lstat(lock.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        return Failure{lock.string() + " is a symlink; refusing (lock acquisition would follow it)", {}};
    }
    return std::nullopt;
}

// Hands the reset to the node's recovery routine and prints its report. The link and directory
// checks of check_before_reset are not repeated here, so a caller that wants them must run that
// function first.
std::optional<Failure> recover_stalled_fork(const fs::path& datadir, types::NetworkId network, bool force) {
    node::recovery::RecoverOptions options;
    options.datadir = datadir;
    options.force = force;
    options.network = network;
    auto done = node::recovery::recover_stalled_fork(options);
    // Nothing has been printed up to this point, so a failed reset shows only its error and no
    // partial report.
    if (!done) return from_recovery(done.error());
    const node::recovery::RecoverReport& r = *done;
    const std::string net(types::fmt(network));
    print_line(report_line("datadir", datadir.string()));
    print_line(report_line("network", net));
    print_line(report_line("format", storage::codec::debug_name(r.format)));
    if (r.old_tip) {
        print_line(report_line("previous_tip", *r.old_tip + " (height " + std::to_string(r.old_block_count) + ")"));
    }
    print_line(report_line("backup", r.backup.string()));
    // The separator goes in front of each name but the first; with nothing moved the value stays
    // empty.
    std::string moved;
    for (const auto& name : r.moved) {
        if (!moved.empty()) moved += ", ";
        moved += name;
    }
    print_line(report_line("backed_up", moved));
    print_line(report_line("genesis", r.genesis));
    print_line(report_line("wallet", "untouched"));
    print_line(report_line("status", "reset to a fresh genesis"));
    // report_line pads the label to 15 characters and adds a space, so values start at column 16.
    // The next line is indented by 16 spaces to line up with this value, and the command by two
    // more.
    print_line(report_line("next", "resync WITHOUT mining first \xE2\x80\x94 start the node,"));
    print_line("                let it reach the network tip, then start mining:");
    print_line("                  corvantisd --datadir " + datadir.string() + " --network " + net +
               " run --connect <peer>");
    return std::nullopt;
}

}  // namespace corvantisd
