/*
 * Turns wallet state into JSON text and back, and wipes the secret fields of its records when they
 * are destroyed. Reading goes from a public entry point through `read_rec` overloads, which hand
 * `read_struct` a key table and a callback that fills the field for each key index. Writing goes
 * through `write_rec` overloads, which run twice over the same value: once to count the bytes and
 * once into a string sized from that count. The key names stand both in the tables and in the
 * writers, so a new or renamed member has to change in both places. `same_state` relies on the
 * same writers to compare two wallets by their text.
 */
#include "wallet/wallet_file.h"

#include "codec/io/memory.h"
#include "codec/json/read.h"
#include "codec/json/writer.h"
#include "crypto/secret.h"

namespace wallet {

// Wipes the whole capacity and not just the current size, because a longer text held earlier can
// leave bytes past the end. The wipe has to come before `clear`, which only resets the length and
// leaves the characters in the buffer.
void wipe_text(std::string& text) noexcept {
    if (text.capacity() != 0) crypto::wipe(text.data(), text.capacity());
    text.clear();
}

// A destructor body runs before the members are destroyed, so the strings still own their buffers
// when they are wiped. The amount is wiped along with the texts; the commitment, the height and
// the flags are left as they are.
OwnedOutput::~OwnedOutput() {
    wipe_text(blind_hex);
    wipe_text(key_offset_hex);
    wipe_text(memo);
    crypto::wipe(&value, sizeof value);
}

HistoryEntry::~HistoryEntry() {
    wipe_text(memo);
    // `raw` is optional and is dereferenced only when it holds a text.
    if (raw) wipe_text(*raw);
    crypto::wipe(&amount, sizeof amount);
    crypto::wipe(&fee, sizeof fee);
}

AirSignature::~AirSignature() {
    wipe_text(intent);
    wipe_text(raw);
}

namespace swap_journal {
Record::~Record() { wipe_text(payload); }
}  // namespace swap_journal

// Only the seed needs a wipe here: the outputs, history entries, air signatures and journal
// records inside `db` are wiped by their own destructors.
StateDocument::~StateDocument() { wipe_text(seed); }

// These texts go into the file and must equal the entries of `kDirectionNames`, or a written
// history could not be read back. The return after the switch covers a value that is none of the
// three enumerators.
std::string_view direction_text(Direction d) noexcept {
    switch (d) {
        case Direction::Received: return "received";
        case Direction::Sent: return "sent";
        case Direction::Mined: return "mined";
    }
    return "received";
}

namespace {

namespace json = codec::json;
using json::MemberRule;
using json::StructDesc;
using json::UnknownKeys;
// Short names that keep the rule tables aligned with their key tables: the rule at position i
// belongs to the key at position i. The `ABS` members are optional values that the writers put out
// in every record, as null when unset.
constexpr MemberRule REQ = MemberRule::required;
constexpr MemberRule OPT = MemberRule::optional;
constexpr MemberRule ABS = MemberRule::absent_in_object;

// The position of a key in this table is the index that the callback in `read_rec` receives, so
// "height" at position 5 is read by `case 5`. Inserting a key anywhere but at the end shifts the
// later cases, and the element count in the description text has to follow the table.
constexpr std::string_view kOutputKeys[] = {"commit", "value",  "blind_hex", "key_offset_hex",
                                            "memo",   "height", "spent",     "is_coinbase"};
constexpr MemberRule kOutputRules[] = {REQ, REQ, REQ, REQ, REQ, REQ, REQ, OPT};
constexpr StructDesc kOutputDesc{"struct OwnedOutput", "struct OwnedOutput with 8 elements", kOutputKeys, kOutputRules};

constexpr std::string_view kHistoryKeys[] = {"direction", "amount",        "fee", "memo",        "height", "txid",
                                             "timestamp", "spent_commits", "raw", "quarantined", "failed"};
constexpr MemberRule kHistoryRules[] = {REQ, REQ, REQ, REQ, ABS, REQ, REQ, OPT, OPT, OPT, OPT};
constexpr StructDesc kHistoryDesc{"struct HistoryEntry", "struct HistoryEntry with 11 elements", kHistoryKeys,
                                  kHistoryRules};

// The position of a name is cast straight to `Direction`, so this order has to match the numbering
// of the enumerators.
constexpr std::string_view kDirectionNames[] = {"received", "sent", "mined"};
constexpr json::EnumDesc kDirectionDesc{kDirectionNames};

constexpr std::string_view kInvoiceKeys[] = {"reference",    "amount_darks", "description",
                                             "created_unix", "expires_unix", "closed_note"};
constexpr MemberRule kInvoiceRules[] = {REQ, ABS, REQ, REQ, ABS, OPT};
constexpr StructDesc kInvoiceDesc{"struct Invoice", "struct Invoice with 6 elements", kInvoiceKeys, kInvoiceRules};

constexpr std::string_view kAirKeys[] = {"intent", "raw"};
constexpr MemberRule kAirRules[] = {REQ, REQ};
constexpr StructDesc kAirDesc{"struct AirSignature", "struct AirSignature with 2 elements", kAirKeys, kAirRules};

constexpr std::string_view kJournalKeys[] = {"v", "records"};
constexpr MemberRule kJournalRules[] = {REQ, REQ};
constexpr StructDesc kJournalDesc{"struct Journal", "struct Journal with 2 elements", kJournalKeys, kJournalRules};

constexpr std::string_view kRecordKeys[] = {"id", "revision", "payload"};
constexpr MemberRule kRecordRules[] = {REQ, REQ, REQ};
constexpr StructDesc kRecordDesc{"struct Record", "struct Record with 3 elements", kRecordKeys, kRecordRules};

constexpr std::string_view kFileKeys[] = {"outputs",     "scanned_to", "history",    "birth_height", "reserved",
                                          "scanned_tip", "invoices",   "air_signed", "swap_journal"};
constexpr MemberRule kFileRules[] = {REQ, REQ, OPT, OPT, OPT, OPT, OPT, OPT, OPT};
constexpr StructDesc kFileDesc{"struct WalletFile", "struct WalletFile with 9 elements", kFileKeys, kFileRules};
// The legacy database uses the first eight keys of the wallet file, which leaves out
// "swap_journal"; a legacy text with that key is refused as having an unknown one. New wallet file
// keys therefore belong after the eighth, or the legacy format changes with them.
constexpr StructDesc kDatabaseDesc{"struct Database", "struct Database with 8 elements", std::span(kFileKeys).first(8),
                                   std::span(kFileRules).first(8)};

constexpr std::string_view kImportKeys[] = {"v", "network", "seed", "db"};
constexpr MemberRule kImportRules[] = {REQ, REQ, REQ, REQ};
constexpr StructDesc kImportDesc{"struct Import", "struct Import with 4 elements", kImportKeys, kImportRules};

using R = json::MemoryReader;
using Res = types::Result<void, json::Error>;

Res read_rec(R& r, OwnedOutput& o) {
    return json::read_struct(
        r, kOutputDesc,
        [&](std::size_t i) -> Res {
            switch (i) {
                case 0: return json::read_json(r, o.commit);
                case 1: return json::read_json(r, o.value);
                case 2: return json::read_json(r, o.blind_hex);
                case 3: return json::read_json(r, o.key_offset_hex);
                case 4: return json::read_json(r, o.memo);
                case 5: return json::read_json(r, o.height);
                case 6: return json::read_json(r, o.spent);
                // The last index has no case of its own: with eight keys the index runs from 0 to
                // 7, so `default` is 7, "is_coinbase". A key added to the table without a case
                // would land here too.
                default: return json::read_json(r, o.is_coinbase);
            }
        },
        UnknownKeys::refuse);
}

Res read_rec(R& r, HistoryEntry& h) {
    return json::read_struct(
        r, kHistoryDesc,
        [&](std::size_t i) -> Res {
            switch (i) {
                case 0: {
                    // `read_enum` yields the position of the name in `kDirectionNames`: "mined"
                    // gives 2, which becomes the enumerator with the value 2.
                    CODEC_ASSIGN(const std::size_t d, json::read_enum(r, kDirectionDesc));
                    h.direction = static_cast<Direction>(d);
                    return {};
                }
                case 1: return json::read_json(r, h.amount);
                case 2: return json::read_json(r, h.fee);
                case 3: return json::read_json(r, h.memo);
                case 4: return json::read_json(r, h.height);
                case 5: return json::read_json(r, h.txid);
                case 6: return json::read_json(r, h.timestamp);
                case 7: return json::read_json(r, h.spent_commits);
                case 8: return json::read_json(r, h.raw);
                case 9: return json::read_json(r, h.quarantined);
                default: return json::read_json(r, h.failed);
            }
        },
        UnknownKeys::refuse);
}

// Passes no `UnknownKeys` argument, so an unknown key in an invoice is treated by the default of
// `read_struct`, where the other records ask for refusal explicitly.
Res read_rec(R& r, Invoice& v) {
    return json::read_struct(r, kInvoiceDesc, [&](std::size_t i) -> Res {
        switch (i) {
            case 0: return json::read_json(r, v.reference);
            case 1: return json::read_json(r, v.amount_darks);
            case 2: return json::read_json(r, v.description);
            case 3: return json::read_json(r, v.created_unix);
            case 4: return json::read_json(r, v.expires_unix);
            default: return json::read_json(r, v.closed_note);
        }
    });
}

Res read_rec(R& r, AirSignature& a) {
    return json::read_struct(
        r, kAirDesc, [&](std::size_t i) -> Res { return json::read_json(r, i == 0 ? a.intent : a.raw); },
        UnknownKeys::refuse);
}

Res read_rec(R& r, swap_journal::Record& rec) {
    return json::read_struct(
        r, kRecordDesc,
        [&](std::size_t i) -> Res {
            switch (i) {
                case 0: return json::read_json(r, rec.id);
                case 1: return json::read_json(r, rec.revision);
                default: return json::read_json(r, rec.payload);
            }
        },
        UnknownKeys::refuse);
}

// Replaces the content of `out` with the elements read. Each element is added empty and filled in
// place; after an error the list keeps what was read so far, and `read_whole` then drops the whole
// value. The `read_rec` overload of an element type must be declared above this template: the
// overloads sit in an unnamed namespace, which argument-dependent lookup on the element type does
// not reach.
template <class T>
Res read_list(R& r, std::vector<T>& out) {
    CV_TRY(r.begin_seq("a sequence"));
    out.clear();
    for (;;) {
        CODEC_ASSIGN(const bool more, r.next_element());
        if (!more) return {};
        out.emplace_back();
        CV_TRY(read_rec(r, out.back()));
    }
}

Res read_rec(R& r, Journal& j) {
    return json::read_struct(
        r, kJournalDesc,
        [&](std::size_t i) -> Res {
            if (i == 0) return json::read_json(r, j.v);
            return read_list(r, j.records);
        },
        UnknownKeys::refuse);
}

// A map of nonce to signature; a repeated nonce keeps the later value.
Res read_air(R& r, AirSigned& out) {
    CODEC_ASSIGN(const json::Form form, r.begin_struct("a map"));
    // `begin_struct` reports which form the text has, and only an object can carry the nonces as
    // keys, so a sequence is turned down as a type error.
    if (form != json::Form::object) return types::fail(r.error(json::msg::invalid_type("sequence", "a map")));
    out.clear();
    for (;;) {
        CODEC_ASSIGN(const std::optional<std::string_view> key, r.next_key());
        if (!key) return {};
        // The key arrives as a view, so it is copied before the signature is read through the same
        // reader.
        std::string nonce(*key);
        AirSignature sig;
        CV_TRY(read_rec(r, sig));
        out.insert_or_assign(std::move(nonce), std::move(sig));
    }
}

// The members the wallet file and the legacy database share.
template <class Db>
Res read_shared_member(R& r, Db& db, std::size_t i) {
    // The indexes are those of `kFileKeys`, which both descriptions share. Index 8 must not get
    // here: `default` would read the journal as `air_signed`, so the `WalletFile` overload takes
    // it out first.
    switch (i) {
        case 0: return read_list(r, db.outputs);
        case 1: return json::read_json(r, db.scanned_to);
        case 2: return read_list(r, db.history);
        case 3: return json::read_json(r, db.birth_height);
        case 4: return json::read_json(r, db.reserved);
        case 5: return json::read_json(r, db.scanned_tip);
        case 6: return read_list(r, db.invoices);
        default: return read_air(r, db.air_signed);
    }
}

Res read_rec(R& r, WalletFile& f) {
    return json::read_struct(
        r, kFileDesc,
        [&](std::size_t i) -> Res {
            if (i == 8) return read_rec(r, f.swap_journal);
            return read_shared_member(r, f, i);
        },
        UnknownKeys::refuse);
}

Res read_rec(R& r, Database& d) {
    return json::read_struct(
        r, kDatabaseDesc, [&](std::size_t i) -> Res { return read_shared_member(r, d, i); }, UnknownKeys::refuse);
}

Res read_rec(R& r, StateDocument& doc) {
    return json::read_struct(
        r, kImportDesc,
        [&](std::size_t i) -> Res {
            switch (i) {
                case 0: return json::read_json(r, doc.v);
                case 1: {
                    CODEC_ASSIGN(doc.network, r.read_unescaped_string("a borrowed string"));
                    return {};
                }
                case 2: {
                    CODEC_ASSIGN(std::string seed, r.read_unescaped_string("a borrowed string"));
                    // The old seed text is wiped before the assignment, because a move assignment
                    // may free or reuse its buffer without clearing it.
                    wipe_text(doc.seed);
                    doc.seed = std::move(seed);
                    return {};
                }
                default: return read_rec(r, doc.db);
            }
        },
        UnknownKeys::refuse);
}

// Reads one value and returns it only when `finish` also accepts the end of the input. On an error
// the half-filled value is destroyed here, which wipes the secrets it had already taken in. The
// reader is taken by value, so each call works on its own position.
template <class T>
types::Result<T, json::Error> read_whole(R r) {
    T out{};
    CV_TRY(read_rec(r, out));
    CV_TRY(r.finish());
    return out;
}

// --- writers ---------------------------------------------------------------

// Counts what a writer would produce, so that the real buffer is sized once
// and never reallocates (a reallocation would leave unwiped secrets behind).
struct CountingSink {
    // Grows by the length of each piece the writer hands over. `write_all` has the result type of
    // a real sink but cannot fail, so the count covers the complete text.
    std::size_t n = 0;
    types::Result<void, codec::IoError> write_all(std::string_view bytes) {
        n += bytes.size();
        return {};
    }
};
using WRes = types::Result<void, codec::IoError>;

template <class W>
WRes write_rec(W& w, const OwnedOutput& o) {
    CV_TRY(w.begin_object());
    CV_TRY(w.key("commit"));
    CV_TRY(w.bytes32(o.commit));
    CV_TRY(w.key("value"));
    CV_TRY(w.u64(o.value));
    CV_TRY(w.key("blind_hex"));
    CV_TRY(w.string(o.blind_hex));
    CV_TRY(w.key("key_offset_hex"));
    CV_TRY(w.string(o.key_offset_hex));
    CV_TRY(w.key("memo"));
    CV_TRY(w.string(o.memo));
    CV_TRY(w.key("height"));
    CV_TRY(w.u64(o.height));
    CV_TRY(w.key("spent"));
    CV_TRY(w.boolean(o.spent));
    // Written for each output, true or false, although the reader takes the key as optional.
    CV_TRY(w.key("is_coinbase"));
    CV_TRY(w.boolean(o.is_coinbase));
    return w.end_object();
}

template <class W>
WRes write_rec(W& w, const HistoryEntry& h) {
    CV_TRY(w.begin_object());
    CV_TRY(w.key("direction"));
    CV_TRY(w.string(direction_text(h.direction)));
    CV_TRY(w.key("amount"));
    CV_TRY(w.u64(h.amount));
    CV_TRY(w.key("fee"));
    CV_TRY(w.u64(h.fee));
    CV_TRY(w.key("memo"));
    CV_TRY(w.string(h.memo));
    CV_TRY(w.key("height"));
    // An entry without a height is written as null instead of leaving the key out, unlike `raw`
    // below.
    CV_TRY(h.height ? w.u64(*h.height) : w.null());
    CV_TRY(w.key("txid"));
    CV_TRY(w.string(h.txid));
    CV_TRY(w.key("timestamp"));
    CV_TRY(w.u64(h.timestamp));
    CV_TRY(w.key("spent_commits"));
    CV_TRY(w.begin_array());
    for (const Bytes32& c : h.spent_commits) CV_TRY(w.bytes32(c));
    CV_TRY(w.end_array());
    if (h.raw) {
        CV_TRY(w.key("raw"));
        CV_TRY(w.string(*h.raw));
    }
    // The two flags are written only when set, so a missing key stands for false and an ordinary
    // entry carries neither.
    if (h.quarantined) {
        CV_TRY(w.key("quarantined"));
        CV_TRY(w.boolean(true));
    }
    if (h.failed) {
        CV_TRY(w.key("failed"));
        CV_TRY(w.boolean(true));
    }
    return w.end_object();
}

template <class W>
WRes write_opt_u64(W& w, const std::optional<std::uint64_t>& v) {
    return v ? w.u64(*v) : w.null();
}

template <class W>
WRes write_rec(W& w, const Invoice& v) {
    CV_TRY(w.begin_object());
    CV_TRY(w.key("reference"));
    CV_TRY(w.string(v.reference));
    CV_TRY(w.key("amount_darks"));
    CV_TRY(write_opt_u64(w, v.amount_darks));
    CV_TRY(w.key("description"));
    CV_TRY(w.string(v.description));
    CV_TRY(w.key("created_unix"));
    CV_TRY(w.u64(v.created_unix));
    CV_TRY(w.key("expires_unix"));
    CV_TRY(write_opt_u64(w, v.expires_unix));
    if (v.closed_note) {
        CV_TRY(w.key("closed_note"));
        CV_TRY(w.string(*v.closed_note));
    }
    return w.end_object();
}

template <class W>
WRes write_rec(W& w, const AirSignature& a) {
    CV_TRY(w.begin_object());
    CV_TRY(w.key("intent"));
    CV_TRY(w.string(a.intent));
    CV_TRY(w.key("raw"));
    CV_TRY(w.string(a.raw));
    return w.end_object();
}

template <class W>
WRes write_rec(W& w, const swap_journal::Record& rec) {
    CV_TRY(w.begin_object());
    CV_TRY(w.key("id"));
    CV_TRY(w.string(rec.id));
    CV_TRY(w.key("revision"));
    CV_TRY(w.u64(rec.revision));
    CV_TRY(w.key("payload"));
    CV_TRY(w.string(rec.payload));
    return w.end_object();
}

// Calls the `write_rec` of the element type, which has to be declared above, as for `read_list`.
// An empty vector gives an empty array, so the key before it still has a value.
template <class W, class T>
WRes write_list(W& w, const std::vector<T>& list) {
    CV_TRY(w.begin_array());
    for (const T& element : list) CV_TRY(write_rec(w, element));
    return w.end_array();
}

template <class W>
WRes write_rec(W& w, const WalletFile& f) {
    CV_TRY(w.begin_object());
    CV_TRY(w.key("outputs"));
    CV_TRY(write_list(w, f.outputs));
    CV_TRY(w.key("scanned_to"));
    CV_TRY(w.u64(f.scanned_to));
    CV_TRY(w.key("history"));
    CV_TRY(write_list(w, f.history));
    CV_TRY(w.key("birth_height"));
    CV_TRY(w.u64(f.birth_height));
    CV_TRY(w.key("reserved"));
    CV_TRY(w.begin_array());
    for (const std::string& entry : f.reserved) CV_TRY(w.string(entry));
    CV_TRY(w.end_array());
    CV_TRY(w.key("scanned_tip"));
    CV_TRY(w.string(f.scanned_tip));
    CV_TRY(w.key("invoices"));
    CV_TRY(write_list(w, f.invoices));
    // An empty map is left out together with its key, which the reader allows because the rule for
    // "air_signed" is optional.
    if (!f.air_signed.empty()) {
        CV_TRY(w.key("air_signed"));
        CV_TRY(w.begin_object());
        for (const auto& [nonce, sig] : f.air_signed) {
            CV_TRY(w.key(nonce));
            CV_TRY(write_rec(w, sig));
        }
        CV_TRY(w.end_object());
    }
    // The journal is written only when it has records. Without them its `v` is not written either,
    // so that number does not survive a save and a reload.
    if (!f.swap_journal.records.empty()) {
        CV_TRY(w.key("swap_journal"));
        CV_TRY(w.begin_object());
        CV_TRY(w.key("v"));
        CV_TRY(w.u64(f.swap_journal.v));
        CV_TRY(w.key("records"));
        CV_TRY(write_list(w, f.swap_journal.records));
        CV_TRY(w.end_object());
    }
    return w.end_object();
}

// Runs the same `write_rec` as the real write, so the count includes escapes and separators and
// follows a change of the format by itself. The layout has to be the one used for the real write,
// since the count depends on it.
template <class T>
std::size_t written_size(const T& value, json::Layout layout) {
    CountingSink counter;
    json::Writer<CountingSink> w(counter, layout);
    (void)write_rec(w, value);
    return counter.n;
}

// Sizes the string from a first pass and fills it in a second one. Both passes must see the same
// file and layout, or the count no longer fits the text.
std::string write_file(const WalletFile& f, json::Layout layout) {
    std::string out;
    out.reserve(written_size(f, layout));
    codec::StringSink sink(out);
    json::Writer<codec::StringSink> w(sink, layout);
    (void)write_rec(w, f);  // a string sink cannot fail
    return out;
}

}  // namespace

// The returned text holds the blinding values and memos in the clear, and a `std::string` does not
// wipe itself. Whoever receives it has to do that, as `same_state` does with `wipe_text`.
std::string WalletFile::serialize() const { return write_file(*this, json::Layout::compact); }
std::string WalletFile::serialize_pretty() const { return write_file(*this, json::Layout::pretty); }

types::Result<WalletFile, json::Error> WalletFile::deserialize(std::string_view text) {
    return read_whole<WalletFile>(R{json::MemoryInput(text)});
}

types::Result<Database, json::Error> Database::deserialize(std::span<const std::uint8_t> bytes) {
    return read_whole<Database>(R{json::MemoryInput(bytes)});
}

// Does by hand what `read_whole` does for the other types. The version and the network come back
// as they stand in the text; their values are not compared with anything here, so that is left to
// the caller.
types::Result<StateDocument, json::Error> StateDocument::parse(std::string_view text) {
    R r{json::MemoryInput(text)};
    StateDocument doc;
    CV_TRY(read_rec(r, doc));
    CV_TRY(r.finish());
    return doc;
}

// Appends to `out` and keeps what it already holds. The keys are those of `kImportKeys`, so
// `StateDocument::parse` can read the result. The text contains the seed, and wiping it is up to
// the owner of `out`.
void write_state_document(std::string& out, std::string_view network, std::string_view seed_hex, const WalletFile& db) {
    // 40 bytes of framing, the 64-digit seed and the two texts.
    out.reserve(out.size() + 40 + seed_hex.size() + network.size() + written_size(db, json::Layout::compact));
    codec::StringSink sink(out);
    json::Writer<codec::StringSink> w(sink, json::Layout::compact);
    (void)w.begin_object();
    (void)w.key("v");
    (void)w.u64(1);
    (void)w.key("network");
    (void)w.string(network);
    (void)w.key("seed");
    (void)w.string(seed_hex);
    (void)w.key("db");
    (void)write_rec(w, db);
    (void)w.end_object();
}

// Gives the same compact object that stands in the "invoices" list of the wallet file, so
// `parse_invoice` reads it back with the same rules. The string grows as needed, without the
// counting pass of `write_file`.
std::string serialize_invoice(const Invoice& invoice) {
    std::string out;
    codec::StringSink sink(out);
    json::Writer<codec::StringSink> w(sink, json::Layout::compact);
    (void)write_rec(w, invoice);  // a string sink cannot fail
    return out;
}

types::Result<Invoice, json::Error> parse_invoice(std::string_view text) {
    return read_whole<Invoice>(R{json::MemoryInput(text)});
}

// Two states are the same when their compact texts are equal, so only what the writers put out
// counts: two journals without records compare equal whatever their `v`. The order of list
// elements matters. The result is taken before the wipes, because they empty both texts.
bool same_state(const WalletFile& a, const WalletFile& b) {
    std::string x = a.serialize();
    std::string y = b.serialize();
    const bool same = x == y;
    wipe_text(x);
    wipe_text(y);
    return same;
}

}  // namespace wallet
