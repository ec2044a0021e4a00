// The error of everything that touches a peer connection.
//
// Callers decide by kind (a time-out, the peer closing, data refused) and, in
// a few places, by words in the text ("genesis mismatch", "exceeds"), so each
// failure carries both. System failures keep their errno for logging.
#pragma once

#include <cstdint>
#include <string>

namespace p2p {

enum class NetErrorKind : std::uint8_t {
    invalid_data,
    unexpected_eof,
    timed_out,
    permission_denied,
    addr_not_available,
    not_found,
    invalid_input,
    write_zero,
    connection_refused,
    connection_reset,
    broken_pipe,
    not_connected,
    other,
};

struct NetError {
    NetErrorKind kind = NetErrorKind::other;
    std::string text;
    int os_code = 0;  // errno for system failures, else 0

    static NetError invalid_data(std::string text) { return {NetErrorKind::invalid_data, std::move(text), 0}; }
    static NetError invalid_input(std::string text) { return {NetErrorKind::invalid_input, std::move(text), 0}; }
    static NetError eof(std::string text) { return {NetErrorKind::unexpected_eof, std::move(text), 0}; }
    static NetError other(std::string text) { return {NetErrorKind::other, std::move(text), 0}; }
    // The kind errno maps to, and the system's text with the code.
    static NetError from_errno(int code);

    const std::string& message() const noexcept { return text; }
    friend bool operator==(const NetError&, const NetError&) = default;
};

}  // namespace p2p
