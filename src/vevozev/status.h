// A running node's status, asked over its line RPC: one connection, one
// fixed request, one reply line of at most 1 MiB, every step bounded by the
// caller's time-out.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

#include "types/network.h"
#include "types/result.h"
#include "vevozev/error.h"

namespace vevozev {

inline constexpr std::size_t RPC_REPLY_CAP = 1u << 20;

struct NodeStatus {
    std::string network;
    std::uint64_t tip_height = 0;
    std::optional<std::uint64_t> best_peer_height;
    std::optional<std::uint64_t> peers;
    bool loading = false;
    std::optional<std::uint64_t> lag;

    friend bool operator==(const NodeStatus&, const NodeStatus&) = default;
};

// "127.0.0.1:<17881 + network index>".
std::string default_rpc_address(types::NetworkId network);

types::Result<NodeStatus, Error> status(types::NetworkId network, const std::string& address,
                                        std::uint64_t timeout_secs);

// Exit status 0; the summary or the JSON form on `out`.
types::Result<std::uint8_t, Error> run_status(types::NetworkId network, const std::optional<std::string>& rpc,
                                              std::uint64_t timeout_secs, bool json, std::ostream& out);

}  // namespace vevozev
