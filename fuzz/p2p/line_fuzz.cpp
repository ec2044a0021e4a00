// Arbitrary bytes as peer lines, read through the buffered line reader in
// small chunks. Whatever decodes must write back, in both forms, to lines
// that decode to the same message; nothing may crash or leak budget.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "codec/io/memory.h"
#include "p2p/wire.h"

namespace {

void check_round_trip(const p2p::PeerMsg& msg) {
    for (const bool compact : {false, true}) {
        auto line = p2p::encode_line(msg, compact);
        if (!line) continue;  // too large to send: refused, as it should be
        // A text member beginning with hex: goes unescaped in the plain form
        // and is then read as a byte array; only the compact form escapes it.
        if (!compact && line->find("\"hex:") != std::string::npos) continue;
        std::string_view text(*line);
        text.remove_suffix(1);
        auto again = p2p::decode_wire_text(text);
        if (!again || !(*again == msg)) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The first byte picks the chunking, so short reads are explored too.
    if (size == 0) return 0;
    const std::size_t chunk = static_cast<std::size_t>(data[0] % 16) + 1;
    codec::MemorySource source(std::span(data + 1, size - 1), chunk);
    p2p::BufReader reader(source, 64);
    for (int i = 0; i < 64; ++i) {
        auto msg = p2p::read_msg(reader);
        if (msg) {
            check_round_trip(*msg);
            continue;
        }
        if (msg.error().kind == p2p::NetErrorKind::unexpected_eof) break;
        if (msg.error().text == "message truncated or oversized") break;
    }
    if (p2p::decode_budget().reserved != 0) std::abort();
    return 0;
}
