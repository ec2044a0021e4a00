/*
 * Turns payment requests into text and back, and words the reasons for refusing one. Writing goes
 * from to_uri to to_link, which escapes the finished URI as a whole; parse undoes these layers in
 * reverse, first the link and then each query value. Reading is strict: unknown or repeated keys,
 * needless escapes and loosely written numbers are refused instead of repaired, and the first
 * problem found ends the parse. The network must be named in the text, but comparing it with the
 * wallet's own is a separate step, check_network, which parse does not perform.
 */
#include "wallet/payment_request.h"

#include <string>

#include "types/utf8.h"

namespace wallet {

namespace {

using K = RequestErrorKind;

// The largest amount parse accepts, in darks; the bound itself is still allowed.
constexpr std::uint64_t MAX_AMOUNT = 9'000'000'000'000'000;

// Spelled out as ASCII ranges so the answer does not depend on the locale. Both the writer and the
// check for needless escapes use this set, so a change here alters which links and values are
// accepted.
bool is_unreserved(unsigned char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// Returns -1 for anything but a hex digit, so callers must test the sign before combining two
// digits.
int hex_value(unsigned char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Unicode scalar values of valid UTF-8: every byte that does not continue a
// character starts one.
std::size_t char_count(std::string_view text) noexcept {
    std::size_t n = 0;
    // Continuation bytes have the top bits 10. For the bytes C3 A9, which form one character, C3
    // counts and A9 does not, giving 1.
    for (char ch : text) n += (static_cast<unsigned char>(ch) & 0xC0) != 0x80 ? 1 : 0;
    return n;
}

// Folds only A to Z, leaving all other bytes to match exactly, so the result does not change with
// the locale.
bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto x = static_cast<unsigned char>(a[i]);
        auto y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

// One or more digits, no leading zero unless exactly "0", within 64 bits.
std::optional<std::uint64_t> canonical_decimal(std::string_view s) noexcept {
    // Refusing empty text and leading zeros leaves one spelling for each number: "7" passes, "07"
    // does not, and "0" alone does.
    if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    std::uint64_t v = 0;
    for (char ch : s) {
        if (ch < '0' || ch > '9') return std::nullopt;
        const auto d = static_cast<std::uint64_t>(ch - '0');
        // Tests for overflow before multiplying. With v at 1844674407370955161, a next digit of 5
        // gives exactly UINT64_MAX and passes, while 6 is refused.
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

// An escape that names an unreserved character must have been written plainly.
bool escapes_unreserved(std::string_view written) noexcept {
    // Expects text that decode_component has already accepted, so broken escapes need no handling
    // here. "%41" names the letter A and is reported, while "%20" names a space and is not.
    for (std::size_t i = 0; i + 2 < written.size(); ++i) {
        if (written[i] != '%') continue;
        const int hi = hex_value(static_cast<unsigned char>(written[i + 1]));
        const int lo = hex_value(static_cast<unsigned char>(written[i + 2]));
        if (hi >= 0 && lo >= 0 && is_unreserved(static_cast<unsigned char>(hi * 16 + lo))) return true;
    }
    return false;
}

std::string_view trimmed(std::string_view text) noexcept { return types::trim_white_space(text); }

}  // namespace

// The text member is inserted into the message only for the kinds that carry a network name or a
// key, and the two networks only for WrongNetwork.
std::string RequestError::fmt() const {
    switch (kind) {
        case K::TooLong: return "This payment request is too long to be genuine.";
        case K::WrongScheme: return "That is not a Corvantis payment request. It should begin with `corvantis:`.";
        case K::BadAddress: return "The address in this request is not a valid Corvantis address.";
        case K::MissingNetwork:
            return "This request does not say which network it is for. A Corvantis address looks the same on every "
                   "network, so without that it is impossible to tell real coins from test coins. Ask for a new "
                   "request.";
        case K::UnknownNetwork: return "This request names a network this wallet does not know: " + text + ".";
        case K::WrongNetwork:
            return "This request is for " + std::string(types::fmt(request_network)) + " and this wallet is on " +
                   std::string(types::fmt(wallet_network)) +
                   ". Paying it here would send the wrong kind of coin to an address that would accept it.";
        case K::BadAmount: return "The amount must be a whole number of darks, with no sign, decimal point or spaces.";
        case K::AmountTooLarge: return "The amount is larger than every coin that will ever exist.";
        case K::MemoTooLong: return "The memo is longer than 64 characters.";
        case K::IdTooLong: return "The invoice identifier is longer than 64 characters.";
        case K::BadExpiry: return "The expiry must be a whole number of seconds since 1970.";
        case K::UnknownKey:
            return "This request contains `" + text +
                   "`, which this wallet does not understand. It may be asking for something newer than this version "
                   "can honour, so nothing has been prepared. Update the wallet, or ask the payee for a plain request.";
        case K::DuplicateKey:
            return "This request gives `" + text + "` more than once, so what it asks for is ambiguous.";
        case K::BadEncoding: return "This request contains characters that cannot be decoded.";
    }
    // Reached only if kind holds a value outside the enumerators, since every case above returns.
    return "This request contains characters that cannot be decoded.";
}

namespace payment_request {

// Works on bytes, not characters, so one character of several bytes becomes several escapes. The
// upper-case digits matter: parse compares a link with this exact output.
std::string encode_component(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (is_unreserved(c)) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
    }
    return out;
}

types::Result<std::string, RequestError> decode_component(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        // An escape needs three bytes counting the percent sign, so this guards the two reads
        // below. Text ending in "%4" is refused here.
        if (text.size() - i < 3) return types::fail(RequestError::of(K::BadEncoding));
        const int hi = hex_value(static_cast<unsigned char>(text[i + 1]));
        const int lo = hex_value(static_cast<unsigned char>(text[i + 2]));
        if (hi < 0 || lo < 0) return types::fail(RequestError::of(K::BadEncoding));
        out.push_back(static_cast<char>(hi * 16 + lo));
        // Skips the two digits; the loop's own increment steps past the percent sign.
        i += 2;
    }
    // Checked on the whole result, because a character may be spread over several escapes and its
    // single bytes are not valid on their own.
    if (!types::is_valid_utf8(out)) return types::fail(RequestError::of(K::BadEncoding));
    return out;
}

}  // namespace payment_request

// The network is always written and comes first, so each later field can start with "&". Empty
// memo and id are left out and read back as empty, while an amount of 0 is written because it
// differs from no amount.
std::string PaymentRequest::to_uri() const {
    std::string out = "corvantis:";
    out += address.encode();
    out += "?network=";
    out += types::fmt(network);
    if (amount) out += "&amount=" + std::to_string(*amount);
    if (!memo.empty()) out += "&memo=" + payment_request::encode_component(memo);
    if (!id.empty()) out += "&id=" + payment_request::encode_component(id);
    if (expires) out += "&expires=" + std::to_string(*expires);
    return out;
}

std::string PaymentRequest::to_link() const {
    // Values inside the URI are escaped a second time here: a space in the memo is "%20" in the
    // URI and "%2520" in the link.
    return std::string(PAYMENT_LINK_PREFIX) + payment_request::encode_component(to_uri());
}

// Looks only at the start of the text and validates nothing, so parse can still refuse a
// candidate. The link prefix must match exactly, the scheme in any letter case.
bool PaymentRequest::is_candidate(std::string_view text) {
    const std::string_view t = trimmed(text);
    if (t.starts_with(PAYMENT_LINK_PREFIX)) return true;
    const std::size_t colon = t.find(':');
    return colon != std::string_view::npos && ascii_iequals(t.substr(0, colon), "corvantis");
}

types::Result<void, RequestError> PaymentRequest::check_network(types::NetworkId wallet_network) const {
    if (network != wallet_network) return types::fail(RequestError::wrong_network(network, wallet_network));
    return {};
}

// Strips the link layer if there is one, then checks the scheme, the address and each query field
// in turn. An expiry is only read here, not compared with the current time.
types::Result<PaymentRequest, RequestError> PaymentRequest::parse(std::string_view text) {
    std::string_view uri = trimmed(text);
    // Declared outside the branch because uri becomes a view into it and is used until the end of
    // the method.
    std::string decoded_link;
    if (uri.starts_with(PAYMENT_LINK_PREFIX)) {
        // Bounds the work before decoding. The limit is 38 bytes of prefix plus 3 times 2048, the
        // length of the longest permitted URI with every byte escaped.
        if (uri.size() > MAX_PAYMENT_LINK_BYTES) return types::fail(RequestError::of(K::TooLong));
        const std::string_view rest = uri.substr(PAYMENT_LINK_PREFIX.size());
        auto decoded = payment_request::decode_component(rest);
        if (!decoded) return types::fail(std::move(decoded).error());
        // Only the canonical encoding is accepted, so one request has one link.
        if (payment_request::encode_component(*decoded) != rest) return types::fail(RequestError::of(K::BadEncoding));
        if (decoded->size() > MAX_REQUEST_URI_BYTES) return types::fail(RequestError::of(K::TooLong));
        decoded_link = std::move(*decoded);
        uri = decoded_link;
    } else if (uri.size() > MAX_REQUEST_URI_BYTES) {
        return types::fail(RequestError::of(K::TooLong));
    }

    const std::size_t colon = uri.find(':');
    if (colon == std::string_view::npos || !ascii_iequals(uri.substr(0, colon), "corvantis")) {
        return types::fail(RequestError::of(K::WrongScheme));
    }
    const std::string_view rest = uri.substr(colon + 1);
    const std::size_t qmark = rest.find('?');
    // Without a question mark, qmark is npos and substr takes all the rest as the address. The
    // query is then empty, and the request fails later for want of a network.
    const std::string_view address_part = rest.substr(0, qmark);
    const std::string_view query = qmark == std::string_view::npos ? std::string_view{} : rest.substr(qmark + 1);

    auto address = crypto::Address::decode(trimmed(address_part));
    if (!address) return types::fail(RequestError::of(K::BadAddress));

    PaymentRequest req;
    req.address = *address;
    // Kept apart from req.network, which already has a default and so could not show whether the
    // text named one.
    std::optional<types::NetworkId> network;
    // An empty memo or id is allowed, so emptiness cannot reveal a repeated key; these flags do.
    bool have_memo = false;
    bool have_id = false;

    std::size_t pos = 0;
    // The bound includes query.size() so that the last piece is handled too; pos then moves past
    // the end and stops the loop. Empty pieces, as from "a=1&&b=2" or a trailing "&", are skipped.
    while (pos <= query.size()) {
        const std::size_t amp = query.find('&', pos);
        const std::size_t end = amp == std::string_view::npos ? query.size() : amp;
        const std::string_view piece = query.substr(pos, end - pos);
        pos = end + 1;
        if (piece.empty()) continue;
        const std::size_t eq = piece.find('=');
        // Keys are compared as written and never decoded, so an escaped spelling of a known key
        // counts as unknown. A key without "=" gets an empty value, which for amount means
        // BadAmount.
        const std::string_view key = piece.substr(0, eq);
        const std::string_view written = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);

        auto value = payment_request::decode_component(written);
        if (!value) return types::fail(std::move(value).error());
        if (escapes_unreserved(written)) return types::fail(RequestError::of(K::BadEncoding));

        if (key == "amount") {
            if (req.amount) return types::fail(RequestError::named(K::DuplicateKey, "amount"));
            const auto n = canonical_decimal(*value);
            if (!n) return types::fail(RequestError::of(K::BadAmount));
            if (*n > MAX_AMOUNT) return types::fail(RequestError::of(K::AmountTooLarge));
            req.amount = *n;
        } else if (key == "network") {
            if (network) return types::fail(RequestError::named(K::DuplicateKey, "network"));
            network = types::parse_network(*value);
            if (!network) return types::fail(RequestError::named(K::UnknownNetwork, *value));
        } else if (key == "expires") {
            if (req.expires) return types::fail(RequestError::named(K::DuplicateKey, "expires"));
            const auto n = canonical_decimal(*value);
            if (!n) return types::fail(RequestError::of(K::BadExpiry));
            req.expires = *n;
        } else if (key == "memo") {
            if (have_memo) return types::fail(RequestError::named(K::DuplicateKey, "memo"));
            // Counts characters, not bytes, so 64 two-byte characters pass although they take 128
            // bytes.
            if (char_count(*value) > MAX_REQUEST_TEXT_CHARS) return types::fail(RequestError::of(K::MemoTooLong));
            have_memo = true;
            req.memo = std::move(*value);
        } else if (key == "id") {
            if (have_id) return types::fail(RequestError::named(K::DuplicateKey, "id"));
            if (char_count(*value) > MAX_REQUEST_TEXT_CHARS) return types::fail(RequestError::of(K::IdTooLong));
            have_id = true;
            req.id = std::move(*value);
        } else {
            // Refused instead of ignored, so the payer never acts on a request that was only
            // partly understood.
            return types::fail(RequestError::named(K::UnknownKey, std::string(key)));
        }
    }
    if (!network) return types::fail(RequestError::of(K::MissingNetwork));
    req.network = *network;
    return req;
}

}  // namespace wallet
