// Arbitrary bytes through the stream reader. It must never take a byte past
// the record it read, and what it read must equal a whole-text read of
// exactly those bytes.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "codec/io/memory.h"
#include "codec/json/read.h"
#include "codec/records/records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte picks how the source splits its deliveries.
    const std::size_t chunk = 1 + data[0] % 16;
    const std::span<const std::uint8_t> text(data + 1, size - 1);
    codec::MemorySource source(text, chunk);
    codec::json::StreamReader r{codec::json::StreamInput(source)};
    auto body = codec::json::read_one<ledger::BlockBody>(r);
    if (source.consumed() != r.input().offset() && source.consumed() != r.input().offset() + 1) std::abort();
    if (!body) return 0;
    // A record ends at its closing bracket; nothing after it was delivered.
    if (source.consumed() != r.input().offset()) std::abort();
    auto whole = codec::json::from_bytes<ledger::BlockBody>(text.first(source.consumed()));
    if (!whole || !(*whole == *body)) std::abort();
    (void)r.finish();
    return 0;
}
