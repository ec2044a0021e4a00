// The house controls: ghost and primary buttons, a row of equal buttons, the
// password field, the animated switch and the segmented control with the
// per-page workspace switch built on it.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/ui/ui.h"

namespace core::widgets {

// A fixed buffer for secret text: never reallocated, wiped whole (spare
// capacity included) when cleared and when dropped. The one type secret
// texts live in; none passes through std::string.
class SecretText {
public:
    static constexpr std::size_t MAX_CHARS = 4096;
    SecretText();
    ~SecretText();
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;

    std::string_view view() const;
    void clear();
    void assign(std::string_view text);
    char* data() { return buf_; }
    std::size_t capacity() const { return CAPACITY; }

private:
    static constexpr std::size_t CAPACITY = MAX_CHARS * 4 + 1;
    char* buf_;
};

ui::Response ghost_button(ui::Ui& ui, std::string_view label);
float ghost_button_width(const ui::Ctx& ctx, std::string_view label);
ui::Response primary_button_width(ui::Ui& ui, std::string_view label, bool enabled, bool fixed_width, float width);
// Equal buttons, the first one primary; `first_enabled` false greys that one
// out while its action cannot start.
std::optional<std::size_t> button_row(ui::Ui& ui, std::span<const std::string_view> labels, bool first_enabled = true);
// The password field over a SecretText: no undo record is kept; at most
// `max_chars` characters are accepted.
ui::Response text_field(ui::Ui& ui, std::string_view key, std::string_view label, std::string_view hint,
                        SecretText& text, std::size_t max_chars = SecretText::MAX_CHARS);
// Wipes a secret and every copy the toolkit keeps of a secret field's text:
// its edit buffers, the text it held when activated and its undo record,
// each over its whole capacity; the field loses focus.
void wipe_secret(ui::Ctx& ctx, SecretText& text);
void field_label(ui::Ui& ui, std::string_view label, std::optional<std::string_view> trailing = std::nullopt);
bool check(ui::Ui& ui, bool& value, std::string_view label);
std::optional<std::size_t> segmented(ui::Ui& ui, std::string_view key, std::span<const std::string_view> options,
                                     std::size_t selected);

}  // namespace core::widgets

namespace core::views {

std::size_t workspace_switch(ui::Ui& ui, std::string_view page_key, std::span<const std::string_view> options);

}  // namespace core::views
