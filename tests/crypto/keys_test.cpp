/*
 * Checks how a seed becomes wallet keys, how secrets are wiped, and how addresses and view keys
 * turn into text and back. Seeds are fixed, so a failure repeats, and the expected secrets and
 * checksums are rebuilt here from hash and curve primitives. The wiping tests place key holders in
 * buffers that outlive them and read the bytes after destruction. The text tests encode a value,
 * vary or damage the text, and check the decoded value or the exact error.
 */
#include "crypto/keys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <new>
#include <string>

#include "crypto/hash.h"
#include "crypto/mnemonic.h"

namespace crypto {
namespace {

Bytes32 seed_of(std::uint8_t fill) {
    Bytes32 s;
    s.fill(fill);
    return s;
}

// Hashes the seed twice under one tag, with a last part of "0" and then "1", and reduces the
// joined 64 bytes to a scalar. Reducing 512 bits leaves almost no bias towards small values, which
// a single 32-byte hash would not ensure.
Scalar wide_hash(std::string_view tag, const Bytes32& seed) {
    const types::Hash256 h0 = hash_multi(tag, {ByteView(seed), bytes_of("0")});
    const types::Hash256 h1 = hash_multi(tag, {ByteView(seed), bytes_of("1")});
    std::array<std::uint8_t, 64> wide{};
    // The order of the halves matters: with h1 first, the reduction would give a different scalar.
    std::copy(h0.bytes.begin(), h0.bytes.end(), wide.begin());
    std::copy(h1.bytes.begin(), h1.bytes.end(), wide.begin() + 32);
    return Scalar::reduce_wide(wide);
}

// Reads through volatile so that memory whose object has been destroyed is
// really read back, not assumed indeterminate and optimised away.
bool all_zero(const void* p, std::size_t n) {
    const volatile unsigned char* b = static_cast<const volatile unsigned char*>(p);
    unsigned char any = 0;
    // Each byte is or-ed in, so one nonzero bit anywhere makes the result false. A length of zero
    // gives true.
    for (std::size_t i = 0; i < n; ++i) any = static_cast<unsigned char>(any | b[i]);
    return any == 0;
}

// Flips one hex digit of the text at `pos` to another valid digit.
std::string flip_digit(std::string text, std::size_t pos) {
    // A '0' becomes '1' and any other digit becomes '0', so the text always changes while staying
    // valid hex.
    text[pos] = text[pos] == '0' ? '1' : '0';
    return text;
}

// ---- derivation ------------------------------------------------------------

TEST(WalletKeys, DerivesBothSecretsFromTheSeedUnderTheirOwnTags) {
    const Bytes32 seed = seed_of(0x42);
    const WalletKeys keys = WalletKeys::from_seed(seed);
    EXPECT_EQ(keys.seed.get(), seed);
    EXPECT_EQ(keys.scan.get(), wide_hash("corvantis:derive:scan:v2", seed));
    EXPECT_EQ(keys.spend.get(), wide_hash("corvantis:derive:spend:v2", seed));
    // The seed is the same for both, so the tag alone keeps the two secrets apart.
    EXPECT_NE(keys.scan.get(), keys.spend.get());

    const Address a = keys.address();
    EXPECT_EQ(a.scan, Point::mul_base(keys.scan.get()).encode());
    EXPECT_EQ(a.spend, Point::mul_base(keys.spend.get()).encode());
}

TEST(WalletKeys, OneSeedBitChangesEverything) {
    const Bytes32 base = seed_of(0x00);
    const WalletKeys k0 = WalletKeys::from_seed(base);
    for (const std::size_t bit : {std::size_t{0}, std::size_t{7}, std::size_t{128}, std::size_t{255}}) {
        Bytes32 seed = base;
        // Bit 7 is mask 0x80 of byte 0, bit 128 is mask 0x01 of byte 16, and bit 255 is mask 0x80
        // of byte 31. Each round starts again from the base seed, so exactly one bit differs.
        seed[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        const WalletKeys k1 = WalletKeys::from_seed(seed);
        EXPECT_NE(k0.scan.get(), k1.scan.get()) << bit;
        EXPECT_NE(k0.spend.get(), k1.spend.get()) << bit;
        EXPECT_NE(k0.address().scan, k1.address().scan) << bit;
        EXPECT_NE(k0.address().spend, k1.address().spend) << bit;
    }
}

TEST(WalletKeys, ZeroizeClearsAllNinetySixBytes) {
    WalletKeys keys = WalletKeys::from_seed(seed_of(0x5a));
    keys.zeroize();
    // The object is still alive here, so this tests the explicit wipe and not the destructor.
    EXPECT_TRUE(all_zero(keys.seed.get().data(), 32));
    EXPECT_TRUE(all_zero(&keys.scan.get(), sizeof(Scalar)));
    EXPECT_TRUE(all_zero(&keys.spend.get(), sizeof(Scalar)));
}

// Secrets must not survive their holder: build one in a buffer we keep,
// destroy it, and look at what is left in the memory it used.
TEST(WalletKeys, DroppedKeysLeaveZerosBehind) {
    alignas(WalletKeys) unsigned char storage[sizeof(WalletKeys)];
    // Placement new puts the keys in the local buffer. Nothing destroys them automatically, so the
    // destructor is called by hand below.
    auto* keys = new (storage) WalletKeys(WalletKeys::from_seed(seed_of(0xa5)));
    // Without this check, a buffer that had never held any secrets could pass the test.
    ASSERT_FALSE(all_zero(storage, sizeof(storage)));
    keys->~WalletKeys();
    // Covers the whole object, so a member added later that keeps nonzero bytes after destruction
    // would fail here.
    EXPECT_TRUE(all_zero(storage, sizeof(storage)));

    // A clone is a second secret and is wiped on its own.
    const WalletKeys original = WalletKeys::from_seed(seed_of(0x33));
    // The buffer can be used again because the first object in it has been destroyed. The original
    // stays alive, so the clone's secrets can be compared with it before the clone goes.
    auto* copy = new (storage) WalletKeys(original.clone());
    EXPECT_EQ(copy->spend.get(), original.spend.get());
    copy->~WalletKeys();
    EXPECT_TRUE(all_zero(storage, sizeof(storage)));
}

TEST(ViewKey, DroppedViewKeyWipesOnlyTheSecret) {
    const WalletKeys keys = WalletKeys::from_seed(seed_of(0x17));
    alignas(ViewKey) unsigned char storage[sizeof(ViewKey)];
    auto* view = new (storage) ViewKey(ViewKey::from_keys(keys));
    // Copied out first, because the view may not be used as an object once its destructor has run.
    const Bytes32 spend = view->spend;
    view->~ViewKey();
    // Only the scan member is secret. The spend member is a public point, and the loop below
    // expects its bytes to be unchanged.
    EXPECT_TRUE(all_zero(storage + offsetof(ViewKey, scan), sizeof(Secret<Scalar>)));
    const volatile unsigned char* left = storage + offsetof(ViewKey, spend);
    for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ(left[i], spend[i]) << i;
}

// ---- address text ----------------------------------------------------------

class AddressText : public ::testing::Test {
protected:
    Address address = WalletKeys::from_seed(seed_of(0x01)).address();
    // Built from the address above it, so the two members must keep this order.
    std::string text = address.encode();
};

TEST_F(AddressText, HasTheFixedShape) {
    // 3 characters of prefix, 64 hex digits for each of the two keys and 8 for the checksum: 3 +
    // 128 + 8 = 139.
    ASSERT_EQ(text.size(), 139u);
    EXPECT_EQ(text.substr(0, 3), "cv1");
    EXPECT_TRUE(std::all_of(text.begin() + 3, text.end(),
                            [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }));
    // The checksum hashes both keys as one 64-byte part, not as two parts.
    std::array<std::uint8_t, 64> keys{};
    std::copy(address.scan.begin(), address.scan.end(), keys.begin());
    std::copy(address.spend.begin(), address.spend.end(), keys.begin() + 32);
    const types::Hash256 check = hash_multi("corvantis:addr:checksum:v2", {ByteView(keys)});
    // The checksum starts at 3 + 128 = 131 and is the first eight digits of the hash text.
    EXPECT_EQ(text.substr(131), check.fmt().substr(0, 8));
}

TEST_F(AddressText, DecodesWhatItEncodesWhateverTheCaseAndPadding) {
    std::string upper = text;
    // Starts after the prefix, which has to stay in lower case: an upper-case prefix is refused in
    // the test below.
    std::transform(upper.begin() + 3, upper.end(), upper.begin() + 3,
                   [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); });
    std::string mixed = text;
    // Digit pairs start at position 3, so a step of two raises just the first digit of each pair:
    // "ab" becomes "Ab".
    for (std::size_t i = 3; i < mixed.size(); i += 2) {
        mixed[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(mixed[i])));
    }
    // White space is stripped from both ends, in runs as well as singly. Characters of several
    // bytes must be removed whole, or leftover bytes would spoil the length.
    const std::string accepted[] = {
        text,
        upper,
        mixed,
        " " + text + " ",
        "\t\n" + text + "\r\n",
        "\v\f" + text,
        "\xE3\x80\x80" + text + "\xE3\x80\x80",  // U+3000 ideographic space
        "\xC2\xA0" + text + "\xC2\x85",          // U+00A0, U+0085
        "\xE1\x9A\x80\xE2\x80\x80" + text + "\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F",
    };
    for (const std::string& t : accepted) {
        const auto decoded = Address::decode(t);
        ASSERT_TRUE(decoded.has_value()) << t;
        EXPECT_EQ(*decoded, address) << t;
    }
}

TEST_F(AddressText, RefusalsInTheirOrder) {
    // Correct checksum over keys that are not points: the checksum passes,
    // the key decoding refuses.
    const auto with_keys = [](const Bytes32& scan, const Bytes32& spend) { return Address{scan, spend}.encode(); };
    Bytes32 ff;
    ff.fill(0xff);

    struct Case {
        std::string name;
        std::string text;
        CryptoError error;
    };
    // Prefix, length and digits are checked first, then the checksum, then whether the keys are
    // points. The 137 and 141 character cases keep an even number of hex digits, so they need a
    // length check and not just failing hex parsing. Position 3 is the first scan digit, 3 + 64 +
    // 10 lies in the spend key, and 138 is the last checksum digit.
    const Case cases[] = {
        {"empty", "", CryptoError::BadAddress},
        {"only white space", " \t\xE3\x80\x80 ", CryptoError::BadAddress},
        {"prefix alone", "cv1", CryptoError::BadAddress},
        {"two bytes", "cv", CryptoError::BadAddress},
        {"upper-case prefix", "CV1" + text.substr(3), CryptoError::BadAddress},
        {"other prefix", "cv2" + text.substr(3), CryptoError::BadAddress},
        {"138 characters", text.substr(0, 138), CryptoError::BadAddress},
        {"140 characters", text + "0", CryptoError::BadAddress},
        {"141 characters", text + "00", CryptoError::BadAddress},
        {"137 characters", text.substr(0, 137), CryptoError::BadAddress},
        {"non-hex digit", text.substr(0, 50) + "g" + text.substr(51), CryptoError::BadAddress},
        {"space inside", text.substr(0, 50) + " " + text.substr(51), CryptoError::BadAddress},
        {"zero-width space is not white space", text + "\xE2\x80\x8B", CryptoError::BadAddress},
        {"scan key digit", flip_digit(text, 3), CryptoError::BadAddressChecksum},
        {"spend key digit", flip_digit(text, 3 + 64 + 10), CryptoError::BadAddressChecksum},
        {"checksum digit", flip_digit(text, 138), CryptoError::BadAddressChecksum},
        {"scan is no point", with_keys(ff, address.spend), CryptoError::BadAddress},
        {"spend is no point", with_keys(address.scan, ff), CryptoError::BadAddress},
        // A key damaged so it no longer decodes still meets the checksum first.
        {"no-point key under a stale checksum", flip_digit(with_keys(ff, address.spend), 138),
         CryptoError::BadAddressChecksum},
    };
    for (const Case& c : cases) {
        const auto decoded = Address::decode(c.text);
        // Stops the test if decoding succeeded, because the error may be read only when there is
        // no value.
        ASSERT_FALSE(decoded.has_value()) << c.name;
        EXPECT_EQ(decoded.error(), c.error) << c.name;
    }
}

TEST_F(AddressText, IdentityKeysAreStillAnAddress) {
    const Address zero{Bytes32{}, Bytes32{}};
    // Decoding asks that each key be a point and makes no exception for the identity.
    const auto decoded = Address::decode(zero.encode());
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, zero);
}

TEST_F(AddressText, ShortFormKeepsBothEnds) {
    const std::string s = address.short_form();
    // 16 ASCII characters and the three bytes of U+2026: 17 characters.
    ASSERT_EQ(s.size(), 19u);
    // The prefix and the first seven digits of the scan key.
    EXPECT_EQ(s.substr(0, 10), text.substr(0, 10));
    EXPECT_EQ(s.substr(10, 3), "\xE2\x80\xA6");
    // The last six of 139 characters start at 133, so they all come from the checksum and vary
    // with both keys.
    EXPECT_EQ(s.substr(13), text.substr(133));
}

TEST(CryptoError, Messages) {
    const std::pair<CryptoError, std::string_view> cases[] = {
        {CryptoError::Encrypt, "encryption failed"},
        {CryptoError::Decrypt, "decryption failed"},
        {CryptoError::BadAddress, "malformed address"},
        {CryptoError::BadAddressChecksum, "address checksum mismatch \u2014 check for a typo"},
        {CryptoError::BadViewKey, "malformed view key"},
        {CryptoError::CommitmentMismatch, "commitment does not open to the stated value"},
    };
    for (const auto& [e, text] : cases) EXPECT_EQ(message(e), text);
    EXPECT_EQ(message(CryptoError::BadAddressChecksum).substr(25, 5), " \xE2\x80\x94 ");
}

// ---- view key text ---------------------------------------------------------

TEST(ViewKey, TextCarriesTheSecretAsStoredAndTheSpendKey) {
    const WalletKeys keys = WalletKeys::from_seed(seed_of(0x09));
    const ViewKey view = ViewKey::from_keys(keys);
    EXPECT_EQ(view.scan.get(), keys.scan.get());
    EXPECT_EQ(view.spend, keys.address().spend);

    const SecretBuffer text = view.encode();
    // This is a view into the buffer, so the buffer has to live as long as it is used.
    const std::string_view t = as_text(text);
    // 7 characters of prefix and two keys of 64 digits. Unlike an address, the text has no
    // checksum.
    ASSERT_EQ(t.size(), 135u);
    EXPECT_EQ(t.substr(0, 7), "cvview1");
    // Hash256 serves here only to print 32 bytes as hex, in the order the scalar stores them.
    const types::Hash256 scan_hex{keys.scan.get().bytes()};
    EXPECT_EQ(t.substr(7, 64), scan_hex.fmt());
    const types::Hash256 spend_hex{view.spend};
    EXPECT_EQ(t.substr(71), spend_hex.fmt());

    const auto back = ViewKey::decode(std::string(" ") + std::string(t) + "\n");
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->scan.get(), view.scan.get());
    EXPECT_EQ(back->spend, view.spend);
}

TEST(ViewKey, RefusesWhatItCannotUse) {
    const ViewKey view = ViewKey::from_keys(WalletKeys::from_seed(seed_of(0x0a)));
    // Copied into a string at once, because the encoded buffer is a temporary that is gone after
    // this statement.
    const std::string text(as_text(view.encode()));
    // The order is the smallest value that is not a reduced scalar, so it tests the exact upper
    // limit for the scan secret.
    const std::string order_hex = types::Hash256{GROUP_ORDER_BYTES}.fmt();
    const std::string cases[] = {
        "",
        "cvview1",
        "CVVIEW1" + text.substr(7),
        "cv1" + text.substr(7),
        text.substr(0, 134),
        text + "0",
        text.substr(0, 40) + "x" + text.substr(41),
        "cvview1" + order_hex + text.substr(71),                   // scan secret equal to the order
        "cvview1" + text.substr(7, 64) + std::string(64, 'f'),    // spend key that is no point
    };
    for (const std::string& t : cases) {
        const auto decoded = ViewKey::decode(t);
        ASSERT_FALSE(decoded.has_value()) << t;
        // Every refusal gives the same error, whether the prefix, length, digits, scalar or point
        // is at fault.
        EXPECT_EQ(decoded.error(), CryptoError::BadViewKey) << t;
    }
}

}  // namespace
}  // namespace crypto
