/*
 * Creates new files without replacing existing ones, and turns paths, sizes and error numbers into
 * text for display. write_new_file does its checks before it acts: no ".." component, no system
 * directory by the path's text, none by the resolved parent, and only then an exclusive create.
 * write_new_text hands its characters to it as bytes. The display helpers keep no state and can be
 * called in any order.
 */
#include "vevozev/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "types/utf8.h"

namespace vevozev {
namespace {

// Entries carry no trailing slash, because the prefix test looks for the slash right after the
// entry.
constexpr std::array<std::string_view, 13> REFUSED_DIRECTORIES = {
    "/etc",     "/usr",    "/lib",         "/lib64",           "/bin", "/sbin",    "/boot",
    "/Library", "/System", "/private/etc", "/var/lib/systemd", "/run", "/var/lib",
};

// The slash test keeps sibling names apart: "/etc/x" is under "/etc", "/etcetera" is not.
// Comparing sizes first keeps the index in range.
bool under(std::string_view text, std::string_view dir) {
    return text == dir || (text.size() > dir.size() && text.starts_with(dir) && text[dir.size()] == '/');
}

Error refused_directory(const std::string& text) {
    return Error::of("refusing to write into " + text +
                     ". Write the file somewhere you own, read it, then copy it into place yourself.");
}

Error not_creatable(const std::string& text, int error) {
    Error err = Error::of(text + " already exists or cannot be created; nothing was overwritten");
    err.caused_by(os_error_text(error));
    return err;
}

}  // namespace

std::string os_error_text(int error) {
    // strerror may share one buffer between threads; the GNU strerror_r may
    // return a static string instead of filling buf.
    char buf[256];
    const char* text = ::strerror_r(error, buf, sizeof buf);
    return std::string(text) + " (os error " + std::to_string(error) + ")";
}

std::string path_text(const std::filesystem::path& path) { return types::to_utf8_lossy(path.native()); }

bool in_system_directory(std::string_view text) {
    for (const std::string_view dir : REFUSED_DIRECTORIES) {
        if (under(text, dir)) return true;
    }
    return false;
}

types::Result<void, Error> write_new_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
    const std::string& raw = path.native();
    // Absolute paths too: "/tmp/../etc/x" names /etc by its text but not by
    // the prefix test below.
    for (const auto& part : path) {
        if (part == "..") return types::fail(Error::of("refusing a path that climbs out with '..'"));
    }
    const std::string text = path_text(path);
    // Works on the text alone, so it refuses "/etc/new/x" even if that parent does not exist. A
    // relative path passes here and is judged by its resolved parent.
    if (in_system_directory(text)) return types::fail(refused_directory(text));

    // The parent as the system resolves it, so a link such as /tmp/cfg ->
    // /etc cannot smuggle the file into a system directory.
    std::filesystem::path parent = path.parent_path();
    // A bare file name has an empty parent, which realpath would reject; "." names the same
    // directory.
    if (parent.empty()) parent = ".";
    // Given a null buffer, realpath allocates the result, hence the free once it is copied. A
    // parent that does not exist fails here; none is created.
    char* resolved = ::realpath(parent.c_str(), nullptr);
    if (resolved == nullptr) return types::fail(not_creatable(text, errno));
    const std::string real_parent = types::to_utf8_lossy(std::string_view(resolved));
    std::free(resolved);
    if (in_system_directory(real_parent)) return types::fail(refused_directory(text));

    // O_EXCL makes the existence test and the creation one step, and it also fails on a dangling
    // link. The umask narrows the 0666.
    const int fd = ::open(raw.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return types::fail(not_creatable(text, errno));
    // From here on the file is ours; an incomplete one is removed rather than
    // left for someone to install.
    auto give_up = [&](int error) {
        ::unlink(raw.c_str());
        return types::fail(Error::of(error != 0 ? os_error_text(error) : std::string("failed to write whole buffer")));
    };
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // errno is saved before close can change it. A write that returned 0 set no errno, so
            // 0 selects the "whole buffer" message.
            const int e = n < 0 ? errno : 0;
            ::close(fd);
            return give_up(e);
        }
        done += static_cast<std::size_t>(n);
    }
    // Some write errors surface only at close, so a failure here also removes the file.
    if (::close(fd) != 0) return give_up(errno);
    return {};
}

types::Result<void, Error> write_new_text(const std::filesystem::path& path, std::string_view text) {
    return write_new_file(
        path, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// The lead byte gives the length and the first bits, and each following byte adds six: C3 A9
// becomes (3 << 6) | 0x29 = 0xE9.
std::vector<char32_t> code_points(std::string_view text) {
    std::vector<char32_t> out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        std::size_t len = 1;
        char32_t cp = b;
        if (b >= 0xF0) {
            len = 4;
            cp = b & 0x07u;
        } else if (b >= 0xE0) {
            len = 3;
            cp = b & 0x0Fu;
        } else if (b >= 0xC0) {
            len = 2;
            cp = b & 0x1Fu;
        }
        // Clips a sequence cut short by the end of the text, so the inner loop stays in range.
        if (i + len > text.size()) len = text.size() - i;
        for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
        out.push_back(cp);
        i += len;
    }
    return out;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string short_text(std::string_view text) {
    constexpr std::size_t LIMIT = 12;
    if (text.size() <= LIMIT) return std::string(text);
    // If a three-byte character starts at byte 11, byte 12 is a continuation byte, so the cut
    // moves back to 11.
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
    // Stops at GB, the last unit: 1536 gives "1.5 KB", and 2 TiB gives "2048.0 GB".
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
