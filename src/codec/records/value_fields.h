// Record forms of the shared value types: `Hash256`, `Commitment` and
// `NetworkId`, and of `SchnorrSig`, which every other record contains.
//
// Inside records a hash or a commitment is never text: in JSON it is an array
// of 32 integers, in binary its 32 bytes. Their hexadecimal forms belong to
// the containers that ask for them (the commit record, receipts, summaries).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "codec/binary/codec.h"
#include "codec/json/read.h"
#include "codec/json/writer.h"
#include "crypto/commit.h"
#include "crypto/schnorr.h"
#include "types/hash256.h"
#include "types/network.h"

namespace codec::records {

inline constexpr std::string_view kNetworkNames[] = {"mainnet", "testnet", "devnet"};

inline constexpr std::string_view kSigKeys[] = {"r", "s"};
inline constexpr json::MemberRule kSigRules[] = {json::MemberRule::required, json::MemberRule::required};
inline constexpr json::StructDesc kSigDesc{"struct SchnorrSig", "struct SchnorrSig with 2 elements", kSigKeys,
                                           kSigRules};

}  // namespace codec::records

namespace codec::json {

// --- Hash256 and Commitment: 32-byte arrays ---

template <class R>
types::Result<void, Error> read_json(R& r, types::Hash256& out) {
    return r.read_bytes32(out.bytes);
}
template <class W>
types::Result<void, IoError> write_json(W& w, const types::Hash256& h) {
    return w.bytes32(h.bytes);
}

template <class R>
types::Result<void, Error> read_json(R& r, crypto::Commitment& out) {
    return r.read_bytes32(out.bytes);
}
template <class W>
types::Result<void, IoError> write_json(W& w, const crypto::Commitment& c) {
    return w.bytes32(c.bytes);
}

// --- NetworkId: "mainnet", "testnet", "devnet" ---

template <class R>
types::Result<void, Error> read_json(R& r, types::NetworkId& out) {
    CODEC_ASSIGN(const std::size_t i, read_enum(r, EnumDesc{records::kNetworkNames}));
    out = static_cast<types::NetworkId>(i);
    return {};
}
template <class W>
types::Result<void, IoError> write_json(W& w, types::NetworkId n) {
    return w.string(records::kNetworkNames[types::index(n)]);
}

// --- SchnorrSig: {"r": [...], "s": [...]} ---

template <class R>
types::Result<void, Error> read_json(R& r, crypto::SchnorrSig& out) {
    return read_struct(r, records::kSigDesc, [&](std::size_t i) { return r.read_bytes32(i == 0 ? out.r : out.s); });
}
template <class W>
types::Result<void, IoError> write_json(W& w, const crypto::SchnorrSig& sig) {
    CV_TRY(w.begin_object());
    CV_TRY(w.key("r"));
    CV_TRY(w.bytes32(sig.r));
    CV_TRY(w.key("s"));
    CV_TRY(w.bytes32(sig.s));
    return w.end_object();
}

}  // namespace codec::json

namespace codec::binary {

template <class R>
types::Result<void, Error> read_bin(R& r, types::Hash256& out) {
    return read_bin(r, out.bytes);
}
template <class Out>
void write_bin(Out& out, const types::Hash256& h) {
    write_bin(out, h.bytes);
}

template <class R>
types::Result<void, Error> read_bin(R& r, crypto::Commitment& out) {
    return read_bin(r, out.bytes);
}
template <class Out>
void write_bin(Out& out, const crypto::Commitment& c) {
    write_bin(out, c.bytes);
}

// The network's index as a u32: 0 mainnet, 1 testnet, 2 devnet.
template <class R>
types::Result<void, Error> read_bin(R& r, types::NetworkId& out) {
    CODEC_ASSIGN(const std::uint32_t i, read_variant(r, 3));
    out = static_cast<types::NetworkId>(i);
    return {};
}
template <class Out>
void write_bin(Out& out, types::NetworkId n) {
    write_bin(out, static_cast<std::uint32_t>(types::index(n)));
}

// r then s: 64 bytes.
template <class R>
types::Result<void, Error> read_bin(R& r, crypto::SchnorrSig& out) {
    CV_TRY(read_bin(r, out.r));
    return read_bin(r, out.s);
}
template <class Out>
void write_bin(Out& out, const crypto::SchnorrSig& sig) {
    write_bin(out, sig.r);
    write_bin(out, sig.s);
}

}  // namespace codec::binary
