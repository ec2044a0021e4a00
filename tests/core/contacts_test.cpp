// The Contacts workspace: the add checks in their order, the save after
// every change with the file's pretty form, and a failed save that undoes
// its change and says so.
#include <gtest/gtest.h>

#include <string>

#include "app_fixture.h"
#include "core/pages/contacts_page.h"
#include "core/theme/palette.h"

namespace {

using namespace core;
using test::AppScreen;
using test::read_text;
namespace fs = std::filesystem;

// Checks contacts at two levels: the refusal function alone against a small book, then the drawn
// workspace, where clicks found by label lead to changes in the book in memory, the newest toast
// and the JSON file on disk. Addresses come from a seed whose first byte is the tag, so one tag
// gives the same address each time and a test can compare it later without storing it. The page is
// drawn by one shared body for plain frames and clicks alike, so a click meets the widgets that
// were just located.
std::string address_of(std::uint8_t tag) {
    std::array<std::uint8_t, 32> seed{};
    seed[0] = tag;
    return crypto::WalletKeys::from_seed(seed).address().encode();
}

TEST(ContactChecks, InTheirOrder) {
    AddressBook book;
    book.entries.push_back({"Ada", address_of(1)});
    std::string typo = address_of(2);
    // Swaps the last character for another valid one, so the length and alphabet stay right and
    // only the checksum fails.
    typo.back() = typo.back() == '0' ? '1' : '0';
    struct Case {
        std::string name, address;
        std::optional<std::string> refusal;
    };
    // No refusal means the contact may be added. The name limit counts characters, not bytes, and
    // the last row shows that spaces around an address are dropped before it is compared with the
    // book.
    const std::vector<Case> cases = {
        {"   ", address_of(2), "Give the contact a name"},
        {"Bob", address_of(2), std::nullopt},
        {"Ada", address_of(3), std::nullopt},  // names may repeat
        {std::string(40, 'x'), address_of(2), std::nullopt},
        {"ééééééééééééééééééééééééééééééééééééééé€", address_of(2), std::nullopt},  // 40 characters, 81 bytes
        {std::string(41, 'x'), address_of(2), "Keep the name under 40 characters — it has to fit on one row."},
        {"Bob", "bc1qnotours", "malformed address"},
        {"Bob", typo, "address checksum mismatch — check for a typo"},
        {"Bob", "  " + address_of(1) + " ", "That address is already in the book"},
    };
    for (const Case& c : cases) EXPECT_EQ(views::contact_refusal(book, c.name, c.address), c.refusal) << c.name;
}

class Contacts : public AppScreen {
protected:
    void body(ui::Ui& ui) {
        if (width) ui.set_width(*width);
        views::contacts_workspace(*app, ctx(), ui);
    }
    std::optional<float> width;
    void frame() {
        screen().frame([&](ui::Ui& ui) { body(ui); });
    }
    // nth counts from 0 among widgets with the same label, in drawing order. It goes down only on
    // a label match, because && skips the decrement otherwise: with nth 1 the first match lowers
    // it to 0 and the second is taken. The frame drawn first makes the positions current.
    void click_widget(std::string_view label, std::size_t nth = 0) {
        frame();
        const ui::WidgetInfo* w = nullptr;
        for (const auto& info : drawn().widgets)
            if (info.label == label && nth-- == 0) {
                w = &info;
                break;
            }
        ASSERT_NE(w, nullptr) << label;
        click(w->rect.GetCenter(), [&](ui::Ui& ui) { body(ui); });
    }
    // Looks at the newest toast only and compares colour without alpha. A wrong colour changes the
    // returned text, so one string comparison checks both.
    std::string toast(Color colour) {
        if (app->toasts.items.empty()) return "(none)";
        const auto& t = app->toasts.items.back();
        const bool same = t.colour.r == colour.r && t.colour.g == colour.g && t.colour.b == colour.b;
        return same ? t.text : "(another colour) " + t.text;
    }
    fs::path file() const { return data.dir / "address_book.json"; }
};

TEST_F(Contacts, AddSavesTheBookAndListsTheEntryAtOnce) {
    app->contact_name = "  Ada ";
    app->contact_address = " " + address_of(1) + "  ";
    click_widget("Add");
    EXPECT_EQ(toast(Palette::SUCCESS), "Contact saved");
    ASSERT_EQ(app->address_book.entries.size(), 1u);
    EXPECT_EQ(app->address_book.entries[0], (AddressBookEntry{"Ada", address_of(1)}));
    EXPECT_TRUE(app->contact_name.empty() && app->contact_address.empty());
    EXPECT_NE(drawn().find_text("Ada"), nullptr) << "listed in the frame of the click";
    EXPECT_EQ(read_text(file()), "{\n  \"entries\": [\n    {\n      \"name\": \"Ada\",\n      \"address\": \"" +
                                     address_of(1) + "\"\n    }\n  ]\n}");

    // A refusal keeps the inputs as typed.
    app->contact_name = "Ada again";
    app->contact_address = address_of(1);
    click_widget("Add");
    EXPECT_EQ(toast(Palette::DANGER), "That address is already in the book");
    EXPECT_EQ(app->contact_name, "Ada again");
    EXPECT_EQ(app->address_book.entries.size(), 1u);

    app->contact_name = "Bob";
    app->contact_address = address_of(2);
    click_widget("Add");
    // Ada was added first, so the first "Remove" is hers and Bob must be the entry left, in memory
    // and in the reloaded file.
    click_widget("Remove", 0);
    frame();
    ASSERT_EQ(app->address_book.entries.size(), 1u);
    EXPECT_EQ(app->address_book.entries[0].name, "Bob");
    EXPECT_EQ(AddressBook::load(data.dir), app->address_book);
}

TEST_F(Contacts, AFailedSaveUndoesTheChangeAndSaysSo) {
    app->address_book.entries.push_back({"Ada", address_of(1)});
    // A good file has to exist before saving is made to fail, so that the end of the test can show
    // it was left byte for byte as it was.
    ASSERT_TRUE(app->address_book.save(data.dir));
    const std::string before = read_text(file());
    // The rename cannot replace a directory.
    fs::create_directory(data.dir / "address_book.json.tmp");
    app->contact_name = "Bob";
    app->contact_address = address_of(2);
    click_widget("Add");
    EXPECT_NE(toast(Palette::DANGER), "(none)");
    EXPECT_EQ(app->address_book.entries.size(), 1u);
    EXPECT_EQ(app->contact_name, "Bob") << "the inputs stay for another try";
    click_widget("Remove");
    EXPECT_EQ(app->address_book.entries.size(), 1u);
    EXPECT_EQ(read_text(file()), before);
}

TEST_F(Contacts, TheFormStacksWhenTheAddressWouldBeNarrow) {
    struct Case {
        float width;
        bool stacked;
    };
    // At 60 the row is narrower than the 80 points the address field must keep, so the field is
    // expected to be wider than its row there.
    for (const Case c : {Case{700.0f, false}, Case{330.0f, true}, Case{60.0f, true}}) {
        width = c.width;
        frame();
        const auto* name = drawn().find_widget("Name");
        const auto* address = drawn().find_widget("cv1…");
        const auto* add = drawn().find_widget("Add");
        ASSERT_TRUE(name && address && add) << c.width;
        // Stacked means that the address starts below the bottom of the name; side by side the two
        // overlap in height and this is false.
        EXPECT_EQ(address->rect.Min.y > name->rect.Max.y, c.stacked) << c.width;
        EXPECT_EQ(add->rect.Min.y > address->rect.Max.y, c.stacked) << c.width;
        if (c.stacked) EXPECT_GE(address->rect.GetWidth(), 80.0f) << c.width;
    }
}

}  // namespace
