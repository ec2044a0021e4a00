// Starting a program from a test. The child is killed when the test process
// dies, however it dies: an aborted or crashed test must never leave a node
// running (and mining) behind it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace test_process {

// Runs `args` (args[0] is the program's path) with environment `envp`, its
// standard output in `out` and its standard error in `err` (the same path
// sends both to one file). The pid, or -1 when the process cannot be made.
// Call it from the thread that outlives the child: the kill follows that
// thread's end.
inline pid_t spawn(const std::vector<std::string>& args, char* const* envp, const std::filesystem::path& out,
                   const std::filesystem::path& err) {
    // Everything the child needs is made before the fork: after it, only
    // async-signal-safe calls.
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const std::string out_path = out.string();
    const std::string err_path = err.string();
    const bool one_file = out_path == err_path;
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid != 0) return pid < 0 ? -1 : pid;
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
    const int o = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (o < 0 || ::dup2(o, 1) < 0) ::_exit(127);
    if (one_file) {
        if (::dup2(1, 2) < 0) ::_exit(127);
    } else {
        const int e = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (e < 0 || ::dup2(e, 2) < 0) ::_exit(127);
    }
    ::execve(argv[0], argv.data(), envp);
    ::_exit(127);
}

}  // namespace test_process
