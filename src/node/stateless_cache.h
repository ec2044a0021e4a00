// The remembered verdicts of the context-free transaction rules.
//
// Range proofs and kernel signatures are the expensive part of admitting a
// transaction, and the same bytes arrive many times: from several peers at
// once, again after a refusal at a later step, again after they left the
// pool. The cache keeps the verdict, pass or fail, per key (a digest of the
// network, the binding rule in force and the transaction's compact text), so
// known-bad bytes are refused without being verified again. It has a mutex
// of its own that is never held together with the node lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "ledger/tx.h"
#include "types/hash256.h"
#include "types/result.h"

namespace node::runtime {

inline constexpr std::size_t kStatelessCacheCap = 8'192;
inline constexpr std::string_view kStatelessKeyTag = "corvantis:stateless-verdict:v1";

class StatelessCache {
public:
    explicit StatelessCache(std::size_t capacity = kStatelessCacheCap) : capacity_(capacity == 0 ? 1 : capacity) {}

    // The recorded verdict: true passed, false failed, none unknown.
    std::optional<bool> lookup(const types::Hash256& key) const;
    // Records a verdict. A key already present keeps its place in the
    // eviction order and takes the new verdict; a new key goes last and
    // pushes the oldest out beyond the capacity.
    void record(const types::Hash256& key, bool passed);
    std::size_t size() const;

private:
    struct KeyHash {
        std::size_t operator()(const types::Hash256& k) const noexcept {
            std::size_t h = 0;
            std::memcpy(&h, k.bytes.data(), sizeof h);
            return h;
        }
    };
    mutable std::mutex mu_;
    std::size_t capacity_;
    std::deque<types::Hash256> order_;  // oldest first
    std::unordered_map<types::Hash256, bool, KeyHash> verdicts_;
};

// SHA-256 of the tag's 30 bytes, the network tag's length (64-bit little
// endian) and bytes, one byte for the binding rule and the transaction's
// compact JSON text. Fails only when the text cannot be written.
types::Result<types::Hash256, std::string_view> stateless_key(std::string_view network_tag, bool binding,
                                                              const ledger::Transaction& tx);

}  // namespace node::runtime
