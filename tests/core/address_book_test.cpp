// The address book: what loads as contacts, what loads as an empty book,
// and the exact bytes a save leaves.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/address_book/address_book.h"
#include "storage/temp_dir.h"

namespace {

using core::AddressBook;
using core::AddressBookEntry;
using storage_test::read_text;
using storage_test::TempDir;
using storage_test::write_text;
namespace fs = std::filesystem;

// The first test writes each text into a temporary directory, loads it and compares the result
// with either two contacts or an empty book. It also reads the file back to see that loading left
// it alone. The second test goes the other way: it saves, compares the file byte for byte and
// loads it again. It then makes one step of a save fail and expects the earlier contacts to be
// still there.
TEST(AddressBook, Loads) {
    const AddressBook two{{{"Ann", "cv1aa"}, {"Bo", "cv1bb"}}};
    const AddressBook none{};
    const struct {
        const char* text;  // nullptr: no file
        AddressBook book;
    } cases[] = {
        {nullptr, none},
        {"", none},
        {"null", none},
        {"{}", none},  // "entries" may be absent
        {"{\"entries\": []}", none},
        {"{\"entries\": [{\"name\": \"Ann\", \"address\": \"cv1aa\"}, {\"address\": \"cv1bb\", \"name\": \"Bo\"}]}",
         two},
        // Unknown keys are skipped at both levels.
        {"{\"v\": 2, \"entries\": [{\"name\": \"Ann\", \"address\": \"cv1aa\", \"note\": {\"x\": [1]}},"
         " {\"name\": \"Bo\", \"address\": \"cv1bb\"}], \"more\": null}",
         two},
        // The positional forms of a record reader.
        {"[[[\"Ann\", \"cv1aa\"], [\"Bo\", \"cv1bb\"]]]", two},
        {"{\"entries\": [[\"Ann\", \"cv1aa\"], {\"name\": \"Bo\", \"address\": \"cv1bb\"}]}", two},
        {" \n{\"entries\": [[\"Ann\", \"cv1aa\"], [\"Bo\", \"cv1bb\"]]}\n\t ", two},
        // Any fault empties the whole book.
        {"{\"entries\": [{\"name\": \"Ann\"}, {\"name\": \"Bo\", \"address\": \"cv1bb\"}]}", none},
        {"{\"entries\": [{\"name\": \"Ann\", \"name\": \"Al\", \"address\": \"cv1aa\"}]}", none},
        {"{\"entries\": [], \"entries\": []}", none},
        {"{\"entries\": [{\"name\": 5, \"address\": \"cv1aa\"}]}", none},
        {"{\"entries\": [[\"Ann\"]]}", none},
        {"{\"entries\": [[\"Ann\", \"cv1aa\", \"extra\"]]}", none},
        {"{\"entries\": []} x", none},
        {"{\"entries\": [", none},
        {"\xff\xfe", none},
    };
    for (const auto& c : cases) {
        // A new directory for each case keeps an earlier case's file out of the nullptr case,
        // which must find none.
        TempDir d;
        if (c.text) write_text(d / "address_book.json", c.text);
        // A load gives back a plain book, so a damaged file and an empty one look the same to the
        // caller.
        EXPECT_EQ(AddressBook::load(d.path()), c.book) << (c.text ? c.text : "(no file)");
        // Loading never touches the file.
        if (c.text) {
            EXPECT_EQ(read_text(d / "address_book.json"), c.text);
        }
    }
}

TEST(AddressBook, SavesTheExactForm) {
    TempDir d;
    ASSERT_TRUE(AddressBook{}.save(d.path()));
    // An empty list stays on one line as [], and no newline follows the closing brace.
    EXPECT_EQ(read_text(d / "address_book.json"), "{\n  \"entries\": []\n}");

    const AddressBook book{{{"Ann \"A\"", "cv1aa"}, {"Bø", "cv1bb"}}};
    ASSERT_TRUE(book.save(d.path()));
    EXPECT_EQ(read_text(d / "address_book.json"),
              "{\n"
              "  \"entries\": [\n"
              "    {\n"
              "      \"name\": \"Ann \\\"A\\\"\",\n"
              "      \"address\": \"cv1aa\"\n"
              "    },\n"
              "    {\n"
              "      \"name\": \"Bø\",\n"
              "      \"address\": \"cv1bb\"\n"
              "    }\n"
              "  ]\n"
              "}");
    EXPECT_FALSE(fs::exists(d / "address_book.json.tmp"));
    EXPECT_EQ(AddressBook::load(d.path()), book);

    // A failed rename keeps the old contacts whole.
    storage::FileSeam fail_rename{
        [](storage::FileStep step, const fs::path&) { return step == storage::FileStep::Rename ? EIO : 0; }};
    // The seam gives EIO for the rename step and 0 for the others. Saving an empty book makes
    // damage visible: if the save had touched the real file, the two contacts would be gone.
    EXPECT_FALSE(AddressBook{}.save(d.path(), fail_rename));
    EXPECT_EQ(AddressBook::load(d.path()), book);
}

}  // namespace
