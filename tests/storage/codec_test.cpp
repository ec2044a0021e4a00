/*
 * Checks how blocks are written to and read from the two block files, the binary one and the one
 * with a JSON text on each line. Binary tests build the expected or damaged bytes themselves, a
 * four-byte little-endian length before each record, and put them on disk for the reader to judge.
 * The single-record functions are also called directly, to see which of the two record layouts a
 * block gets and which records are refused. Errors are mostly compared as text, including the
 * number of the block they concern. Each test that needs files has its own temporary directory, so
 * the tests do not depend on order.
 */
#include "storage/codec.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/json/writer.h"
#include "consensus/block_json.h"
#include "storage/chain_fixture.h"
#include "storage/temp_dir.h"

namespace {

using storage::StorageError;
using storage::codec::Format;
using storage_test::TempDir;
using storage_test::write_text;

// Builds a whole binary file independently of the writer under test, so that framing mistakes in
// the writer show up as a difference.
std::vector<std::uint8_t> record_file(const std::vector<consensus::Block>& blocks) {
    std::vector<std::uint8_t> out;
    for (const auto& b : blocks) {
        auto rec = storage::codec::encode_binary_record(b);
        EXPECT_TRUE(rec);
        const auto n = static_cast<std::uint32_t>(rec->size());
        // Lowest byte first. A record of 500 bytes, 0x1F4, gets the prefix F4 01 00 00.
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
        out.insert(out.end(), rec->begin(), rec->end());
    }
    return out;
}

void put_bytes(const std::filesystem::path& p, const std::vector<std::uint8_t>& bytes) {
    // Built from a pair of iterators, so zero bytes, which are common in length prefixes, do not
    // cut the content short.
    write_text(p, std::string(bytes.begin(), bytes.end()));
}

// The limit is the number of bytes of the file that may be read. The default is larger than any
// file and means all of it.
types::Result<std::vector<consensus::Block>, StorageError> read_back(const std::filesystem::path& p, Format f,
                                                                     std::uint64_t limit = UINT64_MAX) {
    return storage::codec::read_block_file(p, f, limit);
}

std::string error_text(const types::Result<std::vector<consensus::Block>, StorageError>& r) {
    return r ? std::string("(read fine)") : r.error().message();
}

// Blocks below the devnet binding fork carry no binding fields; from it on
// every coinbase kernel carries its stealth pair.
TEST(BlockFile, BinaryRecordsRoundTripInTheLegacyOrTheVersionedLayout) {
    // Enough blocks to reach height 20 and beyond, so that one file holds records of both layouts
    // and the reader has to choose for each record.
    const auto blocks = storage_test::devnet_blocks(24);
    TempDir tmp;
    const auto path = tmp / "blocks.bin";
    {
        auto file = storage::open_for_write(path, O_CREAT | O_TRUNC, 0666, {});
        ASSERT_TRUE(file);
        storage::BufferedFileWriter out(*file, path, {});
        for (const auto& b : blocks) ASSERT_TRUE(storage::codec::write_block(out, b, Format::Binary));
        // The writer buffers, so the file may be incomplete until the flush. The comparison below
        // reads the file from disk.
        ASSERT_TRUE(out.flush());
    }
    const auto bytes = storage_test::read_text(path);
    const auto expected = record_file(blocks);
    EXPECT_EQ(bytes, std::string(expected.begin(), expected.end()));
    for (const auto& b : blocks) {
        const auto rec = storage::codec::encode_binary_record(b).value();
        // The length is tested first because a comparison of eight bytes must not run past a
        // shorter record.
        const bool magic = rec.size() >= 8 && std::memcmp(rec.data(), storage::codec::kRecordMagic, 8) == 0;
        EXPECT_EQ(magic, b.header.height >= 20) << b.header.height;
    }
    auto back = read_back(path, Format::Binary);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, blocks);
}

TEST(BlockFile, AKernelOffsetAloneSelectsTheVersionedRecord) {
    auto block = storage_test::devnet_blocks(1).front();
    // Shows the starting point: without the offset this block has nothing that calls for the
    // versioned layout. Whatever changes below is due to the offset alone.
    EXPECT_FALSE(storage::codec::uses_v2_fields(block));
    block.body.kernel_offset = crypto::Bytes32{};
    const auto rec = storage::codec::encode_binary_record(block).value();
    ASSERT_GE(rec.size(), 8u);
    EXPECT_EQ(std::memcmp(rec.data(), storage::codec::kRecordMagic, 8), 0);
    // A round trip as well, since choosing the layout is of no use if the offset is lost on the
    // way back.
    EXPECT_EQ(storage::codec::decode_binary_record(rec).value(), block);
}

TEST(BlockFile, ReadingRefusesDamageWithTheRecordItConcerns) {
    const auto blocks = storage_test::devnet_blocks(3);
    // Three sound records, numbered 0 to 2, so bytes added after them are reported as block 3.
    const auto good = record_file(blocks);
    const auto one = record_file({blocks[0]});
    // Writes the claimed length as given, whatever the size of the tail. That freedom is what lets
    // a case claim 500 bytes and supply three.
    auto with_prefix = [](std::uint32_t n, const std::vector<std::uint8_t>& tail) {
        std::vector<std::uint8_t> v(4 + tail.size());
        for (std::size_t i = 0; i < 4; ++i) v[i] = static_cast<std::uint8_t>(n >> (8 * i));
        std::copy(tail.begin(), tail.end(), v.begin() + 4);
        return v;
    };
    auto concat = [](std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    struct Case {
        const char* why;
        std::vector<std::uint8_t> bytes;
        std::string error;
    };
    // A file that starts with a brace is recognised as JSON, but a blank before it defeats that:
    // the bytes 20 7B 22 68 are read as a length, 0x68227B20, which is 1747090208. 8,388,609 is
    // one more than the largest record. The seven-byte record is framed correctly and fails only
    // when it is decoded.
    const std::vector<Case> cases = {
        {"one stray byte", concat(good, {0x01}), "block 3 has a truncated length prefix"},
        {"three stray bytes", concat(good, {0x01, 0x02, 0x03}), "block 3 has a truncated length prefix"},
        {"json text",
         {'{', '"', 'h', 'e'},
         "this file holds JSON, not the binary format — rename it to blocks.jsonl and the node will read it"},
        {"json after blank", {' ', '{', '"', 'h'}, "block 0 claims 1747090208 bytes — the file is corrupt"},
        {"length zero", with_prefix(0, {}), "block 0 claims 0 bytes — the file is corrupt"},
        {"length past the limit", with_prefix(8'388'609, {}), "block 0 claims 8388609 bytes — the file is corrupt"},
        {"second record torn", concat(one, with_prefix(500, {1, 2, 3})),
         "block 1 is truncated after 500 declared bytes: failed to fill whole buffer"},
        {"seven byte record", with_prefix(7, {1, 2, 3, 4, 5, 6, 7}), ""},
    };
    TempDir tmp;
    for (const Case& c : cases) {
        put_bytes(tmp / "blocks.bin", c.bytes);
        const auto r = read_back(tmp / "blocks.bin", Format::Binary);
        ASSERT_FALSE(r) << c.why;
        // An empty expected text means that only the beginning is compared. The rest comes from
        // the decoder and is not fixed by this test.
        if (c.error.empty()) {
            EXPECT_EQ(r.error().message().rfind("block 0 is corrupt: ", 0), 0u) << r.error().message();
        } else {
            EXPECT_EQ(r.error().message(), c.error) << c.why;
        }
    }
}

TEST(BlockFile, ARecordOfExactlyTheLimitReadsAndBytesAfterItsBodyAreIgnored) {
    const auto block = storage_test::devnet_blocks(1).front();
    auto rec = storage::codec::encode_binary_record(block).value();
    // Pads the record to the limit with bytes that belong to no field. The block must still come
    // back equal, so the decoder stops at the end of the body and leaves the rest unread.
    rec.resize(storage::codec::kMaxRecordBytes, 0xEE);
    std::vector<std::uint8_t> file(4 + rec.size());
    // The other three prefix bytes are already zero from the vector's constructor. 0x80 in the
    // third place is 128 * 65,536, exactly the limit.
    file[2] = 0x80;  // 8,388,608 little-endian
    std::copy(rec.begin(), rec.end(), file.begin() + 4);
    TempDir tmp;
    put_bytes(tmp / "blocks.bin", file);
    const auto r = read_back(tmp / "blocks.bin", Format::Binary);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ(r->front(), block);
}

TEST(BlockFile, HostileFieldsInsideARecordAreDecodingErrors) {
    auto block = storage_test::devnet_blocks(1).front();
    block.body.kernel_offset = crypto::Bytes32{};
    auto rec = storage::codec::encode_binary_record(block).value();
    // The last byte is the kernel offset's tag's value; the tag sits 33 from the end.
    rec[rec.size() - 33] = 2;
    const auto bad_tag = storage::codec::decode_binary_record(rec);
    ASSERT_FALSE(bad_tag);
    EXPECT_EQ(bad_tag.error().message(), "tag for enum is not valid, found 2");

    // A legacy record whose input count claims far more than the record holds.
    auto legacy = storage::codec::encode_binary_record(storage_test::devnet_blocks(1).front()).value();
    // Eight bytes of 0xFF make the count 2^64 - 1. The decoder has to answer with an error instead
    // of trying to make room for that many inputs.
    for (std::size_t i = 172; i < 180; ++i) legacy[i] = 0xFF;
    EXPECT_FALSE(storage::codec::decode_binary_record(legacy));
}

TEST(BlockFile, RefusesToWriteARecordItsReaderWouldRefuse) {
    auto block = storage_test::devnet_blocks(1).front();
    // The payload alone is as large as a record may be, so with the header and the other fields
    // the record must go over the limit.
    block.body.outputs.front().payload.assign(storage::codec::kMaxRecordBytes, 0x42);
    const auto rec = storage::codec::encode_binary_record(block);
    ASSERT_FALSE(rec);
    // A search that may only match at position 0, which makes it a test of the beginning. The size
    // in the middle of the message is left open.
    EXPECT_EQ(rec.error().message().rfind("block of ", 0), 0u);
    EXPECT_NE(rec.error().message().find(" bytes exceeds the record limit"), std::string::npos);

    TempDir tmp;
    const auto path = tmp / "blocks.bin";
    auto file = storage::open_for_write(path, O_CREAT | O_TRUNC, 0666, {});
    ASSERT_TRUE(file);
    storage::BufferedFileWriter out(*file, path, {});
    // The refusal must come before anything reaches the buffer. A length prefix without its record
    // would spoil the file for every later read, so after the flush the file must still be empty.
    EXPECT_FALSE(storage::codec::write_block(out, block, Format::Binary));
    ASSERT_TRUE(out.flush());
    EXPECT_EQ(storage_test::read_text(path), "");
}

// A legacy record has no magic of its own; a header whose first 8 bytes
// (version, then the low word of the height) spell the magic is refused in
// that layout. The versioned layout puts the magic first, so it can hold it.
TEST(BlockFile, AHeaderThatSpellsTheMagicIsNotWrittenInTheLegacyLayout) {
    const auto original = storage_test::devnet_blocks(1).front();
    struct Case {
        const char* what;
        std::uint32_t version;
        std::uint64_t height;
        bool versioned;  // with a kernel offset, so the versioned layout is chosen
        bool refused;
    };
    // Stored lowest byte first, the version gives FF 43 56 42 and the low height word 4C 4B 02 00,
    // which together are the magic. A high height word of 7 lies behind those eight bytes and
    // changes nothing. One less in the version alters the first byte, one more in the height the
    // fifth, and either is enough to be written normally.
    const Case cases[] = {
        {"magic, legacy layout", 0x425643FFu, 0x00024B4Cu, false, true},
        {"magic with a high height word, legacy layout", 0x425643FFu, 0x7'00024B4Cull, false, true},
        {"magic, versioned layout", 0x425643FFu, 0x00024B4Cu, true, false},
        {"version one off", 0x425643FEu, 0x00024B4Cu, false, false},
        {"height one off", 0x425643FFu, 0x00024B4Du, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case works on a fresh copy, so a kernel offset set by one case cannot carry over
        // into the next and change its layout.
        auto block = original;
        block.header.version = c.version;
        block.header.height = c.height;
        if (c.versioned) block.body.kernel_offset = crypto::Bytes32{};
        const auto rec = storage::codec::encode_binary_record(block);
        if (c.refused) {
            ASSERT_FALSE(rec);
            EXPECT_EQ(rec.error().message(),
                      "block header begins with the record magic, so its legacy record would "
                      "read back as another layout; it is not written");
            // There is no record to decode after a refusal, so the round trip below is for
            // accepted cases only.
            continue;
        }
        ASSERT_TRUE(rec) << rec.error().message();
        const auto back = storage::codec::decode_binary_record(*rec);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, block);
    }
}

TEST(BlockFile, EmptyFilesOfEitherFormReadAsNoBlocks) {
    TempDir tmp;
    write_text(tmp / "blocks.bin", "");
    write_text(tmp / "blocks.jsonl", "");
    // No bytes at all is a valid end, unlike one to three stray bytes, which are a torn prefix.
    EXPECT_TRUE(read_back(tmp / "blocks.bin", Format::Binary).value().empty());
    EXPECT_TRUE(read_back(tmp / "blocks.jsonl", Format::Json).value().empty());
}

TEST(BlockFile, JsonLinesSkipBlankLinesAcceptCrLfAndCountEveryLine) {
    const auto blocks = storage_test::devnet_blocks(22);
    const std::string a = ::codec::json::to_text(blocks[0]);
    const std::string b = ::codec::json::to_text(blocks[21]);
    TempDir tmp;
    // A line ending in CR LF, an empty line, a line of blanks, then a record with spaces on both
    // sides and no line break after it. Only the two records may come back.
    write_text(tmp / "blocks.jsonl", a + "\r\n\n   \n  " + b + "  ");
    auto r = read_back(tmp / "blocks.jsonl", Format::Json);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->size(), 2u);
    EXPECT_EQ((*r)[0], blocks[0]);
    EXPECT_EQ((*r)[1], blocks[21]);

    write_text(tmp / "blocks.jsonl", a + "\n\n" + a + " x\n");
    r = read_back(tmp / "blocks.jsonl", Format::Json);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message().rfind("block 2 is corrupt: trailing characters", 0), 0u) << r.error().message();

    // The byte FF cannot occur in UTF-8. The line is not valid text, and this is reported as a
    // reading error and not as a corrupt block.
    write_text(tmp / "blocks.jsonl", a + "\n\xFF\n");
    r = read_back(tmp / "blocks.jsonl", Format::Json);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, StorageError::Kind::Io);
}

TEST(BlockFile, ALimitedSourceStopsAtTheCommittedLength) {
    const auto blocks = storage_test::devnet_blocks(3);
    const auto one = record_file({blocks[0]});
    TempDir tmp;
    put_bytes(tmp / "blocks.bin", record_file(blocks));
    // The limit falls exactly between two records, so the read ends as if the file did. The two
    // records behind it are neither returned nor reported.
    const auto r = read_back(tmp / "blocks.bin", Format::Binary, one.size());
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, std::vector<consensus::Block>{blocks[0]});
    // Two bytes further, the limit cuts into the next length prefix. The error is the same as for
    // a file that really ends there, although the bytes exist on disk.
    const auto torn = read_back(tmp / "blocks.bin", Format::Binary, one.size() + 2);
    EXPECT_EQ(error_text(torn), "block 1 has a truncated length prefix");
}

TEST(BlockFile, DetectPrefersTheBinaryFileAndDefaultsToIt) {
    TempDir tmp;
    // The steps build on each other: an empty directory, then only the JSON file, then both names.
    // The last one shows which is preferred.
    EXPECT_EQ(storage::codec::detect(tmp.path()), Format::Binary);
    write_text(tmp / "blocks.jsonl", "");
    EXPECT_EQ(storage::codec::detect(tmp.path()), Format::Json);
    // The link points to nothing, so a check that followed it would find no file and choose JSON.
    // The entry itself has to count.
    std::filesystem::create_symlink(tmp / "nowhere", tmp / "blocks.bin");  // any kind of entry counts
    EXPECT_EQ(storage::codec::detect(tmp.path()), Format::Binary);
    EXPECT_EQ(storage::codec::debug_name(Format::Json), "Json");
    EXPECT_EQ(storage::codec::debug_name(Format::Binary), "Binary");
}

}  // namespace
