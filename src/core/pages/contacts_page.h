// The Contacts workspace of the Settings page: the address book's add form
// with its checks, and the list with Remove. The book is saved after every
// change; a change whose save fails is undone and its error toasted.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/address_book/address_book.h"
#include "core/app/app.h"

namespace core::views {

inline constexpr std::size_t CONTACT_NAME_CHARS = 40;
inline constexpr std::string_view CONTACT_NO_NAME_TEXT = "Give the contact a name";
inline constexpr std::string_view CONTACT_DUPLICATE_TEXT = "That address is already in the book";
inline constexpr std::string_view CONTACT_SAVED_TEXT = "Contact saved";

// Why "Add" refuses these inputs (trimmed first), in the order of its
// checks; nothing when they may be added.
std::optional<std::string> contact_refusal(const AddressBook& book, std::string_view name, std::string_view address);

void contacts_workspace(App& app, ui::Ctx& ctx, ui::Ui& ui);

}  // namespace core::views
