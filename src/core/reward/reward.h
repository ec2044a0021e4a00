// Celebrations: the mining-reward notice in the top-right corner and the
// confetti burst.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/theme/color.h"
#include "core/ui/ui.h"

namespace core::reward {

// "+1.5 CORVA": whole and fraction from integer darks, trailing zeros and a
// bare point removed. Never goes through floating point.
std::string compact_amount(std::uint64_t darks);

struct Reward {
    std::uint64_t amount = 0;  // darks, saturating
    std::uint64_t blocks = 0;  // saturating
};

inline constexpr double NOTICE_LIFE = 2.8;

struct Rewards {
    struct Current {
        Reward reward;
        double start = 0.0;
    };
    std::optional<Current> current;
    std::deque<Reward> queue;  // oldest first
    // Starts the chime when a notice starts with sound on; set by the shell.
    std::function<void()> start_chime;

    // Paints the current notice; returns the reward whose notice started now.
    std::optional<Reward> show(ui::Ctx& ctx, bool sound, bool quiet);
};

// The notice's title: "MINING REWARD" or "{} MINING REWARDS".
std::string reward_title(std::uint64_t blocks);

}  // namespace core::reward

namespace core::fx {

struct Bit {
    float x = 0, y = 0;
    float vx = 0, vy = 0;
    float life = 1.0f;
    float rotation = 0, spin = 0;
    Color colour;
    float size = 3.0f;
    bool star = false;
};

struct Confetti {
    std::vector<Bit> bits;
    std::optional<double> last_celebration;
    std::uint32_t seed = 0x2F6B1D35u;

    // Advances and paints the particles.
    void show(ui::Ctx& ctx);
};

inline constexpr double CELEBRATION_SPACING = 25.0;

// A burst of 70 particles at `at`, at most one every 25 s, none under
// reduced motion (the spacing still counts from a suppressed one).
void celebrate(Confetti& confetti, const ui::Ctx& ctx, std::span<const Color> colours, ImVec2 at);

}  // namespace core::fx
