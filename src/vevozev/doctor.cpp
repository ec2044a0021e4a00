/*
 * Builds the doctor report in one pass. The pinned genesis is computed first, then the directory
 * itself is checked, then the chain record, lock, seed files and peer book, with the helpers
 * appending to one shared Report through add. The order of those calls is therefore the order of
 * the findings in the output. A directory that cannot be inspected ends the checks early, while a
 * bad chain record skips only the checks that depend on it. The finished report is rendered as
 * text or JSON, and run_doctor derives the exit status from the finding levels.
 */
#include "vevozev/doctor.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <optional>

#include "codec/io/memory.h"
#include "codec/json/read.h"
#include "codec/json/writer.h"
#include "storage/file_ops.h"
#include "types/utf8.h"
#include "vevozev/files.h"
#include "vevozev/genesis.h"

namespace vevozev {
namespace {

using codec::json::Kind;
using codec::json::Value;

// Commit records and peer books are small; anything far larger is not one.
constexpr std::size_t MAX_RECORD_BYTES = 16u << 20;
// Bounds the read of a file whose recognised form is one short line such as "pid 4242".
constexpr std::size_t MAX_LOCK_BYTES = 4096;

// The finding stores the check pointer, not a copy of the name, so the text must outlive the
// report. Every caller here passes a string literal.
void add(Report& r, FindingLevel level, const char* check, std::string detail) {
    r.findings.push_back(Finding{level, check, std::move(detail)});
}

// Any value not held as an unsigned integer counts as missing, so a negative number or a quoted
// "42" gives nullopt.
std::optional<std::uint64_t> non_negative(const Value* v) {
    if (v != nullptr && v->kind() == Kind::u64) return v->as_u64();
    return std::nullopt;
}

// The pointer refers into the record, so it must not be used after the record is gone. Null stands
// for both a missing member and one that is not a string.
const std::string* text_member(const Value& record, std::string_view key) {
    const Value* v = record.find(key);
    return v != nullptr && v->kind() == Kind::string ? &v->as_string() : nullptr;
}

// "pid 123": the number, when it is an unsigned 32-bit decimal with an
// optional "+".
std::optional<std::uint32_t> lock_pid(std::string_view text) {
    if (text.size() <= 3 || !text.starts_with("pid ")) return std::nullopt;
    // Trimming again after the prefix allows extra spaces: "pid   +77" becomes "+77" here and "77"
    // on the next line.
    std::string_view digits = types::trim_white_space(text.substr(4));
    if (digits.starts_with('+')) digits.remove_prefix(1);
    // UINT32_MAX, 4294967295, has ten digits. The length limit keeps the 64-bit sum from
    // overflowing, and the range test after the loop rejects ten-digit values that are still too
    // large, such as 9999999999.
    if (digits.empty() || digits.size() > 10) return std::nullopt;
    std::uint64_t v = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (v > UINT32_MAX) return std::nullopt;
    return static_cast<std::uint32_t>(v);
}

// Compares the file's size with the length recorded as validated. With 1048576 bytes committed, a
// file of 1050112 is "1.5 KB beyond" and only a Note, since a running node appends ahead of its
// record. A file of 1048064 is "512 B shorter" and a Fail, because validated data is gone. Each
// subtraction sits in the branch that knows which side is larger, so the unsigned result cannot
// wrap.
void check_blocks(Report& r, const std::filesystem::path& dir, std::optional<std::uint64_t> committed) {
    const auto found = storage::size_of(dir / "blocks.bin");
    if (!found) {
        add(r, FindingLevel::Warn, "blocks.bin", "chain-meta.json exists but blocks.bin does not");
        return;
    }
    const std::uint64_t size = *found;
    // With no recorded length there is nothing to compare against, so the size is reported as a
    // Note and not as Ok.
    if (!committed) {
        add(r, FindingLevel::Note, "blocks.bin", human_bytes(size) + " (no validation record)");
    } else if (size == *committed) {
        add(r, FindingLevel::Ok, "blocks.bin", human_bytes(size) + " validated, size matches");
    } else if (size > *committed) {
        add(r, FindingLevel::Note, "blocks.bin",
            human_bytes(size - *committed) +
                " beyond the last validated point. Normal while the node is appending; if the node is stopped, the "
                "next start re-verifies that tail.");
    } else {
        add(r, FindingLevel::Fail, "blocks.bin",
            human_bytes(*committed - size) + " shorter than the validated record (" + human_bytes(size) + " of " +
                human_bytes(*committed) + "). The file was truncated or replaced. Keep a copy before any repair.");
    }
}

// A missing network or genesis fails just as a wrong one does, because the directory then cannot
// be tied to the expected chain. A failure does not stop the later checks, so one run shows every
// mismatch.
void check_record(Report& r, const std::filesystem::path& dir, const Value& record) {
    if (const std::string* net = text_member(record, "network")) {
        if (*net != r.network) {
            add(r, FindingLevel::Fail, "network",
                "this directory holds a " + *net + " chain, not " + r.network +
                    ". Point the node at the right directory rather than editing files.");
        } else {
            add(r, FindingLevel::Ok, "network", "chain belongs to " + r.network);
        }
    } else {
        add(r, FindingLevel::Fail, "network", "chain-meta.json names no network");
    }
    if (const std::string* genesis = text_member(record, "genesis_hash")) {
        // The full strings are compared and only the message shortens them. Two hashes that share
        // their first 12 characters still differ here, although they print alike.
        if (*genesis != r.pinned_genesis) {
            add(r, FindingLevel::Fail, "genesis",
                "chain starts at " + short_text(*genesis) + ", this build expects " + short_text(r.pinned_genesis) +
                    ". That is a different chain, not an older copy of this one.");
        } else {
            add(r, FindingLevel::Ok, "genesis", "matches this build (" + short_text(*genesis) + ")");
        }
    } else {
        add(r, FindingLevel::Fail, "genesis", "chain-meta.json names no genesis");
    }
    // A missing or unusable block_count is shown as 0. The finding is informational and does not
    // affect the exit status.
    add(r, FindingLevel::Note, "height",
        std::to_string(non_negative(record.find("block_count")).value_or(0)) + " blocks on disk");
    // Only a JSON true counts as pruned. False, an absent member or the string "true" adds no
    // finding.
    if (const Value* pruned = record.find("pruned");
        pruned != nullptr && pruned->kind() == Kind::boolean && pruned->as_bool()) {
        add(r, FindingLevel::Note, "pruned",
            "bodies start at height " + std::to_string(non_negative(record.find("first_height")).value_or(0)) +
                ". Fine for relaying; wallets that need full history must use an archive node.");
    }
    // An absent validated_bytes is passed on as nullopt, not as 0, which would make a non-empty
    // blocks.bin look like one long unvalidated tail.
    check_blocks(r, dir, non_negative(record.find("validated_bytes")));
}

// Reads the pid from the lock file and probes for that process. Every outcome is a Note, so the
// lock alone cannot make the report fail.
void check_lock(Report& r, const std::filesystem::path& dir) {
    auto bytes = storage::read_file_bounded(dir / ".corvantis-lock", MAX_LOCK_BYTES);
    // This view points into bytes, which must stay alive while it is used. The trimmed text below
    // is a copy.
    const std::string_view raw =
        bytes ? std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()) : std::string_view();
    // The UTF-8 test keeps arbitrary bytes out of the detail, which quotes the lock's content and
    // may end up in a JSON string.
    if (!bytes || !types::is_valid_utf8(raw)) {
        add(r, FindingLevel::Note, "lock", "no lock file — no node has used this directory, or it was cleaned");
        return;
    }
    const std::string text(types::trim_white_space(raw));
    const std::string undetermined =
        "lock file present ('" + text + "'); whether its owner is alive could not be determined here.";
    const auto pid = lock_pid(text);
    // kill takes a signed pid_t. A number above 2147483647 would turn negative in the cast, and
    // negative values address process groups instead of one process.
    if (!pid || *pid > static_cast<std::uint32_t>(INT_MAX)) {
        add(r, FindingLevel::Note, "lock", undetermined);
        return;
    }
    const std::string leftover = "leftover record from pid " + std::to_string(*pid) +
                                 ", which is no longer running. Harmless — the node takes the lock over on start. Do "
                                 "not delete it while anything might be using the directory.";
    // kill with pid 0 addresses the caller's own process group, so the probe would succeed and
    // call the owner alive. Zero has to be settled before it.
    if (*pid == 0) {
        add(r, FindingLevel::Note, "lock", leftover);
        return;
    }
    // Signal 0 only asks whether the process exists. EPERM means it does,
    // under another account.
    if (::kill(static_cast<pid_t>(*pid), 0) == 0 || errno == EPERM) {
        add(r, FindingLevel::Note, "lock",
            "pid " + std::to_string(*pid) + " is running and owns this directory. This kit does not touch it.");
    } else if (errno == ESRCH) {
        add(r, FindingLevel::Note, "lock", leftover);
    } else {
        // Any other errno says nothing about whether the process exists, so the finding leaves the
        // question open.
        add(r, FindingLevel::Note, "lock", undetermined);
    }
}

// Seed files that are not there are passed over without a finding. stat follows links, so the mode
// judged is that of the link's target.
void check_seeds(Report& r, const std::filesystem::path& dir) {
    for (const char* name : {"core.seed", "miner.seed", "wallet.seed"}) {
        const std::filesystem::path path = dir / name;
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) continue;
        // Keeps the nine permission bits and drops the file type and set-id bits: 0100640 becomes
        // 0640.
        const unsigned mode = static_cast<unsigned>(st.st_mode) & 0777u;
        char octal[8];
        // NOLINTNEXTLINE(cert-err33-c) a mode masked to 0777 is at most three octal digits.
        std::snprintf(octal, sizeof octal, "%o", mode);
        // The mask covers every group and other bit, write and execute included. 0640 leaves 040
        // and warns; 0600 and 0400 leave 0 and pass.
        if ((mode & 077u) != 0) {
            add(r, FindingLevel::Warn, "permissions",
                std::string(name) + " is readable by others (mode " + octal + "). Run: chmod 600 " + path_text(path));
        } else {
            add(r, FindingLevel::Ok, "permissions", std::string(name) + " is private (mode " + octal + ")");
        }
    }
}

void check_peers(Report& r, const std::filesystem::path& dir) {
    auto bytes = storage::read_file_bounded(dir / "peers.json", MAX_RECORD_BYTES);
    // The peer book is optional: when it cannot be read, most simply because there is none yet,
    // nothing is reported.
    if (!bytes) return;
    auto book = codec::json::parse_value(std::span<const std::uint8_t>(*bytes));
    if (!book) {
        add(r, FindingLevel::Warn, "peers", "peers.json is not valid JSON; the node will rebuild it");
        return;
    }
    std::optional<std::size_t> count;
    // Both a bare array and an object wrapping one are accepted. [a,b,c] counts 3, and
    // {"peers":[a,b],"version":1} counts 2, taken from the first member that holds an array.
    if (book->is_array()) {
        count = book->elements().size();
    } else if (book->is_object()) {
        // Members are held in ascending key order.
        for (const auto& [key, value] : book->members()) {
            if (value.is_array()) {
                count = value.elements().size();
                break;
            }
        }
    }
    // An unset count differs from zero: an empty array reports "0 remembered peers", while an
    // object without any array is only called readable.
    if (count) {
        add(r, FindingLevel::Note, "peers", std::to_string(*count) + " remembered peers");
    } else {
        add(r, FindingLevel::Note, "peers", "peers.json readable");
    }
}

}  // namespace

const char* json_word(FindingLevel level) {
    switch (level) {
        case FindingLevel::Ok: return "ok";
        case FindingLevel::Note: return "note";
        case FindingLevel::Warn: return "warn";
        case FindingLevel::Fail: return "fail";
    }
    // Reached only by a value outside the enumerators, which is then shown as the worst level
    // instead of being hidden.
    return "fail";
}

const char* text_label(FindingLevel level) {
    switch (level) {
        case FindingLevel::Ok: return "  ok  ";
        case FindingLevel::Note: return "  \xC2\xB7   ";
        // The middle dot takes two bytes in UTF-8 but one column, so this label has seven bytes
        // and still lines up with the six-byte ones.
        case FindingLevel::Warn: return " WARN ";
        case FindingLevel::Fail: return " FAIL ";
    }
    return " FAIL ";
}

// Once the directory is known to exist, the lock, seeds and peers are checked even when the chain
// record is absent or broken, since none of them needs it.
types::Result<Report, Error> doctor(types::NetworkId network, const std::filesystem::path& datadir) {
    auto pinned = pinned_genesis(network);
    // Comes before any look at the directory, because without the expected hash no chain record
    // could be judged.
    if (!pinned) return types::fail(std::move(pinned).error());
    Report r{std::string(types::fmt(network)), path_text(datadir), std::move(*pinned), {}};

    struct stat st {};
    if (::stat(datadir.c_str(), &st) != 0) {
        add(r, FindingLevel::Fail, "datadir",
            "cannot be read (" + os_error_text(errno) + "). Nothing else can be checked.");
        return r;
    }
    if (!S_ISDIR(st.st_mode)) {
        add(r, FindingLevel::Fail, "datadir", "exists but is not a directory");
        return r;
    }
    add(r, FindingLevel::Ok, "datadir", "present and readable");

    auto meta = storage::read_file_bounded(datadir / "chain-meta.json", MAX_RECORD_BYTES);
    if (!meta) {
        // Only a missing file is harmless, as in a directory that has not been used yet. Any other
        // read error is a Fail, since a chain may be there that cannot be inspected.
        if (meta.error().os_error == ENOENT) {
            add(r, FindingLevel::Note, "chain-meta",
                "no chain yet — a fresh directory, or a node that has not saved its first block");
        } else {
            add(r, FindingLevel::Fail, "chain-meta", "unreadable (" + meta.error().message() + ")");
        }
    } else if (auto record = codec::json::parse_value(std::span<const std::uint8_t>(*meta)); !record) {
        add(r, FindingLevel::Fail, "chain-meta",
            "chain-meta.json is not valid JSON (" + record.error().message() +
                "). Do not delete it; see the recovery section of docs/NODE-KIT.md.");
    } else {
        // The record declared in the preceding condition is still in scope in this branch, and
        // here it is known to have parsed.
        check_record(r, datadir, *record);
    }
    check_lock(r, datadir);
    check_seeds(r, datadir);
    check_peers(r, datadir);
    return r;
}

std::string report_text(const Report& r) {
    std::string s = "corvantis-vevozev doctor \xC2\xB7 " + r.network + " \xC2\xB7 " + r.datadir + "\n";
    s += "expected genesis " + r.pinned_genesis + "\n\n";
    for (const Finding& f : r.findings) {
        std::string check(f.check);
        // Pads short names so the details line up: "genesis" gets five spaces. A name of 12 bytes
        // or more is kept whole, because resize would otherwise cut it.
        if (check.size() < 12) check.resize(12, ' ');
        s += std::string(text_label(f.level)) + " " + check + " " + f.detail + "\n";
    }
    return s;
}

std::string report_json(const Report& r) {
    std::string s;
    // The sink appends to s, so s must outlive both it and the writer. Keys and values have to
    // alternate and each begin needs its end, or the JSON would be malformed.
    codec::StringSink sink(s);
    codec::json::Writer w(sink, codec::json::Layout::pretty);
    (void)w.begin_object();
    (void)w.key("network");
    (void)w.string(r.network);
    (void)w.key("datadir");
    (void)w.string(r.datadir);
    (void)w.key("pinned_genesis");
    (void)w.string(r.pinned_genesis);
    (void)w.key("findings");
    (void)w.begin_array();
    for (const Finding& f : r.findings) {
        (void)w.begin_object();
        (void)w.key("level");
        (void)w.string(json_word(f.level));
        (void)w.key("check");
        (void)w.string(f.check);
        (void)w.key("detail");
        (void)w.string(f.detail);
        (void)w.end_object();
    }
    (void)w.end_array();
    (void)w.end_object();
    s += '\n';
    return s;
}

types::Result<std::uint8_t, Error> run_doctor(types::NetworkId network, const std::filesystem::path& datadir, bool json,
                                              std::ostream& out) {
    auto report = doctor(network, datadir);
    if (!report) return types::fail(std::move(report).error());
    // The report is printed before the status is worked out, so a directory with failures is still
    // shown in full. Such failures give status 1, not an Error.
    out << (json ? report_json(*report) : report_text(*report));
    bool failed = false;
    // Only Fail raises the status. A report whose worst finding is a Warn, such as a seed file
    // readable by others, still exits with 0.
    for (const Finding& f : report->findings) failed = failed || f.level == FindingLevel::Fail;
    return std::uint8_t{failed ? std::uint8_t{1} : std::uint8_t{0}};
}

}  // namespace vevozev
