// Air: offline signing by packages carried between two machines.
//
// The requesting side (with the node) writes an intent; the offline wallet
// reads it, signs the payment on a copy of its state and answers with a
// signed package; the requesting side checks the answer against the request
// it wrote and submits the transaction. Either text also travels as a cycle
// of frames of at most 500 payload bytes each.
//
//   corvantis-air:intent:1|network=..|to=..|amount=..|fee=..|tip=..|nonce=..|expires=..
//   corvantis-air:signed:1|network=..|nonce=..|tx=<hex of the transaction's JSON>
//   corvantis-air:frame:1|<digest>|<i>|<n>|<hex chunk>
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/keys.h"
#include "ledger/tx.h"
#include "types/network.h"
#include "types/result.h"

namespace wallet {

inline constexpr std::string_view AIR_PREFIX = "corvantis-air:";
inline constexpr std::size_t AIR_MAX_PAYLOAD = 32'000;
inline constexpr std::size_t AIR_CHUNK_BYTES = 500;
inline constexpr std::size_t AIR_MAX_FRAMES = 64;
inline constexpr std::size_t AIR_REPLAY_LIMIT = 512;
inline constexpr std::size_t AIR_SIGNED_LIMIT = 4096;
// The expiry a new intent gets, counted from its writing.
inline constexpr std::uint64_t AIR_INTENT_LIFETIME = 3600;

enum class AirErrorKind : std::uint8_t {
    NotAnAirPackage,
    UnknownVersion,  // a = version
    UnknownKind,     // text = kind
    MissingField,    // text = field
    UnknownField,    // text = key
    RepeatedField,   // text = key
    BadAddress,
    BadNumber,  // text = field
    AmountTooLarge,
    WrongNetwork,  // package, wallet
    Expired,       // a = expired at, b = now
    ReplayedNonce,
    NonceMismatch,
    PayloadTooLarge,  // a = bytes
    PayloadEmpty,
    BadFrame,
    FrameFromAnotherTransfer,
    TooManyFrames,       // a = frames
    IncompleteTransfer,  // a = have, b = total
    DigestMismatch,
};

struct AirError {
    AirErrorKind kind = AirErrorKind::NotAnAirPackage;
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    std::string text;
    types::NetworkId package_network = types::NetworkId::Mainnet;
    types::NetworkId wallet_network = types::NetworkId::Mainnet;

    static AirError of(AirErrorKind k, std::uint64_t a = 0, std::uint64_t b = 0) {
        return AirError{k, a, b, {}, {}, {}};
    }
    static AirError named(AirErrorKind k, std::string t) { return AirError{k, 0, 0, std::move(t), {}, {}}; }
    static AirError wrong_network(types::NetworkId package, types::NetworkId wallet) {
        return AirError{AirErrorKind::WrongNetwork, 0, 0, {}, package, wallet};
    }

    std::string fmt() const;

    friend bool operator==(const AirError&, const AirError&) = default;
};

using AirFields = std::map<std::string, std::string, std::less<>>;

struct Intent {
    types::NetworkId network = types::NetworkId::Mainnet;
    crypto::Address to;
    std::uint64_t amount = 0;
    std::uint64_t fee = 0;
    std::uint64_t tip = 0;
    std::string nonce;  // 64 lowercase hex digits
    std::uint64_t expires = 0;

    // A new request: a fresh random nonce and an expiry an hour from `now`;
    // none when the system has no secure random source.
    static std::optional<Intent> make(types::NetworkId network, const crypto::Address& to, std::uint64_t amount,
                                      std::uint64_t fee, std::uint64_t tip, std::uint64_t now);
    static types::Result<Intent, AirError> parse(std::string_view text);
    std::string to_package() const;

    friend bool operator==(const Intent&, const Intent&) = default;
};

struct Signed {
    types::NetworkId network = types::NetworkId::Mainnet;
    std::string nonce;
    std::vector<std::uint8_t> tx;  // the transaction's compact JSON text

    static types::Result<Signed, AirError> parse(std::string_view text);
    // The answer to `intent` carrying `tx`.
    static Signed answer(const Intent& intent, const ledger::Transaction& tx);
    std::string to_package() const;
    // The requesting side's check of an answer to the request it wrote;
    // `replay` keeps the last AIR_REPLAY_LIMIT accepted nonces, oldest first.
    types::Result<void, AirError> accept(std::string_view request_nonce, types::NetworkId wallet_network,
                                         std::deque<std::string>& replay) const;

    friend bool operator==(const Signed&, const Signed&) = default;
};

namespace air {

types::Result<AirFields, AirError> split_package(std::string_view text, std::string_view kind);
types::Result<std::string, AirError> take(const AirFields& fields, std::string_view name);
types::Result<std::uint64_t, AirError> number(std::string_view value, std::string_view name);
types::Result<std::string, AirError> nonce_from(std::string_view value);
types::Result<types::NetworkId, AirError> network_from(std::string_view value);
types::Result<void, AirError> refuse_unknown(const AirFields& fields, std::initializer_list<std::string_view> allowed);

// The display frames of a payload of 1 to AIR_MAX_PAYLOAD bytes.
types::Result<std::vector<std::string>, AirError> frames(std::string_view payload);

// Collects scanned frames of one transfer. A repeated frame is ignored; a
// finished or refused-as-foreign transfer is started again with reset().
struct FrameReader {
    std::string digest;
    std::size_t total = 0;
    std::map<std::size_t, std::string> chunks;  // position -> decoded bytes

    // The whole payload once every frame is in; IncompleteTransfer before.
    types::Result<std::string, AirError> add(std::string_view frame);
    void reset() noexcept;
};

}  // namespace air

}  // namespace wallet
