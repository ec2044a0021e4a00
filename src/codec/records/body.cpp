/*
 * Converts block bodies to and from the legacy bytes. Encoding first tests that nothing would be
 * lost, then runs one writer twice, to count and to fill; decoding runs the matching reader over
 * memory and yields a body or an error.
 */
#include "codec/records/body.h"

#include <algorithm>

namespace codec::binary {

bool fits_legacy_form(const ledger::BlockBody& body) noexcept {
    if (body.stealth_offset || body.kernel_offset) return false;
    const bool bare_inputs = std::all_of(body.inputs.begin(), body.inputs.end(),
                                         [](const ledger::Input& in) { return !in.input_key && !in.key_sig; });
    const bool bare_kernels = std::all_of(body.kernels.begin(), body.kernels.end(), [](const crypto::TxKernel& k) {
        return !k.stealth_excess && !k.stealth_sig;
    });
    return bare_inputs && bare_kernels;
}

types::Result<ledger::BlockBody, Error> decode_legacy_body(std::span<const std::uint8_t> bytes) {
    MemoryReader r(bytes);
    ledger::BlockBody body;
    CV_TRY(read_legacy_body(r, body));
    return body;
}

std::optional<std::vector<std::uint8_t>> encode_legacy_body(const ledger::BlockBody& body) {
    if (!fits_legacy_form(body)) return std::nullopt;
    // Sizes the buffer up front: one input, one kernel and no outputs count 24 + 96 + 124 = 244
    // bytes.
    SizeCounter counter;
    write_legacy_body(counter, body);
    std::vector<std::uint8_t> out;
    out.reserve(static_cast<std::size_t>(counter.size()));
    Encoder e(out);
    write_legacy_body(e, body);
    return out;
}

}  // namespace codec::binary
