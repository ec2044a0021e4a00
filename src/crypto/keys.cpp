/*
 * Derives the wallet's two secret scalars from its seed and converts addresses and view keys to
 * and from text. The seed is hashed under two tags into the scan and spend secrets; an address
 * holds the public points of both, a view key the scan secret and the spend point. Both text forms
 * are a prefix followed by hex through put_hex and get_hex, but only the address has a checksum.
 * The decoders return a value only after its keys have passed the group's own decoding.
 */
#include "crypto/keys.h"

#include <algorithm>
#include <array>
#include <optional>

#include "crypto/hash.h"
#include "crypto/mnemonic.h"
#include "crypto/tags.h"
#include "types/hex.h"
#include "types/utf8.h"

namespace crypto {

namespace {

constexpr std::string_view ADDRESS_PREFIX = "cv1";
constexpr std::string_view VIEW_KEY_PREFIX = "cvview1";
constexpr std::size_t ADDRESS_KEY_BYTES = 64;
constexpr std::size_t ADDRESS_CHECKSUM_BYTES = 4;
constexpr char HEX_DIGITS[] = "0123456789abcdef";

// Writes two lowercase digits for each byte, high half first (0xaf becomes "af"), and no
// terminator. The caller must provide room for twice the input size.
void put_hex(std::span<const std::uint8_t> bytes, char* out) noexcept {
    for (const std::uint8_t b : bytes) {
        *out++ = HEX_DIGITS[b >> 4];
        *out++ = HEX_DIGITS[b & 0x0f];
    }
}

using types::hex_value;

// Decodes exactly out.size() bytes from twice as many digits of either case.
bool get_hex(std::string_view digits, std::span<std::uint8_t> out) noexcept {
    // This check keeps the indexing below in bounds and rejects odd digit counts. On a bad digit,
    // the bytes before it have already been written, so callers must discard the output on
    // failure.
    if (digits.size() != 2 * out.size()) return false;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int hi = hex_value(digits[2 * i]);
        const int lo = hex_value(digits[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        out[i] = static_cast<std::uint8_t>((hi << 4) | lo);
    }
    return true;
}

// Computed over the raw key bytes, scan first, and not over the text, so the case of the hex
// digits does not affect it. The first four digest bytes are kept.
std::array<std::uint8_t, ADDRESS_CHECKSUM_BYTES> address_checksum(
    std::span<const std::uint8_t, ADDRESS_KEY_BYTES> keys) noexcept {
    const types::Hash256 digest = hash_multi(tags::ADDR_CHECKSUM, {ByteView(keys)});
    std::array<std::uint8_t, ADDRESS_CHECKSUM_BYTES> c{};
    std::copy_n(digest.bytes.begin(), c.size(), c.begin());
    return c;
}

}  // namespace

std::string_view message(CryptoError e) noexcept {
    switch (e) {
        case CryptoError::Encrypt: return "encryption failed";
        case CryptoError::Decrypt: return "decryption failed";
        case CryptoError::BadAddress: return "malformed address";
        // U+2014 EM DASH, spelled as its UTF-8 bytes so no source charset can change it.
        case CryptoError::BadAddressChecksum: return "address checksum mismatch \xE2\x80\x94 check for a typo";
        case CryptoError::BadViewKey: return "malformed view key";
        case CryptoError::CommitmentMismatch: return "commitment does not open to the stated value";
    }
    // Reached only by a value outside the enumerators, such as a cast integer.
    return "unknown crypto error";
}

// ---- Address ---------------------------------------------------------------

std::string Address::encode() const {
    std::array<std::uint8_t, ADDRESS_KEY_BYTES> keys{};
    std::copy(scan.begin(), scan.end(), keys.begin());
    std::copy(spend.begin(), spend.end(), keys.begin() + 32);
    const auto checksum = address_checksum(keys);

    // 3 + 2·(64 + 4) = 139 characters: key digits start at offset 3, checksum digits at 131.
    std::string text(ADDRESS_PREFIX.size() + 2 * (ADDRESS_KEY_BYTES + ADDRESS_CHECKSUM_BYTES), '\0');
    std::copy(ADDRESS_PREFIX.begin(), ADDRESS_PREFIX.end(), text.begin());
    put_hex(keys, text.data() + ADDRESS_PREFIX.size());
    put_hex(checksum, text.data() + ADDRESS_PREFIX.size() + 2 * ADDRESS_KEY_BYTES);
    return text;
}

types::Result<Address, CryptoError> Address::decode(std::string_view text) {
    text = types::trim_white_space(text);
    if (text.size() < ADDRESS_PREFIX.size() || text.substr(0, ADDRESS_PREFIX.size()) != ADDRESS_PREFIX) {
        return types::fail(CryptoError::BadAddress);
    }
    // An odd digit count, a non-hex byte and a wrong decoded length all give
    // the same error, so one bounded decode of exactly 68 bytes settles them.
    std::array<std::uint8_t, ADDRESS_KEY_BYTES + ADDRESS_CHECKSUM_BYTES> raw{};
    if (!get_hex(text.substr(ADDRESS_PREFIX.size()), raw)) return types::fail(CryptoError::BadAddress);

    const std::span<const std::uint8_t, ADDRESS_KEY_BYTES> keys(raw.data(), ADDRESS_KEY_BYTES);
    const auto expected = address_checksum(keys);
    if (!std::equal(expected.begin(), expected.end(), raw.begin() + ADDRESS_KEY_BYTES)) {
        return types::fail(CryptoError::BadAddressChecksum);
    }

    Address a;
    std::copy_n(raw.begin(), 32, a.scan.begin());
    std::copy_n(raw.begin() + 32, 32, a.spend.begin());
    // A matching checksum shows only that the text is intact; the 32 bytes may still not encode a
    // point.
    if (!Point::decode(a.scan) || !Point::decode(a.spend)) return types::fail(CryptoError::BadAddress);
    return a;
}

std::string Address::short_form() const {
    // The encoding has a fixed length, so both cuts stay in range. The head is the prefix and
    // seven scan digits, the tail the last six checksum digits. The ellipsis takes three bytes,
    // which makes 19 bytes for 17 characters.
    const std::string full = encode();
    // U+2026 HORIZONTAL ELLIPSIS.
    return full.substr(0, 10) + "\xE2\x80\xA6" + full.substr(full.size() - 6);
}

// ---- WalletKeys ------------------------------------------------------------

WalletKeys WalletKeys::from_seed(std::span<const std::uint8_t, 32> seed) noexcept {
    WalletKeys keys;
    // The seed is stored first because both derivations read it from the new object. The tags keep
    // the two scalars apart, while the suffixes "0" and "1" produce the two halves of each wide
    // hash. Changing a tag or suffix would give every existing seed different keys and another
    // address.
    std::copy(seed.begin(), seed.end(), keys.seed.get().begin());
    keys.scan.get() = hash_to_scalar(tags::DERIVE_SCAN, {ByteView(keys.seed.get())}, "0", "1");
    keys.spend.get() = hash_to_scalar(tags::DERIVE_SPEND, {ByteView(keys.seed.get())}, "0", "1");
    return keys;
}

Address WalletKeys::address() const noexcept {
    return Address{Point::mul_base(scan.get()).encode(), Point::mul_base(spend.get()).encode()};
}

SecretBuffer WalletKeys::to_mnemonic() const { return mnemonic::from_entropy(seed.get()); }

void WalletKeys::zeroize() noexcept {
    wipe(seed.get().data(), seed.get().size());
    // Scalar exposes its bytes read-only, so it is wiped as a whole object; the 32-byte array is
    // its only member.
    wipe(&scan.get(), sizeof(Scalar));
    wipe(&spend.get(), sizeof(Scalar));
}

WalletKeys WalletKeys::clone() const noexcept { return WalletKeys{seed.clone(), scan.clone(), spend.clone()}; }

// ---- ViewKey ---------------------------------------------------------------

ViewKey ViewKey::from_keys(const WalletKeys& keys) noexcept {
    // The spend secret enters only as its public point, so the view key cannot give it back.
    return ViewKey{keys.scan.clone(), Point::mul_base(keys.spend.get()).encode()};
}

SecretBuffer ViewKey::encode() const {
    SecretBuffer text;
    // 7 + 128 characters: scan digits start at offset 7, spend digits at 71. The buffer has no
    // terminator, so readers must use its size, as as_text does.
    text.resize(VIEW_KEY_PREFIX.size() + 128);
    char* out = reinterpret_cast<char*>(text.data());
    std::copy(VIEW_KEY_PREFIX.begin(), VIEW_KEY_PREFIX.end(), out);
    put_hex(scan.get().bytes(), out + VIEW_KEY_PREFIX.size());
    put_hex(spend, out + VIEW_KEY_PREFIX.size() + 64);
    return text;
}

types::Result<ViewKey, CryptoError> ViewKey::decode(std::string_view text) {
    text = types::trim_white_space(text);
    // The exact length is settled before the text is cut, so both substr calls below stay in range
    // and each yields 64 characters.
    if (text.size() != VIEW_KEY_PREFIX.size() + 128 || text.substr(0, VIEW_KEY_PREFIX.size()) != VIEW_KEY_PREFIX) {
        return types::fail(CryptoError::BadViewKey);
    }
    SecretBytes32 scan_bytes;
    ViewKey key;
    if (!get_hex(text.substr(VIEW_KEY_PREFIX.size(), 64), scan_bytes.get()) ||
        !get_hex(text.substr(VIEW_KEY_PREFIX.size() + 64), key.spend)) {
        return types::fail(CryptoError::BadViewKey);
    }
    if (!Point::decode(key.spend)) return types::fail(CryptoError::BadViewKey);
    // Values at or above the group order are refused and not reduced, so two different byte
    // strings never load as the same scan secret.
    std::optional<Scalar> scan = Scalar::from_canonical(scan_bytes.get());
    if (!scan) return types::fail(CryptoError::BadViewKey);
    key.scan.get() = *scan;
    // The optional holds a plain Scalar, which does not wipe itself, so this second copy of the
    // secret is cleared by hand.
    wipe(&*scan, sizeof(Scalar));
    return key;
}

ViewKey ViewKey::clone() const noexcept { return ViewKey{scan.clone(), spend}; }

}  // namespace crypto
