// Where a network's data directory lies, wall-clock seconds, private files
// and the installation identity that marks a data directory's chain files
// as this installation's own.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "storage/error.h"
#include "storage/file_ops.h"
#include "types/network.h"
#include "types/result.h"
#include "types/utf8.h"

namespace storage {

// The lower-case directory name of a network: "mainnet", "testnet", "devnet".
std::string_view network_dir_name(types::NetworkId network) noexcept;

// $HOME (when set and not empty), else the account's home directory, joined
// with "Library/Application Support"; "." alone when neither is known; then
// "corvantis", the network name and "n8". Creates nothing.
std::filesystem::path default_data_dir(types::NetworkId network);
// The same rule with the environment and account lookup supplied, so that
// the fallbacks can be exercised without changing the process environment.
std::filesystem::path default_data_dir_from(types::NetworkId network, const char* home_env,
                                            std::string_view account_home);

// Whole seconds since the Unix epoch; 0 for a clock that stands before it.
std::uint64_t now_unix();
std::uint64_t unix_seconds(std::chrono::system_clock::time_point t);

// Writes a private file (mode 0600) and forces it and its directory to
// stable storage. A missing parent is created with mode 0700; an existing
// parent keeps its bits. A symbolic link, a file with more than one link or
// any non-regular entry at `path` is refused and left alone; an existing
// secret is replaced whole through a temporary file and a rename, so a crash
// never leaves it half written.
types::Result<void, IoError> write_secret_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
types::Result<void, IoError> write_secret_file(const std::filesystem::path& path, std::string_view text);

// Opens `dir` read-only and forces it to stable storage, so that a rename
// inside it survives a power cut.
types::Result<void, IoError> sync_dir(const std::filesystem::path& dir);

inline constexpr const char* kInstallIdFile = "install-id";

// Text of "install-id" trimmed of white space, when readable and not blank.
std::optional<std::string> read_install_id(const std::filesystem::path& dir);
// 16 bytes from the operating system's random source as 32 lowercase hex
// characters.
std::string fresh_install_id();
// The stored identity, or a fresh one written durably to "install-id".
// Fails when the fresh identity cannot be stored: a validation record naming
// an identity that no later run can read back would never be trusted again.
types::Result<std::string, IoError> ensure_install_id(const std::filesystem::path& dir, const FileSeam& seam = {});

// Trims Unicode white space at both ends of UTF-8 text.
using types::trim_white_space;

}  // namespace storage
