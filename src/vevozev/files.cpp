#include "vevozev/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace vevozev {
namespace {

constexpr std::array<std::string_view, 11> REFUSED_DIRECTORIES = {
    "/etc", "/usr", "/lib", "/lib64", "/bin", "/sbin", "/boot", "/Library", "/System", "/private/etc", "/var/lib/systemd",
};

// The UTF-8 sequence at the front of `s`: its length and whether it is a
// whole, valid character. An invalid one is its longest valid beginning (at
// least one byte), which is what one U+FFFD stands for: a character cut short
// shows as one replacement, not one per byte.
struct Sequence {
    std::size_t length;
    bool valid;
};

Sequence utf8_sequence(std::string_view s) noexcept {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char c = b(0);
    if (c < 0x80) return {1, true};
    std::size_t n = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return {1, false};
    }
    if (s.size() < 2 || b(1) < lo || b(1) > hi) return {1, false};
    for (std::size_t i = 2; i < n; ++i) {
        if (i >= s.size() || b(i) < 0x80 || b(i) > 0xBF) return {i, false};
    }
    return {n, true};
}

}  // namespace

std::string os_error_text(int error) {
    return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

std::string path_text(const std::filesystem::path& path) {
    const std::string& raw = path.native();
    std::string out;
    out.reserve(raw.size());
    std::string_view rest = raw;
    while (!rest.empty()) {
        const Sequence seq = utf8_sequence(rest);
        if (seq.valid) {
            out.append(rest.substr(0, seq.length));
        } else {
            out += "\xEF\xBF\xBD";
        }
        rest.remove_prefix(seq.length);
    }
    return out;
}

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
    std::snprintf(buf, sizeof buf, "%.1f %s", value, UNITS[unit]);
    return buf;
}

}  // namespace vevozev
