/*
 * Draws the address book and changes it: two inputs and a button add a contact, and each stored
 * entry gets a row with a button that removes it. The typed text lives in the App between frames,
 * and a click on the add button goes through contact_refusal() before the book is touched. Both
 * changes are made in memory first and then saved to disk; if the save fails, the memory is put
 * back and a toast gives the reason.
 */
#include "core/pages/contacts_page.h"

#include <algorithm>
#include <array>
#include <vector>

#include "core/theme/palette.h"
#include "core/widgets/buttons.h"
#include "core/widgets/cards.h"
#include "core/widgets/format.h"
#include "core/widgets/line_input.h"
#include "crypto/keys.h"
#include "types/utf8.h"

namespace core::views {

namespace {

// Counts UTF-8 code points by skipping continuation bytes, which have the form 10xxxxxx. "é" is C3
// A9: C3 is counted and A9 is not, so the result is 1 where size() gives 2.
std::size_t chars(std::string_view text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// A one-line plain text box of the given width.
void text_box(ui::Ui& ui, std::string_view key, std::string_view hint, std::string& text, float width, bool mono) {
    const ui::Text style{14.0f, Palette::TEXT, mono ? ui::Family::Monospace : ui::Family::Proportional};
    widgets::line_input(ui, key, hint, text, width,
                        widgets::LineInputStyle{style, ImVec2(14.0f, 8.0f), Palette::DISABLED});
}

void add(App& app, const ui::Ctx& ctx) {
    if (auto refused = contact_refusal(app.address_book, app.contact_name, app.contact_address)) {
        app.toasts.push(ctx, *refused, Palette::DANGER);
        return;
    }
    // Trimmed again because contact_refusal() trims only its own views; the inputs still carry
    // their white space.
    app.address_book.entries.push_back(AddressBookEntry{std::string(types::trim_white_space(app.contact_name)),
                                                        std::string(types::trim_white_space(app.contact_address))});
    if (auto saved = app.address_book.save(app.data_dir); !saved) {
        // Unsaved, the entry would be gone at the next start: it is left
        // out, and the inputs stay for another try.
        app.address_book.entries.pop_back();
        app.toasts.push(ctx, saved.error().message(), Palette::DANGER);
        return;
    }
    app.contact_name.clear();
    app.contact_address.clear();
    app.toasts.push(ctx, CONTACT_SAVED_TEXT, Palette::SUCCESS);
}

// Erases every entry with this address. The string must not live in entries itself, since erase_if
// shifts elements while comparing; the page passes one from its copied rows. The whole book is
// kept for the way back, which also restores the entry's place.
void remove(App& app, const ui::Ctx& ctx, const std::string& address) {
    AddressBook before = app.address_book;
    std::erase_if(app.address_book.entries, [&](const AddressBookEntry& e) { return e.address == address; });
    if (auto saved = app.address_book.save(app.data_dir); !saved) {
        app.address_book = std::move(before);
        app.toasts.push(ctx, saved.error().message(), Palette::DANGER);
    }
}

}  // namespace

// nullopt means the contact may be added. The duplicate test comes last and looks at the address
// alone, so one name may stand for two addresses.
std::optional<std::string> contact_refusal(const AddressBook& book, std::string_view name, std::string_view address) {
    name = types::trim_white_space(name);
    address = types::trim_white_space(address);
    if (name.empty()) return std::string(CONTACT_NO_NAME_TEXT);
    if (chars(name) > CONTACT_NAME_CHARS) {
        return "Keep the name under " + std::to_string(CONTACT_NAME_CHARS) + " characters — it has to fit on one row.";
    }
    if (auto decoded = crypto::Address::decode(address); !decoded) return std::string(crypto::message(decoded.error()));
    const bool known = std::any_of(book.entries.begin(), book.entries.end(),
                                   [&](const AddressBookEntry& e) { return e.address == address; });
    if (known) return std::string(CONTACT_DUPLICATE_TEXT);
    return std::nullopt;
}

void contacts_workspace(App& app, ui::Ctx& ctx, ui::Ui& ui) {
    widgets::titled_card(ui, "Address book", [&](ui::Ui& card) {
        ui::label(card, "Local labels for cv1 addresses you send to. Never published.", ui::Text{12.0f, Palette::MUTED},
                  true);
        card.space(10.0f);
        const float w = card.available_width();
        const float s = card.spacing.x;
        const float a = widgets::ghost_button_width(ctx, "Add");
        // What the two inputs share in one row: the width less the button, two gaps and a fixed
        // 56. With w = 420, a = 60 and s = 8, r is 288, n is 92.16 and d is 195.84, under 200, so
        // the inputs are stacked. With w = 500, d is 250.24 and they stay in one row.
        const float r = w - a - 2 * s - 56.0f;
        const float n = std::min(0.32f * r, 140.0f);
        const float d = r - n;
        bool clicked = false;
        if (d >= 200.0f) {
            ui::horizontal(card, [&](ui::Ui& row) {
                text_box(row, "contact-name", "Name", app.contact_name, n, false);
                text_box(row, "contact-address", "cv1…", app.contact_address, d, true);
                clicked = widgets::ghost_button(row, "Add").clicked;
            });
        } else {
            const float box = std::max(w - 28.0f, 80.0f);
            text_box(card, "contact-name", "Name", app.contact_name, box, false);
            card.space(10.0f);
            text_box(card, "contact-address", "cv1…", app.contact_address, box, true);
            card.space(10.0f);
            clicked = widgets::ghost_button(card, "Add").clicked;
        }
        // Runs before the rows are copied, so a new contact is listed in the same frame.
        if (clicked) add(app, ctx);
        card.space(8.0f);
        // Rows from a copy: a removal shows from the next frame on.
        const std::vector<AddressBookEntry> rows = app.address_book.entries;
        const float b = widgets::ghost_button_width(ctx, "Remove");
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const AddressBookEntry& e = rows[i];
            // The row buttons all carry the same label; the index keeps their IDs apart.
            ImGui::PushID(static_cast<int>(i));
            ui::horizontal(card, [&](ui::Ui& row) {
                const float rw = row.available_width();
                const float addr_w = std::min(0.3f * rw, 110.0f);
                const float name_w = std::max(rw - b - addr_w - 2 * row.spacing.x, 60.0f);
                ui::Ui name = row.child(ui::Dir::TopDown, name_w);
                ui::label(name, ui::elide(ctx, e.name, ui::Text{12.5f, Palette::TEXT}, name_w),
                          ui::Text{12.5f, Palette::TEXT});
                row.adopt(name);
                ui::Ui addr = row.child(ui::Dir::TopDown, addr_w);
                ui::label(addr, widgets::short_hex(e.address), ui::Text{11.0f, Palette::MUTED, ui::Family::Monospace});
                row.adopt(addr);
                if (widgets::ghost_button(row, "Remove").clicked) remove(app, ctx, e.address);
            });
            ImGui::PopID();
        }
    });
}

}  // namespace core::views
