// A small record that exercises every rule of the JSON layer: a defaulted
// enumeration first, required members, a byte string, and an optional member
// last, so positional forms can end early in each of the interesting ways.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "codec/binary/codec.h"
#include "codec/json/read.h"
#include "codec/json/writer.h"

namespace sample {

// The numeric value doubles as the index into kFlavorNames and as the variant number in the binary
// form. Reordering or adding a value means changing the names and the variant count in read_bin as
// well.
enum class Flavor : std::uint8_t { plain, salty };

// Equality goes member by member, so an absent extra and an extra of 0 are different records.
struct Sample {
    Flavor flavor = Flavor::plain;      // may be missing: plain
    std::uint32_t id = 0;               // required
    std::array<std::uint8_t, 32> key{};  // required
    std::vector<std::uint8_t> blob;     // required
    std::optional<std::uint64_t> extra;  // may be missing: absent

    friend bool operator==(const Sample&, const Sample&) = default;
};

inline constexpr std::string_view kFlavorNames[] = {"plain", "salty"};
// The position in this list is the member index: kRules and the switch in read_json use the same
// order, and so must change with it.
inline constexpr std::string_view kKeys[] = {"flavor", "id", "key", "blob", "extra"};
inline constexpr codec::json::MemberRule kRules[] = {
    codec::json::MemberRule::optional, codec::json::MemberRule::required, codec::json::MemberRule::required,
    codec::json::MemberRule::required, codec::json::MemberRule::optional};
// The count in the second text is written by hand and has to follow the number of keys.
inline constexpr codec::json::StructDesc kDesc{"struct Sample", "struct Sample with 5 elements", kKeys, kRules};

}  // namespace sample

namespace codec::json {

template <class R>
types::Result<void, Error> read_json(R& r, sample::Flavor& out) {
    CODEC_ASSIGN(const std::size_t i, read_enum(r, EnumDesc{sample::kFlavorNames}));
    out = static_cast<sample::Flavor>(i);
    return {};
}

template <class R>
types::Result<void, Error> read_json(R& r, sample::Sample& out) {
    // Members are read straight into the output, so a failure part way leaves the earlier ones
    // already set.
    return read_struct(r, sample::kDesc, [&](std::size_t i) -> types::Result<void, Error> {
        switch (i) {
            case 0: return read_json(r, out.flavor);
            case 1: return read_json(r, out.id);
            case 2: return read_json(r, out.key);
            case 3: return read_json(r, out.blob);
            // Index 4 is extra. A sixth key without a case of its own would also land here and
            // overwrite it.
            default: return read_json(r, out.extra);
        }
    });
}

template <class W>
types::Result<void, IoError> write_json(W& w, const sample::Sample& s) {
    CV_TRY(w.begin_object());
    CV_TRY(w.key("flavor"));
    // The flavor is used as an index without a check, so it must be one of the declared values.
    CV_TRY(w.string(sample::kFlavorNames[static_cast<std::size_t>(s.flavor)]));
    CV_TRY(w.key("id"));
    CV_TRY(w.u64(s.id));
    CV_TRY(w.key("key"));
    CV_TRY(w.bytes32(s.key));
    CV_TRY(w.key("blob"));
    CV_TRY(w.byte_string(s.blob));
    CV_TRY(w.key("extra"));
    // An absent value is written as null rather than left out, so written objects have all five
    // keys although the reader accepts four.
    if (s.extra) {
        CV_TRY(w.u64(*s.extra));
    } else {
        CV_TRY(w.null());
    }
    return w.end_object();
}

}  // namespace codec::json

namespace codec::binary {

// The binary form carries no member names, so this order must match write_bin exactly. The 2 is
// the number of Flavor values.
template <class R>
types::Result<void, Error> read_bin(R& r, sample::Sample& out) {
    CODEC_ASSIGN(const std::uint32_t flavor, read_variant(r, 2));
    out.flavor = static_cast<sample::Flavor>(flavor);
    CV_TRY(read_bin(r, out.id));
    CV_TRY(read_bin(r, out.key));
    CV_TRY(read_bin(r, out.blob));
    return read_bin(r, out.extra);
}

template <class Out>
void write_bin(Out& out, const sample::Sample& s) {
    // The tag is widened to 32 bits to match what read_variant returns; the enumeration itself is
    // stored in one byte.
    write_bin(out, static_cast<std::uint32_t>(s.flavor));
    write_bin(out, s.id);
    write_bin(out, s.key);
    write_bin(out, s.blob);
    write_bin(out, s.extra);
}

}  // namespace codec::binary
