// The preference files: one small text file per setting, named after it,
// directly in the data directory. A missing or unreadable file means the
// default; reading never creates, repairs or deletes anything.
//
// Every write goes through "NAME.tmp" and a rename, so a crash mid-write
// leaves the old value rather than an empty file (which would read as off,
// not as the default). The three durable settings also force the file and
// then the directory to stable storage before and after the rename.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "node/config.h"
#include "storage/file_ops.h"
#include "types/result.h"

namespace core::app {

// The environment as start-up reads it (the node's lookup); tests hand in
// their own.
using node::EnvLookup;
using node::process_env;

inline constexpr std::string_view DEFAULT_PROXY = "127.0.0.1:9050";
inline constexpr std::uint64_t DEFAULT_TILL_CONFIRMATIONS = 10;
inline constexpr std::uint64_t MAX_TILL_CONFIRMATIONS = 10'000;

// Auto-lock choices in their stored order.
enum class AutoLock : std::uint8_t { Leave = 0, Five = 1, Fifteen = 2, Sixty = 3, Never = 4 };
// "leave", "5", "15", "60", "never".
std::string_view auto_lock_word(AutoLock choice) noexcept;

// The trimmed text of a setting file; none when it is missing, unreadable,
// larger than any setting or not UTF-8.
std::optional<std::string> read_setting(const std::filesystem::path& dir, std::string_view name);

bool load_flag(const std::filesystem::path& dir, std::string_view name, bool fallback);
AutoLock load_auto_lock(const std::filesystem::path& dir);
// `CV_MINING_THREADS`, else the file, else `hardware` threads minus one;
// at least 1, at most 64.
std::size_t load_mining_threads(const std::filesystem::path& dir, const EnvLookup& env, std::size_t hardware);
std::uint64_t load_till_confirmations(const std::filesystem::path& dir);
// `CORVANTIS_PROXY` when not blank (as given), else the file, else the default.
std::string load_proxy_text(const std::filesystem::path& dir, const EnvLookup& env);

enum class Durability : std::uint8_t { Plain, Durable };

// Writes `content` to the setting through "NAME.tmp" and a rename. Durable:
// creates the directory first and flushes the file and the directory.
types::Result<void, storage::IoError> write_setting(const std::filesystem::path& dir, std::string_view name,
                                                    std::string_view content, Durability durability,
                                                    const storage::FileSeam& seam = {});
// A plain write of a setting whose failure only matters to the log: it is
// logged at warn and otherwise dropped.
void save_text(const std::filesystem::path& dir, std::string_view name, std::string_view content,
               const storage::FileSeam& seam = {});
// "1" or "0", through save_text.
void save_flag(const std::filesystem::path& dir, std::string_view name, bool value, const storage::FileSeam& seam = {});
// The proxy as typed, trimmed; an empty text deletes the file instead.
void save_proxy_text(const std::filesystem::path& dir, std::string_view text, const storage::FileSeam& seam = {});

}  // namespace core::app
