// Arbitrary text through the JSON readers of whole texts and of both trees.
// Whatever reads must write back to a text that reads the same.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "codec/json/read.h"
#include "codec/json/writer.h"
#include "codec/records/records.h"

namespace {

// Text that T refuses ends the check. Otherwise the two records are compared, not the two texts,
// so input laid out differently from the writer's own output still passes.
template <class T>
void check_record(std::span<const std::uint8_t> bytes) {
    auto got = codec::json::from_bytes<T>(bytes);
    if (!got) return;
    auto again = codec::json::from_text<T>(codec::json::to_text(*got));
    if (!again || !(*again == *got)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    check_record<ledger::BlockBody>(bytes);
    check_record<ledger::Transaction>(bytes);
    check_record<crypto::TxKernel>(bytes);
    check_record<types::NetworkId>(bytes);

    if (auto value = codec::json::parse_value(bytes)) {
        const std::string text = codec::json::to_text(*value);
        auto again = codec::json::parse_value(text);
        // The trees are compared through their written text: writing, reading and writing again
        // must give the same string, so a single pass has to reach the writer's settled form.
        if (!again || codec::json::to_text(*again) != text) std::abort();
        (void)codec::json::from_value<ledger::BlockBody>(*value);
        (void)codec::json::from_value<ledger::Transaction>(*value);
    }
    // Content trees get no round trip; the conversions run only for crashes, and a refusal is an
    // acceptable result.
    if (auto content = codec::json::parse_content(bytes)) {
        (void)codec::json::from_content<ledger::BlockBody>(*content);
        (void)codec::json::from_content<crypto::Output>(*content);
    }
    return 0;
}
