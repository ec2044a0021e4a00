/*
 * Opens a session with a peer and fetches blocks over it. handshake sends our hello, requires a
 * hello_ok that agrees on wire version, network and genesis, and returns what the peer says of
 * itself together with the bytes already read past that answer. request_blocks then asks for a run
 * of heights, in as many rounds as the peer's batches make necessary, and checks that each batch
 * continues the run without a gap. Both read through a clone of the stream, or a reader the caller
 * supplies, and write through the stream itself.
 */
#include "p2p/handshake.h"

#include <limits>

#include "codec/try.h"
#include "p2p/wire.h"

namespace p2p {

using types::Result;

namespace {

// The text comes from the peer, so it is put through clean_peer_text with a cap before it becomes
// part of an error.
NetError peer_refusal(const std::string& message) {
    return NetError::other(clean_peer_text(message, kPeerMessageTextCap));
}

}  // namespace

Result<PeerHello, NetError> handshake(TcpStream& stream, types::NetworkId network, const types::Hash256& genesis,
                                      std::uint64_t height, const types::Hash256& tip, std::uint16_t listen_port,
                                      bool pruned, std::uint64_t first_height) {
    PeerMsg::Hello hello;
    hello.wire = kWireVersion;
    hello.network = network;
    hello.genesis = genesis.fmt();
    hello.height = height;
    hello.tip = tip.fmt();
    hello.agent = std::string(kAgent);
    hello.listen_port = listen_port;
    hello.pruned = pruned;
    hello.first_height = first_height;
    hello.compact = true;
    CV_TRY(write_msg_mode(stream, PeerMsg{hello}, false));

    CODEC_ASSIGN(TcpStream dup, stream.try_clone());
    StreamSource source(dup);
    BufReader reader(source, kHandshakeReadBuffer);
    CODEC_ASSIGN(const PeerMsg answer, read_msg(reader));

    // An error message is looked for first, so that the peer's own reason is reported rather than
    // "expected hello_ok".
    if (const auto* e = answer.get<PeerMsg::Error>()) return types::fail(peer_refusal(e->message));
    const auto* ok = answer.get<PeerMsg::HelloOk>();
    if (ok == nullptr) return types::fail(NetError::invalid_data("expected hello_ok"));
    if (ok->wire != kWireVersion) {
        std::string text = "wire version mismatch \u2014 peer speaks v" + std::to_string(ok->wire) + ", we speak v" +
                           std::to_string(kWireVersion) + ". One of us needs the current release from ";
        text.append(kProjectSite);
        return types::fail(NetError::invalid_data(std::move(text)));
    }
    if (ok->network != network) return types::fail(NetError::invalid_data("network mismatch"));
    // Compared as text, so the peer must send the same form that fmt() gives.
    if (ok->genesis != genesis.fmt()) return types::fail(NetError::invalid_data("genesis mismatch"));
    // The tip, heights and flags are passed on as the peer stated them. The reader ends with this
    // call and may hold bytes that followed the answer; unless they are handed over, the next
    // reader would miss the start of a message.
    return PeerHello{ok->tip, ok->height, ok->first_height, ok->pruned, ok->compact, reader.take_buffered()};
}

namespace {

// A line that did not decode as a message (unknown kind, bad member, bad
// compact array) is skipped; a broken stream is not.
bool is_undecodable_line(const NetError& e) {
    if (e.kind != NetErrorKind::invalid_data) return false;
    // Both sorts of error share the kind invalid_data, so only the wording tells them apart. An
    // error that must end the request has to keep one of these three words in its text.
    return e.text.find("exceeds") == std::string::npos && e.text.find("truncated") == std::string::npos &&
           e.text.find("non-utf8") == std::string::npos;
}

}  // namespace

// The reader lives for this call only, and whatever it has read past the last batch goes with it.
// A caller that goes on reading from the connection needs the overload that takes a reader.
Result<std::vector<consensus::Block>, NetError> request_blocks(TcpStream& stream, std::uint64_t from_height,
                                                               std::uint64_t count) {
    CODEC_ASSIGN(TcpStream dup, stream.try_clone());
    StreamSource source(dup);
    BufReader reader(source, kHandshakeReadBuffer);
    return request_blocks(stream, reader, from_height, count);
}

Result<std::vector<consensus::Block>, NetError> request_blocks(TcpStream& stream, BufReader& reader,
                                                               std::uint64_t from_height, std::uint64_t count) {
    std::vector<consensus::Block> out;
    // Room for what is asked, within reason: a peer decides how much arrives.
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(count, 1024)));
    std::uint64_t from = from_height;
    for (;;) {
        // Cannot wrap: a batch larger than wanted is refused, and reaching count returns. Asked
        // for 1000 blocks from 500, a peer that sends 400 is next asked for 600 from 900.
        const std::uint64_t wanted = count - out.size();
        CV_TRY(write_msg_mode(stream, PeerMsg{PeerMsg::GetBlocks{from, wanted}}, false));
        bool got_batch = false;
        // Other messages and undecodable lines may come before the batch, but each uses up one of
        // these reads, so a peer cannot hold the request open with them for ever. A new request
        // starts the count again.
        for (unsigned read = 0; read < kBlockRequestMessages && !got_batch; ++read) {
            auto msg = read_msg(reader);
            if (!msg) {
                if (is_undecodable_line(msg.error())) continue;
                return types::fail(std::move(msg).error());
            }
            if (const auto* e = msg->get<PeerMsg::Error>()) return types::fail(peer_refusal(e->message));
            auto* batch = msg->get<PeerMsg::Blocks>();
            if (batch == nullptr) continue;
            got_batch = true;
            // An empty batch means the peer has no more to give, so the result may be shorter than
            // count.
            if (batch->blocks.empty()) return out;
            if (batch->blocks.size() > wanted) {
                return types::fail(NetError::invalid_data("peer returned more blocks than requested"));
            }
            for (std::size_t i = 0; i < batch->blocks.size(); ++i) {
                // Tests whether from + i would wrap, without computing it: with from one below the
                // maximum, i may be 0 or 1, and 2 is refused.
                if (i > std::numeric_limits<std::uint64_t>::max() - from) {
                    return types::fail(NetError::invalid_data("block response height overflow"));
                }
                const std::uint64_t expected = from + i;
                const std::uint64_t h = batch->blocks[i].header.height;
                if (h != expected) {
                    return types::fail(NetError::invalid_data("unexpected block height " + std::to_string(h) +
                                                              ", expected " + std::to_string(expected)));
                }
            }
            const std::uint64_t n = batch->blocks.size();
            for (auto& b : batch->blocks) out.push_back(std::move(b));
            if (out.size() >= count) return out;
            // The next height would not fit in 64 bits, so the run ends here instead of wrapping
            // round to low heights.
            if (n > std::numeric_limits<std::uint64_t>::max() - from) return out;
            from += n;
        }
        if (!got_batch) return types::fail(NetError::invalid_data("expected blocks"));
    }
}

}  // namespace p2p
