// The till's one way to a node: a JSON-line RPC call over a fresh loopback
// connection. One request line out, one reply line back (at most 16 MiB),
// every wait bounded, and only the reply's "result" handed on.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "codec/json/tree.h"
#include "till/error.h"
#include "types/result.h"

namespace till {

inline constexpr std::size_t MAX_REPLY_BYTES = 16'777'216;  // line feed included
inline constexpr std::size_t READ_CHUNK = 8'192;

struct RpcLimits {
    std::chrono::milliseconds connect{3'000};
    std::chrono::milliseconds io{10'000};  // each blocked read or write
};

struct SocketAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
};

// A numeric address: "a.b.c.d:port" or "[v6]:port" ("%" and a numeric zone
// inside the brackets allowed); no host names. Then the loopback rule:
// 127.0.0.0/8 or exactly ::1.
types::Result<SocketAddress, Error> parse_rpc_address(std::string_view text);

// The request line, line feed included: members in name order, "auth" only
// when a token is given.
std::string request_line(std::string_view method, const codec::json::Value& params,
                         const std::optional<std::string>& token);

// The token of CV_RPC_TOKEN when it is set, valid UTF-8 and not empty.
std::optional<std::string> token_from_environment();

// One call; the reply's "result" (null included).
types::Result<codec::json::Value, Error> rpc(std::string_view address, std::string_view method,
                                             const codec::json::Value& params, const RpcLimits& limits = {});

}  // namespace till
