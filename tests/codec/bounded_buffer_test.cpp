// The capped peer-message buffer and its piecewise JSON writers.

#include <gtest/gtest.h>

#include <string>

#include "codec/bounded_buffer.h"
#include "codec/json/writer.h"
#include "sample_record.h"

namespace {

using codec::BoundedBuffer;

// Multiples of 9 that wrap at 256: entry 28 is 252 and entry 29 is 5. The values have one, two and
// three decimal digits, so the array's JSON text has pieces of different lengths.
std::array<std::uint8_t, 32> ramp() {
    std::array<std::uint8_t, 32> b{};
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 9);
    return b;
}

// Checks that a write goes in whole or not at all, and that a refused write leaves the buffer
// usable for a shorter one.
TEST(BoundedBuffer, CapIsHard) {
    BoundedBuffer buf(10);
    EXPECT_TRUE(buf.write_all(std::string_view("")));
    EXPECT_TRUE(buf.write_all(std::string_view("0123456")));
    // 7 bytes are held and 4 more would make 11, one over the cap of 10.
    auto over = buf.write_all(std::string_view("7890"));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind, codec::IoErrorKind::invalid_data);
    EXPECT_EQ(over.error().message(), "peer message exceeds 4194304 bytes");
    EXPECT_EQ(buf.view(), "0123456");  // nothing of the refused piece went in
    EXPECT_TRUE(buf.write_all(std::string_view("789")));  // reaching the cap exactly is allowed
    EXPECT_EQ(buf.size(), 10u);
    EXPECT_FALSE(buf.write_all(std::string_view("x")));
    EXPECT_TRUE(buf.write_all(std::string_view("")));  // appending nothing always succeeds

    // The message names 4194304 whatever the cap.
    BoundedBuffer big(BoundedBuffer::kCompactCap);
    std::string fill(BoundedBuffer::kCompactCap, 'a');
    EXPECT_TRUE(big.write_all(fill));
    auto full = big.write_all(std::string_view("b"));
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().message(), "peer message exceeds 4194304 bytes");
}

// Compares the buffer's own writers with the general JSON writer, since both must produce the same
// text for the same value.
TEST(BoundedBuffer, PiecesMatchTheCompactWriter) {
    const auto bytes = ramp();
    BoundedBuffer buf(BoundedBuffer::kPlainCap);
    ASSERT_TRUE(buf.write_json_bytes32(bytes));
    EXPECT_EQ(buf.view(), codec::json::to_text(bytes));

    BoundedBuffer str(100);
    ASSERT_TRUE(str.write_json_str("a\"b\\c\n\x01"));
    EXPECT_EQ(str.view(), "\"a\\\"b\\\\c\\n\\u0001\"");

    // A record written through the buffer is the same text as into a string.
    sample::Sample s;
    s.key = bytes;
    s.blob.assign(700, 200);
    BoundedBuffer rec(BoundedBuffer::kPlainCap);
    codec::json::Writer<BoundedBuffer> w(rec);
    ASSERT_TRUE(codec::json::write_json(w, s));
    EXPECT_EQ(rec.view(), codec::json::to_text(s));
}

TEST(BoundedBuffer, FailsAtTheFirstPieceThatDoesNotFit) {
    sample::Sample s;
    s.key = ramp();
    s.blob.assign(300, 7);
    const std::string full = codec::json::to_text(s);
    // Tries caps from 0 up to just under the full text in steps of 13, so the failure falls at
    // many different places in the record.
    for (std::size_t cap = 0; cap < full.size(); cap += 13) {
        BoundedBuffer buf(cap);
        codec::json::Writer<BoundedBuffer> w(buf);
        auto r = codec::json::write_json(w, s);
        ASSERT_FALSE(r) << cap;
        EXPECT_EQ(r.error().message(), "peer message exceeds 4194304 bytes");
        EXPECT_LE(buf.size(), cap);
        // What was written before the failure must be an exact beginning of the full text, with
        // nothing skipped or added after the refused piece.
        EXPECT_EQ(full.compare(0, buf.size(), buf.view()), 0);
    }
    // A cap equal to the text's length is enough, so the failures above come from the cap alone.
    BoundedBuffer exact(full.size());
    codec::json::Writer<BoundedBuffer> w(exact);
    EXPECT_TRUE(codec::json::write_json(w, s));
}

TEST(BoundedBuffer, ByteArrayStopsAtThePieceThatDoesNotFit) {
    // "[" and then one piece per value and comma: with room for ten bytes the
    // buffer ends after the fifth value.
    BoundedBuffer buf(10);
    // The opening bracket, five zeros and four commas are exactly ten bytes, so the next piece is
    // refused.
    auto r = buf.write_json_bytes32(std::array<std::uint8_t, 32>{});
    ASSERT_FALSE(r);
    EXPECT_EQ(buf.view(), "[0,0,0,0,0");
    BoundedBuffer str(4);
    EXPECT_FALSE(str.write_json_str("abcdef"));
    // The opening quote fits, but the six letters are one piece: 1 + 6 is over the cap of 4, so
    // none of them goes in.
    EXPECT_EQ(str.view(), "\"");
}

// Builds an object member by member. The handle returned by the opening call is passed to every
// field writer and to the closing call, and the commas between members come from these calls.
TEST(BoundedBuffer, FieldWriters) {
    const auto bytes = ramp();
    const std::string arr = codec::json::to_text(bytes);
    BoundedBuffer buf(BoundedBuffer::kPlainCap);
    auto o = buf.write_json_object_begin(5);
    ASSERT_TRUE(o);
    // The largest 32-bit and 64-bit values must appear with all their digits; a detour through a
    // floating-point number would round the second.
    ASSERT_TRUE(buf.write_json_field_u32(*o, "version", 4294967295u));
    ASSERT_TRUE(buf.write_json_field_u64(*o, "height", 18446744073709551615u));
    ASSERT_TRUE(buf.write_json_field_hash(*o, "prev_hash", bytes));
    ASSERT_TRUE(buf.write_json_field_commitment(*o, "kernel_sum", bytes));
    // An absent hash is written as null and its member name is kept, not left out.
    ASSERT_TRUE(buf.write_json_field_optional_hash(*o, "stealth_offset", std::nullopt));
    ASSERT_TRUE(buf.write_json_field_optional_hash(*o, "kernel_offset", bytes));
    ASSERT_TRUE(buf.write_json_object_end(*o));
    EXPECT_EQ(buf.view(), "{\"version\":4294967295,\"height\":18446744073709551615,\"prev_hash\":" + arr +
                              ",\"kernel_sum\":" + arr + ",\"stealth_offset\":null,\"kernel_offset\":" + arr + "}");

    // An object of no members is closed when it is opened.
    BoundedBuffer empty(10);
    auto e = empty.write_json_object_begin(0);
    ASSERT_TRUE(e);
    // The closing call is still made for an empty object, but it must not add a second brace.
    ASSERT_TRUE(empty.write_json_object_end(*e));
    EXPECT_EQ(empty.view(), "{}");

    // A nested record as a member.
    sample::Sample s;
    BoundedBuffer nested(BoundedBuffer::kPlainCap);
    auto n = nested.write_json_object_begin();
    ASSERT_TRUE(n);
    ASSERT_TRUE(nested.write_json_field_u64(*n, "height", 1));
    ASSERT_TRUE(nested.write_json_field(*n, "sample", s));
    ASSERT_TRUE(nested.write_json_object_end(*n));
    EXPECT_EQ(nested.view(), "{\"height\":1,\"sample\":" + codec::json::to_text(s) + "}");
}

}  // namespace
