// Payment requests: whom to pay, on which network, and optionally how much,
// with which memo, under which payee reference and by when.
//
// A request travels as a "corvantis:" URI or as a web payment link that
// carries the same URI percent-encoded behind PAYMENT_LINK_PREFIX. The
// reader treats both as hostile text: every limit is checked before the
// text is looked at further, and every refusal is one RequestError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "crypto/keys.h"
#include "types/network.h"
#include "types/result.h"

namespace wallet {

// The web wallet's payment page; the link limits below assume its 38 bytes.
// Parser and every writer use this one constant.
inline constexpr std::string_view PAYMENT_LINK_PREFIX = "https://wallet.corvantis.example/#pay=";
static_assert(PAYMENT_LINK_PREFIX.size() == 38);

inline constexpr std::size_t MAX_REQUEST_URI_BYTES = 2'048;
inline constexpr std::size_t MAX_PAYMENT_LINK_BYTES = 6'182;
inline constexpr std::size_t MAX_REQUEST_TEXT_CHARS = 64;

enum class RequestErrorKind : std::uint8_t {
    TooLong,
    WrongScheme,
    BadAddress,
    MissingNetwork,
    UnknownNetwork,  // text = the given network
    WrongNetwork,    // request, wallet
    BadAmount,
    AmountTooLarge,
    MemoTooLong,
    IdTooLong,
    BadExpiry,
    UnknownKey,    // text = the key as written
    DuplicateKey,  // text = the key
    BadEncoding,
};

struct RequestError {
    RequestErrorKind kind = RequestErrorKind::BadEncoding;
    std::string text;
    types::NetworkId request_network = types::NetworkId::Mainnet;
    types::NetworkId wallet_network = types::NetworkId::Mainnet;

    static RequestError of(RequestErrorKind k) { return RequestError{k, {}, {}, {}}; }
    static RequestError named(RequestErrorKind k, std::string t) { return RequestError{k, std::move(t), {}, {}}; }
    static RequestError wrong_network(types::NetworkId request, types::NetworkId wallet) {
        return RequestError{RequestErrorKind::WrongNetwork, {}, request, wallet};
    }

    std::string fmt() const;

    friend bool operator==(const RequestError&, const RequestError&) = default;
};

struct PaymentRequest {
    crypto::Address address;
    types::NetworkId network = types::NetworkId::Mainnet;
    std::optional<std::uint64_t> amount;
    std::string memo;
    std::string id;
    std::optional<std::uint64_t> expires;

    // The canonical URI; no limit is applied when writing.
    std::string to_uri() const;
    // PAYMENT_LINK_PREFIX followed by the encoded URI.
    std::string to_link() const;
    // Whether pasted or scanned text should be read as a request rather
    // than as a plain address.
    static bool is_candidate(std::string_view text);
    // A URI or a web payment link.
    static types::Result<PaymentRequest, RequestError> parse(std::string_view text);
    // The payer's check: a request for another network is refused.
    types::Result<void, RequestError> check_network(types::NetworkId wallet_network) const;

    friend bool operator==(const PaymentRequest&, const PaymentRequest&) = default;
};

namespace payment_request {

// Every byte outside the RFC 3986 unreserved set becomes "%XX" (upper case).
std::string encode_component(std::string_view text);
// "%XX" in either case becomes its byte; the result must be UTF-8.
types::Result<std::string, RequestError> decode_component(std::string_view text);

}  // namespace payment_request

}  // namespace wallet
