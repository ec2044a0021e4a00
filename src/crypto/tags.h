// Every domain tag of crypto::hash_multi, and the further texts of the same shape.
// A tag names the purpose and version of one use of the hash; two uses never share one
// unless they are the same rule.
#pragma once

#include <string_view>

namespace crypto::tags {

inline constexpr std::string_view ADDR_CHECKSUM = "corvantis:addr:checksum:v2";
inline constexpr std::string_view DERIVE_SCAN = "corvantis:derive:scan:v2";
inline constexpr std::string_view DERIVE_SPEND = "corvantis:derive:spend:v2";
inline constexpr std::string_view SCHNORR_NONCE = "corvantis:schnorr:nonce";
inline constexpr std::string_view SCHNORR_CHALLENGE = "corvantis:schnorr:v2";
// The kernel message and, over other parts, the kernel sort key.
inline constexpr std::string_view KERNEL = "corvantis:kernel:v2";
inline constexpr std::string_view KERNEL_STEALTH = "corvantis:kernel:stealth:v1";
inline constexpr std::string_view INPUT = "corvantis:input:v2";
inline constexpr std::string_view INPUT_KEY_COEFF = "corvantis:input:key:coeff:v1";
inline constexpr std::string_view INPUT_BIND = "corvantis:input:bind:v1";
inline constexpr std::string_view OUTPUT_SIG = "corvantis:output:sig:v2";
inline constexpr std::string_view STEALTH_SHARED = "corvantis:stealth:shared:v2";
inline constexpr std::string_view STEALTH_BLIND = "corvantis:stealth:blind:v2";
inline constexpr std::string_view STEALTH_KO = "corvantis:stealth:ko:v2";
inline constexpr std::string_view STEALTH_AEAD = "corvantis:stealth:aead:v2";
inline constexpr std::string_view STEALTH_NONCE = "corvantis:stealth:nonce:v2";
inline constexpr std::string_view STEALTH_VIEWTAG = "corvantis:stealth:viewtag:v3";
inline constexpr std::string_view TX = "corvantis:tx:v2";
inline constexpr std::string_view TX_BOUND = "corvantis:tx:bound:v1";
inline constexpr std::string_view TXBODY = "corvantis:txbody:v2";
inline constexpr std::string_view TXBODY_BOUND = "corvantis:txbody:bound:v1";
inline constexpr std::string_view MERKLE_LEAF_V2 = "corvantis:merkle:leaf:v2";
inline constexpr std::string_view MERKLE_LEAF_V3 = "corvantis:merkle:leaf:v3";
inline constexpr std::string_view MERKLE_NODE = "corvantis:merkle:v2";
inline constexpr std::string_view LOCAL_CHAINSTATE_UTXO = "corvantis:local-chainstate-utxo:v1";
inline constexpr std::string_view LOCAL_CHAINSTATE_UTXOS = "corvantis:local-chainstate-utxos:v1";
inline constexpr std::string_view LOCAL_CHAINSTATE_FINGERPRINT = "corvantis:local-chainstate-fingerprint:v1";
inline constexpr std::string_view CORVAHASH_SALT = "corvantis:corvahash:salt:v2";

// Tags whose rules live in the consensus engine, the chain store and the wallet.
inline constexpr std::string_view BLOCK = "corvantis:block:v2";
inline constexpr std::string_view GENESIS = "corvantis:genesis:v2";
inline constexpr std::string_view LOCAL_COMPACT_HEADER = "corvantis:local-compact-header:v1";
inline constexpr std::string_view LOCAL_COMPACT_HEADERS = "corvantis:local-compact-headers:v1";
inline constexpr std::string_view INPUT_SECRET = "corvantis:input:secret:v1";
inline constexpr std::string_view RECEIPT_V2 = "corvantis:receipt:v2";
inline constexpr std::string_view RECEIPT_V1 = "corvantis:receipt:v1";
inline constexpr std::string_view AIR = "corvantis:air:v1";

// Not hash tags: the range-proof transcript's label and the prefix of the
// node's cache key for stateless verdicts.
inline constexpr std::string_view RANGEPROOF_LABEL = "corvantis:rangeproof:v2";
inline constexpr std::string_view STATELESS_VERDICT = "corvantis:stateless-verdict:v1";

}  // namespace crypto::tags
