#pragma once

// The store's small JSON records (the chain's commit record, a snapshot's
// manifest): their string writer, and their reader, which takes an object
// whose members come by name in any order, unknown names skipped, or an array
// of the members in their declared order. The first `required` members must
// be present either way.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "codec/json/error.h"
#include "codec/json/shapes.h"
#include "codec/try.h"
#include "types/result.h"

namespace storage::detail {

// Appends `s` as a JSON string: quotes, the short escapes, \u00XX for the
// other control characters, everything else as it is.
inline void append_json_string(std::string& out, std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    for (char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(kHex[c >> 4]);
                    out.push_back(kHex[c & 0x0F]);
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
}

// `read_member(reader, index, record)` reads member `index` into `record`.
template <class Record, std::size_t N, class Reader, class ReadMember>
types::Result<Record, ::codec::json::Error> read_keyed_record(Reader& r, std::string_view name,
                                                              std::string_view positional,
                                                              const std::array<std::string_view, N>& keys,
                                                              std::size_t required, ReadMember read_member) {
    Record m;
    CODEC_ASSIGN(const ::codec::json::Form form, r.begin_struct(name));
    if (form == ::codec::json::Form::array) {
        std::size_t count = 0;
        for (; count < N; ++count) {
            CODEC_ASSIGN(const bool more, r.next_element());
            if (!more) break;
            CV_TRY(read_member(r, count, m));
        }
        if (count < required) return types::fail(r.error(::codec::json::msg::invalid_length(count, positional)));
        if (count == N) CV_TRY(r.end_positional(N));
        CV_TRY(r.finish());
        return m;
    }
    std::array<bool, N> seen{};
    for (;;) {
        CODEC_ASSIGN(const std::optional<std::string_view> key, r.next_key());
        if (!key) break;
        std::size_t index = N;
        for (std::size_t i = 0; i < N; ++i) {
            if (keys[i] == *key) {
                index = i;
                break;
            }
        }
        if (index == N) {
            CV_TRY(r.skip_value());
            continue;
        }
        if (seen[index]) return types::fail(r.error(::codec::json::msg::duplicate_field(keys[index])));
        seen[index] = true;
        CV_TRY(read_member(r, index, m));
    }
    for (std::size_t i = 0; i < required; ++i) {
        if (!seen[i]) return types::fail(r.error(::codec::json::msg::missing_field(keys[i])));
    }
    CV_TRY(r.finish());
    return m;
}

}  // namespace storage::detail
