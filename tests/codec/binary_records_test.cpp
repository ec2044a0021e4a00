// The binary forms of the core records: exact sizes and layouts, the legacy
// body, and the errors of reading.

#include <gtest/gtest.h>

#include <string>

#include "codec/binary/codec.h"
#include "codec/io/memory.h"
#include "codec/records/records.h"
#include "record_fixture.h"

namespace {

using codec::binary::Budget;
using fixture::Rng;

// Turns a decode into a string that can be compared directly. A decode that succeeds gives "<ok>",
// so an input wrongly accepted shows up as a mismatch and the error of a successful result is
// never read.
template <class T>
std::string decode_error(const std::vector<std::uint8_t>& bytes) {
    auto got = codec::binary::decode<T>(bytes);
    return got ? std::string("<ok>") : got.error().message();
}

// Checks encoded sizes against fixed numbers, so a field added, dropped or widened is noticed even
// when encoder and decoder still agree with each other.
TEST(BinaryRecords, Sizes) {
    Rng rng(1);
    EXPECT_EQ(codec::binary::encoded_size(fixture::sig(rng)), 64u);
    // An absent optional costs its one tag byte; a present one costs the tag and the value, here 1
    // + 64 = 65.
    EXPECT_EQ(codec::binary::encoded_size(std::optional<crypto::SchnorrSig>()), 1u);
    EXPECT_EQ(codec::binary::encoded_size(std::optional<crypto::SchnorrSig>(fixture::sig(rng))), 65u);

    // 96 bytes of fixed fields and two tags make 98. The key adds 32 for 130, the signature 64
    // more for 194, and dropping the key leaves 98 + 64 = 162, so the two fields are optional
    // independently of each other.
    ledger::Input in = fixture::input(rng, false);
    EXPECT_EQ(codec::binary::encoded_size(in), 98u);
    in.input_key = fixture::bytes32(rng);
    EXPECT_EQ(codec::binary::encoded_size(in), 130u);
    in.key_sig = fixture::sig(rng);
    EXPECT_EQ(codec::binary::encoded_size(in), 194u);
    in.input_key.reset();
    EXPECT_EQ(codec::binary::encoded_size(in), 162u);

    crypto::TxKernel k = fixture::kernel(rng, false);
    const auto bare = codec::binary::encode(k);
    EXPECT_EQ(bare.size(), 126u);
    // The last two bytes are the tags of the stealth excess and the stealth signature, both
    // absent. With both present the size is 126 + 32 + 64 = 222.
    EXPECT_EQ(bare[124], 0);
    EXPECT_EQ(bare[125], 0);
    k = fixture::kernel(rng, true);
    EXPECT_EQ(codec::binary::encoded_size(k), 222u);

    const crypto::Output usual = fixture::output(rng);
    EXPECT_EQ(codec::binary::encoded_size(usual), 973u);
    crypto::Output odd = usual;
    // Apart from the range proof and the payload an output takes 181 bytes, their two 8-byte
    // lengths included. With 5 proof bytes and an empty payload that gives 186.
    odd.range_proof.resize(5);
    odd.payload.clear();
    EXPECT_EQ(codec::binary::encoded_size(odd), 181u + 5);

    // An empty body is 26 zero bytes; with both offsets 90.
    ledger::BlockBody empty;
    // The 26 bytes are three 8-byte element counts and the two tags of the absent offsets; each
    // offset present then adds 32, giving 90.
    EXPECT_EQ(codec::binary::encode(empty), std::vector<std::uint8_t>(26, 0));
    empty.stealth_offset = fixture::bytes32(rng);
    empty.kernel_offset = fixture::bytes32(rng);
    EXPECT_EQ(codec::binary::encoded_size(empty), 90u);

    // A body is 26 bytes, 32 per offset and the sizes of its elements.
    const ledger::BlockBody body = fixture::body(rng, 3, 4, 2, true);
    // Elements lie back to back with no padding or per-element length, so the body's size is this
    // base plus the plain sum of their sizes.
    std::uint64_t want = 26 + 64;
    for (const auto& i : body.inputs) want += codec::binary::encoded_size(i);
    for (const auto& o : body.outputs) want += codec::binary::encoded_size(o);
    for (const auto& kk : body.kernels) want += codec::binary::encoded_size(kk);
    EXPECT_EQ(codec::binary::encoded_size(body), want);
    EXPECT_EQ(codec::binary::encode(body).size(), want);
}

// Gives each field its own fill byte, so that two fields swapped in the encoding show up at the
// offsets checked below.
TEST(BinaryRecords, OutputLayout) {
    crypto::Output o;
    o.features = crypto::OutputFeature::Coinbase;
    o.commit.bytes.fill(0x11);
    o.range_proof = {0xaa, 0xbb, 0xcc};
    o.ephemeral_pk.fill(0x22);
    o.output_pk.fill(0x33);
    o.view_tag = 0x44;
    o.payload = {0x55, 0x66};
    o.sender_sig.r.fill(0x77);
    o.sender_sig.s.fill(0x88);
    const auto b = codec::binary::encode(o);
    ASSERT_EQ(b.size(), 181u + 3 + 2);
    // Every offset after the range proof moves by the proof's length, hence the + n; the payload's
    // 2 bytes move the signature in the same way.
    const std::size_t n = 3;
    // The enum is written as a 32-bit variant index, low byte first.
    EXPECT_EQ(std::vector<std::uint8_t>(b.begin(), b.begin() + 4), (std::vector<std::uint8_t>{1, 0, 0, 0}));
    EXPECT_EQ(b[4], 0x11);
    EXPECT_EQ(b[35], 0x11);
    EXPECT_EQ(std::vector<std::uint8_t>(b.begin() + 36, b.begin() + 44),
              (std::vector<std::uint8_t>{3, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(b[44], 0xaa);
    EXPECT_EQ(b[44 + n], 0x22);
    EXPECT_EQ(b[76 + n], 0x33);
    EXPECT_EQ(b[108 + n], 0x44);
    EXPECT_EQ(b[109 + n], 2);  // payload length
    EXPECT_EQ(b[117 + n], 0x55);
    // The signature's r half comes first and s closes the record, which the last byte confirms.
    EXPECT_EQ(b[117 + n + 2], 0x77);
    EXPECT_EQ(b.back(), 0x88);
}

// Pins where each kernel field starts: the index at 0, the fee at 4, the reward at 12, the lock
// height at 20 and the excess at 28.
TEST(BinaryRecords, KernelLayout) {
    crypto::TxKernel k;
    k.feature = crypto::KernelFeature::Coinbase;
    k.fee_darks = 0x0102030405060708;
    k.reward_darks = 9;
    k.lock_height = 10;
    k.excess.fill(0xee);
    // A signature of all zero bytes is still a present value, so it takes its tag and 64 bytes;
    // only an empty optional is written as absent.
    k.stealth_sig = crypto::SchnorrSig{};
    const auto b = codec::binary::encode(k);
    ASSERT_EQ(b.size(), 126u + 64);
    EXPECT_EQ(b[0], 1);
    // The fee is little-endian: its lowest byte, 0x08, is at offset 4 and its highest, 0x01, at
    // offset 11.
    EXPECT_EQ(b[4], 0x08);
    EXPECT_EQ(b[11], 0x01);
    EXPECT_EQ(b[12], 9);
    EXPECT_EQ(b[20], 10);
    EXPECT_EQ(b[28], 0xee);
    EXPECT_EQ(b[124], 0);  // no stealth excess
    EXPECT_EQ(b[125], 1);  // a stealth signature follows
}

TEST(BinaryRecords, DecodeErrors) {
    Rng rng(2);
    // The input_key tag byte of an input made 2.
    auto in = codec::binary::encode(fixture::input(rng, false));
    // The fixed fields fill bytes 0 to 95, so 96 is the first tag. Only 0 and 1 are valid tags.
    in[96] = 2;
    EXPECT_EQ(decode_error<ledger::Input>(in), "tag for enum is not valid, found 2");

    auto out = codec::binary::encode(fixture::output(rng));
    // Byte 0 is the low byte of the variant index, so changing it alone makes the index 2, one
    // past the last variant.
    out[0] = 2;
    EXPECT_EQ(decode_error<crypto::Output>(out), "invalid value: integer `2`, expected variant index 0 <= i < 2");

    auto kernel = codec::binary::encode(fixture::kernel(rng, false));
    kernel[0] = 7;
    EXPECT_EQ(decode_error<crypto::TxKernel>(kernel), "invalid value: integer `7`, expected variant index 0 <= i < 2");

    // With three variants 3 is the first bad index; the next check shows that 2, the last one,
    // still decodes.
    EXPECT_EQ(decode_error<types::NetworkId>({3, 0, 0, 0}),
              "invalid value: integer `3`, expected variant index 0 <= i < 3");
    EXPECT_EQ(decode_error<types::NetworkId>({2, 0, 0, 0}), "<ok>");

    // A body cut anywhere before its last byte is an early end; extra bytes
    // after it are ignored.
    const ledger::BlockBody body = fixture::body(rng, 2, 2, 2, true);
    std::vector<std::uint8_t> bytes = codec::binary::encode(body);
    // Tries every length up to 300, which covers the start of the body byte by byte, then moves in
    // steps of 97 to keep the number of decodes small.
    for (std::size_t len = 0; len < bytes.size(); len += (len < 300 ? 1 : 97)) {
        auto cut = codec::binary::decode<ledger::BlockBody>(std::span(bytes.data(), len));
        ASSERT_FALSE(cut) << len;
        EXPECT_EQ(cut.error().message(), "io error: unexpected end of file") << len;
    }
    bytes.insert(bytes.end(), {1, 2, 3, 4});
    auto longer = codec::binary::decode<ledger::BlockBody>(bytes);
    ASSERT_TRUE(longer);
    EXPECT_EQ(*longer, body);
}

TEST(BinaryRecords, LegacyBody) {
    Rng rng(3);
    // The legacy body: inputs of 96 bytes, kernels of 124, no offsets.
    EXPECT_EQ(codec::binary::encode_legacy_body(ledger::BlockBody{}), std::vector<std::uint8_t>(24, 0));
    const ledger::BlockBody bare = fixture::body(rng, 3, 2, 2, false);
    ASSERT_TRUE(codec::binary::fits_legacy_form(bare));
    const auto legacy = codec::binary::encode_legacy_body(bare);
    ASSERT_TRUE(legacy);
    // Three 8-byte counts, then 3 inputs, 2 outputs and 2 kernels: 24 + 288 + 1946 + 248 = 2506
    // bytes. Outputs have the same size in both forms.
    EXPECT_EQ(legacy->size(), 24 + 3 * 96 + 2 * 973 + 2 * 124u);

    // It reads into a body with every optional field absent, and the full
    // form is 2 bytes longer per input and kernel, plus 2 for the offsets.
    auto read = codec::binary::decode_legacy_body(*legacy);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, bare);
    // Here that is 2506 + 6 + 4 + 2 = 2518: the legacy form simply has no tag bytes for the
    // optional fields.
    EXPECT_EQ(codec::binary::encoded_size(*read), legacy->size() + 2 * 3 + 2 * 2 + 2);

    // A body with any binding field or offset has no legacy form.
    ledger::BlockBody bound = bare;
    bound.kernels[1].stealth_sig = fixture::sig(rng);
    EXPECT_FALSE(codec::binary::encode_legacy_body(bound));
    bound = bare;
    bound.inputs[0].input_key = fixture::bytes32(rng);
    EXPECT_FALSE(codec::binary::fits_legacy_form(bound));
    bound = bare;
    bound.kernel_offset = fixture::bytes32(rng);
    EXPECT_FALSE(codec::binary::fits_legacy_form(bound));

    // The cuts start with empty input, which has to fail as well because the first count is
    // missing.
    for (std::size_t len = 0; len < legacy->size(); len += 61) {
        auto cut = codec::binary::decode_legacy_body(std::span(legacy->data(), len));
        ASSERT_FALSE(cut);
        EXPECT_EQ(cut.error().message(), "io error: unexpected end of file");
    }
}

TEST(BinaryRecords, BoundedStream) {
    Rng rng(4);
    const ledger::BlockBody body = fixture::body(rng, 4, 3, 2, true);
    const auto bytes = codec::binary::encode(body);

    // Exactly the body's size of budget reads it; one byte less does not.
    {
        // The source hands out the bytes in small pieces, so fields that straddle two reads are
        // covered too.
        codec::MemorySource source(bytes, 100);
        Budget budget{bytes.size()};
        codec::binary::StreamReader r(source, budget);
        auto got = codec::binary::decode<ledger::BlockBody>(r);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, body);
        EXPECT_EQ(budget.remaining, 0u);
    }
    {
        // The source holds every byte and only the budget is one short, so the error must be the
        // size limit and not an end of input.
        codec::MemorySource source(bytes);
        Budget budget{bytes.size() - 1};
        codec::binary::StreamReader r(source, budget);
        auto got = codec::binary::decode<ledger::BlockBody>(r);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), "the size limit has been reached");
    }
    {
        // The reverse case: the budget is enough but the last byte is missing, so the stream's own
        // error must come through.
        codec::MemorySource source(std::span(bytes.data(), bytes.size() - 1));
        Budget budget{bytes.size()};
        codec::binary::StreamReader r(source, budget);
        auto got = codec::binary::decode<ledger::BlockBody>(r);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), "io error: failed to fill whole buffer");
    }
    // The bounded writer charges the same size and writes the same bytes.
    std::string written;
    codec::StringSink sink(written);
    Budget budget{bytes.size()};
    ASSERT_TRUE(codec::binary::encode_bounded(body, sink, budget));
    EXPECT_EQ(written, std::string(bytes.begin(), bytes.end()));
    // One byte too little must be noticed before writing starts, so the sink stays empty instead
    // of holding part of a body.
    Budget short_budget{bytes.size() - 1};
    std::string none;
    codec::StringSink none_sink(none);
    EXPECT_FALSE(codec::binary::encode_bounded(body, none_sink, short_budget));
    EXPECT_TRUE(none.empty());
}

}  // namespace
