/*
 * Carries payment requests and their signed answers between wallets as text packages, and cuts
 * payloads into frames that can be joined again. A request goes from Intent::make through
 * to_package and Intent::parse to Wallet::prepare_air_payment, which signs it; the answer goes
 * back through Signed::answer, to_package and Signed::parse to Signed::accept. The nonce ties the
 * two halves together. The signing side remembers its answers in db.air_signed, while the
 * accepting side keeps used nonces in a deque owned by the caller. Parsing is strict throughout:
 * missing, repeated and unknown fields are errors.
 */
#include "wallet/air.h"

#include <sodium.h>

#include <algorithm>

#include "codec/json/read.h"
#include "codec/json/writer.h"
#include "codec/records/records.h"
#include "codec/try.h"
#include "crypto/hash.h"
#include "crypto/secret.h"
#include "crypto/tags.h"
#include "storage/datadir.h"
#include "types/hex.h"
#include "types/utf8.h"
#include "wallet/wallet.h"

namespace wallet {

namespace {

using K = AirErrorKind;

// Intent::parse holds amount and fee to this limit separately; a value equal to it still passes.
constexpr std::uint64_t MAX_AMOUNT = 9'000'000'000'000'000;
constexpr std::uint64_t RELAY_FLOOR_MIN = 100'000;
constexpr std::uint64_t RELAY_FLOOR_PER_OUTPUT = 10'000;
// The format version is part of the prefix, so a frame of another version is reported as
// unreadable and not as an unknown version. It ends in a bar, which leaves exactly four fields for
// FrameReader::add to split.
constexpr std::string_view FRAME_PREFIX = "corvantis-air:frame:1|";

std::string net(types::NetworkId n) { return std::string(types::fmt(n)); }

// Returns -1 for anything that is not a hex digit, so callers must test the sign before using the
// value.
int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Hex of either case and even length, or nothing.
std::optional<std::string> decode_hex(std::string_view hex) {
    // Empty input has even length and yields an empty string, not a failure; callers that need
    // content test for that themselves.
    if (hex.size() % 2 != 0) return std::nullopt;
    std::string out(hex.size() / 2, '\0');
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int hi = hex_value(hex[2 * i]);
        const int lo = hex_value(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // "4F" becomes 4 * 16 + 15 = 79.
        out[i] = static_cast<char>(hi * 16 + lo);
    }
    return out;
}

std::string lower_hex(std::string_view bytes) {
    return types::to_hex(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

// One or more digits, no leading zero unless exactly "0", within 64 bits.
std::optional<std::uint64_t> canonical_decimal(std::string_view s) noexcept {
    // Refusing leading zeros leaves one spelling per number: "0" and "7" pass, "07" does not.
    if (s.empty() || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    std::uint64_t v = 0;
    for (char ch : s) {
        if (ch < '0' || ch > '9') return std::nullopt;
        const auto d = static_cast<std::uint64_t>(ch - '0');
        // Tests for overflow before multiplying. With v at 1844674407370955161 a next digit of 5
        // just reaches the 64-bit maximum and passes, while 6 lowers the bound by one and is
        // refused.
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

// The package version: unsigned 32-bit decimal, a leading "+" allowed.
std::optional<std::uint32_t> version_number(std::string_view s) noexcept {
    // Looser than canonical_decimal: "1", "+1" and "01" all mean version 1. A lone "+" is empty
    // after this step and is refused.
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char ch : s) {
        if (ch < '0' || ch > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(ch - '0');
        // Checked after each digit, so v is at most the 32-bit maximum before the next
        // multiplication and cannot overflow 64 bits.
        if (v > UINT32_MAX) return std::nullopt;
    }
    return static_cast<std::uint32_t>(v);
}

// frames writes this digest into its output and FrameReader::add computes it again over the joined
// payload, so both ends must keep the same tag. The result is lower-case hex, which lets them be
// compared as strings.
std::string air_digest(std::string_view payload) {
    const types::Hash256 h = crypto::hash_multi(
        crypto::tags::AIR, {crypto::ByteView(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size())});
    return types::to_hex(h.bytes.data(), h.bytes.size());
}

// The kind travels as a number in a, and the message is formatted now because the numbers and
// networks inside the AirError are not carried over separately.
WalletError from_air(const AirError& e) {
    WalletError w = WalletError::of(WalletErrorKind::Air);
    w.a = static_cast<std::uint64_t>(e.kind);
    w.text = e.fmt();
    return w;
}

// The larger of a flat minimum and a charge per output: 2 outputs give 20000 and so the minimum of
// 100000, 12 outputs give 120000. A product that would overflow becomes the largest value instead
// of wrapping to a small one.
std::uint64_t relay_floor(std::size_t outputs) noexcept {
    const std::uint64_t n = outputs;
    const std::uint64_t per = n > UINT64_MAX / RELAY_FLOOR_PER_OUTPUT ? UINT64_MAX : n * RELAY_FLOOR_PER_OUTPUT;
    return std::max(RELAY_FLOOR_MIN, per);
}

}  // namespace

// What a, b and text mean depends on the kind: for Expired they are the expiry and the current
// time, for IncompleteTransfer the frames held and the frames needed. Whoever creates an error
// must fill the ones its case prints.
std::string AirError::fmt() const {
    switch (kind) {
        case K::NotAnAirPackage:
            return "That is not an offline payment package. It should begin with `corvantis-air:`.";
        case K::UnknownVersion:
            return "This package is version " + std::to_string(a) +
                   ", which this wallet does not know. A newer version may mean something different by the same "
                   "words, so it is refused rather than half-understood.";
        case K::UnknownKind: return "This package says it is a `" + text + "`, which this wallet does not handle.";
        case K::MissingField:
            return "This package does not say `" + text +
                   "`, and that is not something a wallet may assume. Ask for a new one.";
        case K::UnknownField:
            return "This package contains `" + text +
                   "`, which this wallet does not understand. It may be asking for something newer than this version "
                   "can honour, so nothing was prepared.";
        case K::RepeatedField:
            return "This package gives `" + text + "` more than once, so what it asks for is ambiguous.";
        case K::BadAddress: return "The address in this package is not a valid Corvantis address.";
        case K::BadNumber: return "`" + text + "` must be a whole number, with no sign, decimal point or spaces.";
        case K::AmountTooLarge: return "That is more CORVA than will ever exist.";
        case K::WrongNetwork:
            return "This package is for " + net(package_network) + " and this wallet is on " + net(wallet_network) +
                   ". Signing it here would spend the wrong kind of coin, and the address cannot warn you — `cv1…` is "
                   "the same string on every network.";
        case K::Expired:
            return "This request expired at " + std::to_string(a) + " and it is now " + std::to_string(b) +
                   ". The fee it names was chosen for a chain height that has passed. Ask for a new one.";
        case K::ReplayedNonce:
            return "This package has been used already. Broadcasting it again would not send a second payment — it "
                   "would re-send the same one — but a wallet that accepted it twice could not tell you which. Nothing "
                   "was done.";
        case K::NonceMismatch:
            return "This signed transaction answers a different request than the one it was matched with. Nothing "
                   "was broadcast.";
        case K::PayloadTooLarge: return "This package is " + std::to_string(a) + " bytes, more than Air carries.";
        case K::PayloadEmpty: return "There is nothing in this package.";
        case K::BadFrame: return "That is not a readable frame.";
        case K::FrameFromAnotherTransfer:
            return "That frame belongs to a different transfer. Scanning two at once would splice them together, so "
                   "it was refused.";
        case K::TooManyFrames: return "A transfer of " + std::to_string(a) + " frames is more than Air carries.";
        case K::IncompleteTransfer: return std::to_string(a) + " of " + std::to_string(b) + " frames so far.";
        case K::DigestMismatch:
            return "The frames are all here but do not add up to what was sent. Something was misread. Start the "
                   "scan again.";
    }
    // Reached only when kind holds a value that none of the cases name.
    return "That is not a readable frame.";
}

namespace air {

// Takes apart prefix, kind, ':', version, '|' and then key=value segments separated by bars. It
// checks only the shape; which fields must exist and what they mean is left to Intent::parse and
// Signed::parse.
types::Result<AirFields, AirError> split_package(std::string_view text, std::string_view kind) {
    std::string_view t = types::trim_white_space(text);
    if (!t.starts_with(AIR_PREFIX)) return types::fail(AirError::of(K::NotAnAirPackage));
    t.remove_prefix(AIR_PREFIX.size());
    const std::size_t colon = t.find(':');
    if (colon == std::string_view::npos) return types::fail(AirError::of(K::NotAnAirPackage));
    const std::string_view got_kind = t.substr(0, colon);
    // Tested before the version, so a signed answer given to the request parser is reported as the
    // wrong kind.
    if (got_kind != kind) return types::fail(AirError::named(K::UnknownKind, std::string(got_kind)));
    t.remove_prefix(colon + 1);
    const std::size_t bar = t.find('|');
    if (bar == std::string_view::npos) return types::fail(AirError::of(K::NotAnAirPackage));
    const auto version = version_number(t.substr(0, bar));
    // A version that is no number means this is not a package at all; a readable number other than
    // 1 gets the separate unknown-version error.
    if (!version) return types::fail(AirError::of(K::NotAnAirPackage));
    if (*version != 1) return types::fail(AirError::of(K::UnknownVersion, *version));
    t.remove_prefix(bar + 1);

    AirFields fields;
    while (!t.empty()) {
        // The last segment has no bar after it, so npos is cut down to the end of the text.
        const std::size_t end = std::min(t.find('|'), t.size());
        const std::string_view segment = t.substr(0, end);
        t.remove_prefix(end == t.size() ? end : end + 1);
        // Doubled and trailing bars leave empty segments, which carry nothing and are skipped.
        if (segment.empty()) continue;
        // Splits at the first '=', so "a=b=c" gives the key "a" and the value "b=c".
        const std::size_t eq = segment.find('=');
        if (eq == std::string_view::npos) return types::fail(AirError::of(K::NotAnAirPackage));
        std::string key(segment.substr(0, eq));
        // A repeat is refused even if both values agree, so no rule is needed for which one would
        // win.
        if (fields.contains(key)) return types::fail(AirError::named(K::RepeatedField, std::move(key)));
        fields.emplace(std::move(key), std::string(segment.substr(eq + 1)));
    }
    return fields;
}

// Both parsers fetch their fields through this, so an absent field is always an error that names
// it and never a default.
types::Result<std::string, AirError> take(const AirFields& fields, std::string_view name) {
    const auto it = fields.find(name);
    if (it == fields.end()) return types::fail(AirError::named(K::MissingField, std::string(name)));
    return it->second;
}

types::Result<std::uint64_t, AirError> number(std::string_view value, std::string_view name) {
    const auto n = canonical_decimal(value);
    if (!n) return types::fail(AirError::named(K::BadNumber, std::string(name)));
    return *n;
}

// Lowers the digits so that each nonce has one spelling, because later lookups and matches are
// plain string comparisons. FrameReader::add uses it for the frame digest as well.
types::Result<std::string, AirError> nonce_from(std::string_view value) {
    if (value.size() != 64 || !std::all_of(value.begin(), value.end(), [](char c) { return hex_value(c) >= 0; })) {
        return types::fail(AirError::named(K::BadNumber, "nonce"));
    }
    std::string out(value);
    // In ASCII a lower-case letter lies 32 above its capital: 'A' is 65 and 'a' is 97.
    for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'F' ? c + 32 : c);
    return out;
}

// A name that parse_network does not know is reported like an absent one; no network is assumed in
// its place.
types::Result<types::NetworkId, AirError> network_from(std::string_view value) {
    const auto n = types::parse_network(value);
    if (!n) return types::fail(AirError::named(K::MissingField, "network"));
    return *n;
}

// Keeps a wallet from acting on a request whose extra terms it would otherwise silently ignore.
types::Result<void, AirError> refuse_unknown(const AirFields& fields, std::initializer_list<std::string_view> allowed) {
    for (const auto& [key, value] : fields) {
        if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) {
            return types::fail(AirError::named(K::UnknownField, key));
        }
    }
    return {};
}

types::Result<std::vector<std::string>, AirError> frames(std::string_view payload) {
    // An empty payload would give zero frames, and a reader would have nothing to complete.
    if (payload.empty()) return types::fail(AirError::of(K::PayloadEmpty));
    if (payload.size() > AIR_MAX_PAYLOAD) return types::fail(AirError::of(K::PayloadTooLarge, payload.size()));
    const std::string digest = air_digest(payload);
    // Rounds up, so a payload one byte longer than a chunk takes two frames. The size limit above
    // keeps the addition from overflowing.
    const std::size_t n = (payload.size() + AIR_CHUNK_BYTES - 1) / AIR_CHUNK_BYTES;
    if (n > AIR_MAX_FRAMES) return types::fail(AirError::of(K::TooManyFrames, n));
    std::vector<std::string> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        // substr stops at the end of the payload, so the last chunk may be shorter.
        const std::string_view chunk = payload.substr(i * AIR_CHUNK_BYTES, AIR_CHUNK_BYTES);
        // Positions count from 1. Each frame repeats the digest and the total, so the reader can
        // start with any of them.
        out.push_back(std::string(FRAME_PREFIX) + digest + "|" + std::to_string(i + 1) + "|" + std::to_string(n) + "|" +
                      lower_hex(chunk));
    }
    return out;
}

// A total of 0 is the mark for "no transfer running" that add tests.
void FrameReader::reset() noexcept {
    digest.clear();
    total = 0;
    chunks.clear();
}

// Feeds one scanned frame into the transfer. The payload comes back only with the frame that
// completes it; until then the answer is IncompleteTransfer, which reports progress and calls for
// the next frame.
types::Result<std::string, AirError> FrameReader::add(std::string_view frame) {
    std::string_view t = types::trim_white_space(frame);
    if (!t.starts_with(FRAME_PREFIX)) return types::fail(AirError::of(K::BadFrame));
    t.remove_prefix(FRAME_PREFIX.size());
    std::string_view parts[4];
    for (std::size_t k = 0; k < 3; ++k) {
        const std::size_t bar = t.find('|');
        if (bar == std::string_view::npos) return types::fail(AirError::of(K::BadFrame));
        parts[k] = t.substr(0, bar);
        t.remove_prefix(bar + 1);
    }
    // The rest is taken whole, so a surplus bar ends up in the hex part and makes decode_hex
    // refuse the frame.
    parts[3] = t;
    const auto nonce = nonce_from(parts[0]);  // the same 64-hex form
    const auto i = canonical_decimal(parts[1]);
    const auto n = canonical_decimal(parts[2]);
    auto chunk = decode_hex(parts[3]);
    if (!nonce || !i || !n || !chunk || chunk->empty() || chunk->size() > AIR_CHUNK_BYTES) {
        return types::fail(AirError::of(K::BadFrame));
    }
    // Together with the chunk size limit above, this bounds how much one transfer can make the
    // reader hold.
    if (*n > AIR_MAX_FRAMES) return types::fail(AirError::of(K::TooManyFrames, *n));
    // Also rules out a total of 0, since no position is both at least 1 and at most 0. That keeps
    // 0 free as the mark for an idle reader.
    if (*i < 1 || *i > *n) return types::fail(AirError::of(K::BadFrame));

    // The first good frame fixes the digest and the total. A frame that differs in either is
    // refused, and the chunks gathered so far stay, so the scan can go on.
    if (total == 0) {
        digest = *nonce;
        total = static_cast<std::size_t>(*n);
    } else if (digest != *nonce || total != *n) {
        return types::fail(AirError::of(K::FrameFromAnotherTransfer));
    }
    chunks.emplace(static_cast<std::size_t>(*i), std::move(*chunk));
    // Positions lie between 1 and total, so with one entry for each position the transfer is
    // complete exactly when the count reaches total.
    if (chunks.size() < total) return types::fail(AirError::of(K::IncompleteTransfer, chunks.size(), total));

    std::string payload;
    // Relies on chunks being walked in order of position, whatever order the frames were scanned
    // in.
    for (const auto& [pos, bytes] : chunks) payload += bytes;
    // Must be worked out before reset, which clears the digest. The reset then happens for good
    // and bad results alike, so the next frame starts a new transfer.
    const bool matches = air_digest(payload) == digest;
    reset();
    if (!matches) return types::fail(AirError::of(K::DigestMismatch));
    return payload;
}

}  // namespace air

// Returns nothing only when libsodium cannot be initialised. Amounts are not checked here; one
// above the limit is refused when the package is parsed.
std::optional<Intent> Intent::make(types::NetworkId network, const crypto::Address& to, std::uint64_t amount,
                                   std::uint64_t fee, std::uint64_t tip, std::uint64_t now) {
    std::array<std::uint8_t, 32> nonce{};
    // libsodium has to be initialised before its random bytes may be used.
    if (!crypto::sodium_ready()) return std::nullopt;
    randombytes_buf(nonce.data(), nonce.size());
    Intent in;
    in.network = network;
    in.to = to;
    in.amount = amount;
    in.fee = fee;
    in.tip = tip;
    in.nonce = types::to_hex(nonce.data(), nonce.size());
    // Near the top of the range the sum would wrap to a time long past, so the expiry stops at the
    // maximum.
    in.expires = now > UINT64_MAX - AIR_INTENT_LIFETIME ? UINT64_MAX : now + AIR_INTENT_LIFETIME;
    return in;
}

// Fields may stand in any order in the text. The order of the checks here only decides which error
// is reported when several apply.
types::Result<Intent, AirError> Intent::parse(std::string_view text) {
    auto fields = air::split_package(text, "intent");
    if (!fields) return types::fail(std::move(fields).error());
    Intent in;
    {
        auto v = air::take(*fields, "network");
        if (!v) return types::fail(std::move(v).error());
        auto n = air::network_from(*v);
        if (!n) return types::fail(std::move(n).error());
        in.network = *n;
    }
    {
        auto v = air::take(*fields, "to");
        if (!v) return types::fail(std::move(v).error());
        auto a = crypto::Address::decode(*v);
        if (!a) return types::fail(AirError::of(K::BadAddress));
        in.to = *a;
    }
    // Each name is paired with a pointer into the result, so the three numbers share one path and
    // an error names the right field.
    for (auto [name, slot] :
         {std::pair<std::string_view, std::uint64_t*>{"amount", &in.amount}, {"fee", &in.fee}, {"tip", &in.tip}}) {
        auto v = air::take(*fields, name);
        if (!v) return types::fail(std::move(v).error());
        auto n = air::number(*v, name);
        if (!n) return types::fail(std::move(n).error());
        *slot = *n;
    }
    {
        auto v = air::take(*fields, "nonce");
        if (!v) return types::fail(std::move(v).error());
        auto n = air::nonce_from(*v);
        if (!n) return types::fail(std::move(n).error());
        in.nonce = std::move(*n);
    }
    {
        auto v = air::take(*fields, "expires");
        if (!v) return types::fail(std::move(v).error());
        auto n = air::number(*v, "expires");
        if (!n) return types::fail(std::move(n).error());
        in.expires = *n;
    }
    if (in.amount > MAX_AMOUNT || in.fee > MAX_AMOUNT) return types::fail(AirError::of(K::AmountTooLarge));
    // These must match the keys to_package writes: a field added there but not here would make the
    // wallet refuse its own packages.
    CV_TRY(air::refuse_unknown(*fields, {"network", "to", "amount", "fee", "tip", "nonce", "expires"}));
    return in;
}

// The fixed field order and plain decimals give equal intents equal text, which
// prepare_air_payment relies on when it compares a repeated request with the stored one.
std::string Intent::to_package() const {
    return "corvantis-air:intent:1|network=" + net(network) + "|to=" + to.encode() +
           "|amount=" + std::to_string(amount) + "|fee=" + std::to_string(fee) + "|tip=" + std::to_string(tip) +
           "|nonce=" + nonce + "|expires=" + std::to_string(expires);
}

// Checks the envelope and the size of the transaction bytes, but does not decode the transaction
// itself.
types::Result<Signed, AirError> Signed::parse(std::string_view text) {
    auto fields = air::split_package(text, "signed");
    if (!fields) return types::fail(std::move(fields).error());
    Signed s;
    {
        auto v = air::take(*fields, "tx");
        if (!v) return types::fail(std::move(v).error());
        auto bytes = decode_hex(*v);
        if (!bytes) return types::fail(AirError::of(K::BadFrame));
        if (bytes->empty()) return types::fail(AirError::of(K::PayloadEmpty));
        if (bytes->size() > AIR_MAX_PAYLOAD) return types::fail(AirError::of(K::PayloadTooLarge, bytes->size()));
        s.tx.assign(bytes->begin(), bytes->end());
    }
    CV_TRY(air::refuse_unknown(*fields, {"network", "nonce", "tx"}));
    {
        auto v = air::take(*fields, "network");
        if (!v) return types::fail(std::move(v).error());
        auto n = air::network_from(*v);
        if (!n) return types::fail(std::move(n).error());
        s.network = *n;
    }
    {
        auto v = air::take(*fields, "nonce");
        if (!v) return types::fail(std::move(v).error());
        auto n = air::nonce_from(*v);
        if (!n) return types::fail(std::move(n).error());
        s.nonce = std::move(*n);
    }
    return s;
}

// Copies network and nonce from the request, since accept matches the answer by these two. The
// transaction is kept as the bytes of its JSON text.
Signed Signed::answer(const Intent& intent, const ledger::Transaction& tx) {
    const std::string json = codec::json::to_text(tx);
    Signed s;
    s.network = intent.network;
    s.nonce = intent.nonce;
    s.tx.assign(json.begin(), json.end());
    return s;
}

std::string Signed::to_package() const {
    // Hex doubles the transaction, so a package is more than twice as long as the JSON it carries.
    return "corvantis-air:signed:1|network=" + net(network) + "|nonce=" + nonce +
           "|tx=" + types::to_hex(tx.data(), tx.size());
}

// The nonce is recorded only after all three checks pass, so an answer refused for its network or
// nonce does not use anything up.
types::Result<void, AirError> Signed::accept(std::string_view request_nonce, types::NetworkId wallet_network,
                                             std::deque<std::string>& replay) const {
    if (network != wallet_network) return types::fail(AirError::wrong_network(network, wallet_network));
    if (nonce != request_nonce) return types::fail(AirError::of(K::NonceMismatch));
    if (std::find(replay.begin(), replay.end(), nonce) != replay.end()) {
        return types::fail(AirError::of(K::ReplayedNonce));
    }
    while (replay.size() >= AIR_REPLAY_LIMIT) replay.pop_front();
    // The loop above makes room by dropping the oldest entries first, so a nonce that has been
    // pushed out is no longer recognised as used.
    replay.push_back(nonce);
    return {};
}

// Signs a request and remembers the answer under its nonce. The work is done on a copy of the
// wallet that replaces this one only at the end, so a failure before that leaves no half-recorded
// payment behind.
types::Result<ledger::Transaction, WalletError> Wallet::prepare_air_payment(const Intent& given, std::uint64_t maturity,
                                                                            std::uint64_t now) {
    using WK = WalletErrorKind;
    const std::string canonical = given.to_package();
    // Writes the intent out and parses it again, so one built in memory passes the same checks as
    // one that arrived as text.
    auto reread = Intent::parse(canonical);
    if (!reread) return types::fail(from_air(reread.error()));
    const Intent& intent = *reread;
    if (intent.network != network) return types::fail(from_air(AirError::wrong_network(intent.network, network)));
    // A request is still good in the very second it expires: expires 100 passes with now 100 and
    // fails with now 101.
    if (intent.expires < now) return types::fail(from_air(AirError::of(K::Expired, intent.expires, now)));

    // Repeating a request returns the stored transaction, so a retry cannot pay twice; the same
    // nonce with other terms is refused. This stands before the history limit, so known requests
    // are still answered when the history is full, though not once they have expired.
    if (const auto it = db.air_signed.find(intent.nonce); it != db.air_signed.end()) {
        if (it->second.intent != canonical) return types::fail(WalletError::of(WK::AirNonceReused));
        auto tx = codec::json::from_text<ledger::Transaction>(it->second.raw);
        if (!tx) return types::fail(WalletError::with_cause(WK::InvalidState, tx.error().message()));
        return std::move(*tx);
    }
    // Old entries are not dropped to make room, because a forgotten nonce could be signed a second
    // time with new inputs.
    if (db.air_signed.size() >= AIR_SIGNED_LIMIT) return types::fail(WalletError::of(WK::AirHistoryFull));
    if (intent.to == address()) return types::fail(WalletError::of(WK::OwnAddress));

    // The copy is made by exporting and importing the state, and the exported buffer goes away
    // when the lambda returns.
    auto copy = [&]() -> types::Result<Wallet, WalletError> {
        const crypto::SecretBuffer state = export_state();
        if (state.size() > MAX_STATE_BYTES) return types::fail(WalletError::of(WK::StateTooLarge));
        return Wallet::import_own_state(crypto::as_text(state));
    }();
    if (!copy) return types::fail(std::move(copy).error());

    auto tx = copy->create_payment_at(intent.to, intent.amount, intent.fee, "", intent.tip, maturity);
    if (!tx) return types::fail(std::move(tx).error());
    // The floor depends on the number of outputs, which is known only once the payment has been
    // built. When the fee is too low, the copy is simply discarded.
    const std::uint64_t floor = relay_floor(tx->outputs.size());
    if (intent.fee < floor) {
        WalletError e = WalletError::of(WK::AirFeeBelowRelay);
        e.a = intent.fee;
        e.b = floor;
        return types::fail(std::move(e));
    }
    // An answer that cannot be shown as frames can never leave this machine;
    // recording it would lock its inputs for a payment nobody can send.
    const std::size_t answer_bytes = Signed::answer(intent, *tx).to_package().size();
    if (answer_bytes > AIR_MAX_PAYLOAD) return types::fail(from_air(AirError::of(K::PayloadTooLarge, answer_bytes)));

    CV_TRY(copy->record_send_at(*tx, intent.amount, "", storage::now_unix()));
    AirSignature sig;
    sig.intent = canonical;
    sig.raw = codec::json::to_text(*tx);
    // Stored in the same copy as the send record, so adopting the copy takes over both or neither.
    copy->db.air_signed.emplace(intent.nonce, std::move(sig));
    // The transaction is handed out only after this succeeds, so the caller never gets one that
    // the wallet has not recorded.
    CV_TRY(adopt_scan_state(std::move(*copy)));
    return std::move(*tx);
}

}  // namespace wallet
