// The JSON form of a snapshot file, read by the same entry point as the
// version-3 form: record rules, refusals with their positions, and the
// digest of a JSON file.
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "codec/io/memory.h"
#include "crypto/blake3.h"
#include "storage/checkpoint/compact_wire_v3.h"
#include "storage/checkpoint/digest_reader.h"
#include "storage/checkpoint_fixture.h"
#include "storage/file_ops.h"
#include "storage/temp_dir.h"

namespace {

using namespace checkpoint_test;
using ::testing::StartsWith;
namespace v3 = storage::checkpoint::compact_wire_v3;

// Reads a snapshot from memory through the same function that reads files. The chunk size is
// handed to the source, so a test can repeat a text with a different value and expect the same
// record.
types::Result<CheckpointSnapshot, storage::checkpoint::CheckpointError> read_text(std::string_view text,
                                                                                  std::size_t chunk = 4096) {
    ::codec::MemorySource source(text, chunk);
    return v3::read(source);
}

// A text that reads without error becomes "<read>", which none of the expected messages begins
// with.
std::string error_of(std::string_view text) {
    auto r = read_text(text);
    return r ? std::string("<read>") : r.error().message();
}

// A small snapshot whose headers, bodies and outputs are all real.
const CheckpointSnapshot& snapshot() {
    static const CheckpointSnapshot s = snapshot_of(shared_chain());
    return s;
}

// Where the value of the first member named `key` stands in `text`: from
// after its colon to the comma or bracket that closes it.
std::pair<std::size_t, std::size_t> value_span(const std::string& text, std::string_view key) {
    const std::string quoted = "\"" + std::string(key) + "\":";
    const auto at = text.find(quoted);
    // Stops the test when a key is gone from the writer's output. Going on with npos would give a
    // meaningless span.
    if (at == std::string::npos) throw std::runtime_error("no such key");
    const std::size_t start = at + quoted.size();
    int depth = 0;
    std::size_t end = start;
    for (; end < text.size(); ++end) {
        const char c = text[end];
        if (c == '[' || c == '{') ++depth;
        if (c == ']' || c == '}') {
            // A closing bracket at depth 0 belongs to the object around the member, so the last
            // member ends just before it. At greater depth the bracket is part of the value, and
            // so is a comma.
            if (depth == 0) break;
            --depth;
        }
        if (c == ',' && depth == 0) break;
    }
    return {start, end};
}

std::string member_value(const std::string& text, std::string_view key) {
    const auto [start, end] = value_span(text, key);
    return text.substr(start, end - start);
}

// Replaces one value and leaves the rest of the text untouched, so a refusal can be put down to
// that value alone. The new value is inserted as raw JSON, and strings must bring their own
// quotes.
std::string with_member(const std::string& text, std::string_view key, std::string_view value) {
    const auto [start, end] = value_span(text, key);
    return text.substr(0, start) + std::string(value) + text.substr(end);
}

std::string header_json(const consensus::BlockHeader& h) {
    std::string out;
    ::codec::StringSink sink(out);
    ::codec::json::Writer<::codec::StringSink> w(sink);
    write_header_json(w, h);
    return out;
}

TEST(CheckpointJson, ObjectFormReadsAsParsed) {
    const std::string text = json_text(snapshot());
    // With a chunk of one byte, tokens, numbers and strings can all be split between reads. The
    // result must not depend on where the pieces end.
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{4096}}) {
        auto r = read_text(text, chunk);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(*r, snapshot());
    }
}

TEST(CheckpointJson, AcceptsEveryWayOfWritingTheSameRecord) {
    const std::string text = json_text(snapshot());
    // The members without the outer braces, so that other members can be put around them. This
    // needs a text that starts and ends exactly with its braces.
    const std::string body = text.substr(1, text.size() - 2);
    // The members' values as an array, in record order.
    std::string positional = "[";
    // The order matters here: in the array form a value is known by its position alone, so this
    // list must follow the record's own order.
    const char* keys[] = {"v", "network", "checkpoint_height", "headers", "recent_bodies", "burned_darks", "utxos"};
    for (std::size_t i = 0; i < 7; ++i) positional += (i ? "," : "") + member_value(text, keys[i]);
    positional += "]";

    // Every variant must read as the same snapshot. The reordered one moves utxos to the front by
    // cutting the body at that key, which works because utxos is the last member: everything from
    // the key to the end is its value.
    const std::string variants[] = {
        " \t\r\n" + text,
        text + "\n \t",
        positional,
        // Unknown keys, with nested values, repeated, before and after.
        "{\"note\":{\"a\":[1,{\"b\":null}]},\"note\":[[[]]],\"x\":\"\\u00e9\"," + body + ",\"note\":true}",
        // Keys in another order.
        "{" + body.substr(body.find("\"utxos\"")) + "," + body.substr(0, body.find(",\"utxos\"")) + "}",
    };
    for (const std::string& v : variants) {
        auto r = read_text(v);
        ASSERT_TRUE(r) << r.error().message() << "\n" << v.substr(0, 200);
        EXPECT_EQ(*r, snapshot());
    }
}

TEST(CheckpointJson, UnknownValuesAreSkippedWithoutTheNestingLimit) {
    // 100,000 open brackets would take as many nested calls in a reader that recurses for each
    // level. The leading brace of the record is dropped below because the new text supplies its
    // own.
    const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
    const std::string text = json_text(snapshot());
    auto r = read_text("{\"deep\":" + deep + "," + text.substr(1));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, snapshot());
}

TEST(CheckpointJson, LeavesTheTextsAndCountsForTheBootstrap) {
    // Version 9, a commitment that is not hex and an empty text are all accepted, and come back
    // unchanged. Reading checks the shape and the types of the values, not whether they make
    // sense, so callers still have to judge them.
    CheckpointSnapshot odd;
    odd.v = 9;
    odd.network = types::NetworkId::Devnet;
    odd.checkpoint_height = 12;
    odd.utxos.push_back(CheckpointUtxo{"not hex", "", 99, snapshot().utxos[0].output});
    auto r = read_text(json_text(odd));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, odd);
}

struct Refusal {
    const char* name;
    std::string text;
    std::string message;  // the start of the error
};

// One broken text for each rule, most of them a good snapshot with a single value replaced. The
// messages are only beginnings, since many real ones go on with a line and column.
std::vector<Refusal> refusals() {
    const std::string text = json_text(snapshot());
    // The first six values in record order, with utxos left out. The hand-written arrays in the
    // table add the seventh value and then one thing too many.
    const std::string six = "[2,\"mainnet\",0,[],[],0]";
    std::string zeros = "[0";
    // Starts at 1 because the first zero is already in place, which gives 32 numbers: the length a
    // hash must have in a header.
    for (int i = 1; i < 32; ++i) zeros += ",0";
    zeros += "]";
    const std::string hex_prev =
        with_member(header_json(snapshot().headers[0]), "prev_hash", "\"" + std::string(64, 'a') + "\"");
    // The first text is seven bytes, one fewer than the eight read to look for the magic, so it
    // fails as a short read and not as JSON. 4294967296 is 2^32, the first value too large for
    // u32. Where network and utxos are both missing, the earlier field is named. The header with
    // empty arrays has all ten values, so its error comes from the array and not from the count.
    return {
        {"seven bytes", "{\"v\":2 ", "failed to fill whole buffer"},
        {"not a record", "\"snapshot\"", "invalid type: string \"snapshot\", expected struct CheckpointSnapshot"},
        {"six positional values", six, "invalid length 6, expected struct CheckpointSnapshot with 7 elements"},
        {"eight positional values", "[2,\"mainnet\",0,[],[],0,[],1]", "trailing characters"},
        {"positional trailing comma", "[2,\"mainnet\",0,[],[],0,[],]", "trailing comma"},
        {"missing network and utxos",
         "{\"v\":2,\"checkpoint_height\":0,\"headers\":[],\"recent_bodies\":[],\"burned_darks\":0}",
         "missing field `network`"},
        {"headers twice", "{\"headers\":[],\"v\":2,\"headers\":[]}", "duplicate field `headers`"},
        {"v beyond 32 bits", with_member(text, "v", "4294967296"), "invalid value: integer `4294967296`, expected u32"},
        {"fractional burned supply", with_member(text, "burned_darks", "1.0"),
         "invalid type: floating point `1.0`, expected u64"},
        {"negative height", with_member(text, "checkpoint_height", "-1"), "invalid value: integer `-1`, expected u64"},
        {"quoted height", with_member(text, "checkpoint_height", "\"3\""), "invalid type: string \"3\", expected u64"},
        {"headers not a list", with_member(text, "headers", "{}"), "invalid type: map, expected a sequence"},
        {"unknown network", with_member(text, "network", "\"regtest\""), "unknown variant `regtest`"},
        {"commit not a string", with_member(text, "utxos", "[{\"commit\":5}]"),
         "invalid type: integer `5`, expected a string"},
        {"header prev_hash as hex text", with_member(text, "headers", "[" + hex_prev + "]"),
         "invalid type: string \"" + std::string(64, 'a') + "\", expected an array of length 32"},
        {"header with an empty 32-byte array", with_member(text, "headers", "[[8,0,[],[],[],[],0,0,0,0]]"),
         "invalid length 0, expected an array of length 32"},
        {"header with nine positional values",
         with_member(text, "headers", "[[8,0," + zeros + "," + zeros + "," + zeros + "," + zeros + ",0,0,0]]"),
         "invalid length 9, expected struct BlockHeader with 10 elements"},
        {"a body without its body", with_member(text, "recent_bodies", "[{\"height\":1}]"), "missing field `body`"},
        {"a second value after the record", text + " {}", "trailing characters"},
        {"text ends inside the record", text.substr(0, text.size() / 2), "EOF while parsing"},
    };
}

TEST(CheckpointJson, RefusalsCarryTheRecordRuleTexts) {
    for (const Refusal& r : refusals()) {
        EXPECT_THAT(error_of(r.text), StartsWith(r.message)) << r.name;
    }
}

TEST(CheckpointJson, PositionsCountFromTheFirstByteOfTheFile) {
    // The eight bytes taken to look for the magic count as the file's first.
    EXPECT_EQ(error_of("\n\n  [2,\"mainnet\"]"),
              "invalid length 2, expected struct CheckpointSnapshot with 7 elements "
              "at line 3 column 15");
    EXPECT_EQ(error_of("{\"v\":2,  x"), "key must be a string at line 1 column 10");
}

TEST(CheckpointJson, MagicSelectsTheBinaryFormWhateverFollows) {
    // The two zero bytes are added as a counted string because a zero inside a literal would end
    // it early. They complete the eight bytes, and a perfectly good JSON record follows.
    const std::string text = "CVCPV3" + std::string(2, '\0') + json_text(snapshot());
    auto r = read_text(text);
    ASSERT_FALSE(r);
    // The error must come from the binary reader. Another kind here shows that the magic settles
    // the choice, with no second attempt to read the rest as text.
    EXPECT_NE(r.error().kind, storage::checkpoint::CheckpointError::Kind::Json);
}

// White space outside the record changes nothing in the snapshot but is part of the file, so it
// must be part of the digest.
TEST(CheckpointJson, DigestCoversTheWholeFileAndItsTrailingWhiteSpace) {
    storage_test::TempDir dir;
    const auto path = dir / "snapshot.json";
    const std::string text = "  " + json_text(snapshot()) + "\r\n\t \n";
    write_file(path, text);
    auto file = storage::open_regular_for_read(path);
    ASSERT_TRUE(file);
    // The open file is moved into the reader, which counts and hashes the bytes as the parser
    // takes them. Count and digest are therefore only complete after the read below has finished.
    storage::checkpoint::CheckpointDigestReader reader(std::move(file).value());
    auto r = v3::read(reader);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, snapshot());
    // The text has five bytes of white space after the closing brace. A parser that stopped at the
    // brace would leave the count five short and the digest different.
    EXPECT_EQ(reader.count(), text.size());
    EXPECT_EQ(reader.digest(),
              crypto::blake3(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
}

}  // namespace
