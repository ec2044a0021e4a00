/*
 * Feeds the proof's labels, messages and numbers into one STROBE state and draws challenges from
 * it. Appending and squeezing both work on the same strobe_, so a challenge depends on what was
 * appended before it and the order of calls is part of the protocol. Domain separators and
 * integers are reduced to plain messages, and scalar challenges to byte challenges.
 */
#include "crypto/rangeproof/transcript.h"

#include <array>
#include <cassert>
#include <limits>

#include "crypto/secret.h"

namespace crypto::rangeproof {

namespace {

constexpr std::string_view MERLIN_PROTOCOL_LABEL = "Merlin v1.0";

std::span<const std::uint8_t> bytes_of(std::string_view s) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Gives the low byte first whatever the host's byte order: 300 becomes 2c 01 00 00.
std::array<std::uint8_t, 4> le32(std::size_t n) noexcept {
    assert(n <= std::numeric_limits<std::uint32_t>::max());
    const auto v = static_cast<std::uint32_t>(n);
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 24)};
}

}  // namespace

Transcript::Transcript(std::string_view app_label) noexcept : strobe_(bytes_of(MERLIN_PROTOCOL_LABEL)) {
    append_message("dom-sep", app_label);
}

void Transcript::append_message(std::string_view label, std::span<const std::uint8_t> message) noexcept {
    const auto len = le32(message.size());
    strobe_.meta_ad(bytes_of(label), false);
    // The true flag continues the label's meta-AD operation, so label and length form one frame;
    // false here would start a second operation and change the challenges that follow.
    strobe_.meta_ad(len, true);
    strobe_.ad(message, false);
}

void Transcript::append_message(std::string_view label, std::string_view message) noexcept {
    append_message(label, bytes_of(message));
}

void Transcript::append_u64(std::string_view label, std::uint64_t n) noexcept {
    std::array<std::uint8_t, 8> le{};
    for (std::size_t i = 0; i < 8; ++i) le[i] = static_cast<std::uint8_t>(n >> (8 * i));
    append_message(label, le);
}

void Transcript::challenge_bytes(std::string_view label, std::span<std::uint8_t> out) noexcept {
    const auto len = le32(out.size());
    strobe_.meta_ad(bytes_of(label), false);
    strobe_.meta_ad(len, true);
    strobe_.prf(out, false);
}

Scalar Transcript::challenge_scalar(std::string_view label) noexcept {
    std::array<std::uint8_t, 64> wide{};
    challenge_bytes(label, wide);
    const Scalar s = Scalar::reduce_wide(wide);
    wipe(wide.data(), wide.size());
    return s;
}

bool Transcript::validate_and_append_point(std::string_view label, std::span<const std::uint8_t, 32> point) noexcept {
    // 32 zero bytes are the Ristretto255 encoding of the identity, so comparing bytes finds it
    // without decoding.
    bool all_zero = true;
    for (const std::uint8_t b : point) all_zero = all_zero && b == 0;
    if (all_zero) return false;
    append_message(label, point);
    return true;
}

void Transcript::rangeproof_domain_sep(std::uint64_t n, std::uint64_t m) noexcept {
    append_message("dom-sep", "rangeproof v1");
    // n and m go in as separate labelled messages, so swapping them gives a different transcript.
    append_u64("n", n);
    append_u64("m", m);
}

void Transcript::innerproduct_domain_sep(std::uint64_t n) noexcept {
    append_message("dom-sep", "ipp v1");
    append_u64("n", n);
}

}  // namespace crypto::rangeproof
