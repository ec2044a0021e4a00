// The Activity page in the harness: the fixture App's view holding a given
// history, and the page drawn in its scrolling column as the router draws
// it, after the frame's intake of a finished receipt job.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "app_fixture.h"
#include "core/shell/router.h"
#include "core/widgets/cards.h"

namespace core::test {

// The wall clock in seconds, as the page reads it for the entries' ages.
inline std::uint64_t unix_now() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

class ActivityScreen : public AppScreen {
protected:
    void draw() { screen().frame(body); }
    void show(std::vector<wallet::HistoryEntry> history) {
        WalletView v;
        v.custody = Custody::Legacy;
        v.reachable = true;
        v.history_entries = std::make_shared<const std::vector<wallet::HistoryEntry>>(std::move(history));
        set_view(std::move(v));
    }
    void press(std::string_view widget) {
        const ui::WidgetInfo* w = drawn().find_widget(widget);
        ASSERT_TRUE(w) << widget;
        click(w->rect.GetCenter(), body);
    }
    const ui::DrawnText* text(std::string_view t) { return drawn().find_text(t); }
    bool text_starting(std::string_view prefix) {
        for (const auto& t : drawn().texts)
            if (t.text.starts_with(prefix)) return true;
        return false;
    }
    std::size_t count_widgets(std::string_view label) {
        std::size_t n = 0;
        for (const ui::WidgetInfo& w : drawn().widgets) n += w.label == label ? 1 : 0;
        return n;
    }

    std::function<void(ui::Ui&)> body = [this](ui::Ui& ui) {
        app->take_receipt(ctx());
        widgets::page_column(ui, "activity", std::nullopt, 1.0f,
                             [&](ui::Ui& col) { views::activity(*app, ctx(), col); });
    };
};

}  // namespace core::test
