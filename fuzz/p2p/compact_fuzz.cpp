// Arbitrary text through the compact encoder, and its result through the
// decoder, on every kernel the processor runs: each must give the portable
// kernel's answer, refusals included.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "codec/compact_hex.h"
#include "p2p/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto portable = p2p::compact_json(text, codec::CompactKernel::portable);
    if (!codec::kernel_available(codec::CompactKernel::avx512)) return 0;
    const auto wide = p2p::compact_json(text, codec::CompactKernel::avx512);
    if (portable.has_value() != wide.has_value()) std::abort();
    if (!portable) {
        if (wide.error().text != portable.error().text) std::abort();
        return 0;
    }
    if (*wide != *portable) std::abort();
    for (std::size_t limit : {std::size_t{0}, size / 2, codec::kCompactExpansionLimit}) {
        const auto a = codec::expand_compact_hex(*portable, limit, codec::CompactKernel::portable);
        const auto b = codec::expand_compact_hex(*portable, limit, codec::CompactKernel::avx512);
        if (a.has_value() != b.has_value()) std::abort();
        if (a ? *a != *b : a.error() != b.error()) std::abort();
    }
    return 0;
}
