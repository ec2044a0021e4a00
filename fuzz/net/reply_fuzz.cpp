// What clients read back from a node or a proxy they dialled, through their
// real socket code against a scripted peer on loopback: the outbound
// handshake's hello_ok, the block request's replies, the SOCKS5 proxy's
// reply, and the node's RPC replies as the till and the wallet program read
// and use them. Built once per client (CV_REPLY picks it), each target with
// its own corpus. Whatever comes back, the client ends with a value or an
// error; nothing waits for a peer that has hung up.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "consensus/chain.h"
#include "crypto/keys.h"
#include "p2p/handshake.h"
#include "p2p/socks.h"
#include "p2p/stream.h"
#include "scripted_peer.h"
#include "till/verify.h"
#include "wallet_cli/wallet_cli.h"

namespace {

enum Reply { HelloOk = 1, BlockReply, SocksReply, TillRpc, WalletRpc };

fuzz::ScriptedPeer& peer() {
    static fuzz::ScriptedPeer p;
    return p;
}

const types::Hash256& devnet_genesis() {
    static const types::Hash256 genesis = [] {
        auto chain = consensus::Chain::new_fair(types::NetworkId::Devnet);
        if (!chain) std::abort();
        return chain->genesis_hash;
    }();
    return genesis;
}

p2p::TcpStream dialled() {
    p2p::TcpStream stream(peer().dial());
    if (!stream.set_read_timeout(std::chrono::seconds(5)) || !stream.set_write_timeout(std::chrono::seconds(5))) {
        std::abort();
    }
    return stream;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    switch (CV_REPLY) {
        case HelloOk:
            peer().serve({input}, [] {
                p2p::TcpStream stream = dialled();
                (void)p2p::handshake(stream, types::NetworkId::Devnet, devnet_genesis(), 0, devnet_genesis(), 0, false,
                                     0);
            });
            break;
        case BlockReply:
            peer().serve({input}, [] {
                p2p::TcpStream stream = dialled();
                auto blocks = p2p::request_blocks(stream, 1, 4);
                if (blocks && blocks->size() > 4) std::abort();
            });
            break;
        case SocksReply:
            peer().serve({input}, [] {
                const p2p::SocksProxy proxy{peer().address(), true};
                (void)proxy.connect("abcdefghijklmnop.onion:18444", 5000);
            });
            break;
        case TillRpc:
            // One reply line per call: status, block pages, status again.
            peer().serve(fuzz::lines_of(input), [] {
                static const crypto::ViewKey key =
                    crypto::ViewKey::from_keys(crypto::WalletKeys::from_seed(std::array<std::uint8_t, 32>{7}));
                till::RpcLimits limits;
                limits.io = std::chrono::seconds(5);
                (void)till::rebuild_chain(peer().address(), key, limits);
            });
            break;
        case WalletRpc:
            peer().serve(fuzz::lines_of(input), [] {
                wallet_cli::RpcTimeouts timeouts;
                timeouts.receive_seconds = 5;
                timeouts.send_seconds = 5;
                (void)wallet_cli::fetch_blocks(peer().address(), types::NetworkId::Devnet, 0, timeouts);
            });
            break;
        default: std::abort();
    }
    return 0;
}
