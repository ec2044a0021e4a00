/*
 * Converts a contact list to and from JSON text and keeps that text in one file of a given
 * directory. Loading passes the bytes through a size bound and a UTF-8 check before the parser,
 * which is driven by two descriptor tables: one for the outer object, one for an entry. Saving
 * builds the whole text in memory before it touches the disk. Reader and writer spell the key
 * names separately, so a renamed key must change in both.
 */
#include "core/address_book/address_book.h"

#include "codec/io/memory.h"
#include "codec/json/read.h"
#include "codec/json/writer.h"
#include "codec/try.h"
#include "types/utf8.h"

namespace core {

namespace json = codec::json;
namespace fs = std::filesystem;

namespace {

// Contacts are a few short lines each; a file this large is not a book.
constexpr std::size_t MAX_BOOK_BYTES = 16 * 1024 * 1024;

using R = json::MemoryReader;
using Res = types::Result<void, json::Error>;

constexpr std::string_view kBookKeys[] = {"entries"};
// An object without this key is an empty book, while an entry must carry both of its keys.
constexpr json::MemberRule kBookRules[] = {json::MemberRule::optional};
constexpr json::StructDesc kBookDesc{"struct AddressBook", "struct AddressBook with 1 element", kBookKeys, kBookRules};

// The order matters: read_entry takes index 0 as the name and anything else as the address.
constexpr std::string_view kEntryKeys[] = {"name", "address"};
constexpr json::MemberRule kEntryRules[] = {json::MemberRule::required, json::MemberRule::required};
constexpr json::StructDesc kEntryDesc{"struct AddressBookEntry", "struct AddressBookEntry with 2 elements", kEntryKeys,
                                      kEntryRules};

Res read_entry(R& r, AddressBookEntry& e) {
    return json::read_struct(r, kEntryDesc,
                             [&](std::size_t i) -> Res { return json::read_json(r, i == 0 ? e.name : e.address); });
}

Res read_entries(R& r, std::vector<AddressBookEntry>& out) {
    CV_TRY(r.begin_seq("a sequence"));
    out.clear();
    for (;;) {
        CODEC_ASSIGN(const bool more, r.next_element());
        if (!more) return {};
        // A fresh entry each round, so no text carries over from the one before.
        AddressBookEntry e;
        CV_TRY(read_entry(r, e));
        out.push_back(std::move(e));
    }
}

}  // namespace

types::Result<AddressBook, json::Error> AddressBook::parse(std::string_view text) {
    R r{json::MemoryInput(text)};
    AddressBook book;
    CV_TRY(json::read_struct(r, kBookDesc, [&](std::size_t) -> Res { return read_entries(r, book.entries); }));
    CV_TRY(r.finish());
    return book;
}

AddressBook AddressBook::load(const fs::path& dir) {
    auto bytes = storage::read_file_bounded(dir / ADDRESS_BOOK_FILE, MAX_BOOK_BYTES);
    if (!bytes) return {};
    const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    if (!types::is_valid_utf8(text)) return {};
    // The parse error is dropped here; a caller that needs the reason must call parse itself.
    auto book = parse(text);
    if (!book) return {};
    return std::move(*book);
}

std::string AddressBook::serialize() const {
    std::string out;
    codec::StringSink sink(out);
    json::Writer w(sink, json::Layout::pretty);
    // Writing into memory cannot fail.
    (void)w.begin_object();
    (void)w.key("entries");
    (void)w.begin_array();
    // An empty book skips this loop but still writes its "entries" array.
    for (const AddressBookEntry& e : entries) {
        (void)w.begin_object();
        (void)w.key("name");
        (void)w.string(e.name);
        (void)w.key("address");
        (void)w.string(e.address);
        (void)w.end_object();
    }
    (void)w.end_array();
    (void)w.end_object();
    return out;
}

types::Result<void, storage::IoError> AddressBook::save(const fs::path& dir, const storage::FileSeam& seam) const {
    const std::string text = serialize();
    const fs::path path = dir / ADDRESS_BOOK_FILE;
    // Placed beside the target so that the rename stays within one directory.
    const fs::path tmp = dir / "address_book.json.tmp";
    // A failed write returns here, before the rename can replace the existing book.
    CV_TRY(storage::write_file(tmp, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, false, seam));
    return storage::rename_file(tmp, path, seam);
}

}  // namespace core
