// The status-bar icon: its 32 × 32 image, and under a display with no
// session bus (as under Xvfb) an indicator that builds, reports no tray,
// yields no events and leaves no file behind. The display part is skipped
// without one (CTest runs it under scripts/gallery.sh as core_status_icon).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "core/app/status_icon.h"
#include "storage/temp_dir.h"

namespace {

using namespace core;
namespace fs = std::filesystem;

widgets::Image filled(int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
    widgets::Image img;
    img.width = w;
    img.height = h;
    for (int i = 0; i < w * h; ++i) img.rgba.insert(img.rgba.end(), {r, g, b, a});
    return img;
}

std::array<std::uint8_t, 4> pixel(const widgets::Image& img, int x, int y) {
    const auto at =
        (static_cast<std::size_t>(y) * static_cast<std::size_t>(img.width) + static_cast<std::size_t>(x)) * 4;
    return {img.rgba[at], img.rgba[at + 1], img.rgba[at + 2], img.rgba[at + 3]};
}

TEST(StatusIconImage, ScaledTo32) {
    const widgets::Image logo = app::status_icon_image(widgets::logo_image());
    EXPECT_EQ(logo.width, 32);
    EXPECT_EQ(logo.height, 32);
    ASSERT_EQ(logo.rgba.size(), 32u * 32u * 4u);
    // The logo's transparent corner stays transparent; its middle is drawn.
    EXPECT_EQ(pixel(logo, 0, 0)[3], pixel(widgets::logo_image(), 0, 0)[3]);
    EXPECT_GT(pixel(logo, 16, 16)[3], 0);

    // A flat colour stays that colour, transparent parts do not darken it.
    const widgets::Image flat = app::status_icon_image(filled(256, 256, 200, 100, 50, 255));
    for (const auto& [x, y] : {std::pair{0, 0}, std::pair{31, 31}, std::pair{16, 5}}) {
        const auto p = pixel(flat, x, y);
        EXPECT_EQ(p[0], 200);
        EXPECT_EQ(p[1], 100);
        EXPECT_EQ(p[2], 50);
        EXPECT_EQ(p[3], 255);
    }
    const widgets::Image same = filled(32, 32, 1, 2, 3, 4);
    EXPECT_EQ(app::status_icon_image(same).rgba, same.rgba);
    // A broken image gives a blank icon rather than reading past its end.
    widgets::Image broken = filled(8, 8, 9, 9, 9, 9);
    broken.width = 64;
    const widgets::Image blank = app::status_icon_image(broken);
    ASSERT_EQ(blank.rgba.size(), 32u * 32u * 4u);
    for (const std::uint8_t b : blank.rgba) ASSERT_EQ(b, 0);
}

TEST(StatusIcon, NoSessionBusMeansNoTray) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "a session bus is present";
    storage_test::TempDir tmp;
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    {
        auto waker = std::make_shared<app::Waker>([] {});
        std::unique_ptr<app::StatusIcon> icon = app::StatusIcon::build(waker);
        ASSERT_NE(icon, nullptr);
        // Its icon file waits in a directory of its own.
        std::size_t entries = 0;
        for (const auto& e : fs::directory_iterator(tmp.path())) {
            EXPECT_TRUE(fs::exists(e.path() / "corvantis-core.png")) << e.path();
            ++entries;
        }
        EXPECT_EQ(entries, 1u);
        shell::TrayBackend backend = icon->backend();
        for (int i = 0; i < 20; ++i) {
            icon->pump();
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        EXPECT_FALSE(icon->connected());
        EXPECT_FALSE(backend.available());
        EXPECT_FALSE(backend.next_menu());
        EXPECT_FALSE(backend.next_click);
        // With no tray, a close with close-to-tray on still closes.
        bool quitting = false;
        EXPECT_TRUE(shell::tray_step(backend, true, quitting, true).close);
    }
    ::unsetenv("TMPDIR");
    EXPECT_TRUE(fs::is_empty(tmp.path()));
}

}  // namespace
