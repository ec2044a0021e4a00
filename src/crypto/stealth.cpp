/*
 * Builds outputs that pay to an address and recognises them again with a view key. Both sides
 * reach the same Diffie-Hellman point, the sender from the ephemeral secret and the address, the
 * recipient from the scan secret and the ephemeral key. Its hash yields the blind, the key offset,
 * the view tag and the payload key and nonce. Building fills the output's fields first and signs
 * them last; scanning works through increasingly costly checks and returns nothing at the first
 * that fails.
 */
#include "crypto/stealth.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <sodium.h>

#include "crypto/generators.h"
#include "crypto/hash.h"
#include "crypto/tags.h"
#include "types/le_bytes.h"
#include "types/utf8.h"

namespace crypto::stealth {

// Ties the header's size to the cipher's, so that 104 plaintext bytes seal to exactly the 120 that
// both directions check for.
static_assert(PAYLOAD_TAG_BYTES == crypto_aead_xchacha20poly1305_ietf_ABYTES);

namespace {

static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == 32);
using PayloadKey = SecretBytes32;
using PayloadNonce = Secret<std::array<std::uint8_t, crypto_aead_xchacha20poly1305_ietf_NPUBBYTES>>;
using Plaintext = Secret<std::array<std::uint8_t, PAYLOAD_PLAINTEXT_BYTES>>;

// A digest that is itself secret (the shared secret, the payload key): the
// hash result is moved into a wiping holder and its temporary cleared.
SecretBytes32 secret_digest(std::string_view tag, std::initializer_list<ByteView> parts) noexcept {
    types::Hash256 h = hash_multi(tag, parts);
    SecretBytes32 out(h.bytes);
    wipe(&h, sizeof h);
    return out;
}

// Everything both sides derive from the shared point D.
struct SharedSecret {
    // The encoded shared point hashed under its own tag. The values below are each a hash of s
    // under a different tag, so publishing the view tag does not give away the blind or the key.
    SecretBytes32 s;

    // Takes the shared point D and clears it: D alone opens the output.
    static SharedSecret from_point(Point&& shared) noexcept {
        SecretBytes32 d(shared.encode());
        wipe(&shared, sizeof shared);
        return SharedSecret{secret_digest(tags::STEALTH_SHARED, {ByteView(d.get())})};
    }

    Scalar blind() const noexcept { return hash_to_scalar(tags::STEALTH_BLIND, {ByteView(s.get())}, "0", "1"); }
    Scalar key_offset() const noexcept { return hash_to_scalar(tags::STEALTH_KO, {ByteView(s.get())}, "0", "1"); }
    std::uint8_t view_tag() const noexcept { return hash_multi(tags::STEALTH_VIEWTAG, {ByteView(s.get())}).bytes[0]; }
    PayloadKey payload_key() const noexcept { return secret_digest(tags::STEALTH_AEAD, {ByteView(s.get())}); }
    // Takes the first 24 of the 32 digest bytes, the nonce length of XChaCha20. The nonce need not
    // be stored in the output: the recipient derives it again from s. Deriving it is sound because
    // the key comes from the same s, which changes with each fresh ephemeral secret, so a key and
    // nonce pair does not recur for another plaintext.
    PayloadNonce payload_nonce() const noexcept {
        SecretBytes32 n = secret_digest(tags::STEALTH_NONCE, {ByteView(s.get())});
        PayloadNonce out;
        std::copy_n(n.get().begin(), out.get().size(), out.get().begin());
        return out;
    }
};

}  // namespace

std::vector<std::uint8_t> Output::commitment_bytes() const {
    std::vector<std::uint8_t> out;
    // For an output built here this is 98 fixed bytes plus 672 of proof and 120 of payload, 890 in
    // all. The order of the appends below is what signatures and ids depend on.
    out.reserve(1 + 32 + 32 + 32 + 1 + range_proof.size() + payload.size());
    out.push_back(static_cast<std::uint8_t>(features));
    out.insert(out.end(), commit.bytes.begin(), commit.bytes.end());
    out.insert(out.end(), ephemeral_pk.begin(), ephemeral_pk.end());
    out.insert(out.end(), output_pk.begin(), output_pk.end());
    out.push_back(view_tag);
    out.insert(out.end(), range_proof.begin(), range_proof.end());
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

// Reads the fields as they stand and leaves out sender_sig, so it can be called before signing,
// but only once the other fields are final.
types::Hash256 Output::signature_message() const {
    const std::vector<std::uint8_t> bytes = commitment_bytes();
    return hash_multi(tags::OUTPUT_SIG, {ByteView(bytes)});
}

bool Output::verify_sender_sig() const {
    const std::optional<Point> r = Point::decode(ephemeral_pk);
    if (!r) return false;
    return schnorr::verify(*r, ephemeral_pk, G(), signature_message().bytes, sender_sig);
}

// Leaves out the features, the range proof and the sender signature, so a check of those needs the
// full Output.
ScanCandidate ScanCandidate::from_output(const Output& output) {
    return ScanCandidate{output.commit, output.ephemeral_pk, output.output_pk, output.view_tag, output.payload};
}

types::Result<BuiltOutput, CryptoError> create_output_with_features(const Address& address, std::uint64_t value,
                                                                    std::string_view memo, std::string_view ctx,
                                                                    OutputFeature features) {
    return create_output_from_source(address, value, memo, ctx, features, os_random);
}

types::Result<BuiltOutput, CryptoError> create_output_from_source(const Address& address, std::uint64_t value,
                                                                  std::string_view memo, std::string_view ctx,
                                                                  OutputFeature features, RandomFill random) {
    const std::optional<Point> scan_pk = Point::decode(address.scan);
    if (!scan_pk) return types::fail(CryptoError::BadAddress);
    const std::optional<Point> spend_pk = Point::decode(address.spend);
    if (!spend_pk) return types::fail(CryptoError::BadAddress);

    // A failing source is an error for the caller to report, never a reason
    // to stop the process (libsodium's own generator would abort).
    if (!sodium_ready()) return types::fail(CryptoError::Encrypt);
    // 64 bytes are far wider than the group order of about 2^252, so reducing them leaves no
    // noticeable bias in r.
    Secret<std::array<std::uint8_t, 64>> wide;
    if (!random(wide.get())) return types::fail(CryptoError::Encrypt);
    Secret<Scalar> r(Scalar::reduce_wide(wide.get()));

    BuiltOutput built;
    Output& out = built.output;
    out.features = features;
    out.ephemeral_pk = Point::mul_base(r.get()).encode();

    // With the scan key A = a·G, this r·A equals the a·R that scan_candidate computes, so neither
    // secret has to be sent.
    const SharedSecret shared = SharedSecret::from_point(*scan_pk * r.get());
    built.blind = Secret<Scalar>(shared.blind());
    const Secret<Scalar> k(shared.key_offset());
    // Adding k·G to the spend key makes a key that differs per output and that the ledger cannot
    // link to the address. Spending it takes the spend secret plus k, so the view key alone can
    // find the output but not spend it.
    out.output_pk = (*spend_pk + Point::mul_base(k.get())).encode();

    // The prover returns the commitment along with the proof, so the two stored below belong to
    // the same value and blind.
    auto proven = rangeproof::prove(value, built.blind.get(), ctx);
    if (!proven) return types::fail(CryptoError::Encrypt);
    auto& [proof, commitment] = proven.value();
    out.commit = commitment;
    out.range_proof = std::move(proof);

    // Laid out as value in bytes 0 to 7, blind in 8 to 39 and memo in 40 to 103; scan_candidate
    // reads the same offsets. The buffer starts as zeros, so a shorter memo is padded: "hi" fills
    // bytes 40 and 41 and leaves 62 zeros.
    Plaintext plain;
    const auto value_bytes = types::le64(value);
    std::copy(value_bytes.begin(), value_bytes.end(), plain.get().begin());
    const Bytes32& blind_bytes = built.blind.get().bytes();
    std::copy(blind_bytes.begin(), blind_bytes.end(), plain.get().begin() + 8);
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!memo.empty()) std::memcpy(plain.get().data() + 40, memo.data(), std::min(memo.size(), MEMO_BYTES));

    const PayloadKey key = shared.payload_key();
    const PayloadNonce nonce = shared.payload_nonce();
    // The cipher writes straight into this vector, ciphertext followed by tag, so it must have its
    // full size beforehand.
    out.payload.resize(PAYLOAD_BYTES);
    unsigned long long sealed_len = 0;
    if (crypto_aead_xchacha20poly1305_ietf_encrypt(out.payload.data(), &sealed_len, plain.get().data(),
                                                   plain.get().size(), nullptr, 0, nullptr, nonce.get().data(),
                                                   key.get().data()) != 0 ||
        sealed_len != PAYLOAD_BYTES) {
        return types::fail(CryptoError::Encrypt);
    }

    // The view tag is part of the signed bytes, so it has to be set before the signature on the
    // next line; a field changed after that would make verify_sender_sig fail.
    out.view_tag = shared.view_tag();
    out.sender_sig = schnorr::sign(r.get(), out.ephemeral_pk, G(), out.signature_message().bytes);

    // Moving wipes the local r, so this comes after its last use in signing.
    built.ephemeral_secret = std::move(r);
    built.value = value;
    return built;
}

types::Result<BuiltOutput, CryptoError> create_output(const Address& address, std::uint64_t value,
                                                      std::string_view memo, std::string_view ctx) {
    return create_output_with_features(address, value, memo, ctx, OutputFeature::Plain);
}

std::optional<ScannedOutput> scan_candidate(const ViewKey& view_key, const ScanCandidate& candidate) {
    // Cheap to dear: one scalar multiplication and two hashes reach the view
    // tag, which turns away all but one foreign output in 256. The wallet's
    // spend key is only needed past the tag, so a foreign output never pays
    // for decoding it.
    const std::optional<Point> ephemeral = Point::decode(candidate.ephemeral_pk);
    if (!ephemeral) return std::nullopt;

    const SharedSecret shared = SharedSecret::from_point(*ephemeral * view_key.scan.get());
    if (shared.view_tag() != candidate.view_tag) return std::nullopt;

    const std::optional<Point> spend_pk = Point::decode(view_key.spend);
    if (!spend_pk) return std::nullopt;
    Secret<Scalar> k(shared.key_offset());
    // A foreign output passes the one-byte tag by chance about once in 256 times. Rebuilding P = B
    // + k·G and comparing all 32 bytes settles whether the output belongs to this spend key.
    if ((*spend_pk + Point::mul_base(k.get())).encode() != candidate.output_pk) return std::nullopt;

    // Only a 120-byte payload can open to the 104-byte plaintext; refusing
    // other lengths before decrypting gives the same answer and keeps a
    // hostile payload from costing more than one fixed-size decryption.
    if (candidate.payload.size() != PAYLOAD_BYTES) return std::nullopt;
    if (!sodium_ready()) return std::nullopt;
    const PayloadKey key = shared.payload_key();
    const PayloadNonce nonce = shared.payload_nonce();
    Plaintext plain;
    unsigned long long plain_len = 0;
    // Decryption also checks the 16-byte tag, so a payload altered or sealed under another key is
    // refused here and nothing of it is used.
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.get().data(), &plain_len, nullptr, candidate.payload.data(),
                                                   candidate.payload.size(), nullptr, 0, nonce.get().data(),
                                                   key.get().data()) != 0 ||
        plain_len != PAYLOAD_PLAINTEXT_BYTES) {
        return std::nullopt;
    }

    const std::uint64_t value = types::from_le_bytes<std::uint64_t>(plain.get().data());
    std::optional<Scalar> blind = Scalar::from_canonical(std::span<const std::uint8_t, 32>(plain.get().data() + 8, 32));
    if (!blind) return std::nullopt;
    Secret<Scalar> blind_secret(*blind);
    // The optional holds a plain copy of the blind that no wiping container owns, so it is cleared
    // by hand.
    wipe(&*blind, sizeof(Scalar));
    // The payload is only the sender's claim. Recomputing the commitment from the claimed value
    // and blind stops a sender from sealing 1000 in the payload while committing to 1.
    if (Commitment::create(value, blind_secret.get()) != candidate.commit) return std::nullopt;

    ScannedOutput found;
    found.memo = decode_memo(std::span<const std::uint8_t>(plain.get().data() + 40, MEMO_BYTES));
    found.value = value;
    found.blind = std::move(blind_secret);
    // k and the blind are moved only now, after the checks that read them; on the earlier returns
    // their holders wipe them.
    found.key_offset = std::move(k);
    found.commit = candidate.commit;
    found.output_pk = candidate.output_pk;
    return found;
}

std::optional<ScannedOutput> scan_and_verify(const ViewKey& view_key, const Output& output, std::string_view ctx) {
    // The result is held back until both checks below pass; a failure there drops it, and its
    // blind and key offset are wiped with it.
    std::optional<ScannedOutput> found = scan_candidate(view_key, ScanCandidate::from_output(output));
    if (!found) return std::nullopt;
    if (!rangeproof::verify(output.range_proof, output.commit, ctx)) return std::nullopt;
    if (!output.verify_sender_sig()) return std::nullopt;
    return found;
}

std::string decode_memo(std::span<const std::uint8_t> memo_bytes) {
    // Converting comes first, so the loop strips whole U+0000 characters from the end of valid
    // text. The padding of "hi" goes, while a zero between two other characters stays.
    std::string out = types::to_utf8_lossy(memo_bytes);
    while (!out.empty() && out.back() == '\0') out.pop_back();
    return out;
}

}  // namespace crypto::stealth
