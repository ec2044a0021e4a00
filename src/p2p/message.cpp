/*
 * Turns peer messages into JSON text and back. Writing opens an object with the tag, visits the
 * held variant to append its members, then closes it. Reading takes an object or a positional
 * array: the tag yields an index, which selects a member table and an empty variant alternative
 * that a second visitor fills. A structural pass over the whole text runs when it nests deeply,
 * when the tag is not first or when a member fails. Tags, variant alternatives, member tables and
 * switch cases must keep the same order.
 */
#include "p2p/message.h"

#include <charconv>
#include <cstring>
#include <optional>

#include "codec/json/read.h"
#include "codec/json/writer.h"
#include "codec/records/records.h"
#include "codec/try.h"
#include "consensus/block_json.h"

namespace p2p {

namespace json = codec::json;
using codec::IoError;
using json::Error;
using types::Result;

// The variant's index is the index into kPeerTags, so the two lists must be reordered or extended
// together.
std::string_view PeerMsg::tag() const noexcept { return kPeerTags[kind.index()]; }

// --- writing ------------------------------------------------------------------

namespace {

// Builds one message as open, then members, then close. The calls must come in that order, since
// the punctuation is split between them: a ping with nonce 7 becomes {"type":"ping","nonce":7}. A
// failed write ends the message at once, and nothing here takes back the pieces appended before
// it.
class MsgWriter {
public:
    explicit MsgWriter(codec::BoundedBuffer& b) : b_(b) {}

    // Leaves the object open right after the tag's value. With the tag always in front, key can
    // start with a comma without asking whether a member came before.
    Result<void, IoError> open(std::string_view tag) {
        CV_TRY(b_.write_all("{"));
        CV_TRY(b_.write_json_str("type"));
        CV_TRY(b_.write_all(":"));
        return b_.write_json_str(tag);
    }
    Result<void, IoError> close() { return b_.write_all("}"); }

    Result<void, IoError> key(std::string_view name) {
        CV_TRY(b_.write_all(","));
        CV_TRY(b_.write_json_str(name));
        return b_.write_all(":");
    }
    Result<void, IoError> u64(std::string_view name, std::uint64_t v) {
        CV_TRY(key(name));
        // The largest 64-bit value has 20 digits, so to_chars cannot run out of room and its error
        // code is not looked at. It writes no terminator, hence the length taken from the end
        // pointer.
        char buf[24];
        const char* end = std::to_chars(buf, buf + sizeof buf, v).ptr;
        return b_.write_all(std::string_view(buf, static_cast<std::size_t>(end - buf)));
    }
    Result<void, IoError> boolean(std::string_view name, bool v) {
        CV_TRY(key(name));
        return b_.write_all(v ? "true" : "false");
    }
    Result<void, IoError> text(std::string_view name, std::string_view v) {
        CV_TRY(key(name));
        return b_.write_json_str(v);
    }
    // An empty list is written as [], not left out, because the reader requires the member.
    Result<void, IoError> texts(std::string_view name, const std::vector<std::string>& v) {
        CV_TRY(key(name));
        CV_TRY(b_.write_all("["));
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (i != 0) CV_TRY(b_.write_all(","));
            CV_TRY(b_.write_json_str(v[i]));
        }
        return b_.write_all("]");
    }
    template <class T>
    Result<void, IoError> record(std::string_view name, const T& v) {
        CV_TRY(key(name));
        // The record writer appends to the same buffer, so its text lands directly behind the key
        // just written.
        json::Writer<codec::BoundedBuffer> w(b_);
        return json::write_json(w, v);
    }
    Result<void, IoError> blocks(std::span<const consensus::Block> blocks) {
        CV_TRY(key("blocks"));
        CV_TRY(b_.write_all("["));
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            if (i != 0) CV_TRY(b_.write_all(","));
            // A new writer for each block makes every block a value of its own; the commas and
            // brackets of the array are written by this loop.
            json::Writer<codec::BoundedBuffer> w(b_);
            CV_TRY(json::write_json(w, blocks[i]));
        }
        return b_.write_all("]");
    }

private:
    codec::BoundedBuffer& b_;
};

// The visitor that writes the members of whichever kind is held. std::visit needs an overload for
// each alternative, so a kind added to the variant does not compile until it has one here. The
// order of calls in an overload is the order on the wire and matches that kind's key table below.
struct Writing {
    MsgWriter& w;

    Result<void, IoError> operator()(const PeerMsg::Hello& m) {
        CV_TRY(w.u64("wire", m.wire));
        CV_TRY(w.text("network", types::fmt(m.network)));
        CV_TRY(w.text("genesis", m.genesis));
        CV_TRY(w.u64("height", m.height));
        CV_TRY(w.text("tip", m.tip));
        CV_TRY(w.text("agent", m.agent));
        CV_TRY(w.u64("listen_port", m.listen_port));
        CV_TRY(w.boolean("pruned", m.pruned));
        CV_TRY(w.u64("first_height", m.first_height));
        return w.boolean("compact", m.compact);
    }
    Result<void, IoError> operator()(const PeerMsg::HelloOk& m) {
        CV_TRY(w.u64("wire", m.wire));
        CV_TRY(w.text("network", types::fmt(m.network)));
        CV_TRY(w.text("genesis", m.genesis));
        CV_TRY(w.u64("height", m.height));
        CV_TRY(w.text("tip", m.tip));
        CV_TRY(w.u64("listen_port", m.listen_port));
        CV_TRY(w.boolean("pruned", m.pruned));
        CV_TRY(w.u64("first_height", m.first_height));
        return w.boolean("compact", m.compact);
    }
    // No members to add: the text is just {"type":"get_peers"}.
    Result<void, IoError> operator()(const PeerMsg::GetPeers&) { return {}; }
    Result<void, IoError> operator()(const PeerMsg::Peers& m) { return w.texts("addrs", m.addrs); }
    Result<void, IoError> operator()(const PeerMsg::Ping& m) { return w.u64("nonce", m.nonce); }
    Result<void, IoError> operator()(const PeerMsg::Pong& m) { return w.u64("nonce", m.nonce); }
    Result<void, IoError> operator()(const PeerMsg::GetBlocks& m) {
        CV_TRY(w.u64("from_height", m.from_height));
        return w.u64("limit", m.limit);
    }
    Result<void, IoError> operator()(const PeerMsg::Blocks& m) { return w.blocks(m.blocks); }
    Result<void, IoError> operator()(const PeerMsg::InvBlock& m) {
        CV_TRY(w.text("hash", m.hash));
        return w.u64("height", m.height);
    }
    Result<void, IoError> operator()(const PeerMsg::GetBlock& m) { return w.text("hash", m.hash); }
    Result<void, IoError> operator()(const PeerMsg::Block& m) { return w.record("block", m.block); }
    Result<void, IoError> operator()(const PeerMsg::Tx& m) { return w.record("tx", m.tx); }
    Result<void, IoError> operator()(const PeerMsg::GetStatus&) { return {}; }
    Result<void, IoError> operator()(const PeerMsg::Status& m) {
        CV_TRY(w.u64("height", m.height));
        CV_TRY(w.text("tip", m.tip));
        CV_TRY(w.u64("bits", m.bits));
        CV_TRY(w.u64("peers", m.peers));
        return w.u64("mempool", m.mempool);
    }
    Result<void, IoError> operator()(const PeerMsg::Error& m) { return w.text("message", m.message); }
};

}  // namespace

// A kind without members still passes through the visit, which then adds nothing between open and
// close.
Result<void, IoError> PeerMsg::serialize(codec::BoundedBuffer& out) const {
    MsgWriter w(out);
    CV_TRY(w.open(tag()));
    CV_TRY(std::visit(Writing{w}, kind));
    return w.close();
}

// The tag is spelled out because there is no variant to take it from; it has to equal the
// kPeerTags entry for Blocks. The members go through the same MsgWriter::blocks as the owning
// form, which keeps the two texts identical without copying a block.
Result<void, IoError> BorrowedPeerMsg::serialize(codec::BoundedBuffer& out) const {
    MsgWriter w(out);
    CV_TRY(w.open("blocks"));
    CV_TRY(w.blocks(blocks));
    return w.close();
}

// --- reading ------------------------------------------------------------------

namespace {

using Reader = json::MemoryReader;

// Used for limit, peers and mempool, with the full 64-bit range whatever the size of size_t on the
// platform.
constexpr json::UintWidth kCount{"usize", 0xffff'ffff'ffff'ffff};
// Shared by structure and deserialize, so both passes describe a text that is no message at all in
// the same words.
constexpr std::string_view kEnumExpected = "internally tagged enum PeerMsg";

// Members of each kind in written order; the first `required` of them must
// be given, the rest (hello's and hello_ok's last four) have defaults.
struct KindDesc {
    std::span<const std::string_view> names;
    std::size_t required;
    // What an array that ends too early is said to have lacked. Kinds without members leave it
    // empty, since their array cannot be too short once the tag is there.
    std::string_view positional;
};

// The position in this table is the number MemberReading switches on: "height" is entry 3 and is
// read by case 3. A member inserted here shifts the cases after it, and the optional ones must
// stay at the end.
constexpr std::string_view kHelloKeys[] = {"wire",  "network",     "genesis", "height",       "tip",
                                           "agent", "listen_port", "pruned",  "first_height", "compact"};
// There is no agent here, so from listen_port on the numbers are one lower than in hello:
// listen_port is 5 instead of 6.
constexpr std::string_view kHelloOkKeys[] = {"wire",        "network", "genesis",      "height", "tip",
                                             "listen_port", "pruned",  "first_height", "compact"};
constexpr std::string_view kAddrsKeys[] = {"addrs"};
// Serves ping and pong, which have the same single member.
constexpr std::string_view kNonceKeys[] = {"nonce"};
constexpr std::string_view kGetBlocksKeys[] = {"from_height", "limit"};
constexpr std::string_view kBlocksKeys[] = {"blocks"};
constexpr std::string_view kInvKeys[] = {"hash", "height"};
constexpr std::string_view kHashKeys[] = {"hash"};
constexpr std::string_view kBlockKeys[] = {"block"};
constexpr std::string_view kTxKeys[] = {"tx"};
constexpr std::string_view kStatusKeys[] = {"height", "tip", "bits", "peers", "mempool"};
constexpr std::string_view kErrorKeys[] = {"message"};

// One row per kind, found by the index that read_tag returns. The row order must follow kPeerTags.
constexpr KindDesc kKinds[] = {
    {kHelloKeys, 6, "struct variant PeerMsg::Hello with 10 elements"},
    {kHelloOkKeys, 5, "struct variant PeerMsg::HelloOk with 9 elements"},
    {{}, 0, {}},
    {kAddrsKeys, 1, "struct variant PeerMsg::Peers with 1 element"},
    {kNonceKeys, 1, "struct variant PeerMsg::Ping with 1 element"},
    {kNonceKeys, 1, "struct variant PeerMsg::Pong with 1 element"},
    {kGetBlocksKeys, 2, "struct variant PeerMsg::GetBlocks with 2 elements"},
    {kBlocksKeys, 1, "struct variant PeerMsg::Blocks with 1 element"},
    {kInvKeys, 2, "struct variant PeerMsg::InvBlock with 2 elements"},
    {kHashKeys, 1, "struct variant PeerMsg::GetBlock with 1 element"},
    {kBlockKeys, 1, "struct variant PeerMsg::Block with 1 element"},
    {kTxKeys, 1, "struct variant PeerMsg::Tx with 1 element"},
    {{}, 0, {}},
    {kStatusKeys, 5, "struct variant PeerMsg::Status with 5 elements"},
    {kErrorKeys, 1, "struct variant PeerMsg::Error with 1 element"},
};
// Compares the number of rows only; a swapped pair of rows would still compile.
static_assert(std::size(kKinds) == std::size(kPeerTags));

// Turns a run-time index into a variant alternative by trying I = 0, 1, 2 and so on: index 2
// passes over hello and hello_ok and yields an empty GetPeers. The last alternative is taken
// without a test, so the index must come from read_tag. The alternative starts with its default
// values, which optional members keep when they are absent.
template <std::size_t I = 0>
PeerMsg::Kind make_kind(std::size_t index) {
    if constexpr (I + 1 < std::variant_size_v<PeerMsg::Kind>) {
        if (index != I) return make_kind<I + 1>(index);
    }
    return PeerMsg::Kind(std::in_place_index<I>);
}

Result<void, Error> read_uint(Reader& r, const json::UintWidth& w, std::uint64_t& out) {
    CODEC_ASSIGN(out, r.read_uint(w));
    return {};
}
// The cast relies on the read having held v within w, so w must not be wider than T: U16 goes with
// listen_port, U32 with wire and bits.
template <class T>
Result<void, Error> read_narrow(Reader& r, const json::UintWidth& w, T& out) {
    std::uint64_t v = 0;
    CV_TRY(read_uint(r, w, v));
    out = static_cast<T>(v);
    return {};
}
Result<void, Error> read_text(Reader& r, std::string& out) {
    CODEC_ASSIGN(out, r.read_string());
    return {};
}
Result<void, Error> read_flag(Reader& r, bool& out) {
    CODEC_ASSIGN(out, r.read_bool());
    return {};
}

// Member `i` (written order) of the kind held by `m`.
struct MemberReading {
    Reader& r;
    // An index into the kind's names, kept below names.size() by both callers. The default branch
    // of each switch therefore stands for the last member: 9 in hello, 8 in hello_ok, 4 in status.
    std::size_t i;

    Result<void, Error> operator()(PeerMsg::Hello& m) {
        switch (i) {
            case 0: return read_narrow(r, json::U32, m.wire);
            case 1: return json::read_json(r, m.network);
            case 2: return read_text(r, m.genesis);
            case 3: return read_uint(r, json::U64, m.height);
            case 4: return read_text(r, m.tip);
            case 5: return read_text(r, m.agent);
            case 6: return read_narrow(r, json::U16, m.listen_port);
            case 7: return read_flag(r, m.pruned);
            case 8: return read_uint(r, json::U64, m.first_height);
            default: return read_flag(r, m.compact);
        }
    }
    Result<void, Error> operator()(PeerMsg::HelloOk& m) {
        switch (i) {
            case 0: return read_narrow(r, json::U32, m.wire);
            case 1: return json::read_json(r, m.network);
            case 2: return read_text(r, m.genesis);
            case 3: return read_uint(r, json::U64, m.height);
            case 4: return read_text(r, m.tip);
            case 5: return read_narrow(r, json::U16, m.listen_port);
            case 6: return read_flag(r, m.pruned);
            case 7: return read_uint(r, json::U64, m.first_height);
            default: return read_flag(r, m.compact);
        }
    }
    // Not reached while reading, since the kind has no names to match; std::visit still needs the
    // overload.
    Result<void, Error> operator()(PeerMsg::GetPeers&) { return {}; }
    // Appends to a list that is still empty, because a repeated member is refused before it is
    // read. The strings are taken as they come, with no check that they are addresses.
    Result<void, Error> operator()(PeerMsg::Peers& m) {
        CV_TRY(r.begin_seq("a sequence"));
        for (;;) {
            CODEC_ASSIGN(const bool more, r.next_element());
            if (!more) return {};
            std::string s;
            CV_TRY(read_text(r, s));
            m.addrs.push_back(std::move(s));
        }
    }
    Result<void, Error> operator()(PeerMsg::Ping& m) { return read_uint(r, json::U64, m.nonce); }
    Result<void, Error> operator()(PeerMsg::Pong& m) { return read_uint(r, json::U64, m.nonce); }
    Result<void, Error> operator()(PeerMsg::GetBlocks& m) {
        if (i == 0) return read_uint(r, json::U64, m.from_height);
        return read_uint(r, kCount, m.limit);
    }
    Result<void, Error> operator()(PeerMsg::Blocks& m) { return json::read_json(r, m.blocks); }
    Result<void, Error> operator()(PeerMsg::InvBlock& m) {
        if (i == 0) return read_text(r, m.hash);
        return read_uint(r, json::U64, m.height);
    }
    Result<void, Error> operator()(PeerMsg::GetBlock& m) { return read_text(r, m.hash); }
    Result<void, Error> operator()(PeerMsg::Block& m) { return json::read_json(r, m.block); }
    Result<void, Error> operator()(PeerMsg::Tx& m) { return json::read_json(r, m.tx); }
    Result<void, Error> operator()(PeerMsg::GetStatus&) { return {}; }
    Result<void, Error> operator()(PeerMsg::Status& m) {
        switch (i) {
            case 0: return read_uint(r, json::U64, m.height);
            case 1: return read_text(r, m.tip);
            case 2: return read_narrow(r, json::U32, m.bits);
            case 3: return read_uint(r, kCount, m.peers);
            default: return read_uint(r, kCount, m.mempool);
        }
    }
    Result<void, Error> operator()(PeerMsg::Error& m) { return read_text(r, m.message); }
};

// Whether brackets outside strings nest deeper than `limit` anywhere. Only
// a trigger for the exact structural pass below, so it need not judge the
// text's validity. Runs of bytes that are none of " \\ [ ] { } are passed
// over eight at a time.
constexpr std::uint64_t kOnes = 0x0101010101010101ull;
constexpr std::uint64_t kHighs = 0x8080808080808080ull;

// Nonzero exactly when some byte of w equals b. The xor turns such a byte into 0, and subtracting
// 1 from it sets its high bit, while ~x drops bytes whose high bit was set already. A borrow can
// also mark a 0x01 just above a match, so the result tells whether there is a match, not where.
inline std::uint64_t has_byte(std::uint64_t w, std::uint8_t b) noexcept {
    const std::uint64_t x = w ^ (kOnes * b);
    return (x - kOnes) & ~x & kHighs;
}

// With limit 2, "[[][]]" reaches depth 2 and gives false, while "[[[" gives true at the third
// bracket. The two bracket kinds share one counter, and a string that is not closed ends the scan
// with false.
bool nests_deeper_than(std::string_view t, unsigned limit) noexcept {
    unsigned depth = 0;
    const std::size_t n = t.size();
    const char* p = t.data();
    std::size_t i = 0;
    for (;;) {
        while (i + 8 <= n) {
            std::uint64_t w;
            // memcpy because p + i need not be aligned for a 64-bit load. Byte order does not
            // matter, as the test asks only whether a byte occurs.
            std::memcpy(&w, p + i, 8);
            // '[' ']' and '{' '}' differ from each other only in bit 5.
            const std::uint64_t folded = w | (kOnes * 0x20);
            // The quote is looked for in the unfolded word, since folding would turn a 0x02 byte
            // into a quote. A hit may lie anywhere in the eight bytes: the code below handles the
            // byte at i alone, then the window is tried again one byte further.
            if ((has_byte(w, '"') | has_byte(folded, '{') | has_byte(folded, '}')) != 0) break;
            i += 8;
        }
        // Not an equality test: a backslash as the last byte of an open string pushes i beyond n.
        if (i >= n) return false;
        const char c = p[i];
        if (c == '"') {
            // Stops on the closing quote, which the ++i at the end of the loop steps over. A
            // backslash takes the next byte with it, so an escaped quote does not end the string
            // and brackets inside are not counted.
            for (++i; i < n && p[i] != '"'; ++i)
                if (p[i] == '\\') ++i;
        } else if (c == '[' || c == '{') {
            if (++depth > limit) return true;
        } else if (c == ']' || c == '}') {
            // Without the test a stray closing bracket would wrap the unsigned depth round to a
            // huge value.
            if (depth != 0) --depth;
        }
        ++i;
    }
}

// The tag: a string naming one of the fifteen kinds.
Result<std::size_t, Error> read_tag(Reader& r) {
    auto s = r.read_string();
    if (!s) {
        Error e = std::move(s).error();
        static constexpr std::string_view kAsString = ", expected a string";
        // A tag of the wrong type is reported as a bad variant name instead of a bad string. Only
        // the end of the text is replaced, so the error's position and what it says was found stay
        // as they were.
        if (e.category == json::ErrorCategory::data && e.text.ends_with(kAsString)) {
            e.text.resize(e.text.size() - kAsString.size());
            e.text.append(", expected variant identifier");
        }
        return types::fail(std::move(e));
    }
    // The match is exact, and the index found serves as the number for kKinds and make_kind.
    for (std::size_t i = 0; i < std::size(kPeerTags); ++i)
        if (kPeerTags[i] == *s) return i;
    return types::fail(r.error(json::msg::unknown_variant(*s, kPeerTags)));
}

// Whitespace, then the byte of the next value.
int next_byte(Reader& r) {
    for (;;) {
        // The byte is peeked and left in place, so the read that follows still starts on it.
        const int c = r.input().peek();
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return c;
        r.input().bump();
    }
}

// Skips one value, containers counting against the nesting limit.
Result<void, Error> skip_limited(Reader& r) {
    // Scalars go to skip_value. Containers are walked with the reader's own begin and next calls,
    // which count depth, and each value inside comes back through here. The recursion is thus as
    // deep as the nesting, and the limit bounds both.
    const int c = next_byte(r);
    if (c != '{' && c != '[') return r.skip_value();
    CODEC_ASSIGN(const json::Form form, r.begin_struct("a value"));
    if (form == json::Form::object) {
        for (;;) {
            CODEC_ASSIGN(const auto key, r.next_key());
            if (!key) return {};
            CV_TRY(skip_limited(r));
        }
    }
    for (;;) {
        CODEC_ASSIGN(const bool more, r.next_element());
        if (!more) return {};
        CV_TRY(skip_limited(r));
    }
}

// The whole message read for its structure only: valid JSON within the
// nesting limit, a tag given once and known. Yields the tag's kind.
Result<std::size_t, Error> structure(std::string_view text) {
    // A reader of its own, from the start of the text, so the caller's reader keeps its place.
    // What follows the message is left for finish in deserialize.
    Reader r{json::MemoryInput(text)};
    CODEC_ASSIGN(const json::Form form, r.begin_struct(kEnumExpected));
    // Empty means no tag yet, which a plain index could not express because 0 is hello.
    std::optional<std::size_t> tag;
    if (form == json::Form::array) {
        CODEC_ASSIGN(const bool more, r.next_element());
        // An empty array has no element to hold the tag, so it is reported like an object without
        // "type".
        if (!more) return types::fail(r.error(json::msg::missing_field("type")));
        CODEC_ASSIGN(tag, read_tag(r));
        for (;;) {
            CODEC_ASSIGN(const bool next, r.next_element());
            if (!next) break;
            CV_TRY(skip_limited(r));
        }
        return *tag;
    }
    for (;;) {
        CODEC_ASSIGN(const auto key, r.next_key());
        if (!key) break;
        if (*key == "type") {
            if (tag) return types::fail(r.error(json::msg::duplicate_field("type")));
            CODEC_ASSIGN(tag, read_tag(r));
        } else {
            // Names are not looked at here: an unknown, repeated or wrongly typed member passes as
            // long as it is valid JSON.
            CV_TRY(skip_limited(r));
        }
    }
    if (!tag) return types::fail(r.error(json::msg::missing_field("type")));
    return *tag;
}

// A member's error, which carries no position; unless the structure of the
// rest of the message fails, which is reported first.
Error member_error(std::string_view text, Error e) {
    // Reads the text again from its start, a cost paid only on failure. For
    // {"type":"ping","nonce":"x",] the broken ending is reported with its position, not the nonce
    // that is no number.
    if (auto s = structure(text); !s) return std::move(s).error();
    e.line = 0;
    e.column = 0;
    return e;
}

// The members of an object whose tag is known; the reader stands inside
// the object. `tag_seen`: the one "type" member was taken already, so
// another is a repeat; otherwise "type" members are skipped (the structural
// pass has vouched for them).
Result<PeerMsg, Error> object_members(std::string_view text, Reader& r, std::size_t kind, bool tag_seen) {
    const KindDesc& d = kKinds[kind];
    PeerMsg msg{make_kind(kind)};
    // One bit per member in table order. The longest table has 10 entries, well within 32 bits.
    std::uint32_t seen = 0;
    for (;;) {
        CODEC_ASSIGN(const auto key, r.next_key());
        if (!key) break;
        if (*key == "type") {
            if (tag_seen) return types::fail(r.error(json::msg::duplicate_field("type")));
            CV_TRY(r.skip_value());
            continue;
        }
        std::size_t i = 0;
        while (i < d.names.size() && d.names[i] != *key) ++i;
        if (i == d.names.size()) {
            // Unknown members are passed over, so a peer may send more than this reader knows.
            CV_TRY(r.skip_value());
            continue;
        }
        const std::uint32_t bit = 1u << i;
        // Checked before the value is read, so a repeat does not overwrite the first. A second
        // "height" in hello_ok has i = 3 and finds bit 8 set.
        if ((seen & bit) != 0) return types::fail(member_error(text, r.error(json::msg::duplicate_field(d.names[i]))));
        seen |= bit;
        if (auto got = std::visit(MemberReading{r, i}, msg.kind); !got) {
            return types::fail(member_error(text, std::move(got).error()));
        }
    }
    // Only the leading required members are checked, and the first absent one in written order is
    // named. A hello without its last four members leaves seen at 63, bits 0 to 5, and passes.
    for (std::size_t i = 0; i < d.required; ++i) {
        if ((seen & (1u << i)) == 0)
            return types::fail(member_error(text, r.error(json::msg::missing_field(d.names[i]))));
    }
    return msg;
}

// The members of the positional form after its tag.
Result<PeerMsg, Error> array_members(std::string_view text, Reader& r, std::size_t kind) {
    // Members are told apart by place, so repeats and unknown names cannot occur. The tag was
    // taken by the caller and does not count in i.
    const KindDesc& d = kKinds[kind];
    PeerMsg msg{make_kind(kind)};
    const std::size_t n = d.names.size();
    for (std::size_t i = 0; i < n; ++i) {
        CODEC_ASSIGN(const bool more, r.next_element());
        if (!more) {
            // Ending early is accepted once the required members are in: a hello array may stop
            // after six, the rest keeping their defaults, while one with five fails with length 5.
            if (i < d.required)
                return types::fail(member_error(text, r.error(json::msg::invalid_length(i, d.positional))));
            return msg;
        }
        if (auto got = std::visit(MemberReading{r, i}, msg.kind); !got) {
            return types::fail(member_error(text, std::move(got).error()));
        }
    }
    // The surplus is read to the end so that the error can give the true length: ["ping",7,8,9]
    // has n = 1, reaches total 3 and is refused as 3 against "1 element in sequence".
    std::size_t total = n;
    for (;;) {
        CODEC_ASSIGN(const bool more, r.next_element());
        if (!more) break;
        CV_TRY(r.skip_value());
        ++total;
    }
    if (total > n) {
        std::string expected = std::to_string(n) + (n == 1 ? " element in sequence" : " elements in sequence");
        return types::fail(member_error(text, r.error(json::msg::invalid_length(total, expected))));
    }
    return msg;
}

}  // namespace

Result<PeerMsg, Error> PeerMsg::deserialize(std::string_view text) {
    // Input nested past the limit anywhere is refused where the limit is
    // crossed; the record readers skip unknown members without counting.
    if (nests_deeper_than(text, json::kMaxDepth)) {
        // A hit in the quick scan refuses nothing by itself; if the structural pass accepts the
        // text, reading goes on as usual.
        if (auto s = structure(text); !s) return types::fail(std::move(s).error());
    }
    Reader r{json::MemoryInput(text)};
    CODEC_ASSIGN(const json::Form form, r.begin_struct(kEnumExpected));
    std::optional<PeerMsg> msg;
    if (form == json::Form::array) {
        CODEC_ASSIGN(const bool more, r.next_element());
        if (!more) return types::fail(r.error(json::msg::missing_field("type")));
        CODEC_ASSIGN(const std::size_t kind, read_tag(r));
        CODEC_ASSIGN(msg, array_members(text, r, kind));
    } else {
        // An object without members gives no key here and takes the second branch, where structure
        // reports the missing tag.
        CODEC_ASSIGN(const auto first, r.next_key());
        if (first && *first == "type") {
            // The writers put the tag first: one pass.
            CODEC_ASSIGN(const std::size_t kind, read_tag(r));
            CODEC_ASSIGN(msg, object_members(text, r, kind, true));
        } else {
            // The tag may stand anywhere: find it first, then read again.
            CODEC_ASSIGN(const std::size_t kind, structure(text));
            // The first key is already consumed from r, so the members are read by a new reader
            // from the start of the text.
            Reader again{json::MemoryInput(text)};
            CV_TRY(again.begin_struct(kEnumExpected));
            CODEC_ASSIGN(msg, object_members(text, again, kind, false));
            // r stopped after the first key. The reader that has gone through the whole message
            // takes its place, so that finish checks what comes after the closing brace.
            r = std::move(again);
        }
    }
    // Runs last, so an error inside the message is reported before one about text behind it.
    CV_TRY(r.finish());
    return std::move(*msg);
}

}  // namespace p2p
