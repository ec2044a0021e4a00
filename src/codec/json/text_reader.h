// The pull reader over JSON text: a complete text, a byte string or a stream.
//
// Record readers drive it token by token (see read.h); nothing is parsed into
// an intermediate tree. Two rules keep hostile input harmless: containers that
// records open count against a nesting limit, and values that no record asked
// for are skipped by a loop with an explicit stack instead of by recursion,
// so no input can exhaust the call stack.
//
// After the first error a reader is left in an unspecified state; callers drop
// it and report the error.
#pragma once

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "codec/json/error.h"
#include "codec/json/input.h"
#include "codec/json/shapes.h"
#include "codec/try.h"
#include "types/hex.h"
#include "types/result.h"
#include "types/utf8.h"

namespace codec::json {

// Arrays and objects may nest this deep inside what a record reads (and in
// parsed trees); one level more fails with "recursion limit exceeded".
inline constexpr unsigned kMaxDepth = 127;

// Longest number text accepted. Far beyond any value a record can hold; keeps
// a run of digits in a hostile stream from growing memory.
inline constexpr std::size_t kMaxNumberText = 4096;

namespace detail {

void append_utf8(std::string& out, std::uint32_t cp);

inline bool is_digit(int c) noexcept { return c >= '0' && c <= '9'; }
using types::hex_value;

struct Number {
    enum class Type : std::uint8_t { u64, i64, f64 } type = Type::u64;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
};

std::string describe(const Number& n);

}  // namespace detail

template <class In>
class TextReader {
public:
    explicit TextReader(In in) : in_(std::move(in)) {}

    In& input() noexcept { return in_; }

    // --- containers -------------------------------------------------------

    // Opens a record: an object or, for the positional form, an array.
    types::Result<Form, Error> begin_struct(std::string_view expected) {
        CODEC_ASSIGN(const int c, ws());
        if (c == '{' || c == '[') {
            CV_TRY(enter());
            return c == '{' ? Form::object : Form::array;
        }
        return types::fail(invalid_type_here(expected));
    }

    // Opens a list (or a byte array); `expected` names it in a type error.
    types::Result<void, Error> begin_seq(std::string_view expected) {
        CODEC_ASSIGN(const int c, ws());
        if (c == '[') return enter();
        return types::fail(invalid_type_here(expected));
    }

    // The next key of the open object, or none once it has closed. The view
    // lasts until the next call on the reader.
    types::Result<std::optional<std::string_view>, Error> next_key() {
        CODEC_ASSIGN(int c, ws());
        if (c == '}') {
            leave();
            return std::optional<std::string_view>();
        }
        if (!first_) {
            if (c != ',') {
                return types::fail(c == kEnd ? eof("EOF while parsing an object")
                                             : syntax("expected `,` or `}`", true));
            }
            in_.bump();
            CODEC_ASSIGN(c, ws());
            if (c == '}') return types::fail(syntax(msg::kTrailingComma, true));
        }
        if (c != '"') {
            return types::fail(c == kEnd ? eof("EOF while parsing an object") : syntax("key must be a string", true));
        }
        in_.bump();
        CV_TRY(parse_string(scratch_));
        CV_TRY(colon());
        first_ = false;
        return std::optional<std::string_view>(scratch_);
    }

    // Whether the open array holds another element; false once it has closed.
    types::Result<bool, Error> next_element() {
        CODEC_ASSIGN(int c, ws());
        if (c == ']') {
            leave();
            return false;
        }
        if (!first_) {
            if (c != ',') {
                return types::fail(c == kEnd ? eof("EOF while parsing a list") : syntax("expected `,` or `]`", true));
            }
            in_.bump();
            CODEC_ASSIGN(c, ws());
            if (c == ']') return types::fail(syntax(msg::kTrailingComma, true));
            if (c == kEnd) return types::fail(eof("EOF while parsing a value"));
        }
        first_ = false;
        return true;
    }

    // Closes a positional record or fixed-length array after its last member;
    // anything further is refused.
    types::Result<void, Error> end_positional(std::size_t /*count*/) {
        CODEC_ASSIGN(int c, ws());
        if (c == ']') {
            leave();
            return {};
        }
        if (c == kEnd) return types::fail(eof("EOF while parsing a list"));
        if (c == ',') {
            in_.bump();
            CODEC_ASSIGN(c, ws());
            if (c == ']') return types::fail(syntax(msg::kTrailingComma, true));
        }
        return types::fail(syntax(msg::kTrailingCharacters, true));
    }

    // --- values -------------------------------------------------------------

    // Skips one well-formed value of any depth without the nesting limit.
    types::Result<void, Error> skip_value();

    // Takes a null and answers true, or answers false and leaves the value.
    types::Result<bool, Error> take_null() {
        CODEC_ASSIGN(const int c, ws());
        if (c != 'n') return false;
        in_.bump();
        CV_TRY(ident("ull"));
        return true;
    }

    types::Result<std::uint64_t, Error> read_uint(const UintWidth& width) {
        CODEC_ASSIGN(const int c, ws());
        if (c != '-' && !detail::is_digit(c)) return types::fail(invalid_type_here(width.name));
        CV_TRY(parse_number());
        const detail::Number& n = number_;
        switch (n.type) {
            case detail::Number::Type::u64:
                if (n.u > width.max) {
                    return types::fail(data(msg::invalid_value(msg::describe_unsigned(n.u), width.name)));
                }
                return n.u;
            case detail::Number::Type::i64:
                return types::fail(data(msg::invalid_value(msg::describe_signed(n.i), width.name)));
            case detail::Number::Type::f64: break;
        }
        return types::fail(data(msg::invalid_type(msg::describe_float(n.f), width.name)));
    }

    types::Result<bool, Error> read_bool() {
        CODEC_ASSIGN(const int c, ws());
        if (c == 't') {
            in_.bump();
            CV_TRY(ident("rue"));
            return true;
        }
        if (c == 'f') {
            in_.bump();
            CV_TRY(ident("alse"));
            return false;
        }
        return types::fail(invalid_type_here("a boolean"));
    }

    types::Result<std::string, Error> read_string() {
        CODEC_ASSIGN(const int c, ws());
        if (c != '"') return types::fail(invalid_type_here("a string"));
        in_.bump();
        std::string out;
        CV_TRY(parse_string(out));
        return out;
    }

    // A string written without any escape sequence, for texts that must be
    // taken exactly as they stand in the document.
    types::Result<std::string, Error> read_unescaped_string(std::string_view expected) {
        CODEC_ASSIGN(const int c, ws());
        if (c != '"') return types::fail(invalid_type_here(expected));
        in_.bump();
        std::string out;
        escaped_ = false;
        CV_TRY(parse_string(out));
        if (escaped_) return types::fail(data(msg::invalid_type("a string with escape sequences", expected)));
        return out;
    }

    // A unit enumeration: "name", or {"name": null}.
    types::Result<std::size_t, Error> read_variant(const EnumDesc& e) {
        CODEC_ASSIGN(int c, ws());
        if (c == '"') {
            in_.bump();
            CV_TRY(parse_string(scratch_));
            return lookup(e);
        }
        if (c != '{') {
            return types::fail(c == kEnd ? eof("EOF while parsing a value") : syntax(msg::kExpectedValue, true));
        }
        CV_TRY(enter());
        CODEC_ASSIGN(c, ws());
        if (c != '"') {
            return types::fail(c == kEnd ? eof("EOF while parsing a value") : syntax(msg::kExpectedValue, true));
        }
        in_.bump();
        CV_TRY(parse_string(scratch_));
        CODEC_ASSIGN(const std::size_t index, lookup(e));
        CV_TRY(colon());
        CODEC_ASSIGN(const bool unit, take_null());
        if (!unit) return types::fail(invalid_type_here("unit"));
        CODEC_ASSIGN(c, ws());
        if (c != '}') {
            return types::fail(c == kEnd ? eof("EOF while parsing an object") : syntax(msg::kExpectedValue, true));
        }
        leave();
        return index;
    }

    // An array of exactly 32 integers 0..255.
    types::Result<void, Error> read_bytes32(std::array<std::uint8_t, 32>& out) {
        static constexpr std::string_view kExpected = "an array of length 32";
        CV_TRY(begin_seq(kExpected));
        std::size_t i = take_plain_bytes(out.data(), out.size());
        for (; i < out.size(); ++i) {
            CODEC_ASSIGN(const bool more, next_element());
            if (!more) return types::fail(data(msg::invalid_length(i, kExpected)));
            CODEC_ASSIGN(out[i], read_u8());
        }
        return end_positional(out.size());
    }

    // An array of integers 0..255 of any length.
    types::Result<void, Error> read_byte_string(std::vector<std::uint8_t>& out) {
        CV_TRY(begin_seq("a sequence"));
        out.clear();
        for (;;) {
            std::uint8_t run[256];
            const std::size_t n = take_plain_bytes(run, sizeof run);
            out.insert(out.end(), run, run + n);
            if (n == sizeof run) continue;
            CODEC_ASSIGN(const bool more, next_element());
            if (!more) return {};
            CODEC_ASSIGN(const std::uint8_t b, read_u8());
            out.push_back(b);
        }
    }

    // A whole value as a tree, under the nesting limit.
    template <class Node>
    types::Result<Node, Error> parse_tree() {
        Node out;
        CV_TRY(parse_node(out));
        return out;
    }

    // --- ending and errors -----------------------------------------------

    // For a reader of a whole input: only whitespace may follow the value.
    types::Result<void, Error> finish() {
        CODEC_ASSIGN(const int c, ws());
        if (c == kEnd) return {};
        return types::fail(syntax(msg::kTrailingCharacters, true));
    }

    // A shape error (missing field, bad length ...) at the current position.
    Error error(std::string text) const { return make(ErrorCategory::data, std::move(text), false); }

private:
    // --- low level ---------------------------------------------------------

    Error make(ErrorCategory category, std::string text, bool at_next) const {
        Error e;
        e.category = category;
        e.text = std::move(text);
        const TextPosition pos = in_.position();
        e.line = pos.line;
        e.column = pos.column + (at_next ? 1 : 0);
        return e;
    }
    Error syntax(std::string_view text, bool at_next = false) const {
        return make(ErrorCategory::syntax, std::string(text), at_next);
    }
    Error data(std::string text) const { return make(ErrorCategory::data, std::move(text), false); }
    Error eof(std::string_view text) const { return make(ErrorCategory::eof, std::string(text), false); }
    Error io_failure() const {
        Error e;
        e.category = ErrorCategory::io;
        e.io = in_.io_error();
        e.text = e.io.message();
        return e;
    }

    types::Result<int, Error> peek() {
        const int c = in_.peek();
        if constexpr (In::can_fail) {
            if (c == kFailed) return types::fail(io_failure());
        }
        return c;
    }

    // Skips whitespace; the byte after it (or kEnd).
    types::Result<int, Error> ws() {
        for (;;) {
            const int c = in_.peek();
            if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
                in_.bump();
                continue;
            }
            if constexpr (In::can_fail) {
                if (c == kFailed) return types::fail(io_failure());
            }
            return c;
        }
    }

    types::Result<void, Error> enter() {
        if (depth_ >= kMaxDepth) return types::fail(syntax(msg::kRecursionLimit, true));
        ++depth_;
        in_.bump();
        first_ = true;
        return {};
    }
    void leave() noexcept {
        in_.bump();
        --depth_;
        first_ = false;
    }

    types::Result<void, Error> colon() {
        CODEC_ASSIGN(const int c, ws());
        if (c == ':') {
            in_.bump();
            return {};
        }
        return types::fail(c == kEnd ? eof("EOF while parsing an object") : syntax("expected `:`", true));
    }

    // The rest of a literal whose first letter was taken.
    types::Result<void, Error> ident(std::string_view rest) {
        for (const char expect : rest) {
            CODEC_ASSIGN(const int c, peek());
            if (c == kEnd) return types::fail(eof("EOF while parsing a value"));
            in_.bump();
            if (c != static_cast<unsigned char>(expect)) return types::fail(syntax("expected ident"));
        }
        return {};
    }

    // Takes up to `max` elements of the open byte array that are in their
    // plain form, a value up to 255 in decimal right after "[" or ",", and
    // stops before anything else, which the general path then reads or
    // refuses. Looks ahead in memory, so only text held whole takes this way.
    std::size_t take_plain_bytes(std::uint8_t* out, std::size_t max) noexcept {
        if constexpr (!In::contiguous) {
            (void)out;
            (void)max;
            return 0;
        } else {
            const std::uint8_t* p = in_.cursor();
            const std::uint8_t* const end = in_.limit();
            std::size_t n = 0;
            while (n < max) {
                const std::uint8_t* q = p;
                if (!first_) {
                    if (q == end || *q != ',') break;
                    ++q;
                }
                if (q == end || !detail::is_digit(*q)) break;
                unsigned v = static_cast<unsigned>(*q++ - '0');
                if (v != 0) {
                    for (int k = 0; k < 2 && q != end && detail::is_digit(*q); ++k)
                        v = v * 10 + static_cast<unsigned>(*q++ - '0');
                }
                if (q == end || detail::is_digit(*q) || *q == '.' || *q == 'e' || *q == 'E' || v > 255) break;
                out[n++] = static_cast<std::uint8_t>(v);
                p = q;
                first_ = false;
            }
            in_.skip_to(p);
            return n;
        }
    }

    types::Result<std::uint8_t, Error> read_u8() {
        CODEC_ASSIGN(const std::uint64_t v, read_uint(U8));
        return static_cast<std::uint8_t>(v);
    }

    types::Result<std::size_t, Error> lookup(const EnumDesc& e) const {
        for (std::size_t i = 0; i < e.names.size(); ++i)
            if (e.names[i] == scratch_) return i;
        return types::fail(data(msg::unknown_variant(scratch_, e.names)));
    }

    // The body of a string whose opening quote was taken, escapes decoded.
    // With `out` null the string is only checked (skipped values).
    types::Result<void, Error> parse_string(std::string& out) { return string_body(&out); }
    types::Result<void, Error> string_body(std::string* out);
    types::Result<std::uint32_t, Error> hex4();

    // Leaves the number in number_.
    types::Result<void, Error> parse_number();

    // The error for a value of the wrong kind, described from the value at
    // the reader's position.
    Error invalid_type_here(std::string_view expected);

    template <class Node>
    types::Result<void, Error> parse_node(Node& out);

    In in_;
    unsigned depth_ = 0;
    bool first_ = true;
    std::string scratch_;
    bool escaped_ = false;  // an escape sequence was decoded since last cleared
    std::string number_text_;
    detail::Number number_;
};

// ---------------------------------------------------------------------------

template <class In>
types::Result<void, Error> TextReader<In>::string_body(std::string* out) {
    if (out != nullptr) out->clear();
    for (;;) {
        const int c = in_.peek();
        if (c == '"') {
            in_.bump();
            break;
        }
        if (c < 0) {
            if constexpr (In::can_fail) {
                if (c == kFailed) return types::fail(io_failure());
            }
            return types::fail(eof("EOF while parsing a string"));
        }
        in_.bump();
        if (c < 0x20) {
            return types::fail(syntax("control character (\\u0000-\\u001F) found while parsing a string"));
        }
        if (c != '\\') {
            if (out != nullptr) out->push_back(static_cast<char>(c));
            continue;
        }
        escaped_ = true;
        CODEC_ASSIGN(const int e, peek());
        if (e == kEnd) return types::fail(eof("EOF while parsing a string"));
        in_.bump();
        char simple = 0;
        switch (e) {
            case '"': simple = '"'; break;
            case '\\': simple = '\\'; break;
            case '/': simple = '/'; break;
            case 'b': simple = '\b'; break;
            case 'f': simple = '\f'; break;
            case 'n': simple = '\n'; break;
            case 'r': simple = '\r'; break;
            case 't': simple = '\t'; break;
            case 'u': break;
            default: return types::fail(syntax("invalid escape"));
        }
        if (simple != 0) {
            if (out != nullptr) out->push_back(simple);
            continue;
        }
        CODEC_ASSIGN(std::uint32_t cp, hex4());
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            // A leading surrogate must be followed by an escaped trailing one.
            CODEC_ASSIGN(const int b1, peek());
            if (b1 != '\\') return types::fail(syntax("lone leading surrogate in hex escape"));
            in_.bump();
            CODEC_ASSIGN(const int b2, peek());
            if (b2 != 'u') return types::fail(syntax("lone leading surrogate in hex escape"));
            in_.bump();
            CODEC_ASSIGN(const std::uint32_t low, hex4());
            if (low < 0xDC00 || low > 0xDFFF) return types::fail(syntax("lone leading surrogate in hex escape"));
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return types::fail(syntax("invalid unicode code point"));
        }
        if (out != nullptr) detail::append_utf8(*out, cp);
    }
    if (out != nullptr && !types::is_valid_utf8(*out)) return types::fail(syntax("invalid unicode code point"));
    return {};
}

template <class In>
types::Result<std::uint32_t, Error> TextReader<In>::hex4() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
        CODEC_ASSIGN(const int c, peek());
        if (c == kEnd) return types::fail(eof("EOF while parsing a string"));
        in_.bump();
        const int h = detail::hex_value(c);
        if (h < 0) return types::fail(syntax("invalid escape"));
        v = (v << 4) | static_cast<std::uint32_t>(h);
    }
    return v;
}

template <class In>
types::Result<void, Error> TextReader<In>::parse_number() {
    using detail::is_digit;
    // Integers, by far the most common numbers here, are taken digit by digit
    // without building any text; only a float (or an integer beyond 64 bits)
    // is collected as text for the conversion.
    auto next = [this]() -> int {
        in_.bump();
        return in_.peek();
    };
    auto failed = [](int c) { return In::can_fail && c == kFailed; };
    auto bad = [this, failed](int c) -> Error {
        if (failed(c)) return io_failure();
        if (c == kEnd) return eof("EOF while parsing a value");
        return syntax("invalid number", true);
    };

    int c = in_.peek();
    const bool negative = c == '-';
    if (negative) c = next();
    if (!is_digit(c)) return types::fail(bad(c));

    std::uint64_t magnitude = 0;
    std::string& text = number_text_;
    bool overflow = false;
    // The text of the digits taken so far, which `magnitude` holds exactly.
    auto start_text = [&]() {
        char buf[24];
        text.clear();
        if (negative) text.push_back('-');
        text.append(buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, magnitude).ptr - buf));
    };
    if (c == '0') {
        c = next();
        if (is_digit(c)) return types::fail(syntax("invalid number", true));
    } else {
        do {
            const auto digit = static_cast<std::uint64_t>(c - '0');
            if (!overflow && magnitude > (UINT64_MAX - digit) / 10) {
                // From here on the digits are kept as text.
                overflow = true;
                start_text();
            }
            if (overflow) {
                if (text.size() >= kMaxNumberText) return types::fail(syntax("number out of range"));
                text.push_back(static_cast<char>(c));
            } else {
                magnitude = magnitude * 10 + digit;
            }
            c = next();
        } while (is_digit(c));
    }
    if (failed(c)) return types::fail(io_failure());

    detail::Number& n = number_;
    if (!overflow && c != '.' && c != 'e' && c != 'E') {
        if (!negative) {
            n.type = detail::Number::Type::u64;
            n.u = magnitude;
            return {};
        }
        // -0 is a float, and so is anything below the signed range.
        if (magnitude != 0 && magnitude <= (std::uint64_t{1} << 63)) {
            n.type = detail::Number::Type::i64;
            n.i = magnitude == (std::uint64_t{1} << 63) ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
            return {};
        }
    }
    if (!overflow) start_text();
    auto take_digits = [&]() -> types::Result<void, Error> {
        if (!is_digit(c)) return types::fail(bad(c));
        do {
            if (text.size() >= kMaxNumberText) return types::fail(syntax("number out of range"));
            text.push_back(static_cast<char>(c));
            c = next();
        } while (is_digit(c));
        if (failed(c)) return types::fail(io_failure());
        return {};
    };
    if (c == '.') {
        text.push_back('.');
        c = next();
        CV_TRY(take_digits());
    }
    if (c == 'e' || c == 'E') {
        text.push_back('e');
        c = next();
        if (c == '+' || c == '-') {
            text.push_back(static_cast<char>(c));
            c = next();
        }
        CV_TRY(take_digits());
    }

    n.type = detail::Number::Type::f64;
    const char* first = text.data();
    const auto [end, ec] = std::from_chars(first, first + text.size(), n.f);
    if (ec == std::errc::result_out_of_range) return types::fail(syntax("number out of range"));
    if (ec != std::errc() || end != first + text.size()) return types::fail(syntax("invalid number"));
    return {};
}

template <class In>
Error TextReader<In>::invalid_type_here(std::string_view expected) {
    auto c_or = ws();
    if (!c_or) return std::move(c_or).error();
    const int c = *c_or;
    std::string found;
    switch (c) {
        case kEnd: return eof("EOF while parsing a value");
        case 'n':
            in_.bump();
            if (auto r = ident("ull"); !r) return std::move(r).error();
            found = "null";
            break;
        case 't':
        case 'f': {
            auto b = read_bool();
            if (!b) return std::move(b).error();
            found = msg::describe_bool(*b);
            break;
        }
        case '"': {
            in_.bump();
            std::string s;
            if (auto r = parse_string(s); !r) return std::move(r).error();
            found = msg::describe_string(s);
            break;
        }
        case '[': found = "sequence"; break;
        case '{': found = "map"; break;
        default:
            if (c == '-' || detail::is_digit(c)) {
                if (auto n = parse_number(); !n) return std::move(n).error();
                found = detail::describe(number_);
                break;
            }
            return syntax(msg::kExpectedValue, true);
    }
    return data(msg::invalid_type(found, expected));
}

template <class In>
types::Result<void, Error> TextReader<In>::skip_value() {
    // One bit per open container: true for an object. Grows with the input's
    // nesting only, one bit per byte at worst.
    std::vector<bool> open;
    for (;;) {
        // A value is expected here.
        CODEC_ASSIGN(int c, ws());
        if (c == '{') {
            in_.bump();
            CODEC_ASSIGN(c, ws());
            if (c != '}') {
                if (c != '"') {
                    return types::fail(c == kEnd ? eof("EOF while parsing an object")
                                                 : syntax("key must be a string", true));
                }
                in_.bump();
                CV_TRY(string_body(nullptr));
                CV_TRY(colon());
                open.push_back(true);
                continue;
            }
            in_.bump();
        } else if (c == '[') {
            in_.bump();
            CODEC_ASSIGN(c, ws());
            if (c != ']') {
                open.push_back(false);
                continue;
            }
            in_.bump();
        } else if (c == '"') {
            in_.bump();
            CV_TRY(string_body(nullptr));
        } else if (c == 'n' || c == 't' || c == 'f') {
            in_.bump();
            CV_TRY(ident(c == 'n' ? "ull" : c == 't' ? "rue" : "alse"));
        } else if (c == '-' || detail::is_digit(c)) {
            CV_TRY(parse_number());
        } else if (c == kEnd) {
            return types::fail(eof("EOF while parsing a value"));
        } else {
            return types::fail(syntax(msg::kExpectedValue, true));
        }
        // A value ended: close containers until one wants another value.
        for (;;) {
            if (open.empty()) return {};
            CODEC_ASSIGN(c, ws());
            if (open.back()) {
                if (c == '}') {
                    in_.bump();
                    open.pop_back();
                    continue;
                }
                if (c != ',') {
                    return types::fail(c == kEnd ? eof("EOF while parsing an object")
                                                 : syntax("expected `,` or `}`", true));
                }
                in_.bump();
                CODEC_ASSIGN(c, ws());
                if (c != '"') {
                    if (c == '}') return types::fail(syntax(msg::kTrailingComma, true));
                    return types::fail(c == kEnd ? eof("EOF while parsing an object")
                                                 : syntax("key must be a string", true));
                }
                in_.bump();
                CV_TRY(string_body(nullptr));
                CV_TRY(colon());
                break;
            }
            if (c == ']') {
                in_.bump();
                open.pop_back();
                continue;
            }
            if (c != ',') {
                return types::fail(c == kEnd ? eof("EOF while parsing a list") : syntax("expected `,` or `]`", true));
            }
            in_.bump();
            CODEC_ASSIGN(c, ws());
            if (c == ']') return types::fail(syntax(msg::kTrailingComma, true));
            break;
        }
    }
}

template <class In>
template <class Node>
types::Result<void, Error> TextReader<In>::parse_node(Node& out) {
    CODEC_ASSIGN(int c, ws());
    switch (c) {
        case '{': {
            CV_TRY(enter());
            out = Node::object();
            for (;;) {
                CODEC_ASSIGN(const auto key, next_key());
                if (!key) return {};
                std::string name(*key);
                Node child;
                CV_TRY(parse_node(child));
                first_ = false;
                out.add_member(std::move(name), std::move(child));
            }
        }
        case '[': {
            CV_TRY(enter());
            out = Node::array();
            for (;;) {
                // Byte arrays are most of what records hold; take them in runs.
                std::uint8_t run[64];
                const std::size_t n = take_plain_bytes(run, sizeof run);
                for (std::size_t i = 0; i < n; ++i) out.push_back(Node::u64(run[i]));
                if (n == sizeof run) continue;
                CODEC_ASSIGN(const bool more, next_element());
                if (!more) return {};
                Node child;
                CV_TRY(parse_node(child));
                first_ = false;
                out.push_back(std::move(child));
            }
        }
        case '"': {
            in_.bump();
            std::string s;
            CV_TRY(parse_string(s));
            out = Node::string(std::move(s));
            return {};
        }
        case 'n':
            in_.bump();
            CV_TRY(ident("ull"));
            out = Node::null();
            return {};
        case 't':
        case 'f': {
            CODEC_ASSIGN(const bool b, read_bool());
            out = Node::boolean(b);
            return {};
        }
        case kEnd: return types::fail(eof("EOF while parsing a value"));
        default: break;
    }
    if (c != '-' && !detail::is_digit(c)) return types::fail(syntax(msg::kExpectedValue, true));
    CV_TRY(parse_number());
    const detail::Number& n = number_;
    switch (n.type) {
        case detail::Number::Type::u64: out = Node::u64(n.u); break;
        case detail::Number::Type::i64: out = Node::i64(n.i); break;
        case detail::Number::Type::f64: out = Node::f64(n.f); break;
    }
    return {};
}

using MemoryReader = TextReader<MemoryInput>;
using StreamReader = TextReader<StreamInput>;

}  // namespace codec::json
