// The secret field: typed text lands only in the SecretText, and a wipe
// leaves the marker nowhere — not in the buffer's spare capacity, not in
// the toolkit's edit buffers, its text at activation or its undo record.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "core/widgets/buttons.h"
#include "core_fixture.h"

namespace {

using namespace core;
using SecretField = test::Screen;

constexpr std::string_view MARKER = "Qz7marker-secret";

bool has_bytes(const void* data, std::size_t size, std::string_view needle) {
    const auto* p = static_cast<const char*>(data);
    return data != nullptr && std::search(p, p + size, needle.begin(), needle.end()) != p + size;
}

// The marker as the toolkit's wide edit buffer holds it.
bool has_wide(const ImVector<ImWchar>& v, std::string_view needle) {
    if (v.Data == nullptr) return false;
    const std::vector<ImWchar> wide(needle.begin(), needle.end());
    return std::search(v.Data, v.Data + v.Capacity, wide.begin(), wide.end()) != v.Data + v.Capacity;
}

// Wherever the toolkit keeps text of the field, over whole capacities.
bool toolkit_holds(const ImGuiContext& g, std::string_view needle) {
    const ImGuiInputTextState& s = g.InputTextState;
    const auto& undo = s.Stb.undostate;
    const std::vector<ImWchar> wide(needle.begin(), needle.end());
    const ImWchar* chars = undo.undo_char;
    const std::size_t n = sizeof(undo.undo_char) / sizeof(undo.undo_char[0]);
    const bool in_undo = std::search(chars, chars + n, wide.begin(), wide.end()) != chars + n;
    return has_wide(s.TextW, needle) || has_bytes(s.TextA.Data, static_cast<std::size_t>(s.TextA.Capacity), needle) ||
           has_bytes(s.InitialTextA.Data, static_cast<std::size_t>(s.InitialTextA.Capacity), needle) || in_undo;
}

TEST_F(SecretField, WipeLeavesTheMarkerNowhere) {
    widgets::SecretText secret;
    ui::Response field;
    auto body = [&](ui::Ui& ui) {
        field = widgets::text_field(ui, "password", "Password", "at least 12 characters", secret);
        ui.space(40.0f);
        ui::label(ui, "elsewhere", ui::Text{});
    };
    screen().frame(body);
    const ImVec2 at = field.rect.GetCenter();
    ImGuiIO& io = ctx().imgui->IO;

    // Type the marker, leave the field, come back and type more: the field's
    // text at activation now holds the marker too.
    click(at, body);
    io.AddInputCharactersUTF8(std::string(MARKER).c_str());
    screen().frames(2, body);
    ASSERT_EQ(secret.view(), MARKER);
    click(ImVec2(at.x, field.rect.Max.y + 30.0f), body);
    click(at, body);
    io.AddInputCharactersUTF8("tail");
    screen().frames(2, body);
    ASSERT_EQ(secret.view(), std::string(MARKER) + "tail");
    ASSERT_TRUE(toolkit_holds(*ctx().imgui, MARKER));  // the check below can see it

    widgets::wipe_secret(ctx(), secret);
    EXPECT_TRUE(secret.view().empty());
    EXPECT_FALSE(has_bytes(secret.data(), secret.capacity(), MARKER));
    EXPECT_FALSE(has_bytes(secret.data(), secret.capacity(), "tail"));
    EXPECT_FALSE(toolkit_holds(*ctx().imgui, MARKER));
    EXPECT_FALSE(toolkit_holds(*ctx().imgui, "tail"));

    // The next frames draw an empty field that does not bring the text back.
    screen().frames(3, body);
    EXPECT_TRUE(secret.view().empty());
    EXPECT_FALSE(toolkit_holds(*ctx().imgui, MARKER));
}

TEST_F(SecretField, ClearWipesSpareCapacity) {
    widgets::SecretText secret;
    secret.assign(std::string(MARKER) + std::string(MARKER));
    secret.assign("short");  // shorter text over a longer one
    EXPECT_EQ(secret.view(), "short");
    EXPECT_FALSE(has_bytes(secret.data(), secret.capacity(), MARKER));
    secret.clear();
    EXPECT_EQ(std::count(secret.data(), secret.data() + secret.capacity(), '\0'),
              static_cast<std::ptrdiff_t>(secret.capacity()));
}

}  // namespace
