/*
 * Remembers pass or fail verdicts under digest keys and computes those keys. A caller derives a
 * key with stateless_key, asks lookup, and on a miss checks the transaction and hands the result
 * to record. The map answers lookups while the deque holds the same keys in order of arrival, and
 * one mutex covers both so that they stay in step. Computing a key touches no shared state and
 * takes no lock.
 */
#include "node/stateless_cache.h"

#include <sodium.h>

#include <array>

#include "codec/json/writer.h"
#include "codec/records/records.h"

namespace node::runtime {

// A hit does not move the key in the eviction order: age since first insertion decides what goes,
// not use.
std::optional<bool> StatelessCache::lookup(const types::Hash256& key) const {
    std::lock_guard lock(mu_);
    const auto it = verdicts_.find(key);
    if (it == verdicts_.end()) return std::nullopt;
    return it->second;
}

void StatelessCache::record(const types::Hash256& key, bool passed) {
    std::lock_guard lock(mu_);
    const auto [it, inserted] = verdicts_.try_emplace(key, passed);
    if (!inserted) {
        // The key is not queued a second time, or evicting its older entry would erase a verdict
        // still listed. With capacity 2, recording A, B, A and then C drops A.
        it->second = passed;
        return;
    }
    order_.push_back(key);
    while (order_.size() > capacity_) {
        verdicts_.erase(order_.front());
        order_.pop_front();
    }
}

std::size_t StatelessCache::size() const {
    std::lock_guard lock(mu_);
    return order_.size();
}

namespace {

// Streams the compact text straight into the digest: a transaction of many
// outputs is megabytes of text that is never needed whole.
class DigestSink {
public:
    explicit DigestSink(crypto_hash_sha256_state& st) noexcept : st_(&st) {}
    // Never reports an error, so a failed write_text comes from the serializer itself.
    types::Result<void, codec::IoError> write_all(std::string_view bytes) {
        crypto_hash_sha256_update(st_, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
        return {};
    }

private:
    crypto_hash_sha256_state* st_;
};

void update(crypto_hash_sha256_state& st, std::string_view bytes) {
    crypto_hash_sha256_update(&st, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

}  // namespace

types::Result<types::Hash256, std::string_view> stateless_key(std::string_view network_tag, bool binding,
                                                              const ledger::Transaction& tx) {
    crypto_hash_sha256_state st{};
    crypto_hash_sha256_init(&st);
    update(st, kStatelessKeyTag);
    std::array<unsigned char, 8> len{};
    const std::uint64_t n = network_tag.size();
    // The length goes in ahead of the tag so that the tag's end is unambiguous; a length of 300
    // gives the bytes 44, 1 and six zeros.
    for (std::size_t i = 0; i < len.size(); ++i) len[i] = static_cast<unsigned char>(n >> (8 * i));
    crypto_hash_sha256_update(&st, len.data(), len.size());
    update(st, network_tag);
    // The same transaction gets a different key under each binding rule, so a verdict reached
    // under one is not reused for the other.
    const unsigned char flag = binding ? 1 : 0;
    crypto_hash_sha256_update(&st, &flag, 1);
    DigestSink sink(st);
    if (!codec::json::write_text(sink, tx)) return types::fail(std::string_view("transaction does not serialize"));
    types::Hash256 out;
    crypto_hash_sha256_final(&st, out.bytes.data());
    return out;
}

}  // namespace node::runtime
