// Arbitrary peer-message text through the "hex:" expansion, then the
// buffered-content parse that follows it on the wire. Every kernel the
// processor runs must give the portable kernel's answer.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "codec/compact_hex.h"
#include "codec/json/read.h"
#include "codec/records/records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // A small limit makes the budget check reachable.
    for (std::size_t limit : {std::size_t{64}, codec::kCompactExpansionLimit}) {
        auto expanded = codec::expand_compact_hex(text, limit, codec::CompactKernel::portable);
        if (codec::kernel_available(codec::CompactKernel::avx512)) {
            auto wide = codec::expand_compact_hex(text, limit, codec::CompactKernel::avx512);
            if (wide.has_value() != expanded.has_value()) std::abort();
            if (wide ? *wide != *expanded : wide.error() != expanded.error()) std::abort();
        }
        if (!expanded) continue;
        if (expanded->size() > limit) std::abort();
        if (auto content = codec::json::parse_content(*expanded)) {
            (void)codec::json::from_content<ledger::Transaction>(*content);
        }
    }
    return 0;
}
