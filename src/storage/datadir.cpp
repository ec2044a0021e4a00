/*
 * Works out where a node keeps its data, writes secret files and keeps the installation identity.
 * The default directory starts from HOME, else from the account database, else from the current
 * directory. A secret is written to a temporary beside its target and renamed into place, while
 * ensure_install_id returns the stored identity or stores a new one before handing it out. Failed
 * writes come back as IoError, but missing randomness aborts the process and an unusable identity
 * reads as none.
 */
#include "storage/datadir.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include <array>
#include <cstdlib>
#include <vector>

namespace storage {

namespace {

// A real identity is 32 characters; anything far beyond that is not one.
constexpr std::size_t kInstallIdMaxBytes = 4096;

std::string account_home() {
    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when the system states no size, and 512 is then the first try. Doubling up
    // to 1 MiB makes at most twelve tries from there.
    std::size_t size = hint > 0 ? static_cast<std::size_t>(hint) : 512;
    // A buffer that proves too small is grown, within reason.
    for (; size <= (1u << 20); size *= 2) {
        std::vector<char> buf(size);
        struct passwd pw {};
        struct passwd* found = nullptr;
        int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found);
        if (rc == ERANGE) continue;
        if (rc != 0 || found == nullptr || pw.pw_dir == nullptr) return {};
        // pw_dir points into buf, so the returned string is a copy made before the buffer is
        // freed.
        return pw.pw_dir;
    }
    return {};
}

}  // namespace

std::string_view network_dir_name(types::NetworkId network) noexcept {
    switch (network) {
        case types::NetworkId::Mainnet: return "mainnet";
        case types::NetworkId::Testnet: return "testnet";
        case types::NetworkId::Devnet: return "devnet";
    }
    return "mainnet";
}

std::filesystem::path default_data_dir_from(types::NetworkId network, const char* home_env,
                                            std::string_view home_of_account) {
    std::filesystem::path base;
    // An empty HOME counts as unset; taken literally it would give a path relative to the current
    // directory.
    if (home_env != nullptr && *home_env != '\0') {
        base = std::filesystem::path(home_env) / "Library" / "Application Support";
    } else if (!home_of_account.empty()) {
        base = std::filesystem::path(home_of_account) / "Library" / "Application Support";
    } else {
        base = ".";
    }
    return base / "corvantis" / std::string(network_dir_name(network)) / "n8";
}

std::filesystem::path default_data_dir(types::NetworkId network) {
    // NOLINTNEXTLINE(concurrency-mt-unsafe) no program changes its environment while it runs.
    const char* home = std::getenv("HOME");
    if (home != nullptr && *home != '\0') return default_data_dir_from(network, home, {});
    // The account database is consulted only here, when HOME gives nothing to work with.
    return default_data_dir_from(network, nullptr, account_home());
}

std::uint64_t unix_seconds(std::chrono::system_clock::time_point t) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    // A clock set before 1970 gives a negative count, and casting -1 would yield
    // 18446744073709551615; such times become 0 instead.
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::uint64_t now_unix() { return unix_seconds(std::chrono::system_clock::now()); }

types::Result<void, IoError> write_secret_file(const std::filesystem::path& path, std::string_view text) {
    return write_secret_file(
        path, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

types::Result<void, IoError> write_secret_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    const std::filesystem::path parent = path.parent_path();
    if (!parent.empty()) {
        struct stat st {};
        // Only a parent created here is set to 0700; a directory that already exists keeps its
        // mode.
        if (::stat(parent.c_str(), &st) != 0) {
            CV_TRY(create_dirs(parent));
            if (::chmod(parent.c_str(), 0700) != 0) return types::fail(IoError::from_errno(errno));
        }
    }

    // Whatever stands at the target must be a plain file of our own: a link
    // could point the secret somewhere else, and a second hard link would
    // keep the old secret readable under another name.
    struct stat target {};
    if (::lstat(path.c_str(), &target) == 0) {
        if (!S_ISREG(target.st_mode) || target.st_nlink != 1) {
            return types::fail(
                IoError::custom(path.string() + " is a symlink, hard link or non-regular file; refusing to write it"));
        }
    } else if (errno != ENOENT) {
        return types::fail(IoError::from_errno(errno));
    }

    std::filesystem::path tmp = path;
    tmp += ".tmp";
    // A stale temporary from an interrupted write goes first; unlink removes
    // a link itself, never its target.
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return types::fail(IoError::from_errno(errno));
    int fd;
    do {
        // O_EXCL makes the open fail if something has taken the name since the unlink, so the
        // secret never goes into a file that another process created. The mode is restrictive from
        // the first moment, before any byte is written.
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return types::fail(IoError::from_errno(errno));
    FileHandle file(fd);
    // The umask may have taken bits away, never added them; set exactly 0600.
    if (::fchmod(file.fd(), 0600) != 0) {
        // The error is taken before the unlink, which may overwrite errno.
        IoError e = IoError::from_errno(errno);
        ::unlink(tmp.c_str());
        return types::fail(std::move(e));
    }
    const FileSeam none;
    auto written = write_all(file, bytes, tmp, none);
    // The bytes are synced before the rename; otherwise a power loss could leave the final name on
    // a file whose contents never reached the disk.
    if (written) written = sync_file(file, tmp, none);
    file.reset();
    if (!written) {
        ::unlink(tmp.c_str());
        return written;
    }
    // Both names are in one directory, so the rename replaces the target in a single step. Any
    // failure up to this point leaves the old secret as it was.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        IoError e = IoError::from_errno(errno);
        ::unlink(tmp.c_str());
        return types::fail(std::move(e));
    }
    // The new name is durable only once the directory is synced. An error from here is returned
    // although the new file already stands at the target.
    return sync_dir_with(parent, none);
}

types::Result<void, IoError> sync_dir(const std::filesystem::path& dir) { return sync_dir_with(dir, FileSeam{}); }

std::optional<std::string> read_install_id(const std::filesystem::path& dir) {
    // A missing file, a failed read, invalid UTF-8 and text of nothing but white space all end as
    // nullopt, so the caller cannot tell them apart.
    auto bytes = read_file_bounded(dir / kInstallIdFile, kInstallIdMaxBytes);
    if (!bytes || !is_valid_utf8(*bytes)) return std::nullopt;
    std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    std::string_view trimmed = trim_white_space(text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

std::string fresh_install_id() {
    std::array<std::uint8_t, 16> raw{};
    std::size_t have = 0;
    while (have < raw.size()) {
        // getrandom may return fewer bytes than asked for or be interrupted by a signal, so the
        // loop asks for the rest until all 16 are filled.
        ssize_t n = ::getrandom(raw.data() + have, raw.size() - have, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Without the system's randomness no identity can be trusted to
            // be unique; there is no safe fallback.
            std::abort();
        }
        have += static_cast<std::size_t>(n);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(32);
    for (std::uint8_t b : raw) {
        // The high half goes first and zeros are kept: 0x0A becomes "0a", and 16 bytes always make
        // 32 characters.
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0x0F]);
    }
    return out;
}

types::Result<std::string, IoError> ensure_install_id(const std::filesystem::path& dir, const FileSeam& seam) {
    if (auto existing = read_install_id(dir)) return *std::move(existing);
    CV_TRY(create_dirs(dir));
    std::string id = fresh_install_id();
    auto stored = replace_file_durably(
        dir / kInstallIdFile,
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(id.data()), id.size()), seam);
    // The new identity is returned only after it has been stored, so no caller works under one
    // that the next start would not find.
    if (!stored) return types::fail(std::move(stored).error());
    return id;
}

}  // namespace storage
