// Record forms of `TxKernel` and its `KernelFeature`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "codec/records/value_fields.h"
#include "crypto/kernel.h"

namespace codec::records {

// Indexed by the numeric value of KernelFeature, so the order must follow the enum: the JSON
// reader casts a position here to the enum and the writer looks the name up by value.
inline constexpr std::string_view kFeatureNames[] = {"plain", "coinbase"};

// A key's position is the case number in the TxKernel reader below and the index of its rule in
// kKernelRules. Reordering one without the others would store a member in the wrong field.
inline constexpr std::string_view kKernelKeys[] = {"feature", "fee_darks",  "reward_darks",   "lock_height",
                                                   "excess",  "excess_sig", "stealth_excess", "stealth_sig"};
inline constexpr json::MemberRule kKernelRules[] = {
    json::MemberRule::required, json::MemberRule::required, json::MemberRule::required, json::MemberRule::required,
    json::MemberRule::required, json::MemberRule::required, json::MemberRule::optional, json::MemberRule::optional};
inline constexpr json::StructDesc kKernelDesc{"struct TxKernel", "struct TxKernel with 8 elements", kKernelKeys,
                                              kKernelRules};

}  // namespace codec::records

namespace codec::json {

template <class R>
types::Result<void, Error> read_json(R& r, crypto::KernelFeature& out) {
    CODEC_ASSIGN(const std::size_t i, read_enum(r, EnumDesc{records::kFeatureNames}));
    out = static_cast<crypto::KernelFeature>(i);
    return {};
}
template <class W>
types::Result<void, IoError> write_json(W& w, crypto::KernelFeature f) {
    // The value is used directly as an index, so f must be 0 or 1.
    return w.string(records::kFeatureNames[static_cast<std::size_t>(f)]);
}

template <class R>
types::Result<void, Error> read_json(R& r, crypto::TxKernel& out) {
    return read_struct(r, records::kKernelDesc, [&](std::size_t i) -> types::Result<void, Error> {
        switch (i) {
            case 0: return read_json(r, out.feature);
            case 1: return read_json(r, out.fee_darks);
            case 2: return read_json(r, out.reward_darks);
            case 3: return read_json(r, out.lock_height);
            case 4: return read_json(r, out.excess);
            case 5: return read_json(r, out.excess_sig);
            case 6: return read_json(r, out.stealth_excess);
            // Index 7, "stealth_sig", lands here; a ninth key would too unless it gets its own
            // case.
            default: return read_json(r, out.stealth_sig);
        }
    });
}
template <class W>
types::Result<void, IoError> write_json(W& w, const crypto::TxKernel& k) {
    CV_TRY(w.begin_object());
    CV_TRY(w.key("feature"));
    CV_TRY(write_json(w, k.feature));
    CV_TRY(w.key("fee_darks"));
    CV_TRY(w.u64(k.fee_darks));
    CV_TRY(w.key("reward_darks"));
    CV_TRY(w.u64(k.reward_darks));
    CV_TRY(w.key("lock_height"));
    CV_TRY(w.u64(k.lock_height));
    CV_TRY(w.key("excess"));
    CV_TRY(w.bytes32(k.excess));
    CV_TRY(w.key("excess_sig"));
    CV_TRY(write_json(w, k.excess_sig));
    // Both stealth keys are written even when the fields are absent; the optional's own writer
    // decides how an absent value looks.
    CV_TRY(w.key("stealth_excess"));
    CV_TRY(write_json(w, k.stealth_excess));
    CV_TRY(w.key("stealth_sig"));
    CV_TRY(write_json(w, k.stealth_sig));
    return w.end_object();
}

}  // namespace codec::json

namespace codec::binary {

template <class R>
types::Result<void, Error> read_bin(R& r, crypto::KernelFeature& out) {
    // The 2 is the number of features and has to grow with the enum, as does kFeatureNames.
    CODEC_ASSIGN(const std::uint32_t i, read_variant(r, 2));
    out = static_cast<crypto::KernelFeature>(i);
    return {};
}
template <class Out>
void write_bin(Out& out, crypto::KernelFeature f) {
    // Written as a u32, so coinbase takes four bytes holding 1, not a single byte.
    write_bin(out, static_cast<std::uint32_t>(f));
}

// The six fields of a legacy kernel; a full kernel adds the two stealth fields.
template <class R>
types::Result<void, Error> read_legacy_kernel(R& r, crypto::TxKernel& out) {
    // Binary fields carry no names, so this order is the format and must match
    // write_legacy_kernel: 4 + 3 * 8 + 32 + 64 = 124 bytes. The stealth fields of out are not
    // touched, so a caller wanting them absent must pass a fresh kernel.
    CV_TRY(read_bin(r, out.feature));
    CV_TRY(read_bin(r, out.fee_darks));
    CV_TRY(read_bin(r, out.reward_darks));
    CV_TRY(read_bin(r, out.lock_height));
    CV_TRY(read_bin(r, out.excess));
    return read_bin(r, out.excess_sig);
}
template <class Out>
void write_legacy_kernel(Out& out, const crypto::TxKernel& k) {
    write_bin(out, k.feature);
    write_bin(out, k.fee_darks);
    write_bin(out, k.reward_darks);
    write_bin(out, k.lock_height);
    write_bin(out, k.excess);
    write_bin(out, k.excess_sig);
}

// 126 bytes, plus 32 with a stealth excess and 64 with a stealth signature.
template <class R>
types::Result<void, Error> read_bin(R& r, crypto::TxKernel& out) {
    // A full kernel starts with the legacy bytes, so a change to the legacy pair changes both
    // forms. The two optional fields add one byte each when absent, 124 + 2 = 126; with both
    // present the record is 126 + 32 + 64 = 222 bytes.
    CV_TRY(read_legacy_kernel(r, out));
    CV_TRY(read_bin(r, out.stealth_excess));
    return read_bin(r, out.stealth_sig);
}
template <class Out>
void write_bin(Out& out, const crypto::TxKernel& k) {
    write_legacy_kernel(out, k);
    write_bin(out, k.stealth_excess);
    write_bin(out, k.stealth_sig);
}

}  // namespace codec::binary
