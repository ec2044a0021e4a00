/*
 * Turns storage errors into the text a user reads. StorageError::message() puts the optional file
 * name in front of text(), which picks one sentence by kind and fills it from the shared index,
 * number, extra, path and detail fields; what such a field means depends on the kind. Kinds that
 * carry a system error take their wording from IoError::message(). The two free functions attach a
 * file name to an error on its way up and leave an error alone that already has one, so the first
 * name attached stays.
 */
#include "storage/error.h"

#include <cstring>
#include <string_view>

namespace storage {

// Custom text wins over the error code, which is then not shown at all. An error with neither
// still goes through strerror_r and ends in "(os error 0)".
std::string IoError::message() const {
    if (!text.empty()) return text;
    // strerror_r in its GNU form may return a static string instead of
    // filling the buffer; both are handled by using its result.
    char buf[256] = {};
    const char* s = strerror_r(os_error, buf, sizeof buf);
    // Copies the system's text into a string, since s may point into buf, which ends with this
    // call.
    return std::string(s) + " (os error " + std::to_string(os_error) + ")";
}

namespace {

std::string num(std::uint64_t v) { return std::to_string(v); }

}  // namespace

// With file "headers.jsonl", kind HeaderCorrupt, index 7 and detail "bad hex" this gives
// "headers.jsonl: header 7 is corrupt: bad hex"; with file empty the text starts at "header 7".
std::string StorageError::message() const { return file.empty() ? text() : file + ": " + text(); }

std::string StorageError::text() const {
    using K = Kind;
    // Each kind has its own case and there is no default, so a compiler that checks enum switches
    // can point out a newly added kind. The empty return after the switch serves only a value
    // outside the enumeration.
    switch (kind) {
        case K::Io: return io.message();
        case K::TruncatedLengthPrefix: return "block " + num(index) + " has a truncated length prefix";
        case K::JsonInBinaryFile:
            return "this file holds JSON, not the binary format — rename it to blocks.jsonl and the node "
                   "will read it";
        case K::RecordLengthInvalid:
            return "block " + num(index) + " claims " + num(number) + " bytes — the file is corrupt";
        case K::RecordTruncated:
            return "block " + num(index) + " is truncated after " + num(number) + " declared bytes: " + detail;
        case K::BlockCorrupt: return "block " + num(index) + " is corrupt: " + detail;
        case K::BlockTooLargeForU32: return "block is absurdly large: " + num(number) + " bytes";
        case K::BlockOverRecordLimit: return "block of " + num(number) + " bytes exceeds the record limit";
        case K::LegacyHeaderIsMagic:
            return "block header begins with the record magic, so its legacy record would read back as another "
                   "layout; it is not written";
        case K::MissingHorizon: return "pruned chain is missing its UTXO horizon";
        case K::HeaderCorrupt: return "header " + num(index) + " is corrupt: " + detail;
        case K::HorizonCorrupt: return "utxo-horizon.json is corrupt: " + detail;
        case K::BadHorizonCommit: return "bad commit in horizon";
        case K::BadHorizonOutputPk: return "bad output_pk in horizon";
        case K::BadHorizonKernelSum: return "bad kernel_sum in horizon";
        case K::InterruptedImport:
            return "interrupted checkpoint import in " + path +
                   "; do not start from partial chain files; restore a clean datadir";
        case K::InterruptedRecovery:
            return "an interrupted recover-stalled-fork was found in " + path +
                   " (.recovery-journal.json is present),\nso the datadir may be only half-reset and cannot be "
                   "trusted.\n" +
                   detail + "\nRestore the backup into the datadir and delete .recovery-journal.json, then try again.";
        // Uses path and io together, yet the kind is not Io, so naming_file leaves such an error
        // as it is.
        case K::JournalStatus: return "checking " + path + ": " + io.message();
        case K::ProtocolV4:
            return "This datadir contains a protocol v4 chain (" + path +
                   ").\nv4 is consensus-broken: its balance proof was a tautology, so any\nparticipant could mint "
                   "unlimited CORVA. The chain cannot be carried\nforward and v5 nodes will not peer with it.\nMove "
                   "or delete the file to start the v5 chain.";
        case K::BlockFileMissing:
            return path + " is missing or empty, but chain-meta.json expects " + num(number) +
                   " blocks in it; restore the file or move the datadir aside to start a new chain";
        // With index 90 and number 100 the text says the file holds 90 complete blocks where 100
        // were expected; swapping the two would reverse the diagnosis.
        case K::BlockFileShort:
            return path + " holds " + num(index) + " complete blocks, but chain-meta.json expects " + num(number) +
                   " in it; blocks are written before their record, so they were lost after it was written: restore "
                   "the file or move the datadir aside to start a new chain";
        // Here path carries the name of the requested network, not a file, and detail the stored
        // one.
        case K::WrongNetwork: return "datadir holds a " + detail + " chain but " + path + " was requested";
        case K::PrunedValidationFailed:
            return "pruned datadir failed the validation record. Stop the node and use corvantis-vevozev "
                   "upgrade-pruned --datadir PATH --force. In Core, use the legacy pruned recovery confirmation "
                   "when offered. Keep the wallet and the recovery backup.";
        case K::PrunedFirstHeightZero: return "pruned datadir has first_height 0";
        case K::HorizonHeight:
            return "UTXO horizon is at height " + num(index) + ", expected " + num(number) + " for first stored body " +
                   num(extra);
        case K::HeaderPrefix: return "headers.jsonl prefix is " + num(index) + " long, prune horizon is " + num(number);
        case K::HorizonWorkOverflow: return "horizon work overflow";
        case K::StoredBlockFailed: return "stored block " + num(index) + " failed revalidation: " + detail;
        // Here path carries the recorded tip and detail the computed one.
        case K::TipMismatch:
            return "validation record points at tip " + path + " but the stored blocks produce " + detail +
                   " — delete chain-meta.json to force a full re-verification";
        case K::ReplayedUtxoRoot: return "replayed UTXO root does not match the stored tip";
        case K::ReplayedKernelSum: return "replayed kernel sum does not match the stored tip";
        case K::SupplyViolated: return "stored chain violates the supply invariant: " + detail;
        case K::PrunedCount: return "pruned chain rebuilt to " + num(index) + " blocks, meta says " + num(number);
        case K::LegacyEligibility: return "legacy migration eligibility changed during replay";
        case K::LegacyHeaders: return "legacy compact headers differ after replay";
        case K::LegacyHorizonMissing: return "legacy horizon missing after replay";
        case K::LegacyHorizonDiffers: return "legacy horizon differs after replay";
        case K::LegacyStagingExists: return "legacy migration metadata staging path already exists";
        case K::LoadStopped: return "chain load stopped before the replay finished";
        case K::Consensus: return detail;
    }
    return {};
}

// A system text such as "Permission denied (os error 13)" gains the path in front. A custom text
// that already begins with it, such as "{path} is not a regular file", is returned unchanged, so
// the path is not printed twice. An empty path changes nothing, because every text begins with it.
StorageError naming_file(StorageError e, const std::string& path) {
    if (e.kind != StorageError::Kind::Io || !e.file.empty() || e.io.message().rfind(path, 0) == 0) return e;
    e.file = path;
    return e;
}

// Differs from naming_file in that kinds other than Io are named too: "block 3 is corrupt: ..."
// becomes "{path}: block 3 is corrupt: ...". The prefix test applies to Io alone.
StorageError about_file(StorageError e, const std::string& path) {
    if (e.file.empty() && !(e.kind == StorageError::Kind::Io && e.io.message().rfind(path, 0) == 0)) e.file = path;
    return e;
}

}  // namespace storage
