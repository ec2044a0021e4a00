#include "vevozev/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "types/utf8.h"

namespace vevozev {
namespace {

constexpr std::array<std::string_view, 11> REFUSED_DIRECTORIES = {
    "/etc", "/usr", "/lib", "/lib64", "/bin", "/sbin", "/boot", "/Library", "/System", "/private/etc", "/var/lib/systemd",
};

}  // namespace

std::string os_error_text(int error) {
    // strerror may share one buffer between threads; the GNU strerror_r may
    // return a static string instead of filling buf.
    char buf[256];
    const char* text = ::strerror_r(error, buf, sizeof buf);
    return std::string(text) + " (os error " + std::to_string(error) + ")";
}

std::string path_text(const std::filesystem::path& path) { return types::to_utf8_lossy(path.native()); }

types::Result<void, Error> write_new_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    const std::string& raw = path.native();
    if (raw.empty() || raw.front() != '/') {
        for (const auto& part : path) {
            if (part == "..") return types::fail(Error::of("refusing a path that climbs out with '..'"));
        }
    }
    const std::string text = path_text(path);
    for (const std::string_view dir : REFUSED_DIRECTORIES) {
        if (text == dir || (text.size() > dir.size() && text.starts_with(dir) && text[dir.size()] == '/')) {
            return types::fail(Error::of("refusing to write into " + text +
                                         ". Write the file somewhere you own, read it, then copy it into place "
                                         "yourself."));
        }
    }

    const int fd = ::open(raw.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        const int e = errno;
        Error err = Error::of(text + " already exists or cannot be created; nothing was overwritten");
        err.caused_by(os_error_text(e));
        return types::fail(std::move(err));
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int e = n < 0 ? errno : 0;
            ::close(fd);
            return types::fail(Error::of(e != 0 ? os_error_text(e) : std::string("failed to write whole buffer")));
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) return types::fail(Error::of(os_error_text(errno)));
    return {};
}

std::string short_text(std::string_view text) {
    constexpr std::size_t LIMIT = 12;
    if (text.size() <= LIMIT) return std::string(text);
    std::size_t cut = LIMIT;
    // Back up to the start of the character that spans the limit.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return std::string(text.substr(0, cut)) + "\xE2\x80\xA6";
}

std::string human_bytes(std::uint64_t count) {
    if (count < 1024) return std::to_string(count) + " B";
    static constexpr const char* UNITS[] = {"KB", "MB", "GB"};
    double value = static_cast<double>(count) / 1024.0;
    std::size_t unit = 0;
    while (value >= 1024.0 && unit < 2) {
        value /= 1024.0;
        ++unit;
    }
    char buf[64];
    // NOLINTNEXTLINE(cert-err33-c) at most 11 digits, one decimal and a unit: always fits.
    std::snprintf(buf, sizeof buf, "%.1f %s", value, UNITS[unit]);
    return buf;
}

}  // namespace vevozev
