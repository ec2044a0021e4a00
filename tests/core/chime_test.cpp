// The reward chime's image and the sound player: silence under a screenshot
// run or without a player, one sound at a time, the fixed argument vector,
// and the temporary file gone once the player has finished.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/feedback/chime.h"
#include "core/feedback/sound.h"
#include "storage/temp_dir.h"

namespace {

using namespace core::feedback;
namespace fs = std::filesystem;

// Decodes the WAV image byte by byte, then runs the sound player against a shell script that
// records how it was called. The Sound tests share a temporary directory and one sequence: env
// describes the players and variables, start_chime takes the playing flag and works in the
// background, finishes waits for the flag to drop, and only then are the script's files read.
// Numbers in the image are little-endian, so the bytes 10 00 00 00 give 16.
std::uint32_t u32_at(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
           static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
// Widened to 32 bits so that fields of both sizes can be compared with the same table column.
std::uint32_t u16_at(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8;
}
// Samples follow the 44-byte header, two bytes each: sample 1 is at offsets 46 and 47. The cast
// brings back the sign, so FF FF reads as -1.
std::int16_t sample(std::span<const std::uint8_t> b, std::size_t n) {
    return static_cast<std::int16_t>(u16_at(b, 44 + 2 * n));
}

TEST(Chime, WavImage) {
    const auto wav = reward_wav();
    // 44 header bytes and 45,600 bytes of sound, which is 22,800 samples or 0.95 s at 24,000 a
    // second. Fatal, because the reads below index into the image.
    ASSERT_EQ(wav.size(), 45'644u);
    EXPECT_EQ(reward_wav().data(), wav.data()) << "synthesised once";
    const std::string tags[] = {"RIFF", "WAVE", "fmt ", "data"};
    const std::size_t tag_at[] = {0, 8, 12, 36};
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_EQ(
            std::string(wav.begin() + static_cast<long>(tag_at[i]), wav.begin() + static_cast<long>(tag_at[i]) + 4),
            tags[i]);
    // The sizes depend on each other: 45,636 is the file without its first 8 bytes, 48,000 is
    // 24,000 samples of 2 bytes, and 45,600 is what follows the header. A change of length or rate
    // must change them together.
    const struct {
        std::size_t at;
        int size;
        std::uint32_t value;
    } fields[] = {
        {4, 4, 45'636},  {16, 4, 16}, {20, 2, 1},  {22, 2, 1},      {24, 4, 24'000},
        {28, 4, 48'000}, {32, 2, 2},  {34, 2, 16}, {40, 4, 45'600},
    };
    for (const auto& f : fields)
        EXPECT_EQ(f.size == 4 ? u32_at(wav, f.at) : u16_at(wav, f.at), f.value) << "offset " << f.at;

    EXPECT_EQ(sample(wav, 0), 0) << "the attack starts at zero";
    int peak = 0;
    for (std::size_t n = 0; n < CHIME_SAMPLES; ++n) peak = std::max(peak, std::abs(int{sample(wav, n)}));
    EXPECT_GT(peak, 3000);
    // 0.8 * 32,767 = 26,213.6, rounded up.
    EXPECT_LE(peak, 26'214) << "the sum is clamped to 0.8 of full scale";
    // The last 100 ms fade to silence.
    EXPECT_LT(std::abs(int{sample(wav, CHIME_SAMPLES - 1)}), 20);
}

// A fake player in a directory of its own: it records its arguments and
// the files its standard streams point at, keeps a copy of the sound, and
// waits while a "hold" file exists (at most ten seconds).
class Sound : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(tmp_dir());
        // The script takes its last argument as the sound and copies it before anything else,
        // because the file is removed once the player has ended. Its record line is each argument
        // followed by '|', then the three stream targets. The stream is a temporary, so the script
        // is written and closed by the end of this statement, before any test runs it.
        std::ofstream(player()) << "#!/bin/sh\n"
                                   "here=$(dirname \"$0\")\n"
                                   "fds=\"$(readlink /proc/$$/fd/0) $(readlink /proc/$$/fd/1) "
                                   "$(readlink /proc/$$/fd/2)\"\n"
                                   "for a; do last=\"$a\"; done\n"
                                   "cp \"$last\" \"$here/copy.wav\"\n"
                                   "{ printf '%s|' \"$0\" \"$@\"; echo \"$fds\"; } >> \"$here/record\"\n"
                                   "i=0\n"
                                   "while [ -e \"$here/hold\" ] && [ $i -lt 500 ]; do sleep 0.02; i=$((i+1)); done\n";
        ::chmod(player().c_str(), 0755);
    }

    fs::path player() const { return dir_.path() / "player"; }
    fs::path tmp_dir() const { return dir_.path() / "tmp"; }
    fs::path record() const { return dir_.path() / "record"; }

    SoundEnv env(std::map<std::string, std::string> vars = {}) const {
        // emplace keeps a TMPDIR that the caller passed, which lets a test point it at a missing
        // directory.
        vars.emplace("TMPDIR", tmp_dir().string());
        SoundEnv s;
        // The first player does not exist, so each sound that plays also shows that the search
        // moves on to the next entry.
        s.players = {Player{"/nonexistent/paplay", {}}, Player{player(), {"-q"}}};
        // Holds its own copy of the variables, since the returned SoundEnv outlives this call.
        s.env = [vars](const char* name) -> std::optional<std::string> {
            const auto it = vars.find(name);
            if (it == vars.end()) return std::nullopt;
            return it->second;
        };
        return s;
    }

    std::vector<std::string> records() const {
        // If no player ran there is no record file; the open fails and the list is empty, which
        // the silent cases rely on.
        std::ifstream in(record());
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    bool temp_files_left() const {
        // The iterator throws when the directory is missing, so this depends on SetUp having
        // created it.
        return std::any_of(
            fs::directory_iterator(tmp_dir()), fs::directory_iterator(),
            [](const fs::directory_entry& e) { return e.path().filename().string().starts_with("corvantis-reward-"); });
    }

    // The player thread finishes within ten seconds.
    static bool finishes(const std::atomic<bool>& playing) {
        for (int i = 0; i < 1000 && playing.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return !playing.load();
    }

    storage_test::TempDir dir_;
};

TEST_F(Sound, PlayerStartedWithFixedArgumentsAndFileRemoved) {
    std::atomic<bool> playing{false};
    ASSERT_TRUE(start_chime(playing, env()));
    ASSERT_TRUE(finishes(playing));

    const auto lines = records();
    ASSERT_EQ(lines.size(), 1u);
    std::vector<std::string> words;
    // The line splits into the program, "-q", the sound file and, after the last '|', the stream
    // targets: four words.
    std::stringstream line(lines[0]);
    for (std::string w; std::getline(line, w, '|');) words.push_back(w);
    ASSERT_EQ(words.size(), 4u);
    EXPECT_EQ(words[0], player().string()) << "the absolute path, not a PATH lookup";
    EXPECT_EQ(words[1], "-q");
    const fs::path file = words[2];
    EXPECT_EQ(file.parent_path(), tmp_dir()) << "in TMPDIR";
    EXPECT_TRUE(file.filename().string().starts_with("corvantis-reward-"));
    EXPECT_EQ(file.extension(), ".wav");
    EXPECT_EQ(words[3], "/dev/null /dev/null /dev/null");

    std::ifstream copy(dir_.path() / "copy.wav", std::ios::binary);
    const std::vector<std::uint8_t> played((std::istreambuf_iterator<char>(copy)), std::istreambuf_iterator<char>());
    const auto wav = reward_wav();
    // The form with four iterators compares lengths too, so a copy cut short fails.
    EXPECT_TRUE(std::equal(played.begin(), played.end(), wav.begin(), wav.end()));
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(temp_files_left());
}

TEST_F(Sound, OneChimeAtATime) {
    // Must exist before the start; otherwise the script could finish before the second call and
    // that call would be accepted.
    std::ofstream(dir_.path() / "hold").put('1');
    std::atomic<bool> playing{false};
    ASSERT_TRUE(start_chime(playing, env()));
    EXPECT_FALSE(start_chime(playing, env())) << "a second notice while the first chime plays stays silent";
    fs::remove(dir_.path() / "hold");
    ASSERT_TRUE(finishes(playing));
    // The refused call left no record, so it started no process.
    EXPECT_EQ(records().size(), 1u);

    ASSERT_TRUE(start_chime(playing, env())) << "once it has finished the next notice chimes";
    ASSERT_TRUE(finishes(playing));
    EXPECT_EQ(records().size(), 2u);
}

TEST_F(Sound, Silence) {
    // The first two rows differ only in the value: the variable silences by being set, even to
    // nothing. The others leave no usable player, whether the path is missing, relative or a
    // directory.
    const struct {
        const char* what;
        std::map<std::string, std::string> vars;
        std::vector<Player> players;  // empty: the fake player
    } cases[] = {
        {"screenshot run, empty value", {{"CORVANTIS_UI_SHOTS", ""}}, {}},
        {"screenshot run", {{"CORVANTIS_UI_SHOTS", "/x"}}, {}},
        {"no player", {}, {Player{"/nonexistent/paplay", {}}, Player{"/nonexistent/aplay", {"-q"}}}},
        {"a relative name is never looked up", {}, {Player{"sh", {}}}},
        {"a directory is no player", {}, {Player{"/tmp", {}}}},
    };
    for (const auto& c : cases) {
        // Rows without players keep the working script, so only the variable can be the cause of
        // their silence.
        SoundEnv s = env(c.vars);
        if (!c.players.empty()) s.players = c.players;
        EXPECT_TRUE(silent(s)) << c.what;
        std::atomic<bool> playing{false};
        EXPECT_FALSE(start_chime(playing, s)) << c.what;
        // A refused start must not leave the flag raised, or later chimes would stay silent.
        EXPECT_FALSE(playing.load()) << c.what;
        EXPECT_FALSE(play_blocking(reward_wav(), "corvantis-reward", s)) << c.what;
    }
    EXPECT_TRUE(records().empty()) << "no player process started";
    EXPECT_FALSE(temp_files_left());
}

TEST_F(Sound, TemporaryFileProblems) {
    // TMPDIR missing: nothing plays and the slot is free again.
    std::atomic<bool> playing{false};
    SoundEnv missing = env({{"TMPDIR", (dir_.path() / "gone").string()}});
    // The start is still accepted: the missing directory shows only in the background work, which
    // has to lower the flag on that path as well.
    ASSERT_TRUE(start_chime(playing, missing));
    ASSERT_TRUE(finishes(playing));
    EXPECT_TRUE(records().empty());
    EXPECT_TRUE(start_chime(playing, env()));
    ASSERT_TRUE(finishes(playing));
    EXPECT_EQ(records().size(), 1u);

    // Empty TMPDIR is the default directory, not the working directory.
    EXPECT_EQ(temp_dir([](const char*) { return std::optional<std::string>(""); }), fs::path("/tmp"));
    // An unset variable gives the same directory as an empty one.
    EXPECT_EQ(temp_dir([](const char*) { return std::optional<std::string>(); }), fs::path("/tmp"));
}

}  // namespace
