/*
 * Calls the program's main in-process with string streams in place of standard output and error,
 * and supplies scratch directories, binary file access and a shell runner. Tests fill a TempDir,
 * pass its path to run_tool and compare the returned Outcome; the directory goes when the object
 * does.
 */
#include "toolkit_fixture.h"

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "vevozev/cli.h"

namespace vevozev::testing {

Outcome run_tool(std::vector<std::string> args) {
    args.insert(args.begin(), "corvantis-vevozev");
    std::ostringstream out;
    std::ostringstream err;
    const int status = vevozev::main(args, out, err);
    return Outcome{status, out.str(), err.str()};
}

TempDir::TempDir(std::string_view tag) {
    static std::atomic<unsigned> counter{0};
    // The pid keeps parallel test processes apart, and the counter keeps directories with the same
    // tag apart within one process. The removal below clears what an earlier process with a reused
    // pid may have left.
    path_ = std::filesystem::temp_directory_path() /
            ("vevozev-" + std::string(tag) + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

int run_command(const std::string& command, std::string& output) {
    output.clear();
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return -1;
    std::array<char, 4096> buf{};
    std::size_t n = 0;
    while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) output.append(buf.data(), n);
    const int status = ::pclose(pipe);
    // A command ended by a signal gives -1, as a failed popen does.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace vevozev::testing
