// Peer lines: one message as JSON text and a line feed, capped at 4 MiB on
// both sides, in the plain form or the compact "hex:" form, with one budget
// bounding the memory all connections together spend expanding compact
// messages.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "codec/compact_hex.h"
#include "p2p/message.h"
#include "p2p/net_error.h"
#include "p2p/stream.h"
#include "types/network.h"
#include "types/result.h"

namespace p2p {

// A line on the wire, line feed included, is at most this long.
inline constexpr std::size_t kMaxLine = 4'194'304;
// The buffer the handshake and the block request read through.
inline constexpr std::size_t kHandshakeReadBuffer = 8'192;
// Compact expansions in flight hold at most this much between them, except
// that one alone is always admitted.
inline constexpr std::uint64_t kDecodeBudgetLimit = 67'108'864;

// The four bytes that name each network in the framing of peer-related
// files and tools: "CVL2", "CVT2", "CVD2".
std::string_view p2p_magic(types::NetworkId network) noexcept;

// The one process-wide budget for compact expansions.
struct DecodeBudget {
    std::mutex mutex;
    std::condition_variable cv;
    std::uint64_t reserved = 0;
    static constexpr std::uint64_t limit = kDecodeBudgetLimit;
};

DecodeBudget& decode_budget();

// One reservation, released when it goes out of scope.
class DecodePermit {
public:
    // Waits until the bytes fit beside what is reserved, or nothing is.
    explicit DecodePermit(std::uint64_t bytes);
    DecodePermit(const DecodePermit&) = delete;
    DecodePermit& operator=(const DecodePermit&) = delete;
    ~DecodePermit();

    std::uint64_t bytes() const noexcept { return bytes_; }

private:
    std::uint64_t bytes_;
};

// The compact text of a plain JSON text: arrays of 16 or more canonical
// byte values become "hex:" strings; strings that begin with hex: get their
// first letter escaped. Pure; every kernel gives the same result.
types::Result<std::string, NetError> compact_json(std::string_view plain,
                                                  codec::CompactKernel kernel = codec::best_compact_kernel());

// The line (line feed included) that write_msg_mode sends.
types::Result<std::string, NetError> encode_line(const PeerMsg& msg, bool compact);
// The same line for a blocks message of borrowed blocks, fails exactly
// when the message does not fit its cap.
types::Result<std::string, NetError> encode_line(const BorrowedPeerMsg& msg, bool compact);

// The line of the blocks message of the longest prefix of `blocks` that
// fits its cap, and the prefix's length. The whole list is tried first and
// encoded once when it fits; only a list over the cap is bisected. Fails
// with "single block exceeds the P2P message limit" when not even the
// first block fits alone.
struct BlocksLine {
    std::string line;
    std::size_t count = 0;
};
types::Result<BlocksLine, NetError> encode_blocks_page(std::span<const consensus::Block> blocks, bool compact);

// Serializes, frames and writes one line; nothing is written when the
// message cannot be encoded.
types::Result<void, NetError> write_msg_mode(TcpStream& stream, const PeerMsg& msg, bool compact);

// Reads exactly one line and decodes it.
types::Result<PeerMsg, NetError> read_msg(BufReader& reader);

// One message text (a line without its line feed, trimmed), compact or plain.
types::Result<PeerMsg, NetError> decode_wire_text(std::string_view text);

// Texts a peer supplies (its agent, an error message) before they are kept,
// logged or shown: invalid UTF-8 and control characters replaced by U+FFFD,
// then cut to at most `cap` bytes on a character boundary.
inline constexpr std::size_t kPeerAgentCap = 64;
inline constexpr std::size_t kPeerMessageTextCap = 256;
std::string clean_peer_text(std::string_view text, std::size_t cap);

}  // namespace p2p
