#include "p2p/net_error.h"

#include <cerrno>
#include <cstring>

namespace p2p {

NetError NetError::from_errno(int code) {
    char buf[256];
    // The GNU strerror_r may return a static string instead of filling buf.
    const char* text = ::strerror_r(code, buf, sizeof buf);
    std::string out(text);
    out.append(" (os error ").append(std::to_string(code)).append(")");
    NetErrorKind kind = NetErrorKind::other;
    switch (code) {
        // A socket time-out surfaces as EAGAIN from a blocking read or write.
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
        case ETIMEDOUT: kind = NetErrorKind::timed_out; break;
        case EACCES:
        case EPERM: kind = NetErrorKind::permission_denied; break;
        case EADDRNOTAVAIL: kind = NetErrorKind::addr_not_available; break;
        case ECONNREFUSED: kind = NetErrorKind::connection_refused; break;
        case ECONNRESET:
        case ECONNABORTED: kind = NetErrorKind::connection_reset; break;
        case EPIPE: kind = NetErrorKind::broken_pipe; break;
        case ENOTCONN: kind = NetErrorKind::not_connected; break;
        case EINVAL: kind = NetErrorKind::invalid_input; break;
        default: break;
    }
    return NetError{kind, std::move(out), code};
}

}  // namespace p2p
