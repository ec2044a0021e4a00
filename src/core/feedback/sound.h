// The one sound player of the desktop: a WAV image written to a temporary
// file of its own, played by the system's player program, and deleted.
//
// The player is taken only from fixed absolute paths and started with a
// fixed argument vector (never a shell, never a PATH lookup), its standard
// streams on /dev/null. Without a player, or during a screenshot run, the
// desktop is silent. Every failure is silent too: a sound is never worth a
// message.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace core::feedback {

using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// A player program and the arguments that come before the file path.
struct Player {
    std::filesystem::path program;
    std::vector<std::string> args;
};

// PulseAudio's player, then ALSA's (quiet: it reports on standard error).
std::vector<Player> system_players();

// Where the sound goes and what decides silence; tests inject players and
// a temporary directory.
struct SoundEnv {
    std::vector<Player> players = system_players();
    EnvLookup env;  // empty: the process environment
};

// The first player whose program is an executable file, if any.
std::optional<Player> find_player(std::span<const Player> players);

// TMPDIR when set and not empty, else "/tmp".
std::filesystem::path temp_dir(const EnvLookup& env);

// Whether this process stays silent: a screenshot run (CORVANTIS_UI_SHOTS
// set to anything, even empty) or no player installed.
bool silent(const SoundEnv& sound);

// Creates `dir`/`prefix`-{pid}-{ns}.wav exclusively, writes `wav`, runs the
// player on it and waits, then deletes the file. Blocks: call it on a
// thread of its own. Returns whether the player was started.
bool play_blocking(std::span<const std::uint8_t> wav, std::string_view prefix, const SoundEnv& sound);

// A process-wide WAV image, built on first use by whichever thread asks.
using WavSource = std::span<const std::uint8_t> (*)();

// One sound at a time: `playing` is set from the start of a sound until its
// thread has finished, and must outlive that thread. Returns false,
// starting nothing, when silent or while another sound of the slot plays.
// The thread, not the caller, takes the image from `wav`.
bool play_async(std::atomic<bool>& playing, WavSource wav, std::string_view prefix, SoundEnv sound);

}  // namespace core::feedback
