#include "wallet/wallet.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <string_view>
#include <thread>

#include "codec/try.h"
#include "storage/datadir.h"
#include "types/hash256.h"
#include "types/hex.h"
#include "types/utf8.h"
#include "wallet/hex.h"

namespace wallet {

namespace {

using K = WalletErrorKind;

// Every operating-system error about a file names the file, once: a text
// that already carries the path (the storage layer's own refusals) is kept.
WalletError path_io_error(const std::filesystem::path& path, const storage::IoError& e) {
    std::string text = e.message();
    const std::string named = path.string();
    if (text.find(named) == std::string::npos) text = named + ": " + text;
    return WalletError::io(std::move(text));
}
WalletError path_error(const std::filesystem::path& path, int e) {
    return path_io_error(path, storage::IoError::from_errno(e));
}
WalletError linked(const std::filesystem::path& path) {
    WalletError e = WalletError::of(K::LinkedFile);
    e.text = path.string();
    return e;
}

// Whether an entry exists, without following a final link; errors other than
// not-found are returned.
types::Result<bool, WalletError> exists_nofollow(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) return true;
    if (errno == ENOENT) return false;
    return types::fail(path_error(path, errno));
}

// A plain file of our own, read whole: a symbolic link, a file with a second
// hard link and anything not regular are refused, as is a file above
// `max_bytes`. The text must be UTF-8.
types::Result<std::string, WalletError> read_private_text(const std::filesystem::path& path, std::size_t max_bytes,
                                                          WalletErrorKind too_large) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (errno == ELOOP) return types::fail(linked(path));
        return types::fail(path_error(path, errno));
    }
    storage::FileHandle file(fd);
    struct stat st {};
    if (::fstat(file.fd(), &st) != 0) return types::fail(path_error(path, errno));
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return types::fail(linked(path));
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return types::fail(WalletError::of(too_large));
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        auto n = storage::read_some(file, reinterpret_cast<std::uint8_t*>(text.data()) + got, text.size() - got);
        if (!n) {
            wipe_text(text);
            return types::fail(path_io_error(path, n.error()));
        }
        if (*n == 0) break;
        got += *n;
    }
    text.resize(got);
    if (!types::is_valid_utf8(text)) {
        wipe_text(text);
        return types::fail(path_io_error(path, storage::IoError::invalid_utf8()));
    }
    return text;
}

// The seed file holds 64 digits and maybe white space; anything near this
// size is not a seed.
constexpr std::size_t kMaxSeedFileBytes = 64 * 1024;

types::Result<void, WalletError> fill_random(std::span<std::uint8_t> out) {
    std::size_t got = 0;
    while (got < out.size()) {
        const ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return types::fail(WalletError::of(K::RandomUnavailable));
        }
        got += static_cast<std::size_t>(n);
    }
    return {};
}

std::filesystem::path with_suffix(const std::filesystem::path& dir, std::string_view name, std::string_view suffix) {
    std::string file(name);
    file += suffix;
    return dir / file;
}

types::Result<Wallet, WalletError> from_document(StateDocument& doc) {
    CV_TRY(doc.db.swap_journal.validate());
    if (doc.v != 1) return types::fail(WalletError::of(K::UnsupportedStateVersion));
    const std::optional<types::NetworkId> network = types::parse_network(doc.network);
    if (!network) return types::fail(WalletError::of(K::UnknownNetwork));
    crypto::SecretBytes32 seed;
    if (auto decoded = decode_hex_exact(doc.seed, seed.get()); !decoded) {
        return types::fail(WalletError::with_cause(K::SeedLength, decoded.error()));
    }
    Wallet w;
    w.db = std::move(doc.db);
    w.keys = crypto::WalletKeys::from_seed(seed.get());
    w.legacy = false;
    w.network = *network;
    return w;
}

// A directory that cannot be examined is created, with every missing parent,
// each with mode 0700 (set after creation, whatever the umask).
types::Result<void, WalletError> make_private_dirs(const std::filesystem::path& dir) {
    struct stat st {};
    if (dir.empty() || ::stat(dir.c_str(), &st) == 0) return {};
    std::filesystem::path at;
    for (const std::filesystem::path& part : dir) {
        at /= part;
        if (::stat(at.c_str(), &st) == 0) continue;
        if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) return types::fail(path_error(at, errno));
        if (::chmod(at.c_str(), 0700) != 0) return types::fail(path_error(at, errno));
    }
    return {};
}

// Holds off SIGINT, SIGTERM and SIGHUP for its life: a Ctrl-C during the
// write, sync and rename of a save takes effect right after it, so the
// signal never leaves a temporary behind. SIGKILL is not stopped; open_at
// deals with what that leaves.
class StopSignalsHeld {
public:
    StopSignalsHeld() {
        sigset_t stop;
        sigemptyset(&stop);
        sigaddset(&stop, SIGINT);
        sigaddset(&stop, SIGTERM);
        sigaddset(&stop, SIGHUP);
        held_ = ::pthread_sigmask(SIG_BLOCK, &stop, &before_) == 0;
    }
    StopSignalsHeld(const StopSignalsHeld&) = delete;
    StopSignalsHeld& operator=(const StopSignalsHeld&) = delete;
    ~StopSignalsHeld() {
        if (held_) (void)::pthread_sigmask(SIG_SETMASK, &before_, nullptr);
    }

private:
    sigset_t before_{};
    bool held_ = false;
};

// Why the database at `db_path` is not a whole wallet database, or nothing
// when it is one.
std::optional<std::string> unreadable_database(const std::filesystem::path& db_path) {
    auto text = read_private_text(db_path, MAX_STATE_BYTES, K::DatabaseDamaged);
    if (!text) return text.error().message();
    auto parsed = WalletFile::deserialize(*text);
    wipe_text(*text);
    if (!parsed) return parsed.error().message();
    return std::nullopt;
}

// A temporary beside a database that reads whole is a save of ours that was
// killed before its rename: the database is the last completed save. The
// temporary is kept, under a name no save uses, for whoever wants to look;
// its new path is returned. Beside a database that does not read, nothing
// is touched and the refusal names both files.
types::Result<std::filesystem::path, WalletError> set_aside_interrupted_save(const std::filesystem::path& tmp,
                                                                             const std::filesystem::path& db_path) {
    if (auto why = unreadable_database(db_path)) {
        WalletError e = WalletError::with_cause(K::UnfinishedSave, *why);
        e.text = tmp.string();
        e.text2 = db_path.string();
        return types::fail(std::move(e));
    }
    const auto seconds = static_cast<long long>(std::time(nullptr));
    std::filesystem::path stem = tmp;
    stem += ".interrupted-" + std::to_string(seconds < 0 ? 0 : seconds);
    // Never over an earlier one: a second kill within the same second takes
    // the next free number after the name.
    std::filesystem::path aside = stem;
    int rc = -1;
    for (int n = 2; n <= 100; ++n) {
        rc = ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE);
        if (rc == 0 || errno != EEXIST) break;
        aside = stem;
        aside += "." + std::to_string(n);
    }
    if (rc != 0) {
        WalletError e = WalletError::with_cause(K::UnfinishedSave, path_error(aside, errno).cause);
        e.text = tmp.string();
        e.text2 = db_path.string();
        return types::fail(std::move(e));
    }
    if (auto synced = storage::sync_dir_with(tmp.parent_path(), {}); !synced) {
        return types::fail(path_io_error(tmp.parent_path(), synced.error()));
    }
    return aside;
}

}  // namespace

types::Result<bool, WalletError> vault_required(const std::filesystem::path& dir, std::string_view seed_name) {
    return exists_nofollow(with_suffix(dir, seed_name, ".vault"));
}

std::string_view limit_text_bytes(std::string_view text, std::size_t limit) noexcept {
    if (text.size() <= limit) return text;
    std::size_t end = limit;
    // Back up over continuation bytes to the start of the character cut.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

types::Result<crypto::Scalar, WalletError> OwnedOutput::scalar(std::string_view hex) {
    std::vector<std::uint8_t> bytes;
    if (auto decoded = decode_hex(hex, bytes); !decoded) {
        return types::fail(WalletError::with_cause(K::BadScalarHex, decoded.error()));
    }
    if (bytes.size() != 32) {
        crypto::wipe(bytes.data(), bytes.size());
        return types::fail(WalletError::of(K::ScalarLength));
    }
    const auto scalar = crypto::Scalar::from_canonical(std::span<const std::uint8_t, 32>(bytes.data(), 32));
    crypto::wipe(bytes.data(), bytes.size());
    if (!scalar) return types::fail(WalletError::of(K::NonCanonicalScalar));
    return *scalar;
}

namespace {

// The process named in a held lock file, 0 when it names none.
std::uint64_t lock_holder(int fd) {
    std::array<char, 32> text{};
    const ssize_t n = ::pread(fd, text.data(), text.size() - 1, 0);
    if (n <= 4 || std::string_view(text.data(), 4) != "pid ") return 0;
    std::uint64_t pid = 0;
    for (ssize_t i = 4; i < n && text[static_cast<std::size_t>(i)] >= '0' && text[static_cast<std::size_t>(i)] <= '9';
         ++i) {
        if (pid > UINT32_MAX) return 0;
        pid = pid * 10 + static_cast<std::uint64_t>(text[static_cast<std::size_t>(i)] - '0');
    }
    return pid;
}

}  // namespace

types::Result<WalletLock, WalletError> WalletLock::acquire(const std::filesystem::path& dir, std::string_view seed_name,
                                                           const LockWait& wait) {
    const std::filesystem::path path = with_suffix(dir, seed_name, ".lock");
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (errno == ELOOP) return types::fail(linked(path));
        return types::fail(path_error(path, errno));
    }
    storage::FileHandle file(fd);
    struct stat st {};
    if (::fstat(file.fd(), &st) != 0) return types::fail(path_error(path, errno));
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return types::fail(linked(path));
    const auto deadline = std::chrono::steady_clock::now() + wait.limit;
    bool told = false;
    while (true) {
        int rc;
        do {
            rc = ::flock(file.fd(), LOCK_EX | LOCK_NB);
        } while (rc != 0 && errno == EINTR);
        if (rc == 0) break;
        if (errno != EWOULDBLOCK) return types::fail(path_error(path, errno));
        const std::uint64_t holder = lock_holder(file.fd());
        if (std::chrono::steady_clock::now() >= deadline) {
            WalletError e = WalletError::of(K::WalletInUse);
            e.text = path.string();
            e.a = holder;
            return types::fail(std::move(e));
        }
        if (!told && wait.notice) {
            told = true;
            const std::string who = holder != 0 ? "process " + std::to_string(holder) : "another process";
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait.limit).count();
            wait.notice(path.string() + " is held by " + who + "; waiting up to " + std::to_string(seconds) +
                        " s for it");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Who holds it, for the next program to find it held. Best effort: the
    // lock itself is the flock.
    const std::string pid = "pid " + std::to_string(::getpid()) + "\n";
    if (::ftruncate(file.fd(), 0) == 0) (void)!::pwrite(file.fd(), pid.data(), pid.size(), 0);
    return WalletLock{path, std::move(file)};
}

types::Result<Wallet, WalletError> Wallet::open_at(const std::filesystem::path& dir, types::NetworkId network,
                                                   std::string_view seed_name, const LockWait& wait) {
    CODEC_ASSIGN(const bool vault, vault_required(dir, seed_name));
    if (vault) return types::fail(WalletError::of(K::VaultPresent));

    CV_TRY(make_private_dirs(dir));

    // Held from here on: a second program that opens this wallet waits its
    // turn instead of saving over this one's changes.
    CODEC_ASSIGN(WalletLock held, WalletLock::acquire(dir, seed_name, wait));

    const std::filesystem::path seed_path = dir / std::string(seed_name);
    const std::filesystem::path db_path = with_suffix(dir, seed_name, ".outputs.json");
    CODEC_ASSIGN(const bool has_seed, exists_nofollow(seed_path));
    CODEC_ASSIGN(const bool has_db, exists_nofollow(db_path));
    if (has_db && !has_seed) return types::fail(WalletError::of(K::SeedMissing));
    const std::filesystem::path tmp = with_suffix(dir, seed_name, ".outputs.json.tmp");
    CODEC_ASSIGN(const bool has_tmp, exists_nofollow(tmp));
    std::optional<std::filesystem::path> set_aside;
    if (has_tmp) {
        CODEC_ASSIGN(std::filesystem::path aside, set_aside_interrupted_save(tmp, db_path));
        set_aside = std::move(aside);
    }

    Wallet w;
    w.interrupted_save = std::move(set_aside);
    if (!has_seed) {
        crypto::SecretBytes32 seed;
        CV_TRY(fill_random(seed.get()));
        w.keys = crypto::WalletKeys::from_seed(seed.get());
        std::string hex = types::to_hex(seed.get().data(), seed.get().size());
        auto written = storage::write_secret_file(seed_path, hex);
        wipe_text(hex);
        if (!written) return types::fail(path_io_error(seed_path, written.error()));
    } else {
        CODEC_ASSIGN(std::string text, read_private_text(seed_path, kMaxSeedFileBytes, K::SeedLength));
        const std::string_view digits = types::trim_white_space(text);
        std::vector<std::uint8_t> bytes;
        auto decoded = decode_hex(digits, bytes);
        wipe_text(text);
        if (!decoded) return types::fail(WalletError::with_cause(K::SeedNotHex, decoded.error()));
        if (bytes.size() != 32) {
            crypto::wipe(bytes.data(), bytes.size());
            return types::fail(WalletError::of(K::SeedLength));
        }
        (void)::chmod(seed_path.c_str(), 0600);
        w.keys = crypto::WalletKeys::from_seed(std::span<const std::uint8_t, 32>(bytes.data(), 32));
        crypto::wipe(bytes.data(), bytes.size());
    }

    if (has_db) {
        CODEC_ASSIGN(std::string text, read_private_text(db_path, MAX_STATE_BYTES, K::DatabaseDamaged));
        auto parsed = WalletFile::deserialize(text);
        wipe_text(text);
        if (!parsed) return types::fail(WalletError::with_cause(K::DatabaseDamaged, parsed.error().message()));
        w.db = std::move(parsed).value();
    }
    CV_TRY(w.db.swap_journal.validate());
    if (!w.db.swap_journal.records.empty()) return types::fail(WalletError::of(K::SwapInPlaintext));

    w.seed_path = seed_path;
    w.db_path = db_path;
    w.legacy = true;
    w.network = network;
    w.lock = std::move(held);
    if (!has_db) CV_TRY(w.save());
    return w;
}

types::Result<void, WalletError> Wallet::save() const {
    if (!legacy) return {};
    const std::filesystem::path dir = seed_path.parent_path();
    if (dir.empty()) return types::fail(WalletError::of(K::FolderUnavailable));
    const std::string name = seed_path.filename().string();
    if (name.empty() || !types::is_valid_utf8(name)) return types::fail(WalletError::of(K::InvalidSeedFilename));
    CODEC_ASSIGN(const bool vault, vault_required(dir, name));
    if (vault) return types::fail(WalletError::of(K::MigrationStarted));

    // The database must be a plain file of our own: renaming over a second
    // hard link would leave the old state readable under the other name.
    struct stat st {};
    if (::lstat(db_path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode) || st.st_nlink != 1) return types::fail(linked(db_path));
    } else if (errno != ENOENT) {
        return types::fail(path_error(db_path, errno));
    }

    std::string text = db.serialize_pretty();
    const std::filesystem::path tmp = with_suffix(dir, name, ".outputs.json.tmp");
    // O_EXCL: a temporary left by an interrupted save, or a link planted in
    // its place, is never written through; it stays for a person to resolve.
    // Each step's error names the file it was about.
    auto written = [&]() -> types::Result<void, WalletError> {
        const StopSignalsHeld held;
        auto opened = storage::open_for_write(tmp, O_CREAT | O_EXCL | O_NOFOLLOW, 0600, seam);
        if (!opened) return types::fail(path_io_error(tmp, opened.error()));
        storage::FileHandle file = std::move(opened).value();
        if (::fchmod(file.fd(), 0600) != 0) return types::fail(path_error(tmp, errno));
        const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
        if (auto r = storage::write_all(file, bytes, tmp, seam); !r) return types::fail(path_io_error(tmp, r.error()));
        if (auto r = storage::sync_file(file, tmp, seam); !r) return types::fail(path_io_error(tmp, r.error()));
        file.reset();
        if (auto r = storage::rename_file(tmp, db_path, seam); !r)
            return types::fail(path_io_error(db_path, r.error()));
        return {};
    }();
    wipe_text(text);
    if (!written) return types::fail(std::move(written).error());
    (void)::chmod(db_path.c_str(), 0600);
    // The rename is made durable too, so that a power cut cannot bring the
    // old database back. When that flush fails the new database is in place
    // all the same, and every later read sees it: calling the save failed
    // would have a caller act as if it never happened (a send not offered
    // that the next sync then offers).
    if (auto flushed = storage::sync_dir_with(dir, seam); !flushed) {
        const std::string warning = "warning: " + db_path.string() + " is saved, but flushing " + dir.string() +
                                    " failed (" + flushed.error().message() +
                                    "); a power cut now could bring back its previous version\n";
        // NOLINTNEXTLINE(cert-err33-c) a warning that cannot be written has nowhere left to go.
        std::fputs(warning.c_str(), stderr);
    }
    return {};
}

crypto::SecretBuffer Wallet::export_state() const {
    crypto::SecretBuffer seed_hex;
    seed_hex.resize(64);
    static constexpr char kHex[] = "0123456789abcdef";
    for (std::size_t i = 0; i < 32; ++i) {
        seed_hex.data()[2 * i] = static_cast<std::uint8_t>(kHex[keys.seed.get()[i] >> 4]);
        seed_hex.data()[2 * i + 1] = static_cast<std::uint8_t>(kHex[keys.seed.get()[i] & 0xf]);
    }
    std::string out;
    write_state_document(out, types::fmt(network),
                         std::string_view(reinterpret_cast<const char*>(seed_hex.data()), seed_hex.size()), db);
    crypto::SecretBuffer result(std::span(reinterpret_cast<const std::uint8_t*>(out.data()), out.size()));
    wipe_text(out);
    return result;
}

types::Result<Wallet, WalletError> Wallet::import_state(std::string_view text) {
    if (text.size() > MAX_STATE_BYTES) return types::fail(WalletError::of(K::StateTooLarge));
    return import_own_state(text);
}

types::Result<Wallet, WalletError> Wallet::import_own_state(std::string_view text) {
    auto doc = StateDocument::parse(text);
    if (!doc) return types::fail(WalletError::with_cause(K::InvalidState, doc.error().message()));
    return from_document(*doc);
}

crypto::SecretBuffer Wallet::view_key_string() const { return crypto::ViewKey::from_keys(keys).encode(); }

std::uint64_t Wallet::balance() const {
    const CommitSet pending = pending_input_commits();
    std::uint64_t sum = 0;
    for (const OwnedOutput& o : db.outputs) {
        if (o.spent || pending.contains(o.commit)) continue;
        sum = o.value > UINT64_MAX - sum ? UINT64_MAX : sum + o.value;
    }
    return sum;
}

std::size_t Wallet::spendable_count() const {
    const CommitSet pending = pending_input_commits();
    return static_cast<std::size_t>(std::count_if(db.outputs.begin(), db.outputs.end(), [&](const OwnedOutput& o) {
        return !o.spent && !pending.contains(o.commit);
    }));
}

std::string Wallet::short_text(std::string_view text) {
    // Twelve characters, counted as UTF-8 sequences.
    std::size_t end = 0;
    for (int chars = 0; chars < 12 && end < text.size(); ++chars) {
        ++end;
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    }
    std::string out(text.substr(0, end));
    out += "\xE2\x80\xA6";
    return out;
}

crypto::ViewKey scan_view_key(const crypto::WalletKeys& keys) { return crypto::ViewKey::from_keys(keys); }

}  // namespace wallet
