// Records through every form and back: JSON text from each source, the
// pretty layout, the tree, the capped buffer, the compact "hex:" wire form,
// and the binary form in memory and over a bounded stream.

#include <gtest/gtest.h>

#include <string>

#include "codec/binary/codec.h"
#include "codec/bounded_buffer.h"
#include "codec/compact_hex.h"
#include "codec/io/memory.h"
#include "codec/records/records.h"
#include "record_fixture.h"

namespace {

using fixture::Rng;

// Writes the record once and holds every reader to that text. A failed ASSERT returns from this
// helper alone, so the calling test goes on with its next record.
template <class T>
void json_round_trips(const T& record) {
    const std::string text = codec::json::to_text(record);

    auto from_text = codec::json::from_text<T>(text);
    ASSERT_TRUE(from_text) << from_text.error().message();
    EXPECT_EQ(*from_text, record);

    codec::MemorySource source(text, 5);
    codec::json::StreamReader stream{codec::json::StreamInput(source)};
    auto from_stream = codec::json::read_one<T>(stream);
    ASSERT_TRUE(from_stream) << from_stream.error().message();
    EXPECT_EQ(*from_stream, record);
    // The stream is read without a call to finish, so this shows that reading the value by itself
    // took the source to its last byte.
    EXPECT_EQ(source.consumed(), text.size());

    auto value = codec::json::parse_value(text);
    ASSERT_TRUE(value);
    // The tree parsed from text must equal the tree built straight from the record; otherwise a
    // later failure could not be pinned on from_value.
    EXPECT_EQ(*value, codec::json::to_value(record));
    auto from_value = codec::json::from_value<T>(*value);
    ASSERT_TRUE(from_value) << from_value.error().message();
    EXPECT_EQ(*from_value, record);

    auto content = codec::json::parse_content(text);
    ASSERT_TRUE(content);
    auto from_content = codec::json::from_content<T>(*content);
    ASSERT_TRUE(from_content) << from_content.error().message();
    EXPECT_EQ(*from_content, record);

    // The pretty layout is checked for being readable, not for its exact spacing.
    auto from_pretty = codec::json::from_text<T>(codec::json::to_pretty_text(record));
    ASSERT_TRUE(from_pretty);
    EXPECT_EQ(*from_pretty, record);

    // The same writer over a capped sink must produce the same bytes as to_text. The record has to
    // fit within kPlainCap, or the write fails.
    codec::BoundedBuffer buf(codec::BoundedBuffer::kPlainCap);
    codec::json::Writer<codec::BoundedBuffer> w(buf);
    ASSERT_TRUE(codec::json::write_json(w, record));
    EXPECT_EQ(buf.view(), text);
}

template <class T>
void binary_round_trips(const T& record) {
    const std::vector<std::uint8_t> bytes = codec::binary::encode(record);
    // The size is computed separately from the encoding, so the two must be kept in step when a
    // field is added.
    EXPECT_EQ(bytes.size(), codec::binary::encoded_size(record));
    auto back = codec::binary::decode<T>(bytes);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, record);

    codec::MemorySource source(bytes, 33);
    // The budget starts at exactly the encoded length. A reader that charges more than it should
    // runs out and fails, and one that charges less leaves a remainder, which the last check
    // catches.
    codec::binary::Budget budget{bytes.size()};
    codec::binary::StreamReader r(source, budget);
    auto streamed = codec::binary::decode<T>(r);
    ASSERT_TRUE(streamed) << streamed.error().message();
    EXPECT_EQ(*streamed, record);
    EXPECT_EQ(budget.remaining, 0u);
}

// Each call draws a fresh record, so the JSON and binary checks see different data. The fixed seed
// makes a failure repeatable. Both passes of the loop matter: one has the optional fields absent,
// the other has them present.
TEST(RoundTrip, EveryRecord) {
    Rng rng(21);
    for (bool binding : {false, true}) {
        json_round_trips(fixture::sig(rng));
        binary_round_trips(fixture::sig(rng));
        json_round_trips(fixture::input(rng, binding));
        binary_round_trips(fixture::input(rng, binding));
        json_round_trips(fixture::kernel(rng, binding));
        binary_round_trips(fixture::kernel(rng, binding));
        json_round_trips(
            fixture::output(rng, binding ? crypto::OutputFeature::Coinbase : crypto::OutputFeature::Plain));
        // These outputs are plain in both passes; the binary form of a coinbase output is covered
        // by the bodies below, whose first output is one.
        binary_round_trips(fixture::output(rng));
        json_round_trips(fixture::body(rng, 3, 4, 2, binding));
        binary_round_trips(fixture::body(rng, 3, 4, 2, binding));
        json_round_trips(fixture::transaction(rng, 2, 2, binding));
    }
    // An empty body covers zero-length lists together with absent offsets.
    json_round_trips(ledger::BlockBody{});
    binary_round_trips(ledger::BlockBody{});
    for (types::NetworkId n : types::ALL_NETWORKS) {
        json_round_trips(n);
        binary_round_trips(n);
    }
    types::Hash256 h;
    h.bytes = fixture::bytes32(rng);
    json_round_trips(h);
    binary_round_trips(h);
}

TEST(RoundTrip, JsonToBinaryAndBack) {
    // A body read from JSON, stored in binary, read back and written again
    // gives the very text it came from.
    Rng rng(22);
    // Binding is on so that the optional fields make the trip too. Comparing texts at the end does
    // not lean on the record's own equality operator.
    const std::string text = codec::json::to_text(fixture::body(rng, 5, 6, 3, true));
    auto body = codec::json::from_text<ledger::BlockBody>(text);
    ASSERT_TRUE(body);
    auto again = codec::binary::decode<ledger::BlockBody>(codec::binary::encode(*body));
    ASSERT_TRUE(again);
    EXPECT_EQ(codec::json::to_text(*again), text);
}

TEST(RoundTrip, GenuineOutputKeepsItsSignature) {
    const crypto::Output output = fixture::real_output();
    // Checked before any encoding, so that a later failure points at the codec and not at the
    // fixture.
    ASSERT_TRUE(output.verify_sender_sig());
    EXPECT_EQ(codec::binary::encoded_size(output), 973u);

    auto via_binary = codec::binary::decode<crypto::Output>(codec::binary::encode(output));
    ASSERT_TRUE(via_binary);
    EXPECT_TRUE(via_binary->verify_sender_sig());
    auto via_json = codec::json::from_text<crypto::Output>(codec::json::to_text(output));
    ASSERT_TRUE(via_json);
    EXPECT_TRUE(via_json->verify_sender_sig());

    // The defaults take part in the signed bytes exactly as written ones do.
    std::string text = codec::json::to_text(output);
    const std::string features = "\"features\":\"plain\",";
    // The member must sit right after the opening brace. The erase below starts at index 1 and
    // takes the trailing comma too, which leaves a well-formed object; at any other place it would
    // cut the wrong bytes.
    ASSERT_EQ(text.find(features), 1u);
    text.erase(1, features.size());
    auto defaulted = codec::json::from_text<crypto::Output>(text);
    ASSERT_TRUE(defaulted);
    EXPECT_TRUE(defaulted->verify_sender_sig());
}

// Every JSON array of byte values in `text` as a compact "hex:" string, as a
// sender of peer messages may write them.
std::string compact(const std::string& text) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        // A digit right after the bracket marks a byte array. Lists of records begin with "[{" and
        // empty lists are "[]", so both are copied unchanged. This relies on text without spaces
        // and on arrays of numbers that hold nothing but bytes.
        if (text[i] == '[' && i + 1 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '9') {
            const std::size_t close = text.find(']', i);
            std::string hex = "\"hex:";
            std::size_t p = i + 1;
            while (p < close) {
                // After the last number the next comma lies beyond the array or does not exist, so
                // the position is clamped to the bracket. For "[0,255]" the first pass stops at
                // the comma and adds "00"; the second stops at the bracket, adds "ff" and moves
                // past it, ending the loop with "hex:00ff".
                const std::size_t comma = std::min(text.find(',', p), close);
                const int v = std::stoi(text.substr(p, comma - p));
                // The value must be 0 to 255, because a larger one would index past the 16 digits.
                hex += kDigits[v >> 4];
                hex += kDigits[v & 15];
                p = comma + 1;
            }
            out += hex + "\"";
            i = close + 1;
        } else {
            out += text[i++];
        }
    }
    return out;
}

TEST(RoundTrip, CompactWireForm) {
    Rng rng(23);
    const ledger::Transaction tx = fixture::transaction(rng, 2, 2, true);
    const std::string text = codec::json::to_text(tx);
    const std::string wire = compact(text);
    // Proves that something was really compacted; with no change the expansion check below would
    // pass without testing anything.
    ASSERT_LT(wire.size(), text.size());
    auto expanded = codec::expand_compact_hex(wire);
    ASSERT_TRUE(expanded);
    // Expansion has to restore the text byte for byte, which is stricter than giving an equal
    // transaction.
    EXPECT_EQ(*expanded, text);
    auto content = codec::json::parse_content(*expanded);
    ASSERT_TRUE(content);
    auto back = codec::json::from_content<ledger::Transaction>(*content);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, tx);

    // Unexpanded, the readers refuse the strings.
    auto raw = codec::json::from_text<ledger::Transaction>(wire);
    // Expansion is therefore a separate step that must run before the typed readers see the
    // message.
    ASSERT_FALSE(raw);
    EXPECT_NE(raw.error().text.find("invalid type: string \"hex:"), std::string::npos);
}

}  // namespace
