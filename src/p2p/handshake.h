// The two exchanges a node runs on a connection it dialled: the handshake
// (hello answered by hello_ok on the same wire version, network and genesis)
// and the block request (get_blocks until the run asked for has arrived).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "consensus/block.h"
#include "p2p/net_error.h"
#include "p2p/stream.h"
#include "types/hash256.h"
#include "types/network.h"
#include "types/result.h"
#include "types/version.h"

namespace p2p {

inline constexpr std::uint32_t kWireVersion = 6;
namespace detail {
inline constexpr auto kAgentText = types::with_version("corvantisd/");
}
// The agent every hello announces: the daemon and the desktop's node alike.
inline constexpr std::string_view kAgent{detail::kAgentText.data(), detail::kAgentText.size()};
static_assert(kAgent.size() == 16, "the agent text is 16 bytes");
inline constexpr std::string_view kProjectSite = "https://corvantis.example/";
// Messages one block request reads for each get_blocks before it gives up.
inline constexpr unsigned kBlockRequestMessages = 64;

// What the handshake learns of the peer from its hello_ok.
struct PeerHello {
    std::string tip;  // as received, not re-checked
    std::uint64_t height = 0;
    std::uint64_t first_height = 0;
    bool pruned = false;
    bool compact = false;
    // What the peer sent after its hello_ok and the handshake read already
    // (the accepting side sends its peers message there): the session's
    // reader takes it in first.
    std::vector<std::uint8_t> rest;
    friend bool operator==(const PeerHello&, const PeerHello&) = default;
};

// Sends a hello (plain form) and checks the answer. The stream's own read
// time-out bounds the wait. The error message of a refusing peer is passed
// on capped and with control characters replaced.
types::Result<PeerHello, NetError> handshake(TcpStream& stream, types::NetworkId network, const types::Hash256& genesis,
                                             std::uint64_t height, const types::Hash256& tip, std::uint16_t listen_port,
                                             bool pruned, std::uint64_t first_height);

// The blocks from_height, from_height + 1, ... up to `count` of them, fewer
// when the peer runs out. Every batch must continue the run exactly. Read
// through a reader of its own: what it read past the answer goes with it,
// so this form suits a connection that makes this one exchange.
types::Result<std::vector<consensus::Block>, NetError> request_blocks(TcpStream& stream, std::uint64_t from_height,
                                                                      std::uint64_t count);
// The same, read through the caller's reader. A connection that runs one
// exchange after another keeps one reader for its whole life: a peer writes
// whenever it likes, and the lines that arrived with one answer (a status
// ask, an announcement, the start of the next answer) are where the next
// exchange begins.
types::Result<std::vector<consensus::Block>, NetError> request_blocks(TcpStream& stream, BufReader& reader,
                                                                      std::uint64_t from_height, std::uint64_t count);

}  // namespace p2p
