// Reading checkpoint snapshot files: a version-3 file of 100,000 headers and
// 100,000 UTXOs (their outputs in 1,000 retained bodies of 100 outputs, each
// with a full-size range proof and payload), through the digest reader the
// import uses and through the plain reader of the wallet's archive scan; the
// digest pass alone for comparison; and a smaller file in the JSON form.
//
// The files are synthetic: the reader checks structure and matches UTXO
// records to retained outputs, and never looks at the cryptography.
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>

#include "../../tests/storage/checkpoint_fixture.h"
#include "storage/checkpoint/compact_wire_v3.h"
#include "storage/checkpoint/digest_reader.h"
#include "storage/file_ops.h"

namespace {

using namespace checkpoint_test;
using storage::checkpoint::BufferedFileReader;
using storage::checkpoint::CheckpointDigestReader;
namespace v3 = storage::checkpoint::compact_wire_v3;

// Times how fast a checkpoint snapshot is read back, once in the version-3 binary form and once as
// JSON text. A synthetic snapshot is built in memory, encoded and written to disk on the first
// call to files(), which each benchmark makes before its timed loop, so that setup is not
// measured. Each iteration then opens the file again, passes it to v3::read through one of two
// readers and drops the result. The digest benchmarks ask for the digest only after the file has
// been consumed. Throughput is reckoned on the encoded file size, so runs over the same file
// compare directly.
constexpr std::size_t kHeaders = 100'000;
constexpr std::size_t kBodies = 1'000;
constexpr std::size_t kOutputsPerBody = 100;

// Makes a 32-byte value unique to a tag and a number: the tag goes in byte 0 and n, big-endian, in
// the last eight bytes. For n = 258 byte 30 is 1 and byte 31 is 2. A separate tag for each field
// keeps, say, the commitment and the output key of output 7 from being equal.
std::array<std::uint8_t, 32> tagged(std::uint8_t tag, std::uint64_t n) {
    std::array<std::uint8_t, 32> out{};
    out[0] = tag;
    for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(31 - i)] = static_cast<std::uint8_t>(n >> (8 * i));
    return out;
}

// Needs at least one header and one body, since it subtracts 1 from the header count and divides
// by the body count. It also needs no more bodies than headers: otherwise the step is 0 and all
// bodies land on height 0.
CheckpointSnapshot synthetic(std::size_t headers, std::size_t bodies, std::size_t per_body) {
    CheckpointSnapshot s;
    s.v = 2;
    s.checkpoint_height = headers - 1;
    for (std::size_t h = 0; h < headers; ++h) {
        consensus::BlockHeader header;
        header.version = 8;
        header.height = h;
        header.prev_hash.bytes = tagged(1, h);
        header.utxo_root.bytes = tagged(2, h);
        header.kernel_sum = tagged(3, h);
        header.body_root.bytes = tagged(4, h);
        // Headers are 15 seconds apart: height 10 gets 1,700,000,150.
        header.timestamp_unix = 1'700'000'000 + 15 * h;
        header.difficulty = 5'000;
        header.reward_darks = 600'000'000;
        s.headers.push_back(header);
    }
    // Spreads the bodies evenly over the heights. With 100,000 headers and 1,000 bodies the step
    // is 100, so body 3 sits at height 300.
    const std::size_t step = headers / bodies;
    for (std::size_t b = 0; b < bodies; ++b) {
        CheckpointBody body{b * step, {}};
        for (std::size_t o = 0; o < per_body; ++o) {
            // Numbers the outputs through the whole snapshot, not within one body, so that no two
            // share a commitment or key: with 100 outputs per body, output 5 of body 2 is number
            // 205.
            const std::uint64_t n = b * per_body + o;
            crypto::Output out;
            out.features = o == 0 ? crypto::OutputFeature::Coinbase : crypto::OutputFeature::Plain;
            out.commit.bytes = tagged(5, n);
            // The proof is 672 copies of the low byte of n, so output 300 is filled with 44. The
            // length sets how many bytes have to be read.
            out.range_proof.assign(672, static_cast<std::uint8_t>(n));
            out.ephemeral_pk = tagged(6, n);
            out.output_pk = tagged(7, n);
            out.view_tag = static_cast<std::uint8_t>(n);
            out.payload.assign(120, static_cast<std::uint8_t>(n >> 3));
            body.body.outputs.push_back(out);
            // The UTXO record repeats the commitment, output key and height of the output just put
            // in the body, which lets the reader match the two. Giving one a different value here
            // would break that match.
            s.utxos.push_back(CheckpointUtxo{types::to_hex(out.commit.bytes.data(), 32),
                                             types::to_hex(out.output_pk.data(), 32), body.height, out});
        }
        // Moved only after the inner loop, which still reads body.height for its UTXO records.
        s.recent_bodies.push_back(std::move(body));
    }
    return s;
}

// The snapshot files, written once into a directory removed at exit.
struct Files {
    std::filesystem::path dir;
    std::filesystem::path binary;
    std::filesystem::path json;
    // Encoded lengths in bytes, kept so the benchmarks can report throughput without asking the
    // file system.
    std::uint64_t binary_size = 0;
    std::uint64_t json_size = 0;

    Files() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "cv-checkpoint-bench-XXXXXX").string();
        // mkdtemp replaces the trailing X characters in place, so the template has to be a
        // writable string, and dir is taken from it only afterwards.
        if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
        dir = tmpl;
        binary = dir / "snapshot.bin";
        json = dir / "snapshot.json";
        const Bytes bytes = encode_v3(synthetic(kHeaders, kBodies, kOutputsPerBody));
        write_file(binary, bytes);
        binary_size = bytes.size();
        // A smaller snapshot for the text form: 100 bodies of 10 outputs give 1,000 UTXOs, and the
        // bodies are again 100 heights apart.
        const std::string text = json_text(synthetic(10'000, 100, 10));
        write_file(json, text);
        json_size = text.size();
    }
    ~Files() {
        // The error_code overload keeps a failed removal from throwing out of a destructor.
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

const Files& files() {
    static const Files f;
    return f;
}

// Called inside the timed loops, so the cost of opening the file is part of each result.
storage::FileHandle open_file(const std::filesystem::path& path) {
    auto f = storage::open_regular_for_read(path);
    if (!f) throw std::runtime_error("open " + path.string());
    return std::move(f).value();
}

void BM_ReadV3ThroughDigest(benchmark::State& state) {
    const Files& f = files();
    for (auto _ : state) {
        CheckpointDigestReader reader(open_file(f.binary));
        // The reader is passed as a named object because its digest is needed after the parse.
        auto s = v3::read(reader);
        // The count must be 1,000 × 100 = 100,000; a short result marks the run as failed, so it
        // yields no timing.
        if (!s || s->utxos.size() != kBodies * kOutputsPerBody) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(reader.digest());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(f.binary_size));
    state.counters["file_MB"] = static_cast<double>(f.binary_size) / 1e6;
}
BENCHMARK(BM_ReadV3ThroughDigest)->Unit(benchmark::kMillisecond);

void BM_ReadV3Plain(benchmark::State& state) {
    const Files& f = files();
    for (auto _ : state) {
        auto s = v3::read(BufferedFileReader(open_file(f.binary)));
        if (!s) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(s);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(f.binary_size));
}
BENCHMARK(BM_ReadV3Plain)->Unit(benchmark::kMillisecond);

void BM_DigestOnly(benchmark::State& state) {
    const Files& f = files();
    // Allocated once outside the loop and overwritten by each read; the contents are never looked
    // at.
    std::vector<std::uint8_t> buf(8192);
    for (auto _ : state) {
        CheckpointDigestReader reader(open_file(f.binary));
        while (true) {
            auto got = reader.read(buf.data(), buf.size());
            // A count of 0 marks the end of the file. Compared with BM_ReadV3ThroughDigest, the
            // time missing here is that of parsing and building the snapshot.
            if (!got || *got == 0) break;
        }
        benchmark::DoNotOptimize(reader.digest());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(f.binary_size));
}
BENCHMARK(BM_DigestOnly)->Unit(benchmark::kMillisecond);

// 10,000 headers and 1,000 UTXOs as JSON text, parsed byte by byte.
void BM_ReadJsonThroughDigest(benchmark::State& state) {
    const Files& f = files();
    for (auto _ : state) {
        CheckpointDigestReader reader(open_file(f.json));
        // The same entry point as for the binary file: v3::read takes both forms.
        auto s = v3::read(reader);
        if (!s || s->headers.size() != 10'000) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(reader.digest());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(f.json_size));
    state.counters["file_MB"] = static_cast<double>(f.json_size) / 1e6;
}
BENCHMARK(BM_ReadJsonThroughDigest)->Unit(benchmark::kMillisecond);

void BM_ReadJsonPlain(benchmark::State& state) {
    const Files& f = files();
    for (auto _ : state) {
        auto s = v3::read(BufferedFileReader(open_file(f.json)));
        if (!s) state.SkipWithError("read failed");
        benchmark::DoNotOptimize(s);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(f.json_size));
}
BENCHMARK(BM_ReadJsonPlain)->Unit(benchmark::kMillisecond);

}  // namespace
