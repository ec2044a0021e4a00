/*
 * Converts blocks to and from their stored bytes and picks the block file of a directory. Writing
 * goes through write_block, which emits either a JSON line or a four-byte length followed by the
 * result of encode_binary_record. Reading goes from read_block_file to read_blocks and on to
 * read_binary or read_json_lines, which collect blocks until the source ends or a step fails;
 * blocks read before a failure are dropped. The binary layout is chosen afresh for each block, so
 * one file may mix both layouts.
 */
#include "storage/codec.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "codec/binary/codec.h"
#include "codec/json/writer.h"
#include "codec/records/records.h"
#include "consensus/block_json.h"
#include "storage/datadir.h"

namespace storage::codec {

namespace bin = ::codec::binary;

namespace {

// Runs twice for an encoded block, first into a SizeCounter and then into the Encoder, so the size
// that was checked belongs to the same sequence of writes. In the versioned layout the eight magic
// bytes count towards that size.
template <class Out>
void put_record(Out& out, const consensus::Block& block, bool v2) {
    if (v2) {
        out.put(kRecordMagic, sizeof kRecordMagic);
        write_header_bin(out, block.header);
        bin::write_bin(out, block.body);
        return;
    }
    write_header_bin(out, block.header);
    bin::write_legacy_body(out, block.body);
}

// Reads exactly n bytes unless the source ends first; the count read.
types::Result<std::size_t, ::codec::IoError> read_up_to(FileSource& source, std::uint8_t* out, std::size_t n) {
    std::size_t have = 0;
    while (have < n) {
        // A read may deliver fewer bytes than asked for, so the loop goes on from where it
        // stopped. Zero means the end and is no error here; the caller compares the count with n.
        auto got = source.read(out + have, n - have);
        if (!got) return types::fail(std::move(got).error());
        if (*got == 0) break;
        have += *got;
    }
    return have;
}

StorageError io_failure(const ::codec::IoError& e) { return StorageError::from_io(to_storage_error(e)); }

// The end of the source is accepted only between records, which is why has_more is asked before
// the first prefix and again after each block. If three bytes follow the second record, the result
// is TruncatedLengthPrefix with index 2.
types::Result<std::vector<consensus::Block>, StorageError> read_binary(FileSource& source) {
    std::vector<consensus::Block> blocks;
    auto more = source.has_more();
    if (!more) return types::fail(io_failure(more.error()));
    if (!*more) return blocks;
    std::vector<std::uint8_t> record;
    for (std::uint64_t k = 0;; ++k) {
        std::uint8_t prefix[4];
        auto got = read_up_to(source, prefix, sizeof prefix);
        if (!got) return types::fail(io_failure(got.error()));
        if (*got < sizeof prefix) {
            return types::fail(StorageError::with_index(StorageError::Kind::TruncatedLengthPrefix, k));
        }
        if (k == 0 && prefix[0] == 0x7B && prefix[1] == 0x22) {
            return types::fail(StorageError::of(StorageError::Kind::JsonInBinaryFile));
        }
        // Assembled byte by byte, so the result does not depend on the machine's byte order: 00 01
        // 00 00 gives 256. The casts come before the shifts because a plain byte would be promoted
        // to a signed int, and a high one shifted by 24 would reach the sign bit.
        const std::uint32_t n = static_cast<std::uint32_t>(prefix[0]) | static_cast<std::uint32_t>(prefix[1]) << 8 |
                                static_cast<std::uint32_t>(prefix[2]) << 16 |
                                static_cast<std::uint32_t>(prefix[3]) << 24;
        // Tested before the buffer is resized, so a damaged prefix such as FF FF FF FF cannot ask
        // for almost 4 GiB. A length of exactly 8388608 still passes.
        if (n == 0 || n > kMaxRecordBytes) {
            return types::fail(StorageError::with_index(StorageError::Kind::RecordLengthInvalid, k, n));
        }
        record.resize(n);
        auto body = read_up_to(source, record.data(), n);
        // A failed read and an early end share the kind RecordTruncated; only the text tells them
        // apart.
        if (!body || *body < n) {
            std::string why = body ? std::string("failed to fill whole buffer") : body.error().message();
            return types::fail(StorageError::with_index(StorageError::Kind::RecordTruncated, k, n, std::move(why)));
        }
        auto block = decode_binary_record(record);
        if (!block) {
            return types::fail(
                StorageError::with_index(StorageError::Kind::BlockCorrupt, k, 0, block.error().message()));
        }
        blocks.push_back(std::move(block).value());
        more = source.has_more();
        if (!more) return types::fail(io_failure(more.error()));
        if (!*more) return blocks;
    }
}

types::Result<std::vector<consensus::Block>, StorageError> read_json_lines(FileSource& source) {
    std::vector<consensus::Block> blocks;
    std::string line;
    // Blank lines are counted too, so an error gives the line's place in the file, not the block's
    // place in the list. After one blank line, the first block is number 1.
    for (std::uint64_t number = 0;; ++number) {
        auto end = read_line(source, line, kMaxJsonLineBytes);
        if (!end) return types::fail(io_failure(end.error()));
        if (*end == LineEnd::None) return blocks;
        if (*end == LineEnd::TooLong) {
            return types::fail(
                StorageError::with_index(StorageError::Kind::BlockCorrupt, number, 0,
                                         "line exceeds " + std::to_string(kMaxJsonLineBytes) + " bytes"));
        }
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(line.data());
        if (!is_valid_utf8(std::span<const std::uint8_t>(bytes, line.size()))) {
            return types::fail(StorageError::from_io(IoError::invalid_utf8()));
        }
        const std::string_view text = trim_white_space(line);
        if (!text.empty()) {
            auto block = consensus::deserialize_block(text);
            if (!block) {
                return types::fail(
                    StorageError::with_index(StorageError::Kind::BlockCorrupt, number, 0, block.error().message()));
            }
            blocks.push_back(std::move(block).value());
        }
        // Tested only after the text has been parsed; an earlier test would lose the block on the
        // last line.
        if (*end == LineEnd::Last) return blocks;
    }
}

}  // namespace

std::string_view debug_name(Format format) noexcept { return format == Format::Json ? "Json" : "Binary"; }

// The order matters when both files are present: blocks.bin wins and the JSON lines are left
// unread.
Format detect(const std::filesystem::path& dir) {
    if (entry_exists(dir / kBinaryFile)) return Format::Binary;
    if (entry_exists(dir / kJsonFile)) return Format::Json;
    return Format::Binary;
}

std::filesystem::path block_file_path(const std::filesystem::path& dir, Format format) {
    return dir / (format == Format::Binary ? kBinaryFile : kJsonFile);
}

std::filesystem::path block_file_path(const std::filesystem::path& dir) { return block_file_path(dir, detect(dir)); }

bool uses_v2_fields(const consensus::Block& block) noexcept { return !bin::fits_legacy_form(block.body); }

types::Result<std::vector<std::uint8_t>, StorageError> encode_binary_record(const consensus::Block& block) {
    const bool v2 = uses_v2_fields(block);
    bin::SizeCounter counter;
    put_record(counter, block, v2);
    const std::uint64_t size = counter.size();
    // The wider limit goes first, because the 8 MiB test would catch these sizes as well and the
    // separate error kind would never be returned. The size stays 64 bits wide through both tests,
    // so no overflow is hidden by narrowing.
    if (size > UINT32_MAX) {
        return types::fail(StorageError{StorageError::Kind::BlockTooLargeForU32, 0, size, 0, {}, {}, {}, {}});
    }
    if (size > kMaxRecordBytes) {
        return types::fail(StorageError{StorageError::Kind::BlockOverRecordLimit, 0, size, 0, {}, {}, {}, {}});
    }
    std::vector<std::uint8_t> out;
    out.reserve(static_cast<std::size_t>(size));
    bin::Encoder encoder(out);
    put_record(encoder, block, v2);
    // A legacy record starts with the header, and a reader takes a record
    // that starts with the magic for the versioned layout: such a header
    // (version 0x425643FF at a height whose low word is 0x00024B4C) would
    // read back as another block, or as none.
    if (!v2 && out.size() >= sizeof kRecordMagic && std::memcmp(out.data(), kRecordMagic, sizeof kRecordMagic) == 0) {
        return types::fail(StorageError::of(StorageError::Kind::LegacyHeaderIsMagic));
    }
    return out;
}

types::Result<consensus::Block, bin::Error> decode_binary_record(std::span<const std::uint8_t> record) {
    // The size test keeps memcmp from reading past a record shorter than eight bytes. Such a
    // record is tried as the legacy layout, where it is too short for the 172-byte header.
    if (record.size() >= sizeof kRecordMagic && std::memcmp(record.data(), kRecordMagic, sizeof kRecordMagic) == 0) {
        bin::MemoryReader r(record.subspan(sizeof kRecordMagic));
        consensus::Block block;
        CV_TRY(read_header_bin(r, block.header));
        CV_TRY(bin::read_bin(r, block.body));
        return block;
    }
    // No magic: the legacy layout, whose blocks carry no binding fields.
    bin::MemoryReader r(record);
    consensus::Block block;
    CV_TRY(read_header_bin(r, block.header));
    CV_TRY(bin::read_legacy_body(r, block.body));
    return block;
}

types::Result<void, StorageError> write_block(BufferedFileWriter& out, const consensus::Block& block, Format format) {
    if (format == Format::Json) {
        std::string line = ::codec::json::to_text(block);
        line.push_back('\n');
        auto w =
            out.write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(line.data()), line.size()));
        if (!w) return types::fail(StorageError::from_io(std::move(w).error()));
        return {};
    }
    auto record = encode_binary_record(block);
    if (!record) return types::fail(std::move(record).error());
    // The cast loses nothing, since encode_binary_record has refused everything above 8 MiB. A
    // length of 300 is written as 2C 01 00 00.
    const auto n = static_cast<std::uint32_t>(record->size());
    const std::uint8_t prefix[4] = {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                                    static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)};
    // Length and record are separate writes, so a failure of the second can leave a length without
    // its whole record, which read_binary would report as RecordTruncated.
    auto w = out.write(prefix);
    if (w) w = out.write(*record);
    if (!w) return types::fail(StorageError::from_io(std::move(w).error()));
    return {};
}

types::Result<std::vector<consensus::Block>, StorageError> read_blocks(FileSource& source, Format format) {
    return format == Format::Binary ? read_binary(source) : read_json_lines(source);
}

types::Result<std::vector<consensus::Block>, StorageError> read_block_file(const std::filesystem::path& path,
                                                                           Format format, std::uint64_t limit) {
    auto file = open_regular_for_read(path);
    if (!file) return types::fail(naming_file(StorageError::from_io(std::move(file).error()), path.string()));
    // For binary files the limit has to fall on a record boundary; one that cuts a record makes
    // the whole read fail instead of returning the blocks before it.
    FileSource source(*file, limit);
    auto blocks = read_blocks(source, format);
    if (!blocks) return types::fail(naming_file(std::move(blocks).error(), path.string()));
    return blocks;
}

}  // namespace storage::codec
