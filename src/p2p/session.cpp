#include "p2p/session.h"

#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <exception>

#include "codec/try.h"
#include "p2p/wire.h"

namespace p2p {

using types::Result;

namespace {

// Holds the mutex; marks it poisoned when the holder leaves by an exception.
class PoisonGuard {
public:
    explicit PoisonGuard(PoisonableMutex& m) : m_(m), lock_(m.mutex), exceptions_(std::uncaught_exceptions()) {}
    ~PoisonGuard() {
        if (std::uncaught_exceptions() > exceptions_) m_.poisoned = true;
    }
    bool poisoned() const noexcept { return m_.poisoned; }

private:
    PoisonableMutex& m_;
    std::lock_guard<std::mutex> lock_;
    int exceptions_;
};

}  // namespace

Result<void, NetError> broadcast_tx_mode(TcpStream& stream, const ledger::Transaction& tx, bool compact) {
    return write_msg_mode(stream, PeerMsg{PeerMsg::Tx{tx}}, compact);
}

Result<void, NetError> broadcast_block_mode(TcpStream& stream, const consensus::Block& block, bool compact) {
    const PeerMsg inv{PeerMsg::InvBlock{block.hash().fmt(), block.header.height}};
    if (auto r = write_msg_mode(stream, inv, compact); !r) return r;
    return write_msg_mode(stream, PeerMsg{PeerMsg::Block{block}}, compact);
}

SessionHandle::SessionHandle(std::string key, TcpStream writer, bool outbound, bool compact)
    : key_(std::move(key)), writer_(std::make_shared<Writer>()), outbound_(outbound), compact_(compact) {
    writer_->stream = std::move(writer);
}

template <class F>
Result<void, NetError> SessionHandle::locked_write(F&& write) const {
    PoisonGuard g(writer_->lock);
    if (g.poisoned()) {
        return types::fail(
            NetError::other("session " + key_ + " lock poisoned: poisoned lock: another task failed inside"));
    }
    if (writer_->broken) return types::fail(NetError::other("session " + key_ + " closed after a failed write"));
    auto written = write(writer_->stream);
    if (!written) {
        // A write that timed out on a peer that stopped reading may have
        // sent part of its line. Whatever came next would be read as the
        // rest of it, and the peer would end the session on a garbled
        // line. The session ends here instead: the peer reads an
        // unfinished last line and the close, and our reading thread sees
        // the shut-down.
        writer_->broken = true;
        writer_->stream.shutdown_both();
    }
    return written;
}

// Messages are encoded before the writer lock is taken, so that the only
// failures under it are the socket's own: a message that cannot be encoded
// is refused without a byte written, and the session carries on.
Result<void, NetError> SessionHandle::send(const PeerMsg& msg) const {
    CODEC_ASSIGN(const std::string line, encode_line(msg, compact_));
    return send_line(line);
}

Result<void, NetError> SessionHandle::send_line(std::string_view line) const {
    return locked_write([&](TcpStream& s) { return s.write_all(line); });
}

Result<void, NetError> SessionHandle::send_tx(const ledger::Transaction& tx) const {
    return send(PeerMsg{PeerMsg::Tx{tx}});
}

Result<void, NetError> SessionHandle::send_block(const consensus::Block& block) const {
    CODEC_ASSIGN(const std::string inv,
                 encode_line(PeerMsg{PeerMsg::InvBlock{block.hash().fmt(), block.header.height}}, compact_));
    CODEC_ASSIGN(const std::string body, encode_line(PeerMsg{PeerMsg::Block{block}}, compact_));
    return locked_write([&](TcpStream& s) -> Result<void, NetError> {
        if (auto r = s.write_all(inv); !r) return r;
        return s.write_all(body);
    });
}

namespace {

Result<std::string, NetError> announcement_lines(const consensus::Block& block, bool compact) {
    CODEC_ASSIGN(std::string text,
                 encode_line(PeerMsg{PeerMsg::InvBlock{block.hash().fmt(), block.header.height}}, compact));
    CODEC_ASSIGN(const std::string body, encode_line(PeerMsg{PeerMsg::Block{block}}, compact));
    text += body;
    return text;
}

}  // namespace

const Result<std::string, NetError>& BlockLines::lines(bool compact) const {
    Form& form = forms_[compact ? 1 : 0];
    std::call_once(form.once, [&] { form.text = announcement_lines(block_, compact); });
    // NOLINTNEXTLINE(bugprone-unchecked-optional-access) set by the call_once above, on this thread or another.
    return *form.text;
}

Result<void, NetError> SessionHandle::send_block(const BlockLines& block) const {
    const auto& text = block.lines(compact_);
    if (!text) return types::fail(text.error());
    return locked_write([&](TcpStream& s) { return s.write_all(*text); });
}

void SessionHandle::disconnect() const {
    // Without the writer lock: a writer stuck on a peer that stopped reading
    // holds it for its whole write time-out, and the shut-down is what ends
    // that write. The descriptor stays open as long as this handle lives.
    writer_->stream.shutdown_both();
}

void SessionHandle::hang_up(std::chrono::milliseconds drain) const {
    // Without the writer lock, as a disconnect: a write still under way
    // fails, and marks the handle broken.
    writer_->stream.shutdown_write();
    const int fd = writer_->stream.fd();
    const auto deadline = std::chrono::steady_clock::now() + drain;
    std::array<char, 4096> sink{};
    // Each round reads at least one byte or waits out the rest of the
    // deadline, so the rounds are bounded by the bytes the peer can send
    // in that time; the count is a second bound.
    for (int round = 0; round < 4096; ++round) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return;
        const ssize_t got = ::recv(fd, sink.data(), sink.size(), MSG_DONTWAIT);
        if (got == 0) return;  // the peer closed its side
        if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return;
    }
}

SessionHandle SessionPool::insert(std::string key, TcpStream writer, bool outbound, bool compact) {
    SessionHandle h(key, std::move(writer), outbound, compact);
    PoisonGuard g(lock_);
    if (g.poisoned()) return h;
    sessions_.insert_or_assign(std::move(key), h);
    return h;
}

void SessionPool::remove(const std::string& key) {
    PoisonGuard g(lock_);
    if (g.poisoned()) return;
    sessions_.erase(key);
}

bool SessionPool::remove(const SessionHandle& h) {
    PoisonGuard g(lock_);
    if (g.poisoned()) return false;
    const auto it = sessions_.find(h.key());
    if (it == sessions_.end() || !it->second.same_as(h)) return false;
    sessions_.erase(it);
    return true;
}

std::size_t SessionPool::len() const {
    PoisonGuard g(lock_);
    if (g.poisoned()) return 0;
    return sessions_.size();
}

std::vector<SessionHandle> SessionPool::all() const {
    PoisonGuard g(lock_);
    if (g.poisoned()) return {};
    std::vector<SessionHandle> out;
    out.reserve(sessions_.size());
    for (const auto& [key, h] : sessions_) out.push_back(h);
    return out;
}

}  // namespace p2p
