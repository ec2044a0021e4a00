// The peer globe of the Network page: a dotted Earth under a starry sky,
// one light per connected peer with an arc from this node to it, turned by
// dragging and coasting on with inertia. The lights show how many peers
// there are, never where: a light's land point comes from its index alone.
//
// The pieces below the drawing are pure, so the geometry and the spin can
// be checked without a frame.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/ui/ui.h"

namespace core::fx {

using Vec3 = std::array<float, 3>;

inline constexpr std::uint64_t GLOBE_MAX_LIGHTS = 48;
inline constexpr int GLOBE_ARC_STEPS = 40;
inline constexpr float GLOBE_HEIGHT = 380.0f;
inline constexpr std::string_view GLOBE_CAPTION =
    "One light per peer. Positions are illustrative — Core never looks up where a peer is.";

// Yaw (radians) and angular speed (radians per second).
struct GlobeSpin {
    float yaw = 0.0f;
    float speed = 0.0f;
};

struct GlobeFrame {
    ImVec2 centre;
    float radius = 0.0f;
    float dot_factor = 0.0f;
};

// Centre 4 below the region's, radius min(0.32 × width, 159.6), dot
// factor clamp(0.0125 R, 0.9, 2.6).
GlobeFrame globe_frame(const ImRect& region, float available_width);
// The frame's step clamped to [0, 0.05].
float globe_dt(float dt);
// One frame: a drag turns by 0.008 rad a point and sets the speed from it
// (the step never below 1/120); otherwise the speed carries on and decays.
GlobeSpin spin_step(GlobeSpin spin, bool dragging, float drag_dx, float dt);

struct Projected {
    ImVec2 screen;
    float depth = 0.0f;  // towards the viewer: facing when above 0
    float up = 0.0f;
    float x = 0.0f;
};
Projected project(const Vec3& p, float angle, const GlobeFrame& frame);
// Facing, or outside the disc on screen (in front of the sky).
bool visible(const Projected& p, const GlobeFrame& frame);

// Land-point indices of this node and of peer light i, for n points (n > 0).
std::size_t home_index(std::size_t n);
std::size_t light_index(std::uint32_t i, std::size_t n);
// The lifted great-circle arc from h to p, GLOBE_ARC_STEPS + 1 points.
std::array<Vec3, GLOBE_ARC_STEPS + 1> arc_points(const Vec3& h, const Vec3& p);

// Draws the globe into `region` and keeps its spin in the toolkit's memory.
void peer_globe(ui::Ui& ui, const ImRect& region, const ui::Response& response, std::uint64_t peers,
                std::uint64_t reachable);
// The same over the land points given (the globe's own: land_points()).
void peer_globe_over(ui::Ui& ui, const ImRect& region, const ui::Response& response, std::uint64_t peers,
                     std::uint64_t reachable, const std::vector<Vec3>& land);

}  // namespace core::fx
