// Helpers the toolkit's subcommands share: writing a file that must not
// exist yet, and short texts for display.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "types/result.h"
#include "vevozev/error.h"

namespace vevozev {

// Creates `path` (which must not exist, not even as a dangling link) and
// writes `bytes`. Refuses any path with a ".." component, and system
// directories both by the path text and by the parent as the system resolves
// it: the toolkit writes files for review, never into place. Nothing that
// existed before is ever touched; a file it created and could not finish is
// removed again.
types::Result<void, Error> write_new_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);
types::Result<void, Error> write_new_text(const std::filesystem::path& path, std::string_view text);

// True when the text is one of the directories the toolkit never writes into,
// or lies under one.
bool in_system_directory(std::string_view text);

// At most 12 bytes of `text`, then "…" when it was longer; never cuts inside
// a UTF-8 character.
std::string short_text(std::string_view text);

// "1023 B", "1.5 KB", "1.0 MB", "1024.0 GB".
std::string human_bytes(std::uint64_t count);

// The path as UTF-8 text, each invalid sequence shown as U+FFFD.
std::string path_text(const std::filesystem::path& path);

// The code points of UTF-8 text (as produced by path_text: well formed).
std::vector<char32_t> code_points(std::string_view text);
// Unicode White_Space.
bool is_white_space(char32_t c);

// The operating system's text for an errno value: "File exists (os error 17)".
std::string os_error_text(int error);

}  // namespace vevozev
