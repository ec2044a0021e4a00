// The JSON stream reader: what it takes from its source, and how the
// source's failures and ends come out.
//
// A checkpoint's digest covers exactly the bytes the reader took, so the
// reader must stop at the closing bracket of the record it was asked for.

#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <string>

#include "codec/io/fd.h"
#include "codec/io/memory.h"
#include "codec/json/read.h"
#include "sample_record.h"

namespace {

using codec::IoError;
using sample::Sample;

// Hands out at most `chunk` bytes per read and counts them; fails with a
// fixed error once `fail_after` bytes have gone out.
struct CountingSource {
    std::string data;
    std::size_t chunk = 1 << 20;
    std::size_t fail_after = std::string::npos;
    std::size_t delivered = 0;
    std::size_t reads = 0;

    types::Result<std::size_t, IoError> read(std::uint8_t* buf, std::size_t n) {
        ++reads;
        if (delivered >= fail_after) return types::fail(IoError::from_errno(EIO));
        std::size_t take = std::min({n, chunk, data.size() - delivered, fail_after - delivered});
        std::copy_n(data.data() + delivered, take, buf);
        delivered += take;
        return take;
    }
};

const std::string kKey = "[" + std::string("1,2,3,4,5,6,7,8,") + "9,10,11,12,13,14,15,16," +
                         "17,18,19,20,21,22,23,24," + "25,26,27,28,29,30,31,32]";

const std::string kRecords[] = {
    "{\"id\":1,\"key\":" + kKey + ",\"blob\":[]}",
    "[\"salty\",2," + kKey + ",[9,9],5]",
    "{\"memo\":[[{\"x\":\"]}\"}]],\"flavor\":{\"plain\":null},\"id\":3,\"key\":" + kKey + ",\"blob\":[1]}",
    "{\"id\":4,\"key\":" + kKey + ",\"blob\":[],\"extra\":18446744073709551615}",
};

TEST(JsonStream, StopsAtTheClosingBracket) {
    for (const std::string& record : kRecords) {
        for (const char* rest : {"", "{\"next\":", "garbage", " \n[1]"}) {
            CountingSource source{record + rest};
            codec::json::StreamReader r{codec::json::StreamInput(source)};
            auto got = codec::json::read_one<Sample>(r);
            ASSERT_TRUE(got) << record << ": " << got.error().message();
            EXPECT_EQ(source.delivered, record.size()) << record << " + " << rest;
            EXPECT_EQ(r.input().offset(), record.size());
        }
    }
}

TEST(JsonStream, ListsAndRecordsInSequence) {
    // A list ends at its own bracket too, and the next record follows on.
    const std::string list = "[" + kRecords[0] + " , " + kRecords[1] + "]";
    CountingSource source{"  " + list + "\n" + kRecords[2] + "\t\n"};
    codec::json::StreamReader r{codec::json::StreamInput(source)};
    auto first = codec::json::read_one<std::vector<Sample>>(r);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->size(), 2u);
    EXPECT_EQ(source.delivered, 2 + list.size());
    auto second = codec::json::read_one<Sample>(r);
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(second->id, 3u);

    // finish() takes the trailing whitespace, so a whole file is consumed.
    ASSERT_TRUE(r.finish());
    EXPECT_EQ(source.delivered, source.data.size());
}

TEST(JsonStream, TrailingDataAfterTheLastRecord) {
    CountingSource source{kRecords[0] + "\n x"};
    codec::json::StreamReader r{codec::json::StreamInput(source)};
    ASSERT_TRUE(codec::json::read_one<Sample>(r));
    auto end = r.finish();
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().message(), "trailing characters at line 2 column 2");
}

TEST(JsonStream, PrefixAlreadyTaken) {
    // The caller may have read the first bytes itself (a file magic); they are
    // parsed first and positions count from them.
    const std::string text = "{\"id\":1,\n\"id\":2}";
    const std::string head = text.substr(0, 8);
    CountingSource source{text.substr(8)};
    codec::json::StreamReader r{
        codec::json::StreamInput(source, std::span(reinterpret_cast<const std::uint8_t*>(head.data()), head.size()))};
    auto got = codec::json::read_one<Sample>(r);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "duplicate field `id` at line 2 column 5");
    EXPECT_EQ(r.input().offset(), 14u);
}

TEST(JsonStream, ShortReadsChangeNothing) {
    for (std::size_t chunk : {std::size_t{1}, std::size_t{2}, std::size_t{7}}) {
        CountingSource source{kRecords[2]};
        source.chunk = chunk;
        codec::json::StreamReader r{codec::json::StreamInput(source)};
        auto got = codec::json::read_one<Sample>(r);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->blob, std::vector<std::uint8_t>{1});
    }
}

TEST(JsonStream, SourceErrorsEndTheRead) {
    // The source's own error comes through unchanged and without a position,
    // wherever in the record it happens (also inside a skipped member).
    const std::string& record = kRecords[2];
    for (std::size_t at = 0; at < record.size(); ++at) {
        CountingSource source{record};
        source.fail_after = at;
        codec::json::StreamReader r{codec::json::StreamInput(source)};
        auto got = codec::json::read_one<Sample>(r);
        ASSERT_FALSE(got) << at;
        EXPECT_EQ(got.error().category, codec::json::ErrorCategory::io) << at;
        EXPECT_EQ(got.error().io.os_code, EIO);
        EXPECT_EQ(got.error().message(), IoError::from_errno(EIO).message());
    }
}

TEST(JsonStream, TruncatedStreams) {
    // Cut anywhere, a record fails with a positioned end-of-input or syntax
    // error; never with anything else.
    for (const std::string& record : kRecords) {
        for (std::size_t len = 0; len < record.size(); ++len) {
            CountingSource source{record.substr(0, len)};
            codec::json::StreamReader r{codec::json::StreamInput(source)};
            auto got = codec::json::read_one<Sample>(r);
            ASSERT_FALSE(got) << record.substr(0, len);
            EXPECT_NE(got.error().category, codec::json::ErrorCategory::io);
            EXPECT_NE(got.error().line, 0u);
        }
    }
    CountingSource empty{""};
    codec::json::StreamReader r{codec::json::StreamInput(empty)};
    auto got = codec::json::read_one<Sample>(r);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().category, codec::json::ErrorCategory::eof);
    EXPECT_EQ(got.error().text, "EOF while parsing a value");
}

TEST(JsonStream, FileOffsetAfterARecord) {
    // Over a real file, the descriptor is left right after the record.
    char path[] = "/tmp/codec-json-stream-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::unlink(path);
    const std::string text = kRecords[1] + "\n" + kRecords[0];
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);

    codec::FdSource file(fd);
    codec::json::StreamReader r{codec::json::StreamInput(file)};
    auto got = codec::json::read_one<Sample>(r);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), static_cast<off_t>(kRecords[1].size()));
    ::close(fd);
}

}  // namespace
