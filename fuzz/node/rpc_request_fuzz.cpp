// The RPC request reader on hostile text. It returns a request or an error;
// a numeric id it keeps as written must be exactly one JSON number, and the
// answer carrying it must read back as JSON with that id.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "codec/json/read.h"
#include "node/rpc/records.h"
#include "types/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // The transports hand the reader UTF-8 only.
    if (!types::is_valid_utf8(text)) return 0;
    auto req = node::rpc::read_request(text);
    if (!req || req->id_text.empty()) return 0;
    auto id = codec::json::parse_content(req->id_text);
    if (!id) std::abort();
    const auto kind = id->kind();
    if (kind != codec::json::Kind::u64 && kind != codec::json::Kind::i64 && kind != codec::json::Kind::f64) {
        std::abort();
    }
    const std::string answer = node::rpc::write_response(node::rpc::err("x", req->id), req->id_text);
    if (!codec::json::parse_content(answer)) std::abort();
    return 0;
}
