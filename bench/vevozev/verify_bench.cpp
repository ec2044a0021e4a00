// Hashing a release-sized download the way verify does: 64 KiB reads into
// SHA-256 from a file in the page cache, so the figure is the hash and the
// read loop, not the disk.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "vevozev/verify.h"

namespace {

void BM_Sha256File(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("vevozev-bench-" + std::to_string(::getpid()));
    {
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 2654435761u >> 24);
        std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    for (auto _ : state) {
        auto digest = vevozev::sha256_file(path);
        if (!digest || !*digest) state.SkipWithError("hashing failed");
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(size));
    std::filesystem::remove(path);
}
BENCHMARK(BM_Sha256File)->Arg(64 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
