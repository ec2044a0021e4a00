/*
 * Plays a WAV image by writing it to a temporary file, running a player program on it and deleting
 * the file once the player has exited. play_async claims the caller's flag and starts a detached
 * thread, which runs play_blocking and then clears the flag. Failures come back only as false.
 */
#include "core/feedback/sound.h"

#include <fcntl.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <system_error>
#include <thread>

extern char** environ;  // NOLINT(readability-redundant-declaration) POSIX leaves its declaration to the program.

namespace core::feedback {

namespace {

std::optional<std::string> lookup(const EnvLookup& env, const char* name) {
    if (env) return env(name);
    // NOLINTNEXTLINE(concurrency-mt-unsafe) no program changes its environment while it runs.
    const char* value = std::getenv(name);
    // Unset and empty stay distinct here: silent tests only for presence, while temp_dir also
    // rejects an empty value.
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

bool write_all(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        // write may take only part of the data, so the loop goes on with the rest; EINTR repeats
        // the same piece.
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return true;
}

// Runs `player` on `file` with its standard streams on /dev/null and waits
// for it; the exit status means nothing to us.
bool run_player(const Player& player, const std::filesystem::path& file) {
    std::vector<std::string> words;
    words.push_back(player.program.string());
    words.insert(words.end(), player.args.begin(), player.args.end());
    words.push_back(file.string());
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    // argv points into the strings of words, so words must be complete before this loop and
    // unchanged until the spawn.
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    if (::posix_spawn_file_actions_init(&actions) != 0) return false;
    bool ok = true;
    for (int fd = 0; fd <= 2 && ok; ++fd)
        ok = ::posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0) == 0;
    pid_t pid = -1;
    // After a failed file action the && skips the spawn, yet the actions are still destroyed
    // below.
    ok = ok && ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
    ::posix_spawn_file_actions_destroy(&actions);
    if (!ok) return false;
    int status = 0;
    // Waiting reaps the child and keeps the file in place until the player is done; an interrupted
    // wait starts again.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return true;
}

}  // namespace

std::vector<Player> system_players() {
    return {
        Player{"/usr/bin/paplay", {}},
        Player{"/usr/bin/aplay", {"-q"}},
    };
}

std::optional<Player> find_player(std::span<const Player> players) {
    for (const auto& p : players) {
        struct stat st {};
        // stat follows symbolic links, so a link to an executable regular file counts; a relative
        // path never does.
        if (p.program.is_absolute() && ::stat(p.program.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            ::access(p.program.c_str(), X_OK) == 0)
            return p;
    }
    return std::nullopt;
}

std::filesystem::path temp_dir(const EnvLookup& env) {
    const auto dir = lookup(env, "TMPDIR");
    if (dir && !dir->empty()) return *dir;
    return "/tmp";
}

bool silent(const SoundEnv& sound) {
    return lookup(sound.env, "CORVANTIS_UI_SHOTS").has_value() || !find_player(sound.players);
}

bool play_blocking(std::span<const std::uint8_t> wav, std::string_view prefix, const SoundEnv& sound) {
    if (lookup(sound.env, "CORVANTIS_UI_SHOTS")) return false;
    const auto player = find_player(sound.players);
    if (!player) return false;
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
    const std::filesystem::path file = temp_dir(sound.env) / (std::string(prefix) + "-" + std::to_string(::getpid()) +
                                                              "-" + std::to_string(ns) + ".wav");
    // Exclusive and never through a link someone left in a shared /tmp; the
    // player runs as this user, so the file is ours alone.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool written = write_all(fd, wav);
    // close runs even after a failed write, and its own failure also keeps the player from
    // starting on an incomplete file.
    const bool closed = ::close(fd) == 0;
    bool started = false;
    if (written && closed) started = run_player(*player, file);
    std::error_code ec;
    std::filesystem::remove(file, ec);
    return started;
}

bool play_async(std::atomic<bool>& playing, WavSource wav, std::string_view prefix, SoundEnv sound) {
    if (silent(sound)) return false;
    // Tests and claims the slot in one atomic step, so two simultaneous callers cannot both start
    // a sound.
    if (playing.exchange(true)) return false;
    try {
        // The thread outlives this call, so it owns copies of the prefix and the SoundEnv; only
        // playing is held by reference.
        std::thread thread([&playing, wav, name = std::string(prefix), sound = std::move(sound)] {
            // The kernel keeps 15 characters of a thread name.
            ::pthread_setname_np(::pthread_self(), "corvantis-sound");
            play_blocking(wav(), name, sound);
            playing.store(false);
        });
        thread.detach();
    } catch (const std::system_error&) {
        // Without a thread nothing would clear the flag, and the slot would stay blocked.
        playing.store(false);
        return false;
    }
    return true;
}

}  // namespace core::feedback
