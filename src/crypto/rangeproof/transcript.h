// The proof transcript: a STROBE-128 duplex under the protocol label
// "Merlin v1.0", the construction that Bulletproofs implementations over
// Ristretto255 share. Every message is framed by its label and its length,
// and every challenge by its label and the number of bytes squeezed, so
// prover and verifier derive the same challenges only from the same
// statement, written in the same order.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "crypto/group.h"
#include "crypto/rangeproof/strobe.h"

namespace crypto::rangeproof {

class Transcript {
public:
    // Starts a transcript for one application; the label is recorded as a
    // message under "dom-sep".
    explicit Transcript(std::string_view app_label) noexcept;

    // Messages of 2^32 bytes or more cannot be framed; callers bound their
    // inputs well below that.
    void append_message(std::string_view label, std::span<const std::uint8_t> message) noexcept;
    void append_message(std::string_view label, std::string_view message) noexcept;
    // n as 8 little-endian bytes.
    void append_u64(std::string_view label, std::uint64_t n) noexcept;
    void challenge_bytes(std::string_view label, std::span<std::uint8_t> out) noexcept;
    // 64 challenge bytes, wide-reduced.
    Scalar challenge_scalar(std::string_view label) noexcept;

    // The range-proof protocol's framing of a point it receives: the
    // identity is refused (false, nothing appended), anything else appended
    // as its 32 bytes. Decoding is left to the arithmetic that follows.
    [[nodiscard]] bool validate_and_append_point(std::string_view label,
                                                 std::span<const std::uint8_t, 32> point) noexcept;

    // Domain separators of the range proof and of its inner-product argument.
    void rangeproof_domain_sep(std::uint64_t n, std::uint64_t m) noexcept;
    void innerproduct_domain_sep(std::uint64_t n) noexcept;

private:
    Strobe128 strobe_;
};

}  // namespace crypto::rangeproof
