/*
 * Checks stealth outputs from both ends: the sender builds an output for an address, and the
 * receiver scans it with a view key to recover value, memo, blinding factor and key offset.
 * Expected bytes, hashes and the decrypted payload are recomputed here, so a change of format or
 * derivation shows up even when building and scanning still agree. The rest damages candidates,
 * outputs, addresses or the random source and expects a refusal. Tests share one set of wallets
 * and outputs that is built on first use, and they copy an output before changing it.
 */
#include "crypto/stealth.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "crypto/commit.h"
#include "crypto/generators.h"
#include "crypto/hash.h"
#include "crypto/keys.h"

namespace crypto::stealth {
namespace {

// The context string given to building and to scan_and_verify. An output built under one context
// is refused under another, so both sides must use the same one.
constexpr std::string_view CTX = "corvantis:devnet:v8";

// The same tag gives the same seed, so wallets are repeatable between runs; different tags stand
// for different owners.
WalletKeys wallet(std::uint8_t tag) {
    std::array<std::uint8_t, 32> seed;
    seed.fill(tag);
    return WalletKeys::from_seed(seed);
}

// Thirty-two 0xff bytes are not a canonical point encoding, so this serves wherever a key must
// fail to decode.
Bytes32 undecodable() {
    Bytes32 b;
    b.fill(0xff);
    return b;
}

BuiltOutput build(const Address& to, std::uint64_t value, std::string_view memo = {},
                  OutputFeature features = OutputFeature::Plain) {
    auto built = create_output_with_features(to, value, memo, CTX, features);
    EXPECT_TRUE(built.has_value());
    return std::move(*built);
}

// Shared by the tests: building proves a range proof, which is the slow part.
struct Fixture {
    WalletKeys alice = wallet(1);
    WalletKeys bob = wallet(2);
    ViewKey alice_view = ViewKey::from_keys(alice);
    ViewKey bob_view = ViewKey::from_keys(bob);
    BuiltOutput to_alice = build(alice.address(), 123'456'789, "coffee");
    BuiltOutput other_to_alice = build(alice.address(), 5);
};

const Fixture& fixture() {
    // A function-local static is built once, on the first call, and then shared by the tests in
    // this process. It is const, so a test that needs a changed output has to work on a copy.
    static const Fixture f;
    return f;
}

TEST(StealthOutput, ScanReturnsWhatBuildingUsed) {
    const Fixture& f = fixture();
    const Output& out = f.to_alice.output;
    auto found = scan_candidate(f.alice_view, ScanCandidate::from_output(out));
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->value, 123'456'789u);
    EXPECT_EQ(found->memo, "coffee");
    // The receiver gets the blinding factor back and not just the value, because both are needed
    // to open the commitment.
    EXPECT_EQ(found->blind.get(), f.to_alice.blind.get());
    EXPECT_EQ(found->commit, out.commit);
    EXPECT_EQ(found->output_pk, out.output_pk);
    // The owner's one-time secret is spend + k: it must open P.
    EXPECT_EQ(Point::mul_base(f.alice.spend.get() + found->key_offset.get()).encode(), out.output_pk);
    // Commits again to the value and blind the builder reported, tying those two to the commitment
    // in the output.
    EXPECT_EQ(out.commit, Commitment::create(123'456'789, f.to_alice.blind.get()));
    EXPECT_EQ(Point::mul_base(f.to_alice.ephemeral_secret.get()).encode(), out.ephemeral_pk);
    EXPECT_EQ(f.to_alice.value, 123'456'789u);
}

TEST(StealthOutput, LayoutOfWhatIsBuilt) {
    const Fixture& f = fixture();
    const Output& out = f.to_alice.output;
    EXPECT_EQ(out.features, OutputFeature::Plain);
    EXPECT_EQ(out.range_proof.size(), 672u);
    EXPECT_EQ(out.payload.size(), PAYLOAD_BYTES);
    EXPECT_TRUE(out.verify_sender_sig());

    const std::vector<std::uint8_t> bytes = out.commitment_bytes();
    // Sizes add up as 1 feature byte + 32 commitment + 32 ephemeral key + 32 one-time key + 1 view
    // tag + 672 proof + 120 payload = 890. This is an ASSERT because the checks below read at
    // fixed offsets and would run past a shorter vector.
    ASSERT_EQ(bytes.size(), 890u);
    EXPECT_EQ(bytes[0], 0x00);
    EXPECT_TRUE(std::equal(out.commit.bytes.begin(), out.commit.bytes.end(), bytes.begin() + 1));
    EXPECT_TRUE(std::equal(out.ephemeral_pk.begin(), out.ephemeral_pk.end(), bytes.begin() + 33));
    EXPECT_TRUE(std::equal(out.output_pk.begin(), out.output_pk.end(), bytes.begin() + 65));
    EXPECT_EQ(bytes[97], out.view_tag);
    EXPECT_TRUE(std::equal(out.range_proof.begin(), out.range_proof.end(), bytes.begin() + 98));
    // The payload starts at 98 + 672 = 770 and fills the last 120 bytes.
    EXPECT_TRUE(std::equal(out.payload.begin(), out.payload.end(), bytes.begin() + 98 + 672));

    // The signature is not part of the bytes it signs.
    Output resigned = out;
    // Blanking the signature must leave the bytes equal; if it were included, signing would depend
    // on its own result.
    resigned.sender_sig = SchnorrSig{};
    EXPECT_EQ(resigned.commitment_bytes(), bytes);
}

// The derivation and payload layout are what other nodes and wallets read,
// so they are recomputed here from the sender's side with the literal tags.
TEST(StealthOutput, KeysAndPayloadFollowTheSenderDerivation) {
    const Fixture& f = fixture();
    const BuiltOutput& built = f.to_alice;
    const Address to = f.alice.address();
    const Point scan_pk = *Point::decode(to.scan);
    const Point spend_pk = *Point::decode(to.spend);
    // The sender multiplies the scan key by the ephemeral secret. The receiver reaches the same
    // point from the scan secret and the published ephemeral key, which is why neither needs to
    // send it.
    const Bytes32 d = (scan_pk * built.ephemeral_secret.get()).encode();
    const types::Hash256 s = hash_multi("corvantis:stealth:shared:v2", {ByteView(d)});
    // A view over s, not a copy, so s has to outlive every use of sv below.
    const ByteView sv(s.bytes);

    EXPECT_EQ(built.blind.get(), hash_to_scalar("corvantis:stealth:blind:v2", {sv}, "0", "1"));
    const Scalar k = hash_to_scalar("corvantis:stealth:ko:v2", {sv}, "0", "1");
    // The one-time key is the spend key plus k times the base point. The sender can compute it
    // from public keys, while its secret, spend + k, needs the owner's spend secret.
    EXPECT_EQ(built.output.output_pk, (spend_pk + Point::mul_base(k)).encode());
    // Only the first byte of the hash is published as the view tag, so a different secret still
    // matches by chance about once in 256.
    EXPECT_EQ(built.output.view_tag, hash_multi("corvantis:stealth:viewtag:v3", {sv}).bytes[0]);

    const types::Hash256 key = hash_multi("corvantis:stealth:aead:v2", {sv});
    // The nonce is derived and not sent with the payload. XChaCha20-Poly1305 takes a 24-byte
    // nonce, so libsodium reads just the first 24 of these 32 bytes.
    const types::Hash256 nonce = hash_multi("corvantis:stealth:nonce:v2", {sv});
    std::array<std::uint8_t, PAYLOAD_PLAINTEXT_BYTES> plain{};
    unsigned long long plain_len = 0;
    // Decryption fails unless the 16-byte tag matches, and no associated data is passed. A zero
    // return therefore already confirms that key and nonce are those the sender used.
    ASSERT_EQ(crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &plain_len, nullptr, built.output.payload.data(),
                                                         built.output.payload.size(), nullptr, 0, nonce.bytes.data(),
                                                         key.bytes.data()),
              0);
    // 8 value bytes + 32 blind bytes + 64 memo bytes = 104, and the 16-byte tag brings the sealed
    // payload to 120.
    ASSERT_EQ(plain_len, 104u);
    std::uint64_t value = 0;
    // Reads the value as little-endian by starting at the highest byte. 123'456'789 is 0x075BCD15,
    // so the plaintext begins 15 CD 5B 07 and then four zero bytes.
    for (int i = 7; i >= 0; --i) value = (value << 8) | plain[static_cast<std::size_t>(i)];
    EXPECT_EQ(value, 123'456'789u);
    EXPECT_TRUE(std::equal(plain.begin() + 8, plain.begin() + 40, built.blind.get().bytes().begin()));
    const std::string memo(plain.begin() + 40, plain.begin() + 46);
    EXPECT_EQ(memo, "coffee");
    // The 6-byte memo ends at offset 46; the other 58 bytes of its field must be zero, since
    // scanning drops trailing NULs to find the end.
    EXPECT_TRUE(std::all_of(plain.begin() + 46, plain.end(), [](std::uint8_t b) { return b == 0; }));

    EXPECT_EQ(built.output.signature_message(),
              hash_multi("corvantis:output:sig:v2", {ByteView(built.output.commitment_bytes())}));
}

TEST(StealthOutput, CoinbaseFeatureLeadsTheCommitmentBytes) {
    const Fixture& f = fixture();
    const BuiltOutput cb = build(f.alice.address(), 50, {}, OutputFeature::Coinbase);
    EXPECT_EQ(cb.output.features, OutputFeature::Coinbase);
    // The first byte is 0x01 here against 0x00 for a plain output, so the feature is part of what
    // the sender signs.
    EXPECT_EQ(cb.output.commitment_bytes().front(), 0x01);
    EXPECT_TRUE(cb.output.verify_sender_sig());
    EXPECT_TRUE(scan_candidate(f.alice_view, ScanCandidate::from_output(cb.output)).has_value());
}

TEST(StealthOutput, RebuildingGivesAFreshOutputThatScansTheSame) {
    const Fixture& f = fixture();
    const BuiltOutput a = build(f.bob.address(), 77, "same");
    const BuiltOutput b = build(f.bob.address(), 77, "same");
    // Address, value and memo are the same in both builds, so the differences come from the fresh
    // ephemeral secret, from which the blind and key offset are derived.
    EXPECT_NE(a.output.ephemeral_pk, b.output.ephemeral_pk);
    EXPECT_NE(a.output.commit, b.output.commit);
    EXPECT_NE(a.output.output_pk, b.output.output_pk);
    auto sa = scan_candidate(f.bob_view, ScanCandidate::from_output(a.output));
    auto sb = scan_candidate(f.bob_view, ScanCandidate::from_output(b.output));
    ASSERT_TRUE(sa && sb);
    EXPECT_EQ(sa->value, 77u);
    EXPECT_EQ(sb->value, 77u);
    EXPECT_EQ(sa->memo, "same");
    EXPECT_EQ(sb->memo, "same");
    EXPECT_NE(sa->blind.get(), sb->blind.get());
    EXPECT_NE(sa->key_offset.get(), sb->key_offset.get());
}

TEST(StealthOutput, UndecodableAddressKeysAreRefused) {
    const Address good = fixture().alice.address();
    Address bad_scan = good;
    bad_scan.scan = undecodable();
    Address bad_spend = good;
    bad_spend.spend = undecodable();
    // One key is broken at a time, so each of the two decodes has to be checked on its own.
    for (const Address& a : {bad_scan, bad_spend}) {
        auto built = create_output(a, 1, {}, CTX);
        ASSERT_FALSE(built.has_value());
        EXPECT_EQ(built.error(), CryptoError::BadAddress);
        EXPECT_EQ(message(built.error()), "malformed address");
    }
}

// The ephemeral secret is Wide(64 bytes of the random source); a source
// that fails makes building fail with "encryption failed", and an address
// that does not decode is refused before the source is asked.
bool failing_source(std::span<std::uint8_t> out) noexcept {
    // Writes plausible bytes before reporting failure, so code that ignored the return value would
    // carry on with them and the test would notice.
    std::fill(out.begin(), out.end(), std::uint8_t{0xee});
    return false;
}
bool counting_bytes(std::span<std::uint8_t> out) noexcept {
    // Byte i becomes i + 1, giving 1 to 64 for a 64-byte request. The output is the same on each
    // call, so the test can repeat the draw.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i + 1);
    return true;
}

TEST(StealthOutput, RandomSourceFailureIsAnEncryptError) {
    const Address to = fixture().alice.address();
    auto failed = create_output_from_source(to, 7, {}, CTX, OutputFeature::Plain, failing_source);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), CryptoError::Encrypt);
    EXPECT_EQ(message(failed.error()), "encryption failed");

    Address bad = to;
    bad.scan = undecodable();
    // Both faults are present at once: a bad address and a source that fails. Getting BadAddress
    // and not Encrypt shows which check runs first.
    auto refused = create_output_from_source(bad, 7, {}, CTX, OutputFeature::Plain, failing_source);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), CryptoError::BadAddress);

    auto built = create_output_from_source(to, 7, {}, CTX, OutputFeature::Plain, counting_bytes);
    ASSERT_TRUE(built.has_value());
    std::array<std::uint8_t, 64> wide{};
    // Draws the same 64 bytes the builder got, so the expected ephemeral secret can be computed by
    // the same wide reduction.
    ASSERT_TRUE(counting_bytes(wide));
    EXPECT_EQ(built->ephemeral_secret.get(), Scalar::reduce_wide(wide));
    EXPECT_EQ(built->output.ephemeral_pk, Point::mul_base(Scalar::reduce_wide(wide)).encode());
    auto found = scan_candidate(fixture().alice_view, ScanCandidate::from_output(built->output));
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->value, 7u);
}

TEST(OsRandom, FillsEveryLengthAndDiffersBetweenCalls) {
    for (const std::size_t n : {0u, 1u, 32u, 64u, 300u}) {
        std::vector<std::uint8_t> a(n, 0);
        std::vector<std::uint8_t> b(n, 0);
        ASSERT_TRUE(os_random(a));
        ASSERT_TRUE(os_random(b));
        // Short buffers are not compared: empty ones are always equal, and two random single bytes
        // agree once in 256 runs. At 32 bytes a match is out of the question in practice.
        if (n >= 32) {
            EXPECT_NE(a, b) << n << " bytes";
        }
    }
}

// What building does to the memo and scanning gives back.
TEST(StealthOutput, MemoRoundTrip) {
    const Fixture& f = fixture();
    const std::string sixty_four(64, 'm');
    // With the two-byte character C3 A9 appended this makes 65 bytes. The cut at 64 keeps only C3,
    // which scans as the three bytes EF BF BD, so the scanned memo can be longer than the 64 bytes
    // stored.
    const std::string sixty_three(63, 'a');
    struct Case {
        const char* name;
        std::string memo;
        std::string scanned;
    };
    // Strings holding NULs are built with an explicit length, because a plain literal would stop
    // at the first one. A NUL at the end of a memo looks the same as padding, so it cannot
    // survive, while one followed by text does.
    const std::vector<Case> cases = {
        {"empty", "", ""},
        {"exactly 64 bytes survives whole", sixty_four, sixty_four},
        {"65 bytes are cut to 64", sixty_four + "X", sixty_four},
        {"a cut inside a character becomes U+FFFD", sixty_three + "\xC3\xA9", sixty_three + "\xEF\xBF\xBD"},
        {"trailing NULs are dropped", std::string("ab\0\0", 4), "ab"},
        {"NULs in the middle stay", std::string("a\0b", 3), std::string("a\0b", 3)},
        {"invalid UTF-8 becomes U+FFFD", "x\xFFy", "x\xEF\xBF\xBDy"},
        {"multi-byte text survives", "caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const BuiltOutput built = build(f.bob.address(), 9, c.memo);
        auto found = scan_candidate(f.bob_view, ScanCandidate::from_output(built.output));
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(found->memo, c.scanned);
    }
}

TEST(StealthOutput, MemoDecodingReplacesEachMaximalInvalidSubpart) {
    struct Case {
        const char* name;
        std::string bytes;
        std::string text;
    };
    const std::string r = "\xEF\xBF\xBD";
    // How many replacements appear depends on how far a sequence could still be valid. E2 82 is a
    // proper start of a character, so the pair gives one. E0 must be followed by A0 to BF, so in
    // E0 80 80 each byte fails by itself and gives three. ED A0 80 and F4 90 80 80 break at the
    // second byte in the same way. When adding cases, note that a \x escape swallows any hex
    // digits that follow it.
    const std::vector<Case> cases = {
        {"truncated three-byte sequence at the end", "a\xE2\x82", "a" + r},
        {"truncated sequence before ASCII", "\xE2\x82z", r + "z"},
        {"lone continuation byte", "\x80", r},
        {"overlong lead", "\xC0\xAF", r + r},
        {"overlong three-byte form", "\xE0\x80\x80", r + r + r},
        {"surrogate", "\xED\xA0\x80", r + r + r},
        {"above U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
        {"largest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
        {"four-byte character", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"only NULs", std::string(64, '\0'), ""},
        {"replacement then NULs", std::string("\xFF\0\0", 3), r},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto* p = reinterpret_cast<const std::uint8_t*>(c.bytes.data());
        // The length is passed separately, so embedded and trailing NULs reach decode_memo instead
        // of ending the input.
        EXPECT_EQ(decode_memo(std::span<const std::uint8_t>(p, c.bytes.size())), c.text);
    }
}

// Scanning must find only its own outputs, and nothing that has been damaged.
TEST(StealthOutput, ScanIgnoresWhatIsNotOurs) {
    const Fixture& f = fixture();
    const ScanCandidate good = ScanCandidate::from_output(f.to_alice.output);
    const ScanCandidate other = ScanCandidate::from_output(f.other_to_alice.output);
    // Confirms that the undamaged candidate scans; otherwise the refusals below would prove
    // nothing.
    ASSERT_TRUE(scan_candidate(f.alice_view, good).has_value());

    struct Case {
        const char* name;
        std::function<void(ScanCandidate&)> damage;
    };
    // Each case damages one field. The lengths 119 and 121 sit on either side of the right size,
    // and 15 is shorter than the 16-byte tag alone. Fields taken from other are valid and also
    // belong to alice, so those cases test whether the fields fit together, not whether they are
    // well formed.
    const std::vector<Case> cases = {
        {"empty payload", [](ScanCandidate& c) { c.payload.clear(); }},
        {"15-byte payload", [](ScanCandidate& c) { c.payload.resize(15); }},
        {"119-byte payload", [](ScanCandidate& c) { c.payload.resize(119); }},
        {"121-byte payload", [](ScanCandidate& c) { c.payload.push_back(0); }},
        {"flipped payload byte", [](ScanCandidate& c) { c.payload[7] ^= 0x01; }},
        {"flipped tag byte", [](ScanCandidate& c) { c.payload.back() ^= 0x80; }},
        {"payload sealed under another shared secret", [&](ScanCandidate& c) { c.payload = other.payload; }},
        {"flipped view tag", [](ScanCandidate& c) { c.view_tag ^= 0x01; }},
        {"one-time key of another output", [&](ScanCandidate& c) { c.output_pk = other.output_pk; }},
        {"commitment other than the payload opens", [&](ScanCandidate& c) { c.commit = other.commit; }},
        {"undecodable ephemeral key", [](ScanCandidate& c) { c.ephemeral_pk = undecodable(); }},
        {"ephemeral key of another output", [&](ScanCandidate& c) { c.ephemeral_pk = other.ephemeral_pk; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new copy for each case keeps damage from adding up.
        ScanCandidate damaged = good;
        c.damage(damaged);
        EXPECT_FALSE(scan_candidate(f.alice_view, damaged).has_value());
    }

    EXPECT_FALSE(scan_candidate(f.bob_view, good).has_value()) << "another wallet's view key";
    // Works on a clone because the fixture's view key is shared. The spend key is needed to
    // rebuild the one-time key from the offset, so scanning cannot finish without it.
    ViewKey broken = f.alice_view.clone();
    broken.spend = undecodable();
    EXPECT_FALSE(scan_candidate(broken, good).has_value()) << "undecodable spend key in the view key";
}

TEST(StealthOutput, SenderSignatureCoversEveryCommittedField) {
    const Output& good = fixture().to_alice.output;
    ASSERT_TRUE(good.verify_sender_sig());
    struct Case {
        const char* name;
        std::function<void(Output&)> change;
    };
    // Apart from the last two, the cases change a field that is part of the commitment bytes, and
    // so the signed hash. The last two change the signature itself, which those bytes leave out.
    // The replaced ephemeral key is a valid point, so it has to be refused for more than its
    // encoding.
    const std::vector<Case> cases = {
        {"features", [](Output& o) { o.features = OutputFeature::Coinbase; }},
        {"commitment", [](Output& o) { o.commit.bytes[3] ^= 0x01; }},
        {"ephemeral key", [](Output& o) { o.ephemeral_pk = Point::mul_base(Scalar::random()).encode(); }},
        {"undecodable ephemeral key", [](Output& o) { o.ephemeral_pk = undecodable(); }},
        {"one-time key", [](Output& o) { o.output_pk[0] ^= 0x01; }},
        {"view tag", [](Output& o) { o.view_tag ^= 0x01; }},
        {"proof byte", [](Output& o) { o.range_proof[300] ^= 0x01; }},
        {"payload byte", [](Output& o) { o.payload[0] ^= 0x01; }},
        {"signature r", [](Output& o) { o.sender_sig.r[0] ^= 0x01; }},
        {"signature s", [](Output& o) { o.sender_sig.s[0] ^= 0x01; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Output changed = good;
        c.change(changed);
        EXPECT_FALSE(changed.verify_sender_sig());
    }
}

// Scanning trusts the ledger; the wallet's entry point for outputs that
// have not passed it must not.
TEST(StealthOutput, ScanAndVerifyRefusesOutputsTheLedgerWouldRefuse) {
    const Fixture& f = fixture();
    const Output& good = f.to_alice.output;
    auto found = scan_and_verify(f.alice_view, good, CTX);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->value, 123'456'789u);

    EXPECT_FALSE(scan_and_verify(f.bob_view, good, CTX).has_value()) << "not ours";
    // The context appears neither in the commitment bytes nor in the signed hash, so the sender
    // signature alone cannot tell networks apart; scan_and_verify needs the context for that.
    EXPECT_FALSE(scan_and_verify(f.alice_view, good, "corvantis:mainnet:v8").has_value()) << "other network";

    Output bad_proof = good;
    bad_proof.range_proof[200] ^= 0x01;
    // Plain scanning still accepts the damaged output, which shows that the refusal below comes
    // from the extra checks in scan_and_verify.
    ASSERT_TRUE(scan_candidate(f.alice_view, ScanCandidate::from_output(bad_proof)).has_value());
    EXPECT_FALSE(scan_and_verify(f.alice_view, bad_proof, CTX).has_value()) << "damaged range proof";

    Output bad_sig = good;
    // The signature lies outside the commitment bytes, so this damage leaves the proof and the
    // scanned fields as they were.
    bad_sig.sender_sig.s[1] ^= 0x01;
    ASSERT_TRUE(scan_candidate(f.alice_view, ScanCandidate::from_output(bad_sig)).has_value());
    EXPECT_FALSE(scan_and_verify(f.alice_view, bad_sig, CTX).has_value()) << "damaged sender signature";
}

}  // namespace
}  // namespace crypto::stealth
