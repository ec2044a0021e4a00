/*
 * Moves bytes between a socket descriptor and its callers in layers: TcpStream wraps the system
 * calls, StreamSource adds a deadline and translates errors, and BufReader cuts what a source
 * delivers into lines. A line read drains the buffer first and turns to the source only when pos_
 * meets end_. StreamSource keeps a plain pointer, so its stream must outlive it and stay at the
 * same address. Between calls pos_ <= end_ <= buf_.size() holds, and [pos_, end_) are the bytes
 * not yet handed out.
 */
#include "p2p/stream.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace p2p {

TcpStream& TcpStream::operator=(TcpStream&& other) noexcept {
    // Without this test a self-move would close the descriptor it is meant to keep.
    if (this != &other) {
        close();
        fd_ = other.release();
    }
    return *this;
}

TcpStream::~TcpStream() { close(); }

void TcpStream::close() noexcept {
    if (fd_ >= 0) {
        ::close(fd_);
        // Marks the stream as closed, so a later close or the destructor does not close a number
        // the system may have given to another file.
        fd_ = -1;
    }
}

types::Result<void, NetError> TcpStream::write_all(std::string_view bytes) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left != 0) {
        // MSG_NOSIGNAL turns a send to a closed connection into an EPIPE error instead of a
        // SIGPIPE that could end the process. A send may take only part of the bytes, hence the
        // loop; after an error, some of them may already be on their way.
        const ssize_t n = ::send(fd_, p, left, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return types::fail(NetError::from_errno(errno));
        }
        if (n == 0) return types::fail(NetError{NetErrorKind::write_zero, "failed to write whole buffer", 0});
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return {};
}

types::Result<std::size_t, NetError> TcpStream::read(std::uint8_t* buf, std::size_t n) {
    for (;;) {
        const ssize_t got = ::recv(fd_, buf, n, 0);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno == EINTR) continue;
        return types::fail(NetError::from_errno(errno));
    }
}

types::Result<void, NetError> TcpStream::read_exact(std::uint8_t* buf, std::size_t n) {
    while (n != 0) {
        // Each pass may wait up to the full read time-out, so a slow peer can make the total
        // longer. On failure buf may be partly filled.
        auto got = read(buf, n);
        if (!got) return types::fail(std::move(got).error());
        if (*got == 0) return types::fail(NetError::eof("failed to fill whole buffer"));
        buf += *got;
        n -= *got;
    }
    return {};
}

namespace {

types::Result<void, NetError> set_timeout(int fd, int option, std::chrono::milliseconds t) {
    // Negative durations count as zero and so end up as the 1 microsecond below.
    const auto ms = t.count() < 0 ? 0 : t.count();
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    // The kernel takes seconds and microseconds apart: 2500 ms becomes 2 s and 500000 us.
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    // A zero time-out would mean "wait for ever" to the kernel; keep it short instead.
    if (ms == 0) tv.tv_usec = 1;
    if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return types::fail(NetError::from_errno(errno));
    return {};
}

}  // namespace

types::Result<void, NetError> TcpStream::set_read_timeout(std::chrono::milliseconds t) {
    return set_timeout(fd_, SO_RCVTIMEO, t);
}

types::Result<void, NetError> TcpStream::set_write_timeout(std::chrono::milliseconds t) {
    return set_timeout(fd_, SO_SNDTIMEO, t);
}

types::Result<void, NetError> TcpStream::set_nodelay(bool on) {
    const int v = on ? 1 : 0;
    if (::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &v, sizeof v) != 0) {
        return types::fail(NetError::from_errno(errno));
    }
    return {};
}

types::Result<TcpStream, NetError> TcpStream::try_clone() const {
    // Both descriptors refer to one socket, so time-outs set or a shutdown made through either
    // affect the other, while closing one leaves the other open.
    const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return types::fail(NetError::from_errno(errno));
    return TcpStream(fd);
}

void TcpStream::shutdown_both() noexcept {
    // The descriptor stays open and owned; only close or the destructor gives it up.
    if (fd_ >= 0) (void)::shutdown(fd_, SHUT_RDWR);
}

void TcpStream::shutdown_write() noexcept {
    if (fd_ >= 0) (void)::shutdown(fd_, SHUT_WR);
}

types::Result<std::size_t, codec::IoError> StreamSource::read(std::uint8_t* buf, std::size_t n) {
    if (deadline_) {
        const auto now = std::chrono::steady_clock::now();
        // Uses EAGAIN, the code a recv gives when its own time-out expires, so both kinds of
        // expiry look the same to the caller.
        if (now >= *deadline_) return types::fail(codec::IoError{codec::IoErrorKind::os, EAGAIN, "deadline passed"});
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - now);
        // The cast truncates, so 0.4 ms left would become 0; it is raised to 1 ms.
        if (left < std::chrono::milliseconds(1)) left = std::chrono::milliseconds(1);
        if (auto set = s_->set_read_timeout(left); !set) {
            return types::fail(codec::IoError{codec::IoErrorKind::os, set.error().os_code, set.error().text});
        }
    }
    auto got = s_->read(buf, n);
    if (got) return *got;
    const NetError& e = got.error();
    return types::fail(codec::IoError{codec::IoErrorKind::os, e.os_code, e.text});
}

std::vector<std::uint8_t> BufReader::take_buffered() {
    std::vector<std::uint8_t> out(buf_.begin() + static_cast<std::ptrdiff_t>(pos_),
                                  buf_.begin() + static_cast<std::ptrdiff_t>(end_));
    // Leaves the reader empty but usable: the next line read starts with a fresh fill from the
    // source.
    pos_ = end_ = 0;
    return out;
}

void BufReader::preload(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    // The unread bytes are copied out first because they are about to be moved to the front of the
    // same buffer, which may also be reallocated by the resize.
    std::vector<std::uint8_t> held(buf_.begin() + static_cast<std::ptrdiff_t>(pos_),
                                   buf_.begin() + static_cast<std::ptrdiff_t>(end_));
    held.insert(held.end(), bytes.begin(), bytes.end());
    // The buffer grows when needed and is not shrunk again, so later fills may ask the source for
    // larger chunks.
    if (held.size() > buf_.size()) buf_.resize(held.size());
    std::copy(held.begin(), held.end(), buf_.begin());
    pos_ = 0;
    end_ = held.size();
}

// Success does not promise a complete line: if the source ends or max is reached first, line lacks
// its line feed, and the caller must check for that. Bytes appended before an error stay in line.
types::Result<void, codec::IoError> BufReader::read_until_newline(std::string& line, std::size_t max) {
    std::size_t taken = 0;
    while (taken < max) {
        if (pos_ == end_) {
            auto got = source_.read(buf_.data(), buf_.size());
            if (!got) return types::fail(std::move(got).error());
            if (*got == 0) return {};
            pos_ = 0;
            end_ = *got;
        }
        // Limits the search to what is both buffered and still allowed, so a line feed beyond max
        // is not seen.
        const std::size_t room = std::min(end_ - pos_, max - taken);
        const auto* start = buf_.data() + pos_;
        const auto* nl = static_cast<const std::uint8_t*>(std::memchr(start, '\n', room));
        // The line feed itself is counted: with "ab\ncd" buffered it is at index 2, so n is 3 and
        // "cd" stays for the next call.
        const std::size_t n = nl != nullptr ? static_cast<std::size_t>(nl - start) + 1 : room;
        line.append(reinterpret_cast<const char*>(start), n);
        pos_ += n;
        taken += n;
        if (nl != nullptr) return {};
    }
    return {};
}

}  // namespace p2p
