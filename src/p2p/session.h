// Live peer sessions that other threads write to.
//
// Each connection thread reads its own socket and registers a handle here;
// relay, the status ticker, eviction and shutdown reach peers only through
// the pool. A handle serialises writes to its socket, one whole message (or
// the two lines of a block announcement) at a time.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "consensus/block.h"
#include "ledger/tx.h"
#include "p2p/message.h"
#include "p2p/net_error.h"
#include "p2p/stream.h"
#include "types/result.h"

namespace p2p {

// Writes a "tx" line.
types::Result<void, NetError> broadcast_tx_mode(TcpStream& stream, const ledger::Transaction& tx, bool compact);
// Writes an "inv_block" line and, when that succeeded, a "block" line.
types::Result<void, NetError> broadcast_block_mode(TcpStream& stream, const consensus::Block& block, bool compact);

// A block on its way to many sessions, with its two announcement lines (the
// inv and the block) encoded once for each wire form, by the first writer
// that needs that form; the other writers wait for it and share the text.
class BlockLines {
public:
    explicit BlockLines(consensus::Block block) : block_(std::move(block)) {}
    BlockLines(const BlockLines&) = delete;
    BlockLines& operator=(const BlockLines&) = delete;

    const consensus::Block& block() const noexcept { return block_; }
    // The inv line then the block line, each with its line feed.
    const types::Result<std::string, NetError>& lines(bool compact) const;

private:
    struct Form {
        std::once_flag once;
        std::optional<types::Result<std::string, NetError>> text;
    };
    consensus::Block block_;
    mutable std::array<Form, 2> forms_;
};

// A mutex that remembers a holder that failed while holding it.
struct PoisonableMutex {
    std::mutex mutex;
    bool poisoned = false;
};

class SessionHandle {
public:
    SessionHandle(std::string key, TcpStream writer, bool outbound, bool compact);

    const std::string& key() const noexcept { return key_; }
    bool outbound() const noexcept { return outbound_; }
    bool compact() const noexcept { return compact_; }

    types::Result<void, NetError> send(const PeerMsg& msg) const;
    // Writes a line already encoded for this session (encode_line with its
    // compact flag), line feed included.
    types::Result<void, NetError> send_line(std::string_view line) const;
    types::Result<void, NetError> send_tx(const ledger::Transaction& tx) const;
    types::Result<void, NetError> send_block(const consensus::Block& block) const;
    // The same two lines, from text encoded once for every session.
    types::Result<void, NetError> send_block(const BlockLines& block) const;
    // Shuts the socket down both ways; the reading thread then ends the session.
    // A handle whose write failed does the same itself, and refuses every
    // later write: the failed one may have left half a line on the socket.
    void disconnect() const;
    // Ends the session from our side in order: nothing more is written, so
    // the peer reads our last line and then the end, and what the peer still
    // sends is read and dropped until it closes its side, for `drain` at
    // most. A close with bytes unread resets the connection, and a reset
    // throws away what is still on its way to the peer.
    void hang_up(std::chrono::milliseconds drain) const;

    // Whether two handles refer to the same registration.
    bool same_as(const SessionHandle& other) const noexcept { return writer_ == other.writer_; }

private:
    struct Writer {
        PoisonableMutex lock;
        TcpStream stream;
        // Set, under `lock`, by the first write that fails: it may have
        // sent part of its line, and anything written after it would reach
        // the peer glued to that fragment.
        bool broken = false;
    };
    template <class F>
    types::Result<void, NetError> locked_write(F&& write) const;

    std::string key_;
    std::shared_ptr<Writer> writer_;
    bool outbound_ = false;
    bool compact_ = false;
};

class SessionPool {
public:
    // Registers (or replaces) the session under `key`; the caller gets a copy.
    SessionHandle insert(std::string key, TcpStream writer, bool outbound, bool compact);
    void remove(const std::string& key);
    // Removes the session only while `h` is the one registered under its
    // key: a session that ends must not drop a newer one that took its key.
    // Whether it was removed.
    bool remove(const SessionHandle& h);
    std::size_t len() const;
    // A snapshot of every registered handle, in no particular order.
    std::vector<SessionHandle> all() const;

private:
    mutable PoisonableMutex lock_;
    std::unordered_map<std::string, SessionHandle> sessions_;
};

}  // namespace p2p
