// Reading records out of any JSON source.
//
// Every record reader is written once, as an overload of `read_json(reader,
// record)` in this namespace, against the operations that the text reader
// (text_reader.h) and the tree reader (tree_reader.h) share; the rules of the
// object and positional forms live in `read_struct` below. The entry points at
// the end pick a reader for a source.
//
//   auto sig = codec::json::from_text<crypto::SchnorrSig>(text);
//   auto kernel = codec::json::from_value<crypto::TxKernel>(params[0]);
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "codec/json/error.h"
#include "codec/json/input.h"
#include "codec/json/shapes.h"
#include "codec/json/text_reader.h"
#include "codec/json/tree.h"
#include "codec/json/tree_reader.h"
#include "codec/try.h"
#include "types/result.h"

namespace codec::json {

// --- member values ------------------------------------------------------------

template <class R>
types::Result<void, Error> read_json(R& r, std::uint8_t& out) {
    CODEC_ASSIGN(const std::uint64_t v, r.read_uint(U8));
    out = static_cast<std::uint8_t>(v);
    return {};
}
template <class R>
types::Result<void, Error> read_json(R& r, std::uint16_t& out) {
    CODEC_ASSIGN(const std::uint64_t v, r.read_uint(U16));
    out = static_cast<std::uint16_t>(v);
    return {};
}
template <class R>
types::Result<void, Error> read_json(R& r, std::uint32_t& out) {
    CODEC_ASSIGN(const std::uint64_t v, r.read_uint(U32));
    out = static_cast<std::uint32_t>(v);
    return {};
}
template <class R>
types::Result<void, Error> read_json(R& r, std::uint64_t& out) {
    CODEC_ASSIGN(out, r.read_uint(U64));
    return {};
}
template <class R>
types::Result<void, Error> read_json(R& r, bool& out) {
    CODEC_ASSIGN(out, r.read_bool());
    return {};
}
template <class R>
types::Result<void, Error> read_json(R& r, std::string& out) {
    CODEC_ASSIGN(out, r.read_string());
    return {};
}
// A 32-byte value: exactly 32 integers 0..255, never a string.
template <class R>
types::Result<void, Error> read_json(R& r, std::array<std::uint8_t, 32>& out) {
    return r.read_bytes32(out);
}
// A byte string: integers 0..255, any length.
template <class R>
types::Result<void, Error> read_json(R& r, std::vector<std::uint8_t>& out) {
    return r.read_byte_string(out);
}

// A list of anything that has a reader. Lists grow as elements arrive; JSON
// gives no count to size them by.
template <class R, class T>
types::Result<void, Error> read_json(R& r, std::vector<T>& out) {
    CV_TRY(r.begin_seq("a sequence"));
    out.clear();
    for (;;) {
        CODEC_ASSIGN(const bool more, r.next_element());
        if (!more) return {};
        T element{};
        CV_TRY(read_json(r, element));
        out.push_back(std::move(element));
    }
}

// null is absent; anything else is read as the value.
template <class R, class T>
types::Result<void, Error> read_json(R& r, std::optional<T>& out) {
    CODEC_ASSIGN(const bool absent, r.take_null());
    if (absent) {
        out.reset();
        return {};
    }
    T value{};
    CV_TRY(read_json(r, value));
    out = std::move(value);
    return {};
}

// --- records ------------------------------------------------------------------

// Reads a record in its object or positional form. `member(i)` reads member i
// (declaration order) from the reader into the record; members marked
// optional keep whatever the record held before when they are not given.
//
// Object form: unknown keys are skipped with their values, a known key seen
// twice fails at once with "duplicate field", and at the close the first
// required member not seen fails with "missing field". Positional form: the
// elements are the members in order; when the array ends early, the first
// required member left fails with "invalid length {its index}, expected
// {positional}"; an element past the last member is refused by the source.
// With UnknownKeys::refuse an unknown key fails with "unknown field" instead
// of being skipped. A member of rule absent_in_object counts as optional in
// the object form and as required in the positional form.
template <class R, class F>
types::Result<void, Error> read_struct(R& r, const StructDesc& d, F&& member, UnknownKeys unknown = UnknownKeys::skip) {
    const std::size_t n = d.keys.size();
    CODEC_ASSIGN(const Form form, r.begin_struct(d.name));
    if (form == Form::object) {
        std::uint64_t seen = 0;
        for (;;) {
            CODEC_ASSIGN(const std::optional<std::string_view> key, r.next_key());
            if (!key) break;
            std::size_t i = 0;
            while (i < n && d.keys[i] != *key) ++i;
            if (i == n) {
                if (unknown == UnknownKeys::refuse) return types::fail(r.error(msg::unknown_field(*key, d.keys)));
                CV_TRY(r.skip_value());
                continue;
            }
            const std::uint64_t bit = std::uint64_t{1} << i;
            if ((seen & bit) != 0) return types::fail(r.error(msg::duplicate_field(d.keys[i])));
            seen |= bit;
            CV_TRY(member(i));
        }
        for (std::size_t i = 0; i < n; ++i) {
            if ((seen & (std::uint64_t{1} << i)) == 0 && d.rules[i] == MemberRule::required) {
                return types::fail(r.error(msg::missing_field(d.keys[i])));
            }
        }
        return {};
    }
    for (std::size_t i = 0; i < n; ++i) {
        CODEC_ASSIGN(const bool more, r.next_element());
        if (more) {
            CV_TRY(member(i));
            continue;
        }
        for (std::size_t j = i; j < n; ++j) {
            if (d.rules[j] != MemberRule::optional) {
                return types::fail(r.error(msg::invalid_length(j, d.positional)));
            }
        }
        return {};
    }
    return r.end_positional(n);
}

// A unit enumeration; the variant's index.
template <class R>
types::Result<std::size_t, Error> read_enum(R& r, const EnumDesc& e) {
    return r.read_variant(e);
}

// --- entry points -------------------------------------------------------------

// One value of type T from a reader that is already positioned; the rest of
// the source is left to the caller (a stream reader then stops right after
// the value's closing bracket).
template <class T, class R>
types::Result<T, Error> read_one(R& r) {
    T out{};
    CV_TRY(read_json(r, out));
    return out;
}

// A complete text holding one T; whitespace may surround it, nothing else.
template <class T>
types::Result<T, Error> from_text(std::string_view text) {
    MemoryReader r{MemoryInput(text)};
    CODEC_ASSIGN(T out, read_one<T>(r));
    CV_TRY(r.finish());
    return out;
}

// A complete byte string holding one T; the strings read must be UTF-8.
template <class T>
types::Result<T, Error> from_bytes(std::span<const std::uint8_t> bytes) {
    MemoryReader r{MemoryInput(bytes)};
    CODEC_ASSIGN(T out, read_one<T>(r));
    CV_TRY(r.finish());
    return out;
}

// From a parsed request value (each key there once, the last one given).
template <class T>
types::Result<T, Error> from_value(const Value& value) {
    ValueReader r(value);
    return read_one<T>(r);
}

// From the buffered content of a peer message (every key as it came).
template <class T>
types::Result<T, Error> from_content(const Content& content) {
    ContentReader r(content);
    return read_one<T>(r);
}

// Whole texts parsed into trees, under the nesting limit.
types::Result<Value, Error> parse_value(std::string_view text);
types::Result<Value, Error> parse_value(std::span<const std::uint8_t> bytes);
types::Result<Content, Error> parse_content(std::string_view text);
types::Result<Content, Error> parse_content(std::span<const std::uint8_t> bytes);

}  // namespace codec::json
