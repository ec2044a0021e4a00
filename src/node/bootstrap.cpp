/*
 * Fetches a description of a published chain archive, checks it, downloads the archive or its
 * checkpoint snapshot into a directory, and swaps the replayed archive into a running node. The
 * description is parsed into a Manifest, and archive_url or checkpoint_request then turns it into
 * a URL and the size and digest to expect. download_from streams that URL into a part file,
 * hashing as it writes, and gives the file its done name once length and digest agree, so an
 * interrupted transfer can resume. NodeHandle::adopt_chain_archive then replays the done file
 * without the node lock and takes the lock again for the swap. Errors travel as text in the
 * Result, and long loops poll a cancel flag.
 */
#include "node/bootstrap.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <map>
#include <set>
#include <system_error>
#include <vector>

#include "codec/json/read.h"
#include "node/node.h"
#include "p2p/address.h"
#include "storage/chain_store.h"
#include "storage/file_ops.h"

namespace node::bootstrap {

namespace fs = std::filesystem;
namespace json = codec::json;

namespace {

std::string sys_error(int e) { return storage::IoError::from_errno(e).message(); }

// Checks the form of a digest only: 64 hex digits in either case. Letter case is left open here
// because the digest comparisons go through equal_ignoring_ascii_case.
bool is_hex64(std::string_view s) {
    if (s.size() != 64) return false;
    for (char c : s) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // Shifts only A to Z, independent of the locale: 'C' is 67, so 67 - 65 + 97 gives 99, 'c'.
    // Other bytes compare as they are.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The members of an object, refusing repeats.
types::Result<std::map<std::string, const json::Content*>, std::string> members_of(const json::Content& v) {
    // The map holds pointers into `v`, so the parsed value must outlive every use of the map.
    std::map<std::string, const json::Content*> out;
    for (const auto& [key, value] : v.members()) {
        // emplace does not overwrite, so a repeated key shows as a failed insert. Refusing it
        // avoids a silent choice between two values for one field.
        if (!out.emplace(key, &value).second) return types::fail("duplicate field `" + key + "`");
    }
    return out;
}

// A null pointer stands for an absent field, which lets the object and array forms share this
// check. Absent and wrongly typed fields give different messages.
types::Result<std::string, std::string> string_at(const json::Content* v, const char* name) {
    if (v == nullptr) return types::fail(std::string("missing field `") + name + "`");
    if (v->kind() != json::Kind::string) return types::fail(std::string("invalid type for `") + name + "`");
    return v->as_string();
}

// Accepts only what the parser holds as an unsigned 64-bit integer; a number of another kind is an
// invalid type and is not converted. Ranges are left to the later checks.
types::Result<std::uint64_t, std::string> u64_at(const json::Content* v, const char* name) {
    if (v == nullptr) return types::fail(std::string("missing field `") + name + "`");
    if (v->kind() != json::Kind::u64) return types::fail(std::string("invalid type for `") + name + "`");
    return v->as_u64();
}

// Accepts an object or an array of exactly four elements and settles both into the same four
// pointers before any type is checked. Only presence and type are tested here; the values are
// judged by CheckpointAsset::check when checkpoint_request runs.
types::Result<CheckpointAsset, std::string> read_checkpoint(const json::Content& v) {
    const json::Content* file = nullptr;
    const json::Content* height = nullptr;
    const json::Content* bytes = nullptr;
    const json::Content* sha = nullptr;
    if (v.kind() == json::Kind::object) {
        auto m = members_of(v);
        if (!m) return types::fail(m.error());
        auto at = [&](const char* k) -> const json::Content* {
            auto it = m->find(k);
            return it == m->end() ? nullptr : it->second;
        };
        file = at("file");
        height = at("height");
        bytes = at("bytes");
        sha = at("sha256");
    } else if (v.kind() == json::Kind::array) {
        const auto& e = v.elements();
        if (e.size() != 4) return types::fail(std::string("invalid length, expected 4 elements"));
        height = &e[0];
        file = &e[1];
        bytes = &e[2];
        sha = &e[3];
    } else {
        return types::fail(std::string("invalid type, expected struct CheckpointAsset"));
    }
    CheckpointAsset a;
    auto f = string_at(file, "file");
    if (!f) return types::fail(f.error());
    auto h = u64_at(height, "height");
    if (!h) return types::fail(h.error());
    auto b = u64_at(bytes, "bytes");
    if (!b) return types::fail(b.error());
    auto s = string_at(sha, "sha256");
    if (!s) return types::fail(s.error());
    // Aggregate initialisation follows the declaration order of CheckpointAsset: file, height,
    // bytes, sha256. Reordering those members would need the same change here.
    return CheckpointAsset{*f, *h, *b, *s};
}

// Feeds the rest of an open file into `st`; gives the bytes fed.
types::Result<std::uint64_t, std::string> hash_into(int fd, crypto_hash_sha256_state& st,
                                                    const std::atomic<bool>& cancel) {
    std::vector<std::uint8_t> buf(kChunk);
    std::uint64_t total = 0;
    for (;;) {
        // Polled before each read, so a cancel during the hashing of a large file waits for one
        // chunk at most.
        if (cancel.load()) return types::fail(std::string("download cancelled"));
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0) return types::fail(sys_error(errno));
        // Reading starts at the descriptor's current position and the state is not finalised, so
        // the caller can go on feeding it; download_from relies on this to continue a part file's
        // hash with network bytes.
        if (n == 0) return total;
        crypto_hash_sha256_update(&st, buf.data(), static_cast<unsigned long long>(n));
        total += static_cast<std::uint64_t>(n);
    }
}

// Finalises the state, so it can be called once per hash; the state must be initialised again
// before further use.
std::string hex_of(crypto_hash_sha256_state& st) {
    std::array<std::uint8_t, crypto_hash_sha256_BYTES> d{};
    crypto_hash_sha256_final(&st, d.data());
    return types::to_hex(d.data(), d.size());
}

// Repeats fsync when a signal interrupts it; any other error is returned to the caller.
types::Result<void, std::string> full_flush(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return types::fail(sys_error(errno));
    }
    return {};
}

}  // namespace

// The body limit set here is a starting value: fetch_from and download_from copy the options they
// are given and put in a limit of their own.
https::Options agent() {
    https::Options o;
    o.connect_timeout_ms = 15'000;
    o.read_timeout_ms = 45'000;
    o.deadline_ms = 0;
    o.max_body_bytes = static_cast<std::size_t>(kMaxArchiveBytes) + 1;
    return o;
}

// Reads the description from an object or from a positional array. Both forms fill the same
// name-to-value map, so the field checks below exist once. The first seven fields are required;
// the checkpoint is optional. Only structure and types are settled here, and check() judges the
// values.
types::Result<Manifest, std::string> Manifest::parse(std::string_view text,
                                                     const std::function<void(std::string)>& warn) {
    auto value = json::parse_content(text);
    if (!value) return types::fail("the archive description is not valid: " + value.error().message());
    auto invalid = [](const std::string& why) { return types::fail("the archive description is not valid: " + why); };
    static constexpr const char* kNames[] = {
        "network", "height", "tip", "genesis", "archive", "archive_bytes", "blocks_bin_sha256", "checkpoint"};
    std::map<std::string, const json::Content*> at;
    if (value->kind() == json::Kind::object) {
        auto m = members_of(*value);
        if (!m) return invalid(m.error());
        at = std::move(*m);
    } else if (value->kind() == json::Kind::array) {
        const auto& e = value->elements();
        if (e.size() != 7 && e.size() != 8) return invalid("invalid length, expected 7 or 8 elements");
        // Position i takes the name kNames[i], so the order of that table is part of the format.
        // With seven elements "checkpoint" gets no entry and reads as absent; the length test
        // above keeps i within the eight names.
        for (std::size_t i = 0; i < e.size(); ++i) at[kNames[i]] = &e[i];
    } else {
        return invalid("invalid type, expected struct Manifest");
    }
    auto get = [&](const char* k) -> const json::Content* {
        auto it = at.find(k);
        return it == at.end() ? nullptr : it->second;
    };
    Manifest m;
    auto network = string_at(get("network"), "network");
    if (!network) return invalid(network.error());
    auto height = u64_at(get("height"), "height");
    if (!height) return invalid(height.error());
    auto tip = string_at(get("tip"), "tip");
    if (!tip) return invalid(tip.error());
    auto genesis = string_at(get("genesis"), "genesis");
    if (!genesis) return invalid(genesis.error());
    auto archive = string_at(get("archive"), "archive");
    if (!archive) return invalid(archive.error());
    auto bytes = u64_at(get("archive_bytes"), "archive_bytes");
    if (!bytes) return invalid(bytes.error());
    auto sha = string_at(get("blocks_bin_sha256"), "blocks_bin_sha256");
    if (!sha) return invalid(sha.error());
    m.network = *network;
    m.height = *height;
    m.tip = *tip;
    m.genesis = *genesis;
    m.archive = *archive;
    m.archive_bytes = *bytes;
    m.blocks_bin_sha256 = *sha;
    // An absent checkpoint and an explicit null mean the same. A malformed one costs only a
    // warning, since the archive fields are complete without it; the manifest is then returned
    // with no checkpoint.
    if (const auto* cp = get("checkpoint"); cp != nullptr && cp->kind() != json::Kind::null) {
        auto asset = read_checkpoint(*cp);
        if (asset) {
            m.checkpoint = std::move(*asset);
        } else if (warn) {
            warn("ignoring malformed optional checkpoint descriptor: " + asset.error());
        }
    }
    return m;
}

types::Result<Manifest, std::string> Manifest::fetch_from(const std::string& url, const https::Options& http,
                                                          const std::function<void(std::string)>& warn) {
    if (p2p::privacy_lockdown_enabled()) return types::fail(std::string(kLockdownRefusal));
    https::Options o = http;
    // One byte above the limit lets a body of exactly kMaxDescriptionBytes + 1 arrive and be
    // refused by the size test below, while larger ones end in the client's own error.
    o.max_body_bytes = kMaxDescriptionBytes + 1;
    auto r = https::get(url, o);
    if (!r) {
        // This matches the wording of the https client's error. Changing that text would turn the
        // message into the general read failure; download_from depends on the same prefix.
        if (r.error().starts_with("response body exceeds")) {
            return types::fail(std::string("the archive description is implausibly large"));
        }
        return types::fail("could not read the archive description: " + r.error());
    }
    if (r->body.size() > kMaxDescriptionBytes) {
        return types::fail(std::string("the archive description is implausibly large"));
    }
    return parse(r->body, warn);
}

// Tests the values that parse() left open: network, genesis block, file name, digest form and
// size. archive_url calls it before building a URL, because the file name is appended to the base
// as it stands.
types::Result<void, std::string> Manifest::check(std::string_view genesis_hex) const {
    if (network != "mainnet") return types::fail("the archive is for " + network + ", not mainnet");
    if (!equal_ignoring_ascii_case(genesis, genesis_hex)) {
        return types::fail(std::string("the archive is for a chain with a different genesis block"));
    }
    static constexpr std::string_view kPrefix = "corvantis-chain-";
    const std::string_view a = archive;
    // The prefix has 16 characters and the suffix 4, so a minimum of 21 leaves at least one
    // character between them, as in "corvantis-chain-7.bin", and 60 leaves at most 40.
    bool name_ok = a.size() >= 21 && a.size() <= 60 && a.starts_with(kPrefix) && a.ends_with(".bin");
    if (name_ok) {
        // Runs only after the length test, so the subtraction cannot wrap. Allowing just digits
        // and '-' keeps path separators, dots and query characters out of the URL.
        for (char c : a.substr(kPrefix.size(), a.size() - kPrefix.size() - 4)) {
            name_ok = name_ok && ((c >= '0' && c <= '9') || c == '-');
        }
    }
    if (!name_ok) return types::fail(std::string("the archive has an unexpected file name"));
    if (!is_hex64(blocks_bin_sha256))
        return types::fail(std::string("the archive description carries no usable checksum"));
    // Both bounds are inclusive. download_from later takes this number as the exact length, not as
    // an estimate.
    if (archive_bytes < kMinArchiveBytes || archive_bytes > kMaxArchiveBytes) {
        return types::fail(std::string("the archive description states an implausible size"));
    }
    return {};
}

types::Result<std::string, std::string> Manifest::archive_url(std::string_view genesis_hex,
                                                              const std::string& base) const {
    if (p2p::privacy_lockdown_enabled()) return types::fail(std::string(kLockdownRefusal));
    if (auto c = check(genesis_hex); !c) return types::fail(c.error());
    return base + archive;
}

// Has three outcomes: an error, an empty optional when no checkpoint is to be used, or a URL with
// the manifest to download it by. A present descriptor is checked before its height is compared,
// so an invalid one is an error even when the height would not have matched.
types::Result<std::optional<std::pair<std::string, Manifest>>, std::string> Manifest::checkpoint_request(
    const std::function<const char*(const char*)>& getenv_fn, const std::string& base, std::uint64_t at_height) const {
    if (p2p::privacy_lockdown_enabled()) return types::fail(std::string(kLockdownRefusal));
    using Out = std::optional<std::pair<std::string, Manifest>>;
    // The variable's presence is enough to turn the checkpoint off; its value is not read.
    if (getenv_fn && getenv_fn("CORVANTIS_NO_ASSUME_VALID") != nullptr) return Out{};
    if (!checkpoint) return Out{};
    if (auto c = checkpoint->check(); !c) return types::fail(c.error().message());
    if (checkpoint->height != at_height) return Out{};
    // The copy keeps the other fields, including the archive name, and replaces size and digest.
    // Those two are what download_from and file_matches read from a request, so both serve archive
    // and checkpoint alike.
    Manifest request = *this;
    request.archive_bytes = checkpoint->bytes;
    request.blocks_bin_sha256 = checkpoint->sha256;
    return Out{std::make_pair(base + checkpoint->file, std::move(request))};
}

// False means the file was read and differs; an error means it could not be judged, through an I/O
// failure or a cancel. Callers must keep the two apart, since download_from deletes the file on
// false.
types::Result<bool, std::string> file_matches(const fs::path& path, const Manifest& request,
                                              const std::atomic<bool>& cancel) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return types::fail(sys_error(errno));
    storage::FileHandle file(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return types::fail(sys_error(errno));
    // The size is compared first, so a file of the wrong length is turned down without hashing it.
    if (static_cast<std::uint64_t>(st.st_size) != request.archive_bytes) return false;
    crypto_hash_sha256_state h;
    crypto_hash_sha256_init(&h);
    auto fed = hash_into(fd, h, cancel);
    if (!fed) return types::fail(fed.error());
    return equal_ignoring_ascii_case(hex_of(h), request.blocks_bin_sha256);
}

// Returns the done file at once if it matches the request; otherwise it resumes or restarts the
// part file. The part is kept after a cancel, an interruption or an early end, so the next call
// can go on from it, and is removed when its content is known to be wrong: too long, or complete
// with another digest.
types::Result<fs::path, std::string> download_from(const std::string& url, const Manifest& request, const fs::path& dir,
                                                   const std::atomic<bool>& cancel, const Progress& progress,
                                                   const https::Options& http) {
    const std::uint64_t expected = request.archive_bytes;
    auto report = [&](std::uint64_t d) {
        if (progress) progress(d, expected);
    };
    if (auto made = storage::create_dirs(dir); !made) return types::fail(made.error().message());
    const fs::path done_path = dir / kDoneFile;
    const fs::path part = dir / kPartFile;
    std::error_code ec;
    if (fs::exists(done_path, ec)) {
        auto m = file_matches(done_path, request, cancel);
        if (!m) return types::fail(m.error());
        if (*m) {
            report(expected);
            return done_path;
        }
        // The file under the done name belongs to a different request or is damaged. It goes
        // before the download begins, so the name does not stand for content that failed the
        // check.
        if (::unlink(done_path.c_str()) != 0) return types::fail(sys_error(errno));
    }

    crypto_hash_sha256_state h;
    crypto_hash_sha256_init(&h);
    std::uint64_t offset = 0;
    if (const int fd = ::open(part.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
        storage::FileHandle file(fd);
        struct stat st {};
        if (::fstat(fd, &st) != 0) return types::fail(sys_error(errno));
        const auto size = static_cast<std::uint64_t>(st.st_size);
        // Only a part shorter than the expected size can be continued. An empty, full-length or
        // longer one leaves offset at 0, and the file is truncated when the first bytes arrive.
        if (size > 0 && size < expected) {
            auto fed = hash_into(fd, h, cancel);
            if (!fed) return types::fail(fed.error());
            // The count hashed must equal the size from fstat, because offset, hash state and file
            // length have to describe the same bytes. If they differ, the hash is reset and the
            // download starts from zero.
            if (*fed == size) {
                offset = size;
            } else {
                crypto_hash_sha256_init(&h);
            }
        }
    }

    https::Options o = http;
    if (offset > 0) o.range = std::to_string(offset) + "-";
    // With 1000 bytes expected and 400 on disk, the range is "400-" and the limit 601. A 601st
    // byte can then reach the sink, where 400 + 601 exceeds 1000 and sets too_much.
    o.max_body_bytes = static_cast<std::size_t>(expected - offset) + 1;  // one byte more tells "too much"
    o.cancelled = [&cancel] { return cancel.load(); };

    storage::FileHandle out;
    std::uint64_t done = offset;
    bool opened = false;
    bool too_much = false;
    std::string open_error;
    std::string write_error;
    report(offset);
    auto sink = [&](long status, std::string_view bytes) -> bool {
        // The file is opened on the first call, not before the request, so a connection that fails
        // earlier leaves an existing part untouched.
        if (!opened) {
            opened = true;
            // Only status 206 says that the server honoured the range. For any other status the
            // body is taken to start at byte zero, so the file is truncated and the hash and
            // count, which already covered the old part, are reset with it.
            const bool append = offset > 0 && status == 206;
            if (!append) {
                crypto_hash_sha256_init(&h);
                done = 0;
            }
            const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
            const int fd = ::open(part.c_str(), flags, 0666);
            if (fd < 0) {
                open_error = sys_error(errno);
                return false;
            }
            out = storage::FileHandle(fd);
        }
        // Tested before hashing and writing, so the part file does not grow beyond the expected
        // size.
        if (done + bytes.size() > expected) {
            too_much = true;
            return false;
        }
        done += bytes.size();
        crypto_hash_sha256_update(&h, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
        if (auto w = storage::write_all(out, std::span<const std::uint8_t>(p, bytes.size()), part, {}); !w) {
            write_error = w.error().message();
            return false;
        }
        report(done);
        return !cancel.load();
    };
    auto got = https::get_streamed(url, o, sink);
    // The reasons recorded by the sink come before `got`, so the caller learns the specific cause,
    // such as a full disk, and not just that the transfer ended.
    if (!open_error.empty()) return types::fail(open_error);
    if (!write_error.empty()) return types::fail(write_error);
    if (too_much || (!got && got.error().starts_with("response body exceeds"))) {
        out.reset();
        fs::remove(part, ec);
        return types::fail(std::string("the server sent more than the archive is supposed to hold"));
    }
    if (cancel.load()) {
        // Flushed even on a cancel, because the bytes kept here are what the next call resumes
        // from.
        if (out.is_open()) CV_TRY(full_flush(out.fd()));
        return types::fail(std::string("download cancelled"));
    }
    if (!got) {
        // The sink was not called, so nothing was written and any earlier part is still there to
        // resume.
        if (!opened) return types::fail("could not download the chain archive: " + got.error());
        (void)full_flush(out.fd());
        return types::fail("the download was interrupted after " + std::to_string(done) + " of " +
                           std::to_string(expected) + " bytes: " + got.error());
    }
    if (!opened) {
        // An empty body: the part file is (re)started empty.
        const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) return types::fail(sys_error(errno));
        out = storage::FileHandle(fd);
        done = 0;
        crypto_hash_sha256_init(&h);
    }
    // The data is flushed and the file closed before the rename, so the done name is not given to
    // bytes that are still waiting to be written.
    CV_TRY(full_flush(out.fd()));
    out.reset();
    // A short body can end without a transfer error, so the count is compared as well. The part
    // stays for the next call.
    if (done != expected) {
        return types::fail("the download stopped early (" + std::to_string(done) + " of " + std::to_string(expected) +
                           " bytes)");
    }
    if (!equal_ignoring_ascii_case(hex_of(h), request.blocks_bin_sha256)) {
        // Resuming from these bytes could not lead to the right digest, so the part is removed and
        // the next call begins at zero.
        fs::remove(part, ec);
        return types::fail(std::string("the downloaded archive does not match its checksum"));
    }
    // Both names lie in the same directory, so the rename is a single step: the done name appears
    // with the whole, checked file behind it.
    if (::rename(part.c_str(), done_path.c_str()) != 0) return types::fail(sys_error(errno));
    return done_path;
}

// Works on a best-effort basis: errors are ignored and a missing directory is fine. Any part file
// goes too, so a later download starts from the beginning.
void discard(const fs::path& dir) {
    std::error_code ec;
    fs::remove_all(dir, ec);
}

}  // namespace node::bootstrap

namespace node {

// Works in two locked steps with the replay between them: the first reads the network, the second
// checks again and swaps the chain. The node keeps running during the replay, so nothing learned
// in the first step may be relied on in the second.
types::Result<void, std::string> NodeHandle::adopt_chain_archive(const std::filesystem::path& dir,
                                                                 const bootstrap::Progress& progress) {
    types::NetworkId network{};
    {
        PoisonLock lock(inner->mu);
        if (lock.poisoned()) return types::fail(std::string("node state lock poisoned"));
        if (inner->inner.loading) return types::fail(std::string("chain is still loading from disk"));
        network = inner->inner.network;
    }
    // Only the block file counts: a commit record or an identity beside it
    // would let the loader trust the archive without replaying it.
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        if (e.path().filename() != bootstrap::kDoneFile) std::filesystem::remove_all(e.path(), ec);
    }
    storage::StoreOptions store = inner->store_options();
    // The callback captures its own copy of `stop`, not `this`, and lets a shutdown request reach
    // the loader during a long replay.
    store.stop = [s = stop] { return s->requested(); };
    auto loaded = storage::ChainStore::load_or_new_with_progress(dir, network, progress, store);
    if (!loaded) return types::fail(loaded.error().message());
    if (chain_block_count(*loaded) == 0) return types::fail(std::string("the archive holds no blocks"));
    if (stop->requested()) return types::fail(std::string("the node is shutting down"));

    // Declared outside the locked block so that the request to peers, the log line and the error
    // return happen after the lock is released.
    std::function<void()> ask_peers;
    std::uint64_t count = 0;
    std::uint64_t next = 0;
    std::optional<std::string> late_error;
    {
        PoisonLock lock(inner->mu);
        if (lock.poisoned()) return types::fail(std::string("node state lock poisoned"));
        NodeInner& n = inner->inner;
        if (n.loading) return types::fail(std::string("chain is still loading from disk"));
        // Compared by total work, not by block count, and under the lock, because the node's chain
        // may have grown during the replay. Equal work is refused too, so a swap has to bring a
        // gain.
        if (!(loaded->total_work > n.chain.total_work)) {
            return types::fail("the archive is not ahead of the chain this node already has (" +
                               std::to_string(chain_block_count(n.chain)) + " blocks here, " +
                               std::to_string(chain_block_count(*loaded)) + " in the archive)");
        }
        const std::uint64_t now = inner->clocks.wall();
        // `loaded` is moved from here, so the counts below are read from n.chain. The side blocks,
        // sync cursor, fork state and mempool belonged to the replaced chain and are reset under
        // the same lock, so no other lock holder sees them paired with the new one.
        n.chain = std::move(*loaded);
        n.side_blocks.clear();
        n.ibd_cursor = next_needed_height(n.chain);
        n.stalled_on_fork.store(false);
        n.fork_rewind.store(0);
        n.hold_since = now;
        n.mempool = consensus::Mempool{};
        n.bump_tip(now, inner->log);
        // The new chain is already in place in memory, so an error from here on is reported but
        // does not undo the swap. It is held in late_error to let the remaining steps under the
        // lock finish.
        if (auto p = n.persist(inner->log, inner->store_options()); !p) late_error = p.error().message();
        if (n.chain.first_height == 0) {
            const auto stale = n.datadir / storage::kCheckpointArchiveV3;
            // A file that is already absent is no error, and an earlier persist failure keeps its
            // place as the one reported.
            if (::unlink(stale.c_str()) != 0 && errno != ENOENT && !late_error) {
                late_error = storage::IoError::from_errno(errno).message();
            }
        }
        count = chain_block_count(n.chain);
        next = n.ibd_cursor;
        if (inner->services && inner->services->request_blocks_from)
            ask_peers = inner->services->request_blocks_from(n, next);
    }
    // After a late error the peers are not asked for blocks and the success line is not logged,
    // although the node already holds the new chain.
    if (late_error) return types::fail(*late_error);
    if (ask_peers) ask_peers();
    inner->log.info("continuing from a chain archive: " + std::to_string(count) + " blocks, next height " +
                    std::to_string(next));
    return {};
}

}  // namespace node
