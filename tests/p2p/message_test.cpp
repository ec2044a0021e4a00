// The peer message set: the exact text of every kind, and the reader's
// acceptance and refusals.

#include <gtest/gtest.h>

#include <string>

#include "codec/json/writer.h"
#include "codec/records/records.h"
#include "consensus/block_json.h"
#include "net_fixture.h"
#include "p2p/message.h"

namespace {

using p2p::PeerMsg;

// Pins the JSON line format of PeerMsg in both directions. Messages go through serialize into a
// bounded buffer and the bytes are compared with literal text; texts go through deserialize and
// either the message or the exact error wording is compared. Most tests walk a table of cases, so
// a new message kind or a reworded error means editing a row. The hashes here are plain
// 64-character fillers, since these tests treat them as text.
const std::string kGenesis(64, 'a');
const std::string kTip(64, 'b');

// Serializes into a fresh buffer of the given cap. A failed write is recorded with EXPECT because
// ASSERT needs a function returning void; the caller then goes on to compare whatever reached the
// buffer.
std::string text_of(const PeerMsg& m, std::size_t cap = codec::BoundedBuffer::kPlainCap) {
    codec::BoundedBuffer buf(cap);
    auto r = m.serialize(buf);
    EXPECT_TRUE(r) << (r ? "" : r.error().text);
    return std::string(buf.view());
}

// Builds the text of a 32-byte value that is all zero, written as an array of numbers. The comma
// goes before each item but the first, so the result has 32 zeros, 31 commas and two brackets, 65
// characters.
std::string zeros32() {
    std::string s = "[";
    for (int i = 0; i < 32; ++i) s += i == 0 ? "0" : ",0";
    return s + "]";
}

// Sets the four members a reader may find absent (listen_port, pruned, first_height, compact) as
// well as the required ones, so a writer that dropped one would change the golden text.
PeerMsg::Hello sample_hello() {
    PeerMsg::Hello h;
    h.wire = 6;
    h.network = types::NetworkId::Devnet;
    h.genesis = kGenesis;
    h.height = 5;
    h.tip = kTip;
    h.agent = "corvantisd/2.0.1";
    h.listen_port = 17893;
    h.pruned = true;
    h.first_height = 12;
    h.compact = true;
    return h;
}

TEST(PeerMessage, GoldenTextOfEveryKind) {
    // The hashes, sums and offsets are left untouched on purpose: the expected text below shows
    // them as arrays of zeros in the header and as null for the two offsets in the body.
    consensus::Block empty_block;
    empty_block.header.version = 2;
    empty_block.header.height = 7;
    empty_block.header.timestamp_unix = 1700000000;
    empty_block.header.difficulty = 9;
    empty_block.header.nonce = 3;
    empty_block.header.reward_darks = 50;
    const std::string z = zeros32();
    const std::string block_text = "{\"header\":{\"version\":2,\"height\":7,\"prev_hash\":" + z +
                                   ",\"utxo_root\":" + z + ",\"kernel_sum\":" + z + ",\"body_root\":" + z +
                                   ",\"timestamp_unix\":1700000000,\"difficulty\":9,\"nonce\":3,\"reward_darks\":50},"
                                   "\"body\":{\"inputs\":[],\"outputs\":[],\"kernels\":[],\"stealth_offset\":null,"
                                   "\"kernel_offset\":null}}";
    const ledger::Transaction tx = p2p_test::sample_tx();
    // Filled by position, so reordering the members of HelloOk would break this line or silently
    // shift its values. Unlike Hello there is no agent between tip and listen_port.
    PeerMsg::HelloOk ok{6, types::NetworkId::Testnet, kGenesis, 9, kTip, 17892, false, 0, true};

    struct Case {
        PeerMsg msg;
        std::string text;
    };
    // Each kind needs at least one row. The numbers include the largest u64 and u32 values, which
    // must be written in full digits rather than rounded through a floating point type, and the
    // list kinds also appear empty.
    const Case cases[] = {
        {{sample_hello()},
         "{\"type\":\"hello\",\"wire\":6,\"network\":\"devnet\",\"genesis\":\"" + kGenesis +
             "\",\"height\":5,\"tip\":\"" + kTip +
             "\",\"agent\":\"corvantisd/2.0.1\",\"listen_port\":17893,\"pruned\":true,\"first_height\":12,"
             "\"compact\":true}"},
        {{ok},
         "{\"type\":\"hello_ok\",\"wire\":6,\"network\":\"testnet\",\"genesis\":\"" + kGenesis +
             "\",\"height\":9,\"tip\":\"" + kTip +
             "\",\"listen_port\":17892,\"pruned\":false,\"first_height\":0,"
             "\"compact\":true}"},
        {{PeerMsg::GetPeers{}}, "{\"type\":\"get_peers\"}"},
        {{PeerMsg::Peers{{"1.2.3.4:17891", "[2001:db8::1]:80"}}},
         "{\"type\":\"peers\",\"addrs\":[\"1.2.3.4:17891\",\"[2001:db8::1]:80\"]}"},
        {{PeerMsg::Peers{}}, "{\"type\":\"peers\",\"addrs\":[]}"},
        {{PeerMsg::Ping{0}}, "{\"type\":\"ping\",\"nonce\":0}"},
        {{PeerMsg::Pong{18446744073709551615ull}}, "{\"type\":\"pong\",\"nonce\":18446744073709551615}"},
        {{PeerMsg::GetBlocks{100, 128}}, "{\"type\":\"get_blocks\",\"from_height\":100,\"limit\":128}"},
        {{PeerMsg::Blocks{{empty_block}}}, "{\"type\":\"blocks\",\"blocks\":[" + block_text + "]}"},
        {{PeerMsg::Blocks{}}, "{\"type\":\"blocks\",\"blocks\":[]}"},
        {{PeerMsg::InvBlock{kTip, 42}}, "{\"type\":\"inv_block\",\"hash\":\"" + kTip + "\",\"height\":42}"},
        {{PeerMsg::GetBlock{kTip}}, "{\"type\":\"get_block\",\"hash\":\"" + kTip + "\"}"},
        {{PeerMsg::Block{empty_block}}, "{\"type\":\"block\",\"block\":" + block_text + "}"},
        {{PeerMsg::Tx{tx}}, "{\"type\":\"tx\",\"tx\":" + codec::json::to_text(tx) + "}"},
        {{PeerMsg::GetStatus{}}, "{\"type\":\"get_status\"}"},
        {{PeerMsg::Status{7, kTip, 4294967295u, 3, 11}},
         "{\"type\":\"status\",\"height\":7,\"tip\":\"" + kTip + "\",\"bits\":4294967295,\"peers\":3,\"mempool\":11}"},
        {{PeerMsg::Error{"busy"}}, "{\"type\":\"error\",\"message\":\"busy\"}"},
    };
    // One flag for each alternative of the message variant, set by its index. The final loop fails
    // if a kind has no row above. The array length must grow with the variant, as an index of 15
    // would fall outside it.
    bool kinds[15] = {};
    for (const Case& c : cases) {
        kinds[c.msg.kind.index()] = true;
        EXPECT_EQ(text_of(c.msg), c.text) << c.msg.tag();
        // Reads the literal text and not the writer's output, so the reader is checked even when
        // the comparison above has already failed.
        auto back = PeerMsg::deserialize(c.text);
        ASSERT_TRUE(back) << c.text << ": " << back.error().message();
        EXPECT_EQ(*back, c.msg) << c.msg.tag();
    }
    for (bool k : kinds) EXPECT_TRUE(k);
    // The transaction member is exactly the transaction's own compact form.
    EXPECT_NE(codec::json::to_text(tx).find("\"version\":1,\"inputs\":[{\"commit\":["), std::string::npos);
}

TEST(PeerMessage, TextMembersAreEscaped) {
    const PeerMsg m{PeerMsg::Error{"a\"b\\c\nd\x01\x7f\xc3\xa9\t"}};
    EXPECT_EQ(text_of(m), "{\"type\":\"error\",\"message\":\"a\\\"b\\\\c\\nd\\u0001\x7f\xc3\xa9\\t\"}");
    auto back = PeerMsg::deserialize(text_of(m));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, m);
}

TEST(PeerMessage, BorrowedBlocksWriteTheSameText) {
    const auto blocks = p2p_test::sample_blocks(10, 3);
    // Runs to n == size, so prefixes of 0, 1, 2 and 3 blocks are compared. The borrowed form
    // writes from a span without building an owned message, and both must give identical bytes.
    for (std::size_t n = 0; n <= blocks.size(); ++n) {
        codec::BoundedBuffer borrowed(codec::BoundedBuffer::kPlainCap);
        ASSERT_TRUE((p2p::BorrowedPeerMsg{std::span(blocks).first(n)}.serialize(borrowed)));
        const PeerMsg owned{PeerMsg::Blocks{std::vector(blocks.begin(), blocks.begin() + static_cast<long>(n))}};
        EXPECT_EQ(borrowed.view(), text_of(owned));
    }
    // A default-made borrowed message holds no blocks; its text is 29 bytes long and fits the
    // 64-byte cap.
    codec::BoundedBuffer none(64);
    ASSERT_TRUE((p2p::BorrowedPeerMsg{}.serialize(none)));
    EXPECT_EQ(none.view(), "{\"type\":\"blocks\",\"blocks\":[]}");
}

TEST(PeerMessage, WritingPastTheCapFailsWithTheLineLimit) {
    // 4 MiB of text in one member: past the plain cap, and past a small cap.
    const PeerMsg big{PeerMsg::Error{std::string(4'194'304, 'x')}};
    // The same error text is expected for both caps. It names the line limit of 4194304 bytes even
    // when the buffer holds just 64. For the larger cap the envelope adds 29 bytes to the 4194304
    // of payload.
    for (std::size_t cap : {std::size_t{64}, codec::BoundedBuffer::kPlainCap}) {
        codec::BoundedBuffer buf(cap);
        auto r = big.serialize(buf);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, "peer message exceeds 4194304 bytes");
        EXPECT_EQ(r.error().kind, codec::IoErrorKind::invalid_data);
    }
}

TEST(PeerMessage, ReaderAcceptsTheLooseForms) {
    struct Case {
        std::string text;
        PeerMsg msg;
    };
    // Leaves listen_port, pruned, first_height and compact at their defaults. The two hello rows
    // below omit them, so equality shows that absent members read as those defaults.
    PeerMsg::Hello sparse;
    sparse.wire = 6;
    sparse.network = types::NetworkId::Mainnet;
    sparse.genesis = kGenesis;
    sparse.height = 1;
    sparse.tip = kTip;
    sparse.agent = "x";
    // Objects may list members in any order, and unknown members are skipped even when repeated.
    // In the array form the tag comes first and the members follow by position, so ["ping",5] is a
    // ping with nonce 5.
    const Case cases[] = {
        {"{\"nonce\":7,\"type\":\"pong\"}", {PeerMsg::Pong{7}}},
        {"{\"type\":\"get_status\",\"extra\":[1,2,3],\"extra\":{\"a\":null}}", {PeerMsg::GetStatus{}}},
        {"{\"type\":\"ping\",\"junk\":1,\"nonce\":3,\"junk\":2}", {PeerMsg::Ping{3}}},
        {"[\"ping\",5]", {PeerMsg::Ping{5}}},
        {"[\"get_status\"]", {PeerMsg::GetStatus{}}},
        {" {\"type\":\"get_peers\"} \r\n\t", {PeerMsg::GetPeers{}}},
        {"{\"type\":\"hello\",\"wire\":6,\"network\":\"mainnet\",\"genesis\":\"" + kGenesis +
             "\",\"height\":1,\"tip\":\"" + kTip + "\",\"agent\":\"x\"}",
         {sparse}},
        {"[\"hello\",6,\"mainnet\",\"" + kGenesis + "\",1,\"" + kTip + "\",\"x\"]", {sparse}},
        // The tag after the members, in a message that also carries a block.
        {"{\"block\":" + codec::json::to_text(p2p_test::sample_block(3)) + ",\"type\":\"block\"}",
         {PeerMsg::Block{p2p_test::sample_block(3)}}},
        // An escaped tag reads as the tag.
        {"{\"type\":\"\\u0070ing\",\"nonce\":1}", {PeerMsg::Ping{1}}},
    };
    for (const Case& c : cases) {
        auto got = PeerMsg::deserialize(c.text);
        ASSERT_TRUE(got) << c.text << ": " << got.error().message();
        EXPECT_EQ(*got, c.msg) << c.text;
    }
}

TEST(PeerMessage, ReaderRefusals) {
    const std::string all_tags =
        "one of `hello`, `hello_ok`, `get_peers`, `peers`, `ping`, `pong`, `get_blocks`, `blocks`, `inv_block`, "
        "`get_block`, `block`, `tx`, `get_status`, `status`, `error`";
    // Left without its closing brace so that each row can append one optional member and close the
    // object itself.
    const std::string hello_head = "{\"type\":\"hello\",\"wire\":6,\"network\":\"mainnet\",\"genesis\":\"" + kGenesis +
                                   "\",\"height\":1,\"tip\":\"" + kTip + "\",\"agent\":\"x\"";
    struct Case {
        std::string text;
        std::string message;
    };
    // Columns count from 1 and point at where the problem became certain. For {"nonce":1} that is
    // the closing brace, character 11, since a type could still have followed until then. Number
    // rows sit just past the range: 65536 for u16, 4294967296 for u32. Arrays that are too short
    // name the variant, while those too long report the full member count, so ["ping",5,6] has
    // length 2.
    const Case cases[] = {
        // The outer structure: with a position.
        {"5", "invalid type: integer `5`, expected internally tagged enum PeerMsg at line 1 column 1"},
        {"\"ping\"", "invalid type: string \"ping\", expected internally tagged enum PeerMsg at line 1 column 6"},
        {"{\"nonce\":1}", "missing field `type` at line 1 column 11"},
        {"[]", "missing field `type` at line 1 column 2"},
        {"{\"type\":\"ping\",\"type\":\"ping\",\"nonce\":1}", "duplicate field `type` at line 1 column 22"},
        {"{\"type\":\"Ping\",\"nonce\":1}", "unknown variant `Ping`, expected " + all_tags + " at line 1 column 14"},
        {"{\"type\":5}", "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
        {"{\"nonce\":1,\"type\":null}", "invalid type: null, expected variant identifier at line 1 column 22"},
        {"{\"type\":\"get_peers\"}{}", "trailing characters at line 1 column 21"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"{\"type\":\"ping\",\"nonce\":1", "EOF while parsing an object at line 1 column 24"},
        // Members: no position.
        {"{\"type\":\"ping\"}", "missing field `nonce`"},
        {"{\"type\":\"ping\",\"nonce\":1,\"nonce\":2}", "duplicate field `nonce`"},
        {"{\"type\":\"ping\",\"nonce\":\"1\"}", "invalid type: string \"1\", expected u64"},
        {"{\"type\":\"ping\",\"nonce\":-1}", "invalid value: integer `-1`, expected u64"},
        {"{\"type\":\"ping\",\"nonce\":1.5}", "invalid type: floating point `1.5`, expected u64"},
        {"{\"type\":\"status\",\"height\":1,\"tip\":\"t\",\"bits\":4294967296,\"peers\":0,\"mempool\":0}",
         "invalid value: integer `4294967296`, expected u32"},
        {"{\"type\":\"get_blocks\",\"from_height\":0,\"limit\":-1}", "invalid value: integer `-1`, expected usize"},
        {hello_head + ",\"listen_port\":null}", "invalid type: null, expected u16"},
        {hello_head + ",\"listen_port\":65536}", "invalid value: integer `65536`, expected u16"},
        {hello_head + ",\"pruned\":1}", "invalid type: integer `1`, expected a boolean"},
        {"{\"type\":\"hello\",\"network\":\"mainnet\"}", "missing field `wire`"},
        {"{\"type\":\"error\",\"message\":[]}", "invalid type: sequence, expected a string"},
        {"{\"type\":\"peers\",\"addrs\":[1]}", "invalid type: integer `1`, expected a string"},
        {"{\"type\":\"hello_ok\",\"wire\":6,\"network\":\"moonnet\"}",
         "unknown variant `moonnet`, expected one of `mainnet`, `testnet`, `devnet`"},
        {"[\"ping\"]", "invalid length 0, expected struct variant PeerMsg::Ping with 1 element"},
        {"[\"ping\",5,6]", "invalid length 2, expected 1 element in sequence"},
        {"[\"get_peers\",1]", "invalid length 1, expected 0 elements in sequence"},
        {"[\"get_blocks\",1,2,3,4]", "invalid length 4, expected 2 elements in sequence"},
        {"[\"status\",1,\"t\"]", "invalid length 2, expected struct variant PeerMsg::Status with 5 elements"},
        {"{\"type\":\"block\",\"block\":{}}", "missing field `header`"},
        // A member error behind a structural one: the structural one is reported.
        {"{\"type\":\"ping\",\"nonce\":\"x\",\"type\":\"pong\"}", "duplicate field `type` at line 1 column 34"},
        {"{\"type\":\"ping\",\"nonce\":\"x\",\"a\":tru}", "expected ident at line 1 column 35"},
    };
    for (const Case& c : cases) {
        auto got = PeerMsg::deserialize(c.text);
        ASSERT_FALSE(got) << c.text;
        EXPECT_EQ(got.error().message(), c.message) << c.text;
    }
}

TEST(PeerMessage, NestingIsLimitedEverywhere) {
    // Gives balanced brackets: a depth of 2 yields [[]]. With the message object counted as one
    // level, 126 makes 127 levels and is accepted, while 127 makes 128 and is refused.
    auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // The message object is the first level.
    const std::string ok = "{\"type\":\"get_status\",\"x\":" + nested(126) + "}";
    EXPECT_TRUE(PeerMsg::deserialize(ok));
    const std::string deep = "{\"type\":\"get_status\",\"x\":" + nested(127) + "}";
    auto got = PeerMsg::deserialize(deep);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text, "recursion limit exceeded");
    // A nonzero line shows that the limit is reported as a structural error with a position, even
    // though the nesting sits in a member nobody asked for.
    EXPECT_NE(got.error().line, 0u);
    // Far past the limit, in every position a value may take: no crash.
    const std::string huge(200'000, '[');
    // Checks just the refusal, not the wording, because an array standing where the tag belongs
    // may be refused for more than one reason.
    EXPECT_FALSE(PeerMsg::deserialize(huge));
    for (const std::string& t :
         {"{\"type\":\"block\",\"block\":" + huge, "[\"blocks\"," + huge, "{\"x\":" + huge + "]"}) {
        auto r = PeerMsg::deserialize(t);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text, "recursion limit exceeded");
    }
}

}  // namespace
