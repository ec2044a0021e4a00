// The peer message set: fifteen kinds, their exact text and their reader.
//
// A message is one compact JSON object whose "type" member names its kind.
// The writer appends piece by piece to a capped buffer, so a message too
// large to send fails at the first piece that does not fit. The reader
// builds each member straight from the text, never a tree of the whole
// message: a 4 MiB line of small numbers costs the records it holds and no
// more.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "codec/bounded_buffer.h"
#include "codec/io/io_error.h"
#include "codec/json/error.h"
#include "consensus/block.h"
#include "ledger/tx.h"
#include "types/network.h"
#include "types/result.h"

namespace p2p {

// The members of each kind, in written order.
namespace msg {

struct Hello {
    std::uint32_t wire = 0;
    types::NetworkId network = types::NetworkId::Mainnet;
    std::string genesis;
    std::uint64_t height = 0;
    std::string tip;
    std::string agent;
    std::uint16_t listen_port = 0;
    bool pruned = false;
    std::uint64_t first_height = 0;
    bool compact = false;
    friend bool operator==(const Hello&, const Hello&) = default;
};
struct HelloOk {
    std::uint32_t wire = 0;
    types::NetworkId network = types::NetworkId::Mainnet;
    std::string genesis;
    std::uint64_t height = 0;
    std::string tip;
    std::uint16_t listen_port = 0;
    bool pruned = false;
    std::uint64_t first_height = 0;
    bool compact = false;
    friend bool operator==(const HelloOk&, const HelloOk&) = default;
};
struct GetPeers {
    friend bool operator==(const GetPeers&, const GetPeers&) = default;
};
struct Peers {
    std::vector<std::string> addrs;
    friend bool operator==(const Peers&, const Peers&) = default;
};
struct Ping {
    std::uint64_t nonce = 0;
    friend bool operator==(const Ping&, const Ping&) = default;
};
struct Pong {
    std::uint64_t nonce = 0;
    friend bool operator==(const Pong&, const Pong&) = default;
};
struct GetBlocks {
    std::uint64_t from_height = 0;
    std::uint64_t limit = 0;
    friend bool operator==(const GetBlocks&, const GetBlocks&) = default;
};
struct Blocks {
    std::vector<consensus::Block> blocks;
    friend bool operator==(const Blocks&, const Blocks&) = default;
};
struct InvBlock {
    std::string hash;
    std::uint64_t height = 0;
    friend bool operator==(const InvBlock&, const InvBlock&) = default;
};
struct GetBlock {
    std::string hash;
    friend bool operator==(const GetBlock&, const GetBlock&) = default;
};
struct Block {
    consensus::Block block;
    friend bool operator==(const Block&, const Block&) = default;
};
struct Tx {
    ledger::Transaction tx;
    friend bool operator==(const Tx&, const Tx&) = default;
};
struct GetStatus {
    friend bool operator==(const GetStatus&, const GetStatus&) = default;
};
struct Status {
    std::uint64_t height = 0;
    std::string tip;
    std::uint32_t bits = 0;
    std::uint64_t peers = 0;
    std::uint64_t mempool = 0;
    friend bool operator==(const Status&, const Status&) = default;
};
struct Error {
    std::string message;
    friend bool operator==(const Error&, const Error&) = default;
};

}  // namespace msg

struct PeerMsg {
    using Hello = msg::Hello;
    using HelloOk = msg::HelloOk;
    using GetPeers = msg::GetPeers;
    using Peers = msg::Peers;
    using Ping = msg::Ping;
    using Pong = msg::Pong;
    using GetBlocks = msg::GetBlocks;
    using Blocks = msg::Blocks;
    using InvBlock = msg::InvBlock;
    using GetBlock = msg::GetBlock;
    using Block = msg::Block;
    using Tx = msg::Tx;
    using GetStatus = msg::GetStatus;
    using Status = msg::Status;
    using Error = msg::Error;

    // In tag order: the index is the kind's number.
    using Kind = std::variant<Hello, HelloOk, GetPeers, Peers, Ping, Pong, GetBlocks, Blocks, InvBlock, GetBlock, Block,
                              Tx, GetStatus, Status, Error>;
    Kind kind;

    template <class T>
    bool is() const noexcept {
        return std::holds_alternative<T>(kind);
    }
    template <class T>
    const T* get() const noexcept {
        return std::get_if<T>(&kind);
    }
    template <class T>
    T* get() noexcept {
        return std::get_if<T>(&kind);
    }
    std::string_view tag() const noexcept;

    // Appends the message's JSON text, nothing else, to `out`.
    types::Result<void, codec::IoError> serialize(codec::BoundedBuffer& out) const;

    // One message from a complete text: the message, then only spaces,
    // tabs, line feeds and carriage returns. Containers nest at most 127
    // deep. Errors of the text's structure and of the tag carry a position;
    // errors of a kind's members do not.
    static types::Result<PeerMsg, codec::json::Error> deserialize(std::string_view text);

    friend bool operator==(const PeerMsg&, const PeerMsg&) = default;
};

inline constexpr std::string_view kPeerTags[] = {"hello", "hello_ok",   "get_peers",  "peers",     "ping",
                                                 "pong",  "get_blocks", "blocks",     "inv_block", "get_block",
                                                 "block", "tx",         "get_status", "status",    "error"};

// The blocks message over blocks the caller keeps: its text is byte for byte
// that of PeerMsg::Blocks holding the same blocks.
struct BorrowedPeerMsg {
    std::span<const consensus::Block> blocks;

    types::Result<void, codec::IoError> serialize(codec::BoundedBuffer& out) const;
};

}  // namespace p2p
