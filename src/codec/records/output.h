// Record forms of the stealth output `crypto::Output` and its `OutputFeature`.
//
// Two members have defaults: an output without "features" is plain and one
// without "view_tag" has tag 0. They are defaults, not optional values: null
// is refused for both, and the defaults enter the output's signed bytes as if
// they had been written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "codec/records/value_fields.h"
#include "crypto/stealth.h"

namespace codec::records {

inline constexpr std::string_view kOutputFeatureNames[] = {"plain", "coinbase"};

inline constexpr std::string_view kOutputKeys[] = {"features",  "commit",   "range_proof", "ephemeral_pk",
                                                   "output_pk", "view_tag", "payload",     "sender_sig"};
inline constexpr json::MemberRule kOutputRules[] = {
    json::MemberRule::optional, json::MemberRule::required, json::MemberRule::required, json::MemberRule::required,
    json::MemberRule::required, json::MemberRule::optional, json::MemberRule::required, json::MemberRule::required};
inline constexpr json::StructDesc kOutputDesc{"struct Output", "struct Output with 8 elements", kOutputKeys,
                                              kOutputRules};

}  // namespace codec::records

namespace codec::json {

template <class R>
types::Result<void, Error> read_json(R& r, crypto::OutputFeature& out) {
    CODEC_ASSIGN(const std::size_t i, read_enum(r, EnumDesc{records::kOutputFeatureNames}));
    out = static_cast<crypto::OutputFeature>(i);
    return {};
}
template <class W>
types::Result<void, IoError> write_json(W& w, crypto::OutputFeature f) {
    return w.string(records::kOutputFeatureNames[static_cast<std::size_t>(f)]);
}

template <class R>
types::Result<void, Error> read_json(R& r, crypto::Output& out) {
    // The defaults of the two defaulted members are those of a fresh Output.
    return read_struct(r, records::kOutputDesc, [&](std::size_t i) -> types::Result<void, Error> {
        switch (i) {
            case 0: return read_json(r, out.features);
            case 1: return read_json(r, out.commit);
            case 2: return r.read_byte_string(out.range_proof);
            case 3: return r.read_bytes32(out.ephemeral_pk);
            case 4: return r.read_bytes32(out.output_pk);
            case 5: return read_json(r, out.view_tag);
            case 6: return r.read_byte_string(out.payload);
            default: return read_json(r, out.sender_sig);
        }
    });
}
template <class W>
types::Result<void, IoError> write_json(W& w, const crypto::Output& o) {
    CV_TRY(w.begin_object());
    CV_TRY(w.key("features"));
    CV_TRY(write_json(w, o.features));
    CV_TRY(w.key("commit"));
    CV_TRY(write_json(w, o.commit));
    CV_TRY(w.key("range_proof"));
    CV_TRY(w.byte_string(o.range_proof));
    CV_TRY(w.key("ephemeral_pk"));
    CV_TRY(w.bytes32(o.ephemeral_pk));
    CV_TRY(w.key("output_pk"));
    CV_TRY(w.bytes32(o.output_pk));
    CV_TRY(w.key("view_tag"));
    CV_TRY(w.u64(o.view_tag));
    CV_TRY(w.key("payload"));
    CV_TRY(w.byte_string(o.payload));
    CV_TRY(w.key("sender_sig"));
    CV_TRY(write_json(w, o.sender_sig));
    return w.end_object();
}

}  // namespace codec::json

namespace codec::binary {

template <class R>
types::Result<void, Error> read_bin(R& r, crypto::OutputFeature& out) {
    CODEC_ASSIGN(const std::uint32_t i, read_variant(r, 2));
    out = static_cast<crypto::OutputFeature>(i);
    return {};
}
template <class Out>
void write_bin(Out& out, crypto::OutputFeature f) {
    write_bin(out, static_cast<std::uint32_t>(f));
}

// 181 bytes plus the lengths of the proof and the payload (973 for the usual
// 672 and 120). The legacy body uses the same record.
template <class R>
types::Result<void, Error> read_bin(R& r, crypto::Output& out) {
    CV_TRY(read_bin(r, out.features));
    CV_TRY(read_bin(r, out.commit));
    CV_TRY(read_bin(r, out.range_proof));
    CV_TRY(read_bin(r, out.ephemeral_pk));
    CV_TRY(read_bin(r, out.output_pk));
    CV_TRY(read_bin(r, out.view_tag));
    CV_TRY(read_bin(r, out.payload));
    return read_bin(r, out.sender_sig);
}
template <class Out>
void write_bin(Out& out, const crypto::Output& o) {
    write_bin(out, o.features);
    write_bin(out, o.commit);
    write_bin(out, o.range_proof);
    write_bin(out, o.ephemeral_pk);
    write_bin(out, o.output_pk);
    write_bin(out, o.view_tag);
    write_bin(out, o.payload);
    write_bin(out, o.sender_sig);
}

}  // namespace codec::binary
