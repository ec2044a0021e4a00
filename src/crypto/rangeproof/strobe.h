// STROBE-128 (version 1.0.2), reduced to the operations the proof transcript
// needs: meta-AD, AD and PRF, with the "more" continuation flag.
//
// The transcript is a Fiat-Shamir hash: prover and verifier must feed it the
// same bytes in the same framing, so this follows the published STROBE
// construction byte for byte (rate 166 for the 128-bit level, the
// "STROBEv1.0.2" personalisation, begin-op framing with the previous
// position) rather than any simplification of it.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace crypto::rangeproof {

class Strobe128 {
public:
    explicit Strobe128(std::span<const std::uint8_t> protocol_label) noexcept;
    Strobe128(const Strobe128&) = default;
    Strobe128& operator=(const Strobe128&) = default;
    // The sponge state determines every later challenge; it is cleared so a
    // discarded transcript leaves nothing behind.
    ~Strobe128();

    void meta_ad(std::span<const std::uint8_t> data, bool more) noexcept;
    void ad(std::span<const std::uint8_t> data, bool more) noexcept;
    void prf(std::span<std::uint8_t> out, bool more) noexcept;

private:
    void begin_op(std::uint8_t flags, bool more) noexcept;
    void absorb(std::span<const std::uint8_t> data) noexcept;
    void squeeze(std::span<std::uint8_t> out) noexcept;
    void run_f() noexcept;

    std::array<std::uint8_t, 200> state_{};
    std::uint8_t pos_ = 0;
    std::uint8_t pos_begin_ = 0;
    std::uint8_t cur_flags_ = 0;
};

}  // namespace crypto::rangeproof
