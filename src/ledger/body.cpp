/*
 * Sorts a pooled body into its canonical order, checks that order, and reduces the body to a
 * tagged hash. Sorting and checking both use the commitment for inputs and outputs and
 * kernel_sort_key() for kernels, so a key changed on one side alone would make freshly sorted
 * bodies fail the check. Hashing writes elements in the order they stand and does not sort, so the
 * order must be settled first. The optional binding fields decide which of two hash forms applies,
 * and without_binding() turns a body of the second form into one of the first.
 */
#include "ledger/body.h"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "crypto/hash.h"
#include "crypto/tags.h"

namespace ledger::aggregate {
namespace {

// Reorders `items` by `keys` with a stable sort. Keys are computed once per
// element rather than at every comparison; the order is the same.
template <class T, class Key>
void stable_sort_by(std::vector<T>& items, const std::vector<Key>& keys) {
    // The sort permutes indices, not elements, so keys stay lined up with the unmoved items: keys
    // 7, 3, 5 give the order 1, 2, 0.
    std::vector<std::size_t> order(items.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&keys](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    std::vector<T> sorted;
    sorted.reserve(items.size());
    // Each index occurs once in the order, so no element is moved from twice.
    for (const std::size_t i : order) sorted.push_back(std::move(items[i]));
    items = std::move(sorted);
}

// Compares neighbours and computes one key per element; equal neighbours pass, and lists of none
// or one count as ordered.
template <class T, class KeyOf>
bool non_decreasing(const std::vector<T>& items, KeyOf key_of) {
    if (items.size() < 2) return true;
    auto previous = key_of(items.front());
    for (std::size_t i = 1; i < items.size(); ++i) {
        auto current = key_of(items[i]);
        if (current < previous) return false;
        previous = std::move(current);
    }
    return true;
}

// Appends the parts of a body hash into one buffer; the spans are taken
// once the buffer no longer moves.
class PartWriter {
public:
    // Records an offset, not a pointer, because later puts may reallocate the buffer.
    void begin_part() { starts_.push_back(bytes_.size()); }
    void put(std::span<const std::uint8_t> b) { bytes_.insert(bytes_.end(), b.begin(), b.end()); }
    void put_zeros(std::size_t n) { bytes_.resize(bytes_.size() + n, 0); }
    void put_opt(const std::optional<crypto::Bytes32>& v) {
        if (v)
            put(*v);
        else
            put_zeros(32);
    }
    void put_opt(const std::optional<crypto::SchnorrSig>& sig) {
        if (sig) {
            put(sig->r);
            put(sig->s);
        } else {
            // Zeros hold the place of an absent signature, so fields written after it in the part
            // keep their offsets.
            put_zeros(64);
        }
    }
    void put(const crypto::SchnorrSig& sig) {
        put(sig.r);
        put(sig.s);
    }

    types::Hash256 hash(std::string_view tag) const {
        std::vector<crypto::ByteView> parts;
        parts.reserve(starts_.size());
        for (std::size_t i = 0; i < starts_.size(); ++i) {
            // A part ends where the next begins, and the last at the buffer's end: starts 0 and 96
            // in 200 bytes give parts of 96 and 104.
            const std::size_t end = i + 1 < starts_.size() ? starts_[i + 1] : bytes_.size();
            parts.emplace_back(bytes_.data() + starts_[i], end - starts_[i]);
        }
        return crypto::hash_multi(tag, std::span<const crypto::ByteView>(parts));
    }

private:
    std::vector<std::uint8_t> bytes_;
    std::vector<std::size_t> starts_;
};

}  // namespace

types::Hash256 kernel_sort_key(const crypto::TxKernel& kernel) noexcept {
    return crypto::hash_multi(crypto::tags::KERNEL, {kernel.excess, kernel.excess_sig.r});
}

void BlockBody::canonicalise() {
    std::vector<crypto::Commitment> input_keys;
    input_keys.reserve(inputs.size());
    for (const auto& in : inputs) input_keys.push_back(in.commit);
    stable_sort_by(inputs, input_keys);

    std::vector<crypto::Commitment> output_keys;
    output_keys.reserve(outputs.size());
    for (const auto& out : outputs) output_keys.push_back(out.commit);
    stable_sort_by(outputs, output_keys);

    std::vector<types::Hash256> kernel_keys;
    kernel_keys.reserve(kernels.size());
    for (const auto& k : kernels) kernel_keys.push_back(kernel_sort_key(k));
    stable_sort_by(kernels, kernel_keys);
}

bool BlockBody::is_canonical() const {
    // A stable sort leaves a list unchanged exactly when it is already in
    // non-decreasing key order, so no copy needs to be sorted.
    return non_decreasing(inputs, [](const tx::Input& in) { return in.commit; }) &&
           non_decreasing(outputs, [](const crypto::Output& out) { return out.commit; }) &&
           non_decreasing(kernels, [](const crypto::TxKernel& k) { return kernel_sort_key(k); });
}

bool BlockBody::is_bound() const noexcept {
    if (stealth_offset || kernel_offset) return true;
    for (const auto& in : inputs) {
        if (in.input_key || in.key_sig) return true;
    }
    for (const auto& k : kernels) {
        if (k.stealth_excess || k.stealth_sig) return true;
    }
    return false;
}

types::Hash256 BlockBody::hash() const {
    // Decided once for the whole body: a single binding field anywhere makes every input and
    // kernel write its optional fields, as zeros where absent.
    const bool bound = is_bound();
    PartWriter w;
    for (const auto& in : inputs) {
        w.begin_part();
        w.put(in.commit.bytes);
        w.put(in.sig);
        if (bound) {
            w.put_opt(in.input_key);
            w.put_opt(in.key_sig);
        }
    }
    for (const auto& out : outputs) {
        w.begin_part();
        w.put(out.commitment_bytes());
        w.put(out.sender_sig);
    }
    for (const auto& k : kernels) {
        w.begin_part();
        w.put(k.message().bytes);
        w.put(k.excess_sig);
        if (bound) {
            w.put_opt(k.stealth_excess);
            w.put_opt(k.stealth_sig);
        }
    }
    // The two forms use different tags, and the unbound one leaves the optional fields and both
    // offsets out altogether. In the bound form the offsets are two parts of their own at the end,
    // present even when empty.
    if (!bound) return w.hash(crypto::tags::TXBODY);
    w.begin_part();
    w.put_opt(stealth_offset);
    w.begin_part();
    w.put_opt(kernel_offset);
    return w.hash(crypto::tags::TXBODY_BOUND);
}

std::optional<crypto::Bytes32> BlockBody::kernel_excess_sum(std::span<const crypto::TxKernel> kernels) {
    crypto::Point sum;
    for (const auto& k : kernels) {
        const auto point = crypto::Point::decode(k.excess);
        // One undecodable excess voids the whole sum, so no partial total gets out.
        if (!point) return std::nullopt;
        sum += *point;
    }
    return sum.encode();
}

// Clears, on a copy, the same fields that is_bound() tests, so the result hashes under the unbound
// form. No sort key reads these fields, so a canonical body stays canonical.
BlockBody without_binding(const BlockBody& body) {
    BlockBody plain = body;
    for (auto& in : plain.inputs) {
        in.input_key.reset();
        in.key_sig.reset();
    }
    for (auto& k : plain.kernels) {
        k.stealth_excess.reset();
        k.stealth_sig.reset();
    }
    plain.stealth_offset.reset();
    plain.kernel_offset.reset();
    return plain;
}

}  // namespace ledger::aggregate
