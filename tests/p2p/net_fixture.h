// Connections for the peer tests: socket pairs, a loopback listener on a
// port the system picks, and small blocks and transactions with distinct
// bytes.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "consensus/block.h"
#include "ledger/tx.h"
#include "p2p/stream.h"

namespace p2p_test {

// Supplies real sockets, deterministic chain data and a scratch directory to the peer tests.
// Descriptors and directories belong to objects whose destructors release them, and setup failures
// abort the process because no test could go on. The sample builders nest: blocks take their
// bodies from sample transactions, whose bytes come from filled, so equal arguments give equal
// values.
inline std::pair<p2p::TcpStream, p2p::TcpStream> socket_pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    return {p2p::TcpStream(fds[0]), p2p::TcpStream(fds[1])};
}

// A listening socket on 127.0.0.1 with a port from the system.
class Listener {
public:
    Listener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Zeroed, so the port stays 0 and bind picks a free one.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0) std::abort();
        // The chosen port is known only after bind, so it is read back here and converted from
        // network byte order.
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    // The object owns the descriptor; a copy would close it twice.
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    ~Listener() { ::close(fd_); }

    std::uint16_t port() const { return port_; }
    std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
    // The next connection, with a read time-out so a test never hangs.
    p2p::TcpStream accept() {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        p2p::TcpStream s(c);
        // A failed accept skips the time-out and still returns the stream built from -1.
        if (c >= 0) (void)s.set_read_timeout(std::chrono::milliseconds(5000));
        return s;
    }

    // Whether a connection is waiting to be accepted.
    bool has_pending() const {
        // A zero time-out makes poll return at once, so this never waits.
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, 0) == 1;
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// An address on loopback where nothing listens (a port just given up).
inline std::string closed_loopback_addr() {
    // The text is built before the listener is destroyed, which closes the port on return.
    Listener l;
    return l.addr();
}

// Steps by 7 and wraps at 256: seed 1 gives 1, 8, 15 and so on up to 218.
inline crypto::Bytes32 filled(std::uint8_t seed) {
    crypto::Bytes32 b{};
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(seed + 7 * i);
    return b;
}

// Uses seed to seed + 14 for its 32-byte values, so no two fields match. Signatures and proof are
// filler, not computed.
inline ledger::Transaction sample_tx(std::uint8_t seed = 1) {
    ledger::Transaction tx;
    tx.version = 1;
    ledger::Input in;
    in.commit.bytes = filled(seed);
    in.sig = crypto::SchnorrSig{filled(seed + 1), filled(seed + 2)};
    in.input_key = filled(seed + 3);
    in.key_sig = crypto::SchnorrSig{filled(seed + 4), filled(seed + 5)};
    tx.inputs.push_back(in);
    crypto::Output o;
    o.features = crypto::OutputFeature::Plain;
    o.commit.bytes = filled(seed + 6);
    o.range_proof.assign(40, static_cast<std::uint8_t>(seed));
    o.ephemeral_pk = filled(seed + 7);
    o.output_pk = filled(seed + 8);
    o.view_tag = 9;
    o.payload.assign(20, 0xab);
    o.sender_sig = crypto::SchnorrSig{filled(seed + 9), filled(seed + 10)};
    tx.outputs.push_back(o);
    crypto::TxKernel k;
    k.feature = crypto::KernelFeature::Plain;
    k.fee_darks = 1000;
    k.excess = filled(seed + 11);
    k.excess_sig = crypto::SchnorrSig{filled(seed + 12), filled(seed + 13)};
    tx.kernels.push_back(k);
    tx.kernel_offset = filled(seed + 14);
    return tx;
}

inline consensus::Block sample_block(std::uint64_t height, bool with_body = true) {
    consensus::Block b;
    b.header.version = 2;
    b.header.height = height;
    // The height is cut to one byte, so heights 256 apart share these bytes. This is not the hash
    // of the block before.
    b.header.prev_hash.bytes = filled(static_cast<std::uint8_t>(height));
    b.header.timestamp_unix = 1'700'000'000 + height;
    b.header.difficulty = 1000;
    b.header.nonce = height * 3;
    b.header.reward_darks = 50;
    if (with_body) {
        const ledger::Transaction tx = sample_tx(static_cast<std::uint8_t>(height));
        b.body.inputs = tx.inputs;
        b.body.outputs = tx.outputs;
        b.body.kernels = tx.kernels;
    }
    return b;
}

inline std::vector<consensus::Block> sample_blocks(std::uint64_t from, std::size_t n) {
    std::vector<consensus::Block> out;
    // Header-only blocks at consecutive heights: from 10 with n 3 gives 10, 11 and 12.
    for (std::size_t i = 0; i < n; ++i) out.push_back(sample_block(from + i, false));
    return out;
}

class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "cv-p2p-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so it needs a writable, null-terminated
        // buffer.
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (::mkdtemp(buf.data()) == nullptr) std::abort();
        path_ = buf.data();
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        // Takes the error instead of throwing, since a destructor must not throw.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace p2p_test
