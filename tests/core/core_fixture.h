// A harness per test, with reduced motion restored afterwards.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "core/fx/motion.h"
#include "core/ui/harness.h"

namespace core::test {

class Screen : public ::testing::Test {
protected:
    void SetUp() override {
        fx::REDUCE_MOTION.store(false);
        auto h = ui::Harness::create(ImVec2(1280, 820));
        ASSERT_TRUE(h) << h.error().message();
        harness = std::move(*h);
    }
    void TearDown() override { fx::REDUCE_MOTION.store(false); }

    ui::Harness& screen() { return *harness; }
    ui::Ctx& ctx() { return harness->ctx(); }
    const ui::Recorder& drawn() { return harness->recorder(); }

    // Press on the first frame, release on the second: a click.
    template <class Body>
    void click(ImVec2 at, Body&& body) {
        harness->pointer(at);
        harness->frame(body);
        harness->press();
        harness->frame(body);
        harness->release();
        harness->frame(body);
    }

    std::unique_ptr<ui::Harness> harness;
};

}  // namespace core::test
