/*
 * Keeps each preference in a small text file and turns its text into a typed value and back. The
 * loaders go through read_setting, which folds every read failure into "none", and each then picks
 * its own default, so a caller cannot tell a missing file from a bad one. Two loaders also consult
 * an environment lookup handed in by the caller. The savers end in write_setting or a file removal
 * and only log a failure. No state is kept between calls.
 */
#include "core/app/settings.h"

#include <spdlog/spdlog.h>

#include <array>
#include <span>

#include "types/utf8.h"

namespace core::app {

namespace fs = std::filesystem;

namespace {

// No setting is longer than a proxy address; anything larger is not ours.
constexpr std::size_t MAX_SETTING_BYTES = 4096;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::string_view auto_lock_word(AutoLock choice) noexcept {
    // Indexed by the enum's value without a bounds check, so the words must stay in the order of
    // AutoLock.
    static constexpr std::array<std::string_view, 5> WORDS = {"leave", "5", "15", "60", "never"};
    return WORDS[static_cast<std::size_t>(choice)];
}

std::optional<std::string> read_setting(const fs::path& dir, std::string_view name) {
    auto bytes = storage::read_file_bounded(dir / name, MAX_SETTING_BYTES);
    if (!bytes) return std::nullopt;
    const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    if (!types::is_valid_utf8(text)) return std::nullopt;
    // The text is only a view into the local bytes, so the result has to be a copy.
    return std::string(types::trim_white_space(text));
}

// The fallback applies only when no text could be read. An empty file or "TRUE" gives false even
// if the fallback is true.
bool load_flag(const fs::path& dir, std::string_view name, bool fallback) {
    const std::optional<std::string> text = read_setting(dir, name);
    if (!text) return fallback;
    return *text == "true" || *text == "yes" || *text == "1";
}

AutoLock load_auto_lock(const fs::path& dir) {
    const std::optional<std::string> text = read_setting(dir, "auto_lock");
    if (!text) return AutoLock::Leave;
    // Relies on Never being the last enumerator. "15" matches at i = 2 and gives Fifteen; the
    // match is exact, so "015" ends as Leave.
    for (std::uint8_t i = 0; i <= static_cast<std::uint8_t>(AutoLock::Never); ++i) {
        if (*text == auto_lock_word(static_cast<AutoLock>(i))) return static_cast<AutoLock>(i);
    }
    return AutoLock::Leave;
}

std::size_t load_mining_threads(const fs::path& dir, const EnvLookup& env, std::size_t hardware) {
    // 8 hardware threads give 7; 0 and 1 both give 1, which also keeps the unsigned subtraction
    // from wrapping.
    std::size_t fallback = hardware > 1 ? hardware - 1 : 1;
    if (const std::optional<std::string> text = read_setting(dir, "mining_threads")) {
        if (auto v = node::parse_unsigned(*text); v && *v != 0) {
            // Capped while still 64 bits wide, so narrowing cannot cut a huge value down to a
            // small one.
            fallback = static_cast<std::size_t>(std::min<std::uint64_t>(*v, node::kMaxMiningThreads));
        }
    }
    // The node's own rule for the variable: non-zero decimal, "+" allowed,
    // capped at 64; otherwise the fallback (0 taken as 1).
    return node::mining_threads_from(env("CV_MINING_THREADS"), fallback);
}

std::uint64_t load_till_confirmations(const fs::path& dir) {
    const std::optional<std::string> text = read_setting(dir, "till-confirmations");
    if (!text) return DEFAULT_TILL_CONFIRMATIONS;
    const std::optional<std::uint64_t> v = node::parse_unsigned(*text);
    // Out of range means the default, not the nearest bound: 10001 gives 10.
    if (!v || *v == 0 || *v > MAX_TILL_CONFIRMATIONS) return DEFAULT_TILL_CONFIRMATIONS;
    return *v;
}

std::string load_proxy_text(const fs::path& dir, const EnvLookup& env) {
    if (std::optional<std::string> v = env("CORVANTIS_PROXY");
        v && types::is_valid_utf8(*v) && !types::trim_white_space(*v).empty()) {
        return *v;
    }
    if (std::optional<std::string> text = read_setting(dir, "socks_proxy"); text && !text->empty()) return *text;
    return std::string(DEFAULT_PROXY);
}

types::Result<void, storage::IoError> write_setting(const fs::path& dir, std::string_view name,
                                                    std::string_view content, Durability durability,
                                                    const storage::FileSeam& seam) {
    const fs::path path = dir / name;
    if (durability == Durability::Durable) {
        CV_TRY(storage::create_dirs(dir));
        return storage::replace_file_durably(path, bytes_of(content), seam);
    }
    fs::path tmp = path;
    // Appends to the file name itself, so "auto_lock" becomes "auto_lock.tmp" in the same
    // directory and the rename stays within it.
    tmp += ".tmp";
    CV_TRY(storage::write_file(tmp, bytes_of(content), false, seam));
    return storage::rename_file(tmp, path, seam);
}

void save_text(const fs::path& dir, std::string_view name, std::string_view content, const storage::FileSeam& seam) {
    if (auto r = write_setting(dir, name, content, Durability::Plain, seam); !r) {
        spdlog::warn("cannot save the setting {}: {}", name, r.error().message());
    }
}

void save_flag(const fs::path& dir, std::string_view name, bool value, const storage::FileSeam& seam) {
    save_text(dir, name, value ? "1" : "0", seam);
}

void save_proxy_text(const fs::path& dir, std::string_view text, const storage::FileSeam& seam) {
    const std::string_view trimmed = types::trim_white_space(text);
    if (trimmed.empty()) {
        // Deleting is how "no setting" is stored; a failure leaves the old one.
        if (auto r = storage::remove_file(dir / "socks_proxy", seam); !r) {
            spdlog::warn("cannot save the setting socks_proxy: {}", r.error().message());
        }
        return;
    }
    save_text(dir, "socks_proxy", trimmed, seam);
}

}  // namespace core::app
