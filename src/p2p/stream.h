// A connected socket and the buffered reader that peer lines are read through.
//
// `TcpStream` owns one descriptor. Writes loop until every byte is taken;
// reads are single system calls. Both retry an interrupted call and report
// everything else as it comes. `BufReader` pulls from any byte source in
// chunks of its buffer's size, so a line costs a handful of system calls
// instead of one per byte.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "codec/io/byte_source.h"
#include "codec/io/io_error.h"
#include "p2p/net_error.h"
#include "types/result.h"

namespace p2p {

class TcpStream {
public:
    TcpStream() noexcept = default;
    explicit TcpStream(int fd) noexcept : fd_(fd) {}
    TcpStream(TcpStream&& other) noexcept : fd_(other.release()) {}
    TcpStream& operator=(TcpStream&& other) noexcept;
    TcpStream(const TcpStream&) = delete;
    TcpStream& operator=(const TcpStream&) = delete;
    ~TcpStream();

    int fd() const noexcept { return fd_; }
    bool is_open() const noexcept { return fd_ >= 0; }
    int release() noexcept {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void close() noexcept;

    // Sends every byte: an interrupted send is retried, a send of 0 bytes is
    // a write-zero error, anything else the system's error.
    types::Result<void, NetError> write_all(std::string_view bytes);
    // At most n bytes; 0 when the peer has closed.
    types::Result<std::size_t, NetError> read(std::uint8_t* buf, std::size_t n);
    // Exactly n bytes; the peer closing first is an unexpected end of stream.
    types::Result<void, NetError> read_exact(std::uint8_t* buf, std::size_t n);

    types::Result<void, NetError> set_read_timeout(std::chrono::milliseconds t);
    types::Result<void, NetError> set_write_timeout(std::chrono::milliseconds t);
    types::Result<void, NetError> set_nodelay(bool on);
    // A second descriptor of the same socket, closed on exec.
    types::Result<TcpStream, NetError> try_clone() const;
    // Both directions; errors ignored (the socket may be gone already).
    void shutdown_both() noexcept;
    // Our direction only: the peer reads what was sent, then the end.
    void shutdown_write() noexcept;

private:
    int fd_ = -1;
};

// Adapts a stream to the codec's byte-source concept. A system failure
// keeps its errno, from which the line reader restores the error's kind.
class StreamSource {
public:
    explicit StreamSource(TcpStream& s) noexcept : s_(&s) {}
    types::Result<std::size_t, codec::IoError> read(std::uint8_t* buf, std::size_t n);

    // Every read until the deadline waits only for what is left of it, so
    // a peer that trickles bytes cannot stretch the wait; past it a read
    // fails as timed out. The stream's read time-out is left at the last
    // remainder: set it again after clearing the deadline.
    void set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) noexcept { deadline_ = deadline; }

private:
    TcpStream* s_;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
};

// A reading buffer over a byte source.
class BufReader {
public:
    BufReader(codec::ByteSource source, std::size_t capacity) : source_(source), buf_(capacity == 0 ? 1 : capacity) {}

    // Appends bytes to `line` up to and including the first line feed, at
    // most `max` bytes in all. Ends early when the source ends. Nothing
    // beyond the line feed is consumed from the buffer.
    types::Result<void, codec::IoError> read_until_newline(std::string& line, std::size_t max);

    // Bytes already buffered and not yet handed out.
    std::size_t buffered() const noexcept { return end_ - pos_; }
    // Hands the buffered bytes over (a reader that ends its part of the
    // exchange), and takes them in before anything from the source (the
    // reader that carries on). `preload` on a reader that holds bytes
    // appends after them.
    std::vector<std::uint8_t> take_buffered();
    void preload(std::span<const std::uint8_t> bytes);

private:
    codec::ByteSource source_;
    std::vector<std::uint8_t> buf_;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
};

}  // namespace p2p
