// The version-3 snapshot file: decoding, the checks on what it holds, the
// rebuild of full UTXO entries, and the digest taken while it is read.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <limits>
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
using storage::checkpoint::BufferedFileReader;
using storage::checkpoint::CheckpointDigestReader;
namespace v3 = storage::checkpoint::compact_wire_v3;

// Turns a read into one string to compare: the error's message, or "<read>" when the file was
// accepted. A file that should be refused but is not then fails the comparison with a visible
// text, where unwrapping the error of a good result would go wrong.
std::string read_error(const Bytes& bytes, std::size_t chunk = 4096) {
    ::codec::MemorySource source(std::span<const std::uint8_t>(bytes), chunk);
    auto r = v3::read(source);
    return r ? std::string("<read>") : r.error().message();
}

// The counterpart for files that must be accepted. It throws on a refusal because gtest's ASSERT
// macros only work in functions returning void, and the exception carries the reader's message
// into the test report.
CheckpointSnapshot read_ok(const Bytes& bytes, std::size_t chunk = 4096) {
    ::codec::MemorySource source(std::span<const std::uint8_t>(bytes), chunk);
    auto r = v3::read(source);
    if (!r) throw std::runtime_error(r.error().message());
    return std::move(r).value();
}

// Throws like read_ok, so a test can pass the handle straight into a reader's constructor. The
// handle is moved out of the result.
storage::FileHandle open_file(const std::filesystem::path& path) {
    auto f = storage::open_regular_for_read(path);
    if (!f) throw std::runtime_error("open " + path.string());
    return std::move(f).value();
}

// The header of a lone block at height 0; the reader checks nothing in it.
consensus::BlockHeader lone_header() {
    consensus::BlockHeader h;
    h.version = 8;
    // Each 32-byte field gets its own fill byte, so a reader that swapped two of them would fail
    // the comparison with lone_header() after decoding.
    h.prev_hash.bytes.fill(0x11);
    h.utxo_root.bytes.fill(0x22);
    h.kernel_sum.fill(0x33);
    h.body_root.bytes.fill(0x44);
    h.timestamp_unix = 1'700'000'000;
    h.difficulty = 5'000;
    h.nonce = 7;
    h.reward_darks = 600'000'000;
    return h;
}

// The smallest file the reader accepts. The other V3Layout defaults are already valid (wire
// version 3, network 0, height 0, empty lists), but a checkpoint at height 0 needs 0 + 1 headers,
// so one must be added.
Bytes minimal_file() {
    V3Layout l;
    l.headers.push_back(lone_header());
    return encode_v3(l);
}

// Asks the b3sum command for an independent digest of the file. Gives nullopt when the shell
// cannot find the command or the pipe cannot be opened, which the caller turns into a skip.
std::optional<std::string> b3sum_of(const std::filesystem::path& path) {
    if (std::system("command -v b3sum >/dev/null 2>&1") != 0) return std::nullopt;
    const std::string cmd = "b3sum --no-names '" + path.string() + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return std::nullopt;
    char buf[128] = {};
    // One byte is held back, and the digest fits well within the rest: 64 hex digits and a newline
    // are 65 bytes of the 127 allowed. The newline must go before the text can equal to_hex's
    // output.
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, p);
    ::pclose(p);
    std::string out(buf, n);
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

TEST(CheckpointFile, MinimalFileReadsAndDigestsAsB3sum) {
    const Bytes bytes = minimal_file();
    // 8 magic, 4 wire version, 4 network, 8 height and 8 header count make 32. The header adds
    // 172: a 4-byte version, five 8-byte numbers and four 32-byte fields. Body count, burned
    // amount and UTXO count add 8 each, giving 228. A change in any field's width shows up here
    // first.
    ASSERT_EQ(bytes.size(), 228u);
    storage_test::TempDir dir;
    const auto path = dir / "snapshot.bin";
    write_file(path, bytes);

    // A named reader rather than a temporary, because the count and the digest are asked of it
    // after the read.
    CheckpointDigestReader reader(open_file(path));
    auto s = v3::read(reader);
    ASSERT_TRUE(s) << s.error().message();
    // The snapshot's own version is 2 although the wire version in the file is 3; the two numbers
    // are separate.
    EXPECT_EQ(s->v, 2u);
    EXPECT_EQ(s->network, types::NetworkId::Mainnet);
    EXPECT_EQ(s->checkpoint_height, 0u);
    ASSERT_EQ(s->headers.size(), 1u);
    EXPECT_EQ(s->headers[0], lone_header());
    EXPECT_TRUE(s->recent_bodies.empty());
    EXPECT_EQ(s->burned_darks, 0u);
    EXPECT_TRUE(s->utxos.empty());

    // The probe for a trailing byte found the end and added nothing.
    EXPECT_EQ(reader.count(), 228u);
    const auto digest = reader.digest();
    EXPECT_EQ(digest, crypto::blake3(bytes));
    const auto expected = b3sum_of(path);
    // Placed last on purpose: by now the digest has matched the in-process hash, so a machine
    // without the tool loses just the outside comparison.
    if (!expected) GTEST_SKIP() << "b3sum is not installed";
    EXPECT_EQ(types::to_hex(digest.data(), digest.size()), *expected);
}

// The same decoder must work over a reader that keeps no digest. Comparing whole snapshots also
// covers the full outputs, which the file's UTXO records lack: they hold only commitment, key and
// height.
TEST(CheckpointFile, PlainReaderGivesTheSameSnapshot) {
    storage_test::TempDir dir;
    const auto path = dir / "snapshot.bin";
    const CheckpointSnapshot expected = snapshot_of(shared_chain());
    write_file(path, encode_v3(expected));
    auto s = v3::read(BufferedFileReader(open_file(path)));
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(*s, expected);
}

TEST(CheckpointFile, RebuildsFullUtxosInFileOrder) {
    const CheckpointSnapshot original = snapshot_of(shared_chain());
    ASSERT_GE(original.utxos.size(), 3u);
    // The reader keeps the file's order of records, whatever it is.
    CheckpointSnapshot reordered = original;
    // snapshot_of lists UTXOs by ascending commitment, so the reversed list is descending. A
    // reader that sorted its records would pass with the first order and fail with this one.
    std::reverse(reordered.utxos.begin(), reordered.utxos.end());
    // Chunks of 1 and 7 do not line up with the 4-, 8- and 32-byte fields, while 100,000 is far
    // larger than any of them.
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{7}, std::size_t{100'000}}) {
        EXPECT_EQ(read_ok(encode_v3(original), chunk), original) << chunk;
        EXPECT_EQ(read_ok(encode_v3(reordered), chunk), reordered) << chunk;
    }
    // Texts come back in lower case whatever case a JSON snapshot used.
    for (const auto& u : read_ok(encode_v3(original)).utxos) {
        EXPECT_EQ(u.commit.find_first_of("ABCDEF"), std::string::npos);
        EXPECT_EQ(u.output_pk.find_first_of("ABCDEF"), std::string::npos);
    }
}

TEST(CheckpointFile, DigestCoversTheWholeFileHoweverItIsBuffered) {
    storage_test::TempDir dir;
    const auto path = dir / "snapshot.bin";
    const Bytes bytes = encode_v3(snapshot_of(shared_chain()));
    write_file(path, bytes);
    // The capacity decides how requests split between the buffer and direct file reads. Neither
    // path may skip a byte, hash one twice or change the order, so count and digest have to agree
    // for all three sizes.
    for (const std::size_t capacity : {std::size_t{1}, std::size_t{7}, std::size_t{8192}}) {
        CheckpointDigestReader reader(open_file(path), capacity);
        ASSERT_TRUE(v3::read(reader)) << capacity;
        EXPECT_EQ(reader.count(), bytes.size()) << capacity;
        EXPECT_EQ(reader.digest(), crypto::blake3(bytes)) << capacity;
    }
}

TEST(CheckpointFile, BufferedReaderReadsLikeABufferedFile) {
    storage_test::TempDir dir;
    const auto path = dir / "data";
    Bytes bytes(20'000);
    // The values wrap modulo 256, for example index 37 gives 259, stored as 3. Since 7 is odd, the
    // pattern repeats only every 256 bytes, so data copied to the wrong offset is noticed unless
    // the shift is a multiple of 256.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
    write_file(path, bytes);

    CheckpointDigestReader reader(open_file(path));
    Bytes out(20'000);
    // An empty buffer and a request of a buffer or more: straight from the file.
    auto a = reader.read(out.data(), 10'000);
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, 10'000u);
    // A small request fills the buffer with one read and serves from it...
    auto b = reader.read(out.data() + 10'000, 100);
    ASSERT_TRUE(b);
    EXPECT_EQ(*b, 100u);
    // ... and a large one then gets only what the buffer still holds.
    auto c = reader.read(out.data() + 10'100, 9'000);
    ASSERT_TRUE(c);
    // The default buffer holds 8,192 bytes and 100 were just served, so 8,092 remain. Read callers
    // must therefore accept a short count and ask again; it does not mean the end of the file.
    EXPECT_EQ(*c, 8'192u - 100u);
    EXPECT_EQ(reader.count(), 10'000u + 100u + 8'092u);
    const std::size_t done = 10'000 + 100 + 8'092;
    // Asking for the digest does not end the hashing: this one covers the first 18,192 bytes, and
    // the call at the end of the test covers all 20,000 from the same reader.
    EXPECT_EQ(reader.digest(), crypto::blake3(std::span<const std::uint8_t>(bytes.data(), done)));
    std::size_t total = done;
    for (;;) {
        // 1,808 bytes are left. Once they are in, the request shrinks to zero bytes and the
        // returned 0 ends the loop; an early end of file would also give 0, which the check of
        // total then catches.
        auto d = reader.read(out.data() + total, out.size() - total);
        ASSERT_TRUE(d);
        if (*d == 0) break;
        total += *d;
    }
    EXPECT_EQ(total, bytes.size());
    EXPECT_EQ(out, bytes);
    EXPECT_EQ(reader.digest(), crypto::blake3(bytes));
}

TEST(CheckpointFile, ReadErrorsAreNeitherHashedNorCounted) {
    storage_test::TempDir dir;
    // Reading a directory fails on every call.
    CheckpointDigestReader reader(storage::FileHandle(::open(dir.path().c_str(), O_RDONLY | O_CLOEXEC)));
    std::uint8_t buf[16];
    auto r = reader.read(buf, sizeof buf);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), ::testing::HasSubstr("os error"));
    EXPECT_EQ(reader.count(), 0u);
    // The digest must still be that of no input at all, which a hasher finalized without updates
    // provides.
    EXPECT_EQ(reader.digest(), crypto::Blake3().finalize());
    // The snapshot reader reports such a failure before choosing a form by
    // the source's text alone.
    CheckpointDigestReader again(storage::FileHandle(::open(dir.path().c_str(), O_RDONLY | O_CLOEXEC)));
    auto s = v3::read(again);
    ASSERT_FALSE(s);
    // The message equals that of the direct read, so the failure passes through v3::read unchanged
    // and is not mistaken for a file that ended early.
    EXPECT_EQ(s.error().message(), r.error().message());
}

// --- refusals ----------------------------------------------------------------------

struct Refusal {
    const char* name;
    // A function rather than ready bytes, so each file is built when its case runs.
    std::function<Bytes()> file;
    // Compared as the whole text, so prefixes such as "io error: " matter.
    std::string message;
};

// Gives a fresh copy on each call, so a case can damage its layout without touching the shared
// chain or another case.
V3Layout chain_layout() { return layout_of(snapshot_of(shared_chain())); }

// A UTXO record at `height` for the first output of the retained body there.
V3Layout::Meta record_for(const V3Layout& l, types::Height height) {
    // Only retained bodies are searched. Height 0 would throw for the shared chain: its coinbase
    // is spent at block 2, so snapshot_of drops that body.
    for (const auto& b : l.bodies) {
        if (b.height == height) return {b.body.outputs[0].commit.bytes, b.body.outputs[0].output_pk, height};
    }
    throw std::runtime_error("no body at that height");
}

std::vector<Refusal> refusals() {
    const std::string count_limit = "snapshot vector exceeds count limit";
    // An end of data after the 8-byte magic carries the "io error: " prefix; one within those
    // first 8 bytes does not.
    const std::string eof = "io error: failed to fill whole buffer";
    return {
        {"seven bytes", [] { return Bytes{'C', 'V', 'C', 'P', 'V', '3', 0}; }, "failed to fill whole buffer"},
        {"wire version 2",
         [] {
             V3Layout l = chain_layout();
             l.wire_version = 2;
             return encode_v3(l);
         },
         "invalid checkpoint wire version"},
        {"wire version 2 and a trailing byte",
         [] {
             V3Layout l = chain_layout();
             l.wire_version = 2;
             Bytes b = encode_v3(l);
             // The same file without this byte is refused for its wire version. That the trailing
             // byte is named instead shows the end of the file is probed before the version is
             // judged.
             b.push_back(0);
             return b;
         },
         "checkpoint contains trailing bytes"},
        {"a trailing byte",
         [] {
             Bytes b = encode_v3(chain_layout());
             b.push_back(0);
             return b;
         },
         "checkpoint contains trailing bytes"},
        {"network index 3",
         [] {
             V3Layout l = chain_layout();
             l.network = 3;
             return encode_v3(l);
         },
         "invalid value: integer `3`, expected variant index 0 <= i < 3"},
        {"largest checkpoint height",
         [] {
             V3Layout l;
             // The required header count is height + 1, which would wrap to 0 here. The reader has
             // to report the overflow before comparing counts.
             l.checkpoint_height = std::numeric_limits<std::uint64_t>::max();
             l.headers.push_back(lone_header());
             return encode_v3(l);
         },
         "checkpoint height overflow"},
        {"header count below height + 1",
         [] {
             V3Layout l = chain_layout();
             // The checkpoint stands at height 3 and needs 4 headers; 3 remain. The 3 retained
             // bodies do not outnumber them, so the body limit is not what strikes.
             l.headers.pop_back();
             l.utxos.clear();
             return encode_v3(l);
         },
         "checkpoint header count mismatch"},
        {"more bodies than headers",
         [] {
             V3Layout l;
             l.headers.push_back(lone_header());
             // Height 0 with one header is correct, so two bodies against one header is the fault.
             // They are empty and no UTXO refers to them, which keeps the duplicate-output check
             // out of play.
             l.bodies.assign(2, CheckpointBody{0, {}});
             return encode_v3(l);
         },
         "too many historical bodies"},
        {"header count 1,000,001", [] { return V3Writer().magic().u32(3).u32(0).u64(0).u64(1'000'001).bytes(); },
         count_limit},
        {"body count 1,000,001",
         [] { return V3Writer().magic().u32(3).u32(0).u64(0).u64(1).header(lone_header()).u64(1'000'001).bytes(); },
         count_limit},
        {"UTXO count 1,000,001",
         [] {
             // The file stops right after the count, yet the answer is the count limit and not an
             // early end: the count is refused before any record is read.
             return V3Writer()
                 .magic()
                 .u32(3)
                 .u32(0)
                 .u64(0)
                 .u64(1)
                 .header(lone_header())
                 .u64(0)
                 .u64(0)
                 .u64(1'000'001)
                 .bytes();
         },
         count_limit},
        {"UTXO count 1,000,000 is accepted, its records are missing",
         [] {
             // The other side of the boundary: exactly 1,000,000 passes the limit, and the reader
             // then runs out of data at the first record.
             return V3Writer()
                 .magic()
                 .u32(3)
                 .u32(0)
                 .u64(0)
                 .u64(1)
                 .header(lone_header())
                 .u64(0)
                 .u64(0)
                 .u64(1'000'000)
                 .bytes();
         },
         eof},
        {"body option tag 2",
         [] {
             // An empty body: three empty lists, then the tag of stealth_offset.
             return V3Writer()
                 .magic()
                 .u32(3)
                 .u32(0)
                 .u64(0)
                 .u64(1)
                 .header(lone_header())
                 .u64(1)
                 .u64(0)
                 .u64(0)
                 .u64(0)
                 .u64(0)
                 .raw({2})
                 .bytes();
         },
         "tag for enum is not valid, found 2"},
        {"output feature 2",
         [] {
             // After the single header come one body, its height 0, an empty first list and a
             // second list of one output, whose feature index is 2. Only 0 and 1 are valid.
             return V3Writer()
                 .magic()
                 .u32(3)
                 .u32(0)
                 .u64(0)
                 .u64(1)
                 .header(lone_header())
                 .u64(1)
                 .u64(0)
                 .u64(0)
                 .u64(1)
                 .u32(2)
                 .bytes();
         },
         "invalid value: integer `2`, expected variant index 0 <= i < 2"},
        {"UTXO created past the checkpoint",
         [] {
             V3Layout l = chain_layout();
             l.utxos.back().height = l.checkpoint_height + 1;
             return encode_v3(l);
         },
         "UTXO creation is past checkpoint"},
        {"UTXO and body past the checkpoint: records are tested first",
         [] {
             V3Layout l = chain_layout();
             l.bodies.back().height = l.checkpoint_height + 1;
             l.utxos.back().height = l.checkpoint_height + 1;
             return encode_v3(l);
         },
         "UTXO creation is past checkpoint"},
        {"the same UTXO record twice",
         [] {
             V3Layout l = chain_layout();
             // Equal in commitment, key and height. The same commitment at another height is
             // allowed, as OneCommitmentMayStandAtTwoHeights shows.
             l.utxos.push_back(l.utxos.front());
             return encode_v3(l);
         },
         "duplicate compact UTXO metadata"},
        {"a body past the checkpoint, no UTXO at all",
         [] {
             V3Layout l = chain_layout();
             l.utxos.clear();
             l.bodies.back().height = l.checkpoint_height + 1;
             return encode_v3(l);
         },
         "body is past checkpoint"},
        {"a body that holds a UTXO listed twice",
         [] {
             V3Layout l = chain_layout();
             // The first retained body is that of height 1, whose coinbase is unspent, so its
             // output would be found twice. The copy makes 4 bodies against 4 headers; one more
             // would run into the body limit first.
             l.bodies.push_back(l.bodies.front());
             return encode_v3(l);
         },
         "duplicate output in retained creation bodies"},
        {"a UTXO record naming no retained output",
         [] {
             V3Layout l = chain_layout();
             // Flipping all bits changes the byte whatever it was, so the record's commitment
             // matches no output at its height.
             l.utxos.front().commit[0] ^= 0xff;
             return encode_v3(l);
         },
         "compact UTXO missing authenticated creation body"},
        {"a UTXO record with another output key",
         [] {
             V3Layout l = chain_layout();
             // The commitment and height still lead to the right output; one flipped bit in the
             // key must be enough to refuse the record.
             l.utxos.front().output_pk[31] ^= 0x01;
             return encode_v3(l);
         },
         "compact UTXO ownership key differs from original"},
        {"magic letters with a zero and a one: read as JSON",
         [] {
             // The real magic ends in two zero bytes. With 1 as the last byte it is not
             // recognized, and as JSON the text already fails at its first letter.
             return V3Writer().raw({'C', 'V', 'C', 'P', 'V', '3', 0, 1}).u32(3).bytes();
         },
         "expected value at line 1 column 1"},
    };
}

TEST(CheckpointFile, RefusalsNameTheFirstFault) {
    for (const Refusal& r : refusals()) {
        EXPECT_EQ(read_error(r.file()), r.message) << r.name;
    }
}

TEST(CheckpointFile, TruncationAtEveryByteFailsAsAnEarlyEnd) {
    const Bytes whole = encode_v3(chain_layout());
    // Stops one byte short of the whole file, which would be accepted. Each cut must fail as an
    // early end, never as a snapshot and never as some other fault.
    for (std::size_t len = 0; len < whole.size(); ++len) {
        const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(len));
        const std::string expected = len < 8 ? "failed to fill whole buffer" : "io error: failed to fill whole buffer";
        ASSERT_EQ(read_error(cut), expected) << "cut at " << len << " of " << whole.size();
    }
}

TEST(CheckpointFile, ByteBudgetCoversExactlyTheFields) {
    const Bytes whole = encode_v3(chain_layout());
    // The 8 magic bytes are not charged to the budget.
    const std::uint64_t fields = whole.size() - 8;
    auto read_with = [&](std::uint64_t budget) {
        ::codec::MemorySource source(std::span<const std::uint8_t>(whole), 13);
        return v3::detail::read_with_budget(source, budget);
    };
    EXPECT_TRUE(read_with(fields));
    auto over = read_with(fields - 1);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().message(), "the size limit has been reached");
    // A budget that runs out inside the headers strikes there.
    auto early = read_with(100);
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().message(), "the size limit has been reached");
    EXPECT_EQ(v3::FIELD_BUDGET + 8, v3::MAX_FILE_BYTES);
}

TEST(CheckpointFile, OneCommitmentMayStandAtTwoHeights) {
    V3Layout l = chain_layout();
    // The body of height 1 also listed as the body of height 3, with a
    // record for its first output at each height.
    CheckpointBody copy = *std::find_if(l.bodies.begin(), l.bodies.end(), [](auto& b) { return b.height == 1; });
    const auto at_one = record_for(l, 1);
    copy.height = 3;
    l.bodies.push_back(copy);
    // Replaces the chain's own records. The two differ only in height, so neither the
    // duplicate-record nor the duplicate-output check may go by commitment alone.
    l.utxos = {at_one, {at_one.commit, at_one.output_pk, 3}};
    const CheckpointSnapshot s = read_ok(encode_v3(l));
    ASSERT_EQ(s.utxos.size(), 2u);
    EXPECT_EQ(s.utxos[0].height, 1u);
    EXPECT_EQ(s.utxos[1].height, 3u);
    EXPECT_EQ(s.utxos[0].commit, s.utxos[1].commit);
    // The output is rebuilt from the body copy listed at height 3, which stands beside the chain's
    // real body of that height.
    EXPECT_EQ(s.utxos[1].output, copy.body.outputs[0]);
}

TEST(CheckpointFile, BodiesWithoutUtxosAreKeptAsRead) {
    V3Layout l = chain_layout();
    l.utxos.clear();
    // Listed twice while it holds no UTXO: accepted, both copies returned.
    l.bodies.push_back(l.bodies.front());
    // The duplicate-output refusal needs a UTXO that the repeated body holds. With no records
    // there is none, and the 4 bodies still do not exceed the 4 headers.
    const CheckpointSnapshot s = read_ok(encode_v3(l));
    ASSERT_EQ(s.recent_bodies.size(), l.bodies.size());
    EXPECT_EQ(s.recent_bodies.front(), s.recent_bodies.back());
    EXPECT_TRUE(s.utxos.empty());
}

}  // namespace
