// What the toolkit's tests share: the whole program run in-process, and a
// temporary directory that is removed afterwards.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vevozev::testing {

struct Outcome {
    int status = 0;
    std::string out;
    std::string err;
};

// vevozev::main with the program name put in front of `args`.
Outcome run_tool(std::vector<std::string> args);

class TempDir {
public:
    explicit TempDir(std::string_view tag);
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

void write_file(const std::filesystem::path& path, std::string_view bytes);
std::string read_file(const std::filesystem::path& path);

// Runs a shell command line; its exit status, with standard output and
// error joined into `output`.
int run_command(const std::string& command, std::string& output);

}  // namespace vevozev::testing
