// The saved contacts: named payment addresses in "address_book.json" in the
// data directory. The file holds no secrets and is not encrypted.
//
// Loading never fails: a missing, unreadable or malformed file is an empty
// book, and the file is left as it is (the next save replaces it). Saving
// writes "address_book.json.tmp" and renames it over the old file, so the
// old contacts stay whole until the new ones are in place.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "codec/json/error.h"
#include "storage/error.h"
#include "storage/file_ops.h"
#include "types/result.h"

namespace core {

struct AddressBookEntry {
    std::string name;
    std::string address;

    friend bool operator==(const AddressBookEntry&, const AddressBookEntry&) = default;
};

inline constexpr std::string_view ADDRESS_BOOK_FILE = "address_book.json";

struct AddressBook {
    std::vector<AddressBookEntry> entries;  // the file's order is the screens' order

    static AddressBook load(const std::filesystem::path& dir);
    types::Result<void, storage::IoError> save(const std::filesystem::path& dir,
                                               const storage::FileSeam& seam = {}) const;

    // The strict reader: one value and white space; a known key twice, a
    // missing member, a wrong type or trailing text is an error. Unknown
    // keys are skipped; the positional forms are accepted.
    static types::Result<AddressBook, codec::json::Error> parse(std::string_view text);
    // Two-space pretty form, no line end after the final brace.
    std::string serialize() const;

    friend bool operator==(const AddressBook&, const AddressBook&) = default;
};

}  // namespace core
