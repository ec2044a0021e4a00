// The frame loop in a real window: about 60 frames a second while something
// moves, frames at the requested deadlines, and none while idle. Needs a
// display (CTest runs it under scripts/gallery.sh as core_frame_loop); without
// one the tests are skipped.
#include <gtest/gtest.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "core/app/window.h"

namespace {

using namespace core;
using Clock = std::chrono::steady_clock;

class FrameLoop : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
        auto w = app::Window::open(app::main_window_options(types::NetworkId::Devnet));
        if (!w) GTEST_SKIP() << w.error().message();
        window = std::move(*w);
    }
    // Frames drawn in `seconds` of wall time with `body`.
    std::uint64_t frames_in(double seconds, const std::function<void(ui::Ctx&)>& body) {
        const auto end = Clock::now() + std::chrono::duration<double>(seconds);
        // Let the first frames after opening (input, settling) pass.
        for (int i = 0; i < 3; ++i) window->draw(body);
        const std::uint64_t start = window->frames();
        while (Clock::now() < end) {
            window->wait_for_frame();
            window->draw(body);
        }
        return window->frames() - start;
    }
    // Lets the window manager's mapping, focus and expose events pass, and
    // the frame after them.
    void settle() {
        for (int i = 0; i < 15; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            glfwPollEvents();
            window->draw([](ui::Ctx&) {});
        }
        window->draw([](ui::Ctx&) {});
    }
    // Pumps events until `done` holds, for at most two seconds.
    template <class F>
    bool pump_until(F done) {
        const auto end = Clock::now() + std::chrono::seconds(2);
        while (!done() && Clock::now() < end) glfwWaitEventsTimeout(0.05);
        return done();
    }
    std::unique_ptr<app::Window> window;
};

TEST_F(FrameLoop, AnimationIsCappedNearSixtyFramesASecond) {
    const std::uint64_t n = frames_in(1.0, [](ui::Ctx& ctx) { ctx.request_repaint(); });
    // The cap is the rule; the floor only shows the loop keeps drawing. A busy
    // machine (the software renderer shares its cores) may draw far fewer.
    EXPECT_GE(n, 5u);
    EXPECT_LE(n, 66u);
}

TEST_F(FrameLoop, ADeadlineWakesTheLoopOnTime) {
    const std::uint64_t n = frames_in(1.0, [](ui::Ctx& ctx) { ctx.repaint_after(0.25); });
    // Four deadlines fall in the second; a loaded machine may miss one.
    EXPECT_GE(n, 2u);
    EXPECT_LE(n, 6u);
}

TEST_F(FrameLoop, IdleWindowWaitsWithoutDrawing) {
    settle();
    GLFWwindow* handle = glfwGetCurrentContext();
    std::thread closer([handle] {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        glfwSetWindowShouldClose(handle, GLFW_TRUE);
        glfwPostEmptyEvent();
    });
    const auto t0 = Clock::now();
    const std::uint64_t before = window->frames();
    window->wait_for_frame();
    const double waited = std::chrono::duration<double>(Clock::now() - t0).count();
    closer.join();
    EXPECT_GE(waited, 0.4);
    EXPECT_EQ(window->frames(), before);
    EXPECT_TRUE(window->closing());
}

TEST_F(FrameLoop, AResultPostedFromAnotherThreadWakesAWindowWithNoDeadline) {
    settle();
    ASSERT_FALSE(std::isfinite(window->ctx().repaint_at));
    std::shared_ptr<app::Waker> waker = window->waker();
    GLFWwindow* handle = glfwGetCurrentContext();
    std::mutex mu;
    std::condition_variable cv;
    bool woke = false;
    // The job posts after 200 ms; should the wake be lost, a guard closes the
    // window after 10 s so the wait ends and the test fails instead of hanging.
    std::thread job([waker] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        waker->wake();
    });
    std::thread guard([&] {
        std::unique_lock<std::mutex> g(mu);
        if (!cv.wait_for(g, std::chrono::seconds(10), [&] { return woke; })) {
            glfwSetWindowShouldClose(handle, GLFW_TRUE);
            glfwPostEmptyEvent();
        }
    });
    const auto t0 = Clock::now();
    window->wait_for_frame();
    const double waited = std::chrono::duration<double>(Clock::now() - t0).count();
    {
        const std::lock_guard<std::mutex> g(mu);
        woke = true;
    }
    cv.notify_all();
    job.join();
    guard.join();
    EXPECT_FALSE(window->closing());
    EXPECT_LT(waited, 2.0);
    // The woken wait draws one frame, then sleeps again.
    const std::uint64_t before = window->frames();
    window->draw([](ui::Ctx&) {});
    EXPECT_EQ(window->frames(), before + 1);
    EXPECT_FALSE(waker->take());
}

TEST_F(FrameLoop, AWakeAfterTheWindowIsGoneDoesNothing) {
    std::shared_ptr<app::Waker> waker = window->waker();
    window.reset();
    waker->wake();  // no call into the terminated toolkit
    EXPECT_TRUE(waker->take());
}

TEST_F(FrameLoop, FocusAndMinimiseFollowTheWindowSystem) {
    settle();
    GLFWwindow* handle = glfwGetCurrentContext();
    glfwFocusWindow(handle);
    EXPECT_TRUE(pump_until([&] { return window->focused(); }));
    EXPECT_FALSE(window->minimised());
    glfwIconifyWindow(handle);
    EXPECT_TRUE(pump_until([&] { return window->minimised(); }));
    glfwRestoreWindow(handle);
    EXPECT_TRUE(pump_until([&] { return !window->minimised(); }));
}

}  // namespace
