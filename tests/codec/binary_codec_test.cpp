// The binary record form's rules, on a small record of every kind of field:
// layouts, both reading modes, the byte budget and hostile counts.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "codec/binary/codec.h"
#include "codec/io/memory.h"
#include "codec/records/records.h"
#include "sample_record.h"

// The largest single allocation made while `g_watch` is set, so tests can
// see that a count read from the input did not turn into a reservation.
namespace {
std::atomic<bool> g_watch{false};
std::atomic<std::size_t> g_largest{0};
}  // namespace

namespace {
// Out of line, so the compiler does not pair this free with the new above.
[[gnu::noinline]] void release(void* p) noexcept { std::free(p); }
}  // namespace

void* operator new(std::size_t n) {
    if (g_watch.load(std::memory_order_relaxed)) {
        std::size_t seen = g_largest.load(std::memory_order_relaxed);
        while (n > seen && !g_largest.compare_exchange_weak(seen, n)) {
        }
    }
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }

namespace {

using codec::binary::Budget;
using codec::binary::ErrorKind;
using sample::Flavor;
using sample::Sample;

struct Watch {
    Watch() {
        g_largest = 0;
        g_watch = true;
    }
    ~Watch() { g_watch = false; }
    std::size_t largest() const { return g_largest.load(); }
};

Sample make_sample() {
    Sample s;
    s.flavor = Flavor::salty;
    s.id = 0x04030201;
    for (std::size_t i = 0; i < s.key.size(); ++i) s.key[i] = static_cast<std::uint8_t>(0xa0 + i);
    s.blob = {9, 8, 7};
    s.extra = 0x1122334455667788;
    return s;
}

std::vector<std::uint8_t> le(std::uint64_t v, int width) {
    std::vector<std::uint8_t> out;
    for (int i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return out;
}

void append(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& more) {
    out.insert(out.end(), more.begin(), more.end());
}

TEST(BinaryCodec, LayoutIsFieldsBackToBack) {
    const Sample s = make_sample();
    std::vector<std::uint8_t> want = le(1, 4);  // variant index, u32
    append(want, le(0x04030201, 4));
    append(want, std::vector<std::uint8_t>(s.key.begin(), s.key.end()));
    append(want, le(3, 8));  // byte string length, u64
    append(want, {9, 8, 7});
    append(want, {1});  // option tag
    append(want, le(0x1122334455667788, 8));
    EXPECT_EQ(codec::binary::encode(s), want);
    EXPECT_EQ(codec::binary::encoded_size(s), want.size());

    Sample bare;
    EXPECT_EQ(codec::binary::encoded_size(bare), 4u + 4 + 32 + 8 + 1);
    EXPECT_EQ(codec::binary::encode(bare).back(), 0);  // absent: the tag 0 alone

    // encode_into appends after what the buffer holds.
    std::vector<std::uint8_t> buf = {0xee};
    codec::binary::encode_into(s, buf);
    EXPECT_EQ(buf.size(), 1 + want.size());
    EXPECT_EQ(buf.front(), 0xee);
}

TEST(BinaryCodec, InMemoryDecoding) {
    const Sample s = make_sample();
    std::vector<std::uint8_t> bytes = codec::binary::encode(s);
    auto back = codec::binary::decode<Sample>(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, s);

    // Bytes after the record are no error and are not looked at.
    std::vector<std::uint8_t> longer = bytes;
    longer.insert(longer.end(), {1, 2, 3});
    codec::binary::MemoryReader r(longer);
    Sample got;
    ASSERT_TRUE(codec::binary::read_bin(r, got));
    EXPECT_EQ(r.consumed(), bytes.size());

    // Cut anywhere, it is an early end of the input.
    for (std::size_t len = 0; len < bytes.size(); ++len) {
        auto cut = codec::binary::decode<Sample>(std::span(bytes.data(), len));
        ASSERT_FALSE(cut) << len;
        EXPECT_EQ(cut.error().message(), "io error: unexpected end of file") << len;
    }
}

TEST(BinaryCodec, TagsAndIndices) {
    const std::vector<std::uint8_t> good = codec::binary::encode(make_sample());
    struct Case {
        std::size_t offset;
        std::uint8_t byte;
        const char* message;
    };
    const Case cases[] = {
        {0, 2, "invalid value: integer `2`, expected variant index 0 <= i < 2"},
        {3, 0x80, "invalid value: integer `2147483649`, expected variant index 0 <= i < 2"},
        {good.size() - 9, 2, "tag for enum is not valid, found 2"},
        {good.size() - 9, 255, "tag for enum is not valid, found 255"},
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> bad = good;
        bad[c.offset] = c.byte;
        auto got = codec::binary::decode<Sample>(bad);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), c.message);
    }
}

TEST(BinaryCodec, HostileCountsReserveLittle) {
    // A list count of 2^64 - 1 followed by ten bytes fails at the end of the
    // input, having set aside no more than 1 MiB.
    std::vector<std::uint8_t> list = le(~std::uint64_t{0}, 8);
    list.insert(list.end(), 10, 0);
    {
        Watch watch;
        auto got = codec::binary::decode<std::vector<Sample>>(list);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), "io error: unexpected end of file");
        EXPECT_LE(watch.largest(), codec::binary::kMaxReserveBytes);
    }
    {
        // The same over a stream with a generous budget.
        codec::MemorySource source(list);
        Budget budget{536'870'904};
        codec::binary::StreamReader r(source, budget);
        Watch watch;
        auto got = codec::binary::decode<std::vector<Sample>>(r);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), "io error: failed to fill whole buffer");
        EXPECT_LE(watch.largest(), codec::binary::kMaxReserveBytes);
    }
    {
        // The same as a block body's input count.
        Watch watch;
        auto got = codec::binary::decode<ledger::BlockBody>(list);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), "io error: unexpected end of file");
        EXPECT_LE(watch.largest(), codec::binary::kMaxReserveBytes);
    }
    // A byte string as long: nothing is allocated in memory, at most 1 MiB
    // ahead of what arrived over a stream.
    std::vector<std::uint8_t> blob = le(~std::uint64_t{0}, 8);
    blob.insert(blob.end(), 10, 0);
    {
        Watch watch;
        auto got = codec::binary::decode<std::vector<std::uint8_t>>(blob);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), "io error: unexpected end of file");
        EXPECT_LE(watch.largest(), 64u);
    }
    {
        codec::MemorySource source(blob);
        Budget budget{~std::uint64_t{0}};
        codec::binary::StreamReader r(source, budget);
        Watch watch;
        auto got = codec::binary::decode<std::vector<std::uint8_t>>(r);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), "io error: failed to fill whole buffer");
        EXPECT_LE(watch.largest(), codec::binary::kMaxReserveBytes);
    }
}

TEST(BinaryCodec, LongByteStringsOverAStream) {
    // Longer than one growth step, delivered in odd pieces.
    std::vector<std::uint8_t> blob(3 * codec::binary::kMaxReserveBytes + 17);
    for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<std::uint8_t>(i * 31);
    const auto bytes = codec::binary::encode(blob);
    codec::MemorySource source(bytes, 4093);
    Budget budget{bytes.size()};
    codec::binary::StreamReader r(source, budget);
    auto got = codec::binary::decode<std::vector<std::uint8_t>>(r);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, blob);
    EXPECT_EQ(budget.remaining, 0u);
}

TEST(BinaryCodec, StreamBudget) {
    const Sample s = make_sample();
    const std::vector<std::uint8_t> one = codec::binary::encode(s);
    std::vector<std::uint8_t> two = one;
    append(two, one);

    // The budget is shared by every read of the stream, charged exactly.
    {
        codec::MemorySource source(two, 5);
        Budget budget{2 * one.size()};
        codec::binary::StreamReader r(source, budget);
        ASSERT_TRUE(codec::binary::decode<Sample>(r));
        EXPECT_EQ(budget.remaining, one.size());
        ASSERT_TRUE(codec::binary::decode<Sample>(r));
        EXPECT_EQ(budget.remaining, 0u);
    }
    // One byte short, wherever the budget ends, is the size limit, although
    // the stream holds every byte.
    for (std::uint64_t b = 0; b < one.size(); ++b) {
        codec::MemorySource source(two);
        Budget budget{b};
        codec::binary::StreamReader r(source, budget);
        auto got = codec::binary::decode<Sample>(r);
        ASSERT_FALSE(got) << b;
        EXPECT_EQ(got.error().message(), "the size limit has been reached") << b;
    }
    // A stream that ends first says so.
    for (std::size_t len = 0; len < one.size(); ++len) {
        codec::MemorySource source(std::span(one.data(), len));
        Budget budget{1000};
        codec::binary::StreamReader r(source, budget);
        auto got = codec::binary::decode<Sample>(r);
        ASSERT_FALSE(got) << len;
        EXPECT_EQ(got.error().message(), "io error: failed to fill whole buffer") << len;
    }
}

TEST(BinaryCodec, BudgetChargesByWidth) {
    // A 32-byte value with 31 bytes of budget left fails on the budget, not
    // on the stream.
    const std::vector<std::uint8_t> bytes(64, 1);
    codec::MemorySource source(bytes);
    Budget budget{31};
    codec::binary::StreamReader r(source, budget);
    auto got = codec::binary::decode<std::array<std::uint8_t, 32>>(r);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "the size limit has been reached");

    // Integers are charged whole: a u64 with 7 left reads nothing.
    codec::MemorySource source2(bytes);
    Budget seven{7};
    codec::binary::StreamReader r2(source2, seven);
    EXPECT_FALSE(codec::binary::decode<std::uint64_t>(r2));
    EXPECT_EQ(seven.remaining, 7u);
    EXPECT_EQ(source2.consumed(), 0u);
}

// Fails every read, or every write, with a fixed error.
struct BrokenIo {
    types::Result<std::size_t, codec::IoError> read(std::uint8_t*, std::size_t) {
        return types::fail(codec::IoError::from_errno(EIO));
    }
    types::Result<void, codec::IoError> write_all(std::string_view) {
        return types::fail(codec::IoError::from_errno(EIO));
    }
};

TEST(BinaryCodec, StreamErrors) {
    BrokenIo broken;
    Budget budget{100};
    codec::binary::StreamReader r(broken, budget);
    auto got = codec::binary::decode<std::uint32_t>(r);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, ErrorKind::io);
    EXPECT_EQ(got.error().message(), "io error: " + codec::IoError::from_errno(EIO).message());
}

struct Collect {
    std::string data;
    types::Result<void, codec::IoError> write_all(std::string_view bytes) {
        data.append(bytes);
        return {};
    }
};

TEST(BinaryCodec, BoundedEncoding) {
    const Sample s = make_sample();
    const auto bytes = codec::binary::encode(s);

    Collect sink;
    Budget exact{bytes.size()};
    ASSERT_TRUE(codec::binary::encode_bounded(s, sink, exact));
    EXPECT_EQ(sink.data, std::string(bytes.begin(), bytes.end()));
    EXPECT_EQ(exact.remaining, 0u);

    // The size pass fails before any byte is written.
    Collect none;
    Budget short_one{bytes.size() - 1};
    auto r = codec::binary::encode_bounded(s, none, short_one);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "the size limit has been reached");
    EXPECT_TRUE(none.data.empty());
    EXPECT_EQ(short_one.remaining, bytes.size() - 1);

    BrokenIo broken;
    Budget plenty{1000};
    auto failed = codec::binary::encode_bounded(s, broken, plenty);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, ErrorKind::io);

    // Large records pass through the encoder's buffer unchanged.
    std::vector<std::uint8_t> big(200'000, 3);
    Collect big_sink;
    Budget big_budget{300'000};
    ASSERT_TRUE(codec::binary::encode_bounded(big, big_sink, big_budget));
    const auto big_bytes = codec::binary::encode(big);
    EXPECT_EQ(big_sink.data, std::string(big_bytes.begin(), big_bytes.end()));
}

}  // namespace
