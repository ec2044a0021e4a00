// Stealth outputs: where value lives in the ledger.
//
// An output commits to its value (Pedersen), proves the value fits in 64
// bits, and carries what lets exactly one recipient find and spend it: the
// sender's ephemeral key R, a one-time key P = B + k·G under which it is
// spent, a one-byte view tag that lets the recipient skip almost every
// foreign output after one scalar multiplication, and a 120-byte sealed
// payload with the value, the blinding factor and a short memo. The sender
// signs the whole output with the ephemeral secret.
//
// Scanning (`scan_candidate`) only answers "is this mine, and what does it
// hold"; it trusts that the output already passed the ledger rules. A wallet
// that sees outputs which have not (a transaction from a peer, a block it
// has not validated) must use `scan_and_verify` before crediting anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/commit.h"
#include "crypto/group.h"
#include "crypto/keys.h"
#include "crypto/os_random.h"
#include "crypto/rangeproof/rangeproof.h"
#include "crypto/schnorr.h"
#include "crypto/secret.h"
#include "types/hash256.h"
#include "types/result.h"

namespace crypto {
namespace stealth {

enum class OutputFeature : std::uint8_t {
    Plain = 0,     // an ordinary output of a transaction
    Coinbase = 1,  // the output a block's coinbase creates
};

// Sizes of what this code builds. Outputs from outside may differ; the
// transaction and ledger rules bound what a chain may hold.
inline constexpr std::size_t MEMO_BYTES = 64;
inline constexpr std::size_t PAYLOAD_PLAINTEXT_BYTES = 8 + 32 + MEMO_BYTES;  // 104
inline constexpr std::size_t PAYLOAD_TAG_BYTES = 16;
inline constexpr std::size_t PAYLOAD_BYTES = PAYLOAD_PLAINTEXT_BYTES + PAYLOAD_TAG_BYTES;  // 120

struct Output {
    OutputFeature features = OutputFeature::Plain;
    Commitment commit{};                   // value·G + blind·H; the output's key in the UTXO set
    rangeproof::RangeProofBytes range_proof;  // 672 bytes when built here
    Bytes32 ephemeral_pk{};                // R = r·G
    Bytes32 output_pk{};                   // one-time key P
    std::uint8_t view_tag = 0;
    std::vector<std::uint8_t> payload;  // 120 bytes when built here
    SchnorrSig sender_sig{};            // by r with G over signature_message()

    // features (1) ‖ commit ‖ ephemeral_pk ‖ output_pk ‖ view_tag (1) ‖
    // range_proof ‖ payload, with no length prefixes. Transaction ids and
    // body hashes cover these bytes; the signature is not part of them.
    std::vector<std::uint8_t> commitment_bytes() const;
    // Hash of the commitment bytes under the output-signature tag.
    types::Hash256 signature_message() const;
    // The sender signature against the ephemeral key; false when that key
    // does not decode.
    bool verify_sender_sig() const;

    friend bool operator==(const Output&, const Output&) = default;
};

// What scanning reads of an output. Wallets fill it from a full Output or
// from the lighter records a checkpoint carries.
struct ScanCandidate {
    Commitment commit{};
    Bytes32 ephemeral_pk{};
    Bytes32 output_pk{};
    std::uint8_t view_tag = 0;
    std::vector<std::uint8_t> payload;

    static ScanCandidate from_output(const Output& output);

    friend bool operator==(const ScanCandidate&, const ScanCandidate&) = default;
};

// An output found for a view key. The blind opens the commitment and the
// key offset turns the spend secret into the one-time secret, so both are
// held in wiping containers.
struct ScannedOutput {
    std::string memo;
    std::uint64_t value = 0;
    Secret<Scalar> blind;
    Secret<Scalar> key_offset;  // k with P = B + k·G; one-time secret = spend + k
    Commitment commit{};
    Bytes32 output_pk{};
};

// An output just built, with what its builder needs next: the blind for the
// kernel excess and the ephemeral secret for the stealth offset.
struct BuiltOutput {
    Output output;
    Secret<Scalar> blind;
    Secret<Scalar> ephemeral_secret;
    std::uint64_t value = 0;
};

// Builds an output paying `value` to `address`. The memo is taken as bytes
// and cut to 64 (possibly inside a character). `ctx` is the network's
// range-proof context. Fails with BadAddress when either address key does
// not decode (before any randomness is drawn) and with Encrypt when the
// random source, the range proof or the cipher fails.
types::Result<BuiltOutput, CryptoError> create_output_with_features(const Address& address, std::uint64_t value,
                                                                    std::string_view memo, std::string_view ctx,
                                                                    OutputFeature features);

// create_output_with_features drawing its 64 random bytes from `random`;
// a false answer fails with Encrypt.
types::Result<BuiltOutput, CryptoError> create_output_from_source(const Address& address, std::uint64_t value,
                                                                  std::string_view memo, std::string_view ctx,
                                                                  OutputFeature features, RandomFill random);

// create_output_with_features with OutputFeature::Plain.
types::Result<BuiltOutput, CryptoError> create_output(const Address& address, std::uint64_t value,
                                                      std::string_view memo, std::string_view ctx);

// The output opened with the view key, or nothing when it is not addressed
// to this key or cannot be read. Checks neither the range proof nor the
// sender signature: only for outputs the ledger rules already accepted.
std::optional<ScannedOutput> scan_candidate(const ViewKey& view_key, const ScanCandidate& candidate);

// What a wallet calls before it credits an output it has not seen pass the
// ledger rules: scans first (cheap for foreign outputs), then checks the
// range proof under `ctx` and the sender signature of an output that is
// ours. Nothing unless all three hold.
std::optional<ScannedOutput> scan_and_verify(const ViewKey& view_key, const Output& output, std::string_view ctx);

// The memo text of the 64 memo bytes: invalid UTF-8 sequences become
// U+FFFD (one per maximal invalid subpart), then trailing U+0000 characters
// are dropped.
std::string decode_memo(std::span<const std::uint8_t> memo_bytes);

}  // namespace stealth

using stealth::Output;
using stealth::OutputFeature;

}  // namespace crypto
