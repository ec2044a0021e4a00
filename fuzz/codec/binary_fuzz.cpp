// Arbitrary bytes through the binary body readers, in memory and over a
// bounded stream. What decodes must encode to the bytes it came from.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "codec/binary/codec.h"
#include "codec/io/memory.h"
#include "codec/records/records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    // The first two bytes pick the stream's budget and delivery size.
    const std::uint64_t budget_bytes = data[0] == 255 ? ~std::uint64_t{0} : std::uint64_t{data[0]} * 64;
    const std::size_t chunk = 1 + data[1] % 32;
    const std::span<const std::uint8_t> bytes(data + 2, size - 2);

    if (auto body = codec::binary::decode<ledger::BlockBody>(bytes)) {
        const auto again = codec::binary::encode(*body);
        if (again.size() > bytes.size() || !std::equal(again.begin(), again.end(), bytes.begin())) std::abort();
    }
    if (auto legacy = codec::binary::decode_legacy_body(bytes)) {
        const auto again = codec::binary::encode_legacy_body(*legacy);
        if (!again || !std::equal(again->begin(), again->end(), bytes.begin())) std::abort();
    }

    codec::MemorySource source(bytes, chunk);
    codec::binary::Budget budget{budget_bytes};
    codec::binary::StreamReader r(source, budget);
    auto streamed = codec::binary::decode<ledger::BlockBody>(r);
    if (source.consumed() > bytes.size()) std::abort();
    if (streamed && codec::binary::encoded_size(*streamed) != source.consumed()) std::abort();
    return 0;
}
