/*
 * Runs a duplex sponge over Keccak-f[1600] that absorbs framed data and squeezes out pseudorandom
 * bytes. Each operation is framed by begin_op, then moves bytes through the state at pos_, and
 * run_f pads and permutes whenever a block fills. All output depends on everything absorbed before
 * it, so two parties get equal bytes only by making the same calls in the same order.
 */
#include "crypto/rangeproof/strobe.h"

#include <cassert>
#include <cstddef>

#include "crypto/rangeproof/keccak.h"
#include "crypto/secret.h"

namespace crypto::rangeproof {

namespace {

// Bytes 0 to 165 carry data. run_f pads up to byte 167, and the remaining 32 are changed only by
// the permutation.
constexpr std::uint8_t STROBE_R = 166;  // 200 - 2·(128/8) - 2

constexpr std::uint8_t FLAG_I = 1 << 0;
constexpr std::uint8_t FLAG_A = 1 << 1;
constexpr std::uint8_t FLAG_C = 1 << 2;
constexpr std::uint8_t FLAG_M = 1 << 4;
constexpr std::uint8_t FLAG_K = 1 << 5;

void permute(std::array<std::uint8_t, 200>& bytes) noexcept {
    KeccakState lanes{};
    for (std::size_t i = 0; i < 25; ++i) {
        std::uint64_t v = 0;
        // Assembles lanes little-endian by shifts, so the result does not depend on the host's
        // byte order.
        for (std::size_t b = 0; b < 8; ++b) v |= std::uint64_t{bytes[8 * i + b]} << (8 * b);
        lanes[i] = v;
    }
    keccak_f1600(lanes);
    for (std::size_t i = 0; i < 25; ++i) {
        for (std::size_t b = 0; b < 8; ++b) bytes[8 * i + b] = static_cast<std::uint8_t>(lanes[i] >> (8 * b));
    }
    wipe(lanes.data(), sizeof(lanes));
}

}  // namespace

Strobe128::Strobe128(std::span<const std::uint8_t> protocol_label) noexcept {
    // The initial block: the cSHAKE-style domain bytes, then the version text.
    constexpr std::array<std::uint8_t, 18> init = {1,   STROBE_R + 2, 1,   0,   1,   96,  'S', 'T', 'R',
                                                   'O', 'B',          'E', 'v', '1', '.', '0', '.', '2'};
    for (std::size_t i = 0; i < init.size(); ++i) state_[i] = init[i];
    permute(state_);
    meta_ad(protocol_label, false);
}

Strobe128::~Strobe128() { wipe(state_.data(), state_.size()); }

void Strobe128::meta_ad(std::span<const std::uint8_t> data, bool more) noexcept {
    begin_op(FLAG_M | FLAG_A, more);
    absorb(data);
}

void Strobe128::ad(std::span<const std::uint8_t> data, bool more) noexcept {
    begin_op(FLAG_A, more);
    absorb(data);
}

void Strobe128::prf(std::span<std::uint8_t> out, bool more) noexcept {
    begin_op(FLAG_I | FLAG_A | FLAG_C, more);
    squeeze(out);
}

void Strobe128::run_f() noexcept {
    // pos_ may be 166 here, when a block has just filled: padding then lands on bytes 166 and 167,
    // and the last takes both 0x04 and 0x80.
    state_[pos_] ^= pos_begin_;
    state_[pos_ + 1] ^= 0x04;
    state_[STROBE_R + 1] ^= 0x80;
    permute(state_);
    pos_ = 0;
    pos_begin_ = 0;
}

void Strobe128::absorb(std::span<const std::uint8_t> data) noexcept {
    for (const std::uint8_t byte : data) {
        state_[pos_] ^= byte;
        if (++pos_ == STROBE_R) run_f();
    }
}

void Strobe128::squeeze(std::span<std::uint8_t> out) noexcept {
    for (std::uint8_t& byte : out) {
        byte = state_[pos_];
        // Clearing the bytes handed out keeps a later state from revealing them.
        state_[pos_] = 0;
        if (++pos_ == STROBE_R) run_f();
    }
}

void Strobe128::begin_op(std::uint8_t flags, bool more) noexcept {
    // A continuation carries on the operation already framed; callers only
    // continue with the same flags.
    if (more) {
        assert(cur_flags_ == flags);
        return;
    }
    const std::uint8_t old_begin = pos_begin_;
    // One-based start of this operation, set before the frame is absorbed because that may fill
    // the block and make run_f mix it in and reset it.
    pos_begin_ = static_cast<std::uint8_t>(pos_ + 1);
    cur_flags_ = flags;
    const std::array<std::uint8_t, 2> frame = {old_begin, flags};
    absorb(frame);
    // Operations that produce output (C) or rekey (K) start on a fresh block.
    if ((flags & (FLAG_C | FLAG_K)) != 0 && pos_ != 0) run_f();
}

}  // namespace crypto::rangeproof
