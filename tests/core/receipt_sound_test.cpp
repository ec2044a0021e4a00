// The incoming-payment sound: its WAV image at a volume of 0.28, distinct
// from the reward chime, and played through the desktop's sound player
// only when a player exists and no screenshot run is going on.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <thread>

#include "core/feedback/chime.h"
#include "core/feedback/receipt.h"
#include "storage/temp_dir.h"

namespace {

using namespace core::feedback;

// Checks the receipt sound as bytes and as a started player, without anything being heard. le
// assembles a little-endian number from its highest byte down, so the bytes 10 27 give 0x2710, or
// 10,000; it does no range check, which is why the test asserts the image's size before reading.
// sample builds on it to fetch one signed sample. The second test feeds start_receipt_sound a
// made-up environment and player list and waits for the playing flag to fall.
std::uint32_t le(std::span<const std::uint8_t> b, std::size_t at, int size) {
    std::uint32_t v = 0;
    for (int i = size - 1; i >= 0; --i) v = v << 8 | b[at + static_cast<std::size_t>(i)];
    return v;
}
// Samples follow the 44-byte header, two bytes each. The cast restores the sign: ff ff reads as
// 65,535 and becomes -1.
int sample(std::span<const std::uint8_t> b, std::size_t n) { return static_cast<std::int16_t>(le(b, 44 + 2 * n, 2)); }

TEST(ReceiptSound, WavImage) {
    const auto wav = receipt_wav();
    ASSERT_EQ(wav.size(), 44u + 2u * RECEIPT_SAMPLES);
    EXPECT_EQ(receipt_wav().data(), wav.data()) << "synthesised once";
    // Header fields by byte offset. The size at 4 leaves out the first 8 bytes, hence 44 - 8 = 36
    // plus the samples; the rest describe 16-bit mono PCM.
    const struct {
        std::size_t at;
        int size;
        std::uint32_t value;
    } fields[] = {{4, 4, 36 + 2 * RECEIPT_SAMPLES}, {20, 2, 1}, {22, 2, 1},  {24, 4, RECEIPT_RATE},
                  {28, 4, 2 * RECEIPT_RATE},        {32, 2, 2}, {34, 2, 16}, {40, 4, 2 * RECEIPT_SAMPLES}};
    for (const auto& f : fields) EXPECT_EQ(le(wav, f.at, f.size), f.value) << "offset " << f.at;

    EXPECT_EQ(sample(wav, 0), 0) << "the attack starts at zero";
    int peak = 0;
    for (std::size_t n = 0; n < RECEIPT_SAMPLES; ++n) peak = std::max(peak, std::abs(sample(wav, n)));
    // With 0.28 the bounds are 9,174 above and 4,587 below, so a nearly silent image fails too.
    EXPECT_LE(peak, static_cast<int>(RECEIPT_VOLUME * 32767.0)) << "never above the volume of 0.28";
    EXPECT_GT(peak, static_cast<int>(0.5 * RECEIPT_VOLUME * 32767.0));
    EXPECT_EQ(sample(wav, RECEIPT_SAMPLES - 1), 0) << "it fades to silence";
    const auto chime = reward_wav();
    EXPECT_FALSE(std::equal(wav.begin(), wav.end(), chime.begin(), chime.end())) << "a sound of its own";
}

TEST(ReceiptSound, PlaysOnlyWithAPlayerAndOutsideAScreenshotRun) {
    storage_test::TempDir tmp;
    const struct {
        const char* what;
        std::map<std::string, std::string> vars;
        const char* player;
        bool plays;
    } cases[] = {
        {"a player", {}, "/bin/true", true},
        {"a screenshot run", {{"CORVANTIS_UI_SHOTS", ""}}, "/bin/true", false},
        {"no player", {}, "/nonexistent/paplay", false},
    };
    for (const auto& c : cases) {
        std::map<std::string, std::string> vars = c.vars;
        // The sound file goes to this directory, which lets the last check see whether it was
        // removed.
        vars.emplace("TMPDIR", tmp.path().string());
        SoundEnv s;
        s.players = {Player{c.player, {}}};
        // The map is captured by value, so the function does not depend on the loop's own copy.
        s.env = [vars](const char* name) -> std::optional<std::string> {
            const auto it = vars.find(name);
            if (it == vars.end()) return std::nullopt;
            return it->second;
        };
        std::atomic<bool> playing{false};
        EXPECT_EQ(start_receipt_sound(playing, s), c.plays) << c.what;
        // Waits at most 10 s. playing is passed by reference and ends with this loop pass, so the
        // player has to be done with it first.
        for (int i = 0; i < 1000 && playing.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_FALSE(playing.load()) << c.what;
    }
    // The played file is gone again.
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

}  // namespace
