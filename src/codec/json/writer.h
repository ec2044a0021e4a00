// Writing records as JSON: compact or pretty text into any byte sink, or a
// `Value` tree.
//
// Record writers are overloads of `write_json(writer, record)` in this
// namespace, written once against the operations that `Writer` and
// `ValueBuilder` share. They emit every member in declaration order; only the
// tree sorts its keys (tree.h).
//
// A sink is anything with `write_all(std::string_view) -> Result<void,
// IoError>`. A sink that also offers `write_json_str` and `write_json_bytes32`
// (the capped peer-message buffer) gets those called for strings and 32-byte
// values, so that it sees the same pieces whichever writer feeds it.
#pragma once

#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "codec/io/io_error.h"
#include "codec/io/memory.h"
#include "codec/json/tree.h"
#include "types/result.h"

namespace codec::json {

enum class Layout {
    compact,  // no whitespace at all
    pretty,   // two spaces per level, one member or element per line
};

namespace detail {

// Writes `text` as a JSON string through `sink.write_all`, piece by piece:
// the quote, runs of plain bytes, each escape, the closing quote. Quote and
// backslash are escaped, 8, 9, 10, 12 and 13 as \b \t \n \f \r, every other
// byte below 32 as \u00xx; all other bytes pass unchanged.
template <class Sink>
types::Result<void, IoError> write_escaped(Sink& sink, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    CV_TRY(sink.write_all("\""));
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        char esc[6] = {'\\', 0, 0, 0, 0, 0};
        std::size_t len = 2;
        switch (c) {
            case '"': esc[1] = '"'; break;
            case '\\': esc[1] = '\\'; break;
            case 8: esc[1] = 'b'; break;
            case 9: esc[1] = 't'; break;
            case 10: esc[1] = 'n'; break;
            case 12: esc[1] = 'f'; break;
            case 13: esc[1] = 'r'; break;
            default:
                if (c >= 0x20) continue;
                esc[1] = 'u';
                esc[2] = '0';
                esc[3] = '0';
                esc[4] = kHex[c >> 4];
                esc[5] = kHex[c & 0xf];
                len = 6;
        }
        if (i > run) CV_TRY(sink.write_all(text.substr(run, i - run)));
        CV_TRY(sink.write_all(std::string_view(esc, len)));
        run = i + 1;
    }
    if (text.size() > run) CV_TRY(sink.write_all(text.substr(run)));
    return sink.write_all("\"");
}

// Appends the decimal digits of v; returns the new end.
inline char* put_decimal(char* p, std::uint64_t v) noexcept { return std::to_chars(p, p + 20, v).ptr; }

// "[b0,b1,...]" into `out` (at least 4 bytes per element plus 2); its length.
std::size_t format_byte_array(char* out, std::span<const std::uint8_t> bytes) noexcept;

// Shortest text that reads back as v, always with a fraction or exponent;
// null for values JSON cannot hold.
std::string format_double(double v);

}  // namespace detail

template <class Sink>
class Writer {
public:
    explicit Writer(Sink& sink, Layout layout = Layout::compact) : sink_(&sink), layout_(layout) {}

    types::Result<void, IoError> begin_object() { return open('{'); }
    types::Result<void, IoError> end_object() { return close('}'); }
    types::Result<void, IoError> begin_array() { return open('['); }
    types::Result<void, IoError> end_array() { return close(']'); }

    // The key of the next member of the open object.
    types::Result<void, IoError> key(std::string_view name) {
        CV_TRY(separator());
        CV_TRY(string_piece(name));
        after_key_ = true;
        return sink_->write_all(layout_ == Layout::pretty ? ": " : ":");
    }

    types::Result<void, IoError> null() { return scalar("null"); }
    types::Result<void, IoError> boolean(bool b) { return scalar(b ? "true" : "false"); }
    types::Result<void, IoError> u64(std::uint64_t v) {
        char buf[24];
        return scalar(std::string_view(buf, static_cast<std::size_t>(detail::put_decimal(buf, v) - buf)));
    }
    types::Result<void, IoError> i64(std::int64_t v) {
        char buf[24];
        return scalar(
            std::string_view(buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf)));
    }
    types::Result<void, IoError> f64(double v) { return scalar(detail::format_double(v)); }
    types::Result<void, IoError> string(std::string_view text) {
        CV_TRY(before_value());
        return string_piece(text);
    }

    // A 32-byte value: an array of 32 decimal integers.
    types::Result<void, IoError> bytes32(const std::array<std::uint8_t, 32>& bytes) {
        if (layout_ == Layout::pretty) return pretty_bytes(bytes);
        CV_TRY(before_value());
        if constexpr (requires(Sink& s) { s.write_json_bytes32(bytes); }) {
            return sink_->write_json_bytes32(bytes);
        } else {
            char buf[2 + 4 * 32];
            return sink_->write_all(std::string_view(buf, detail::format_byte_array(buf, bytes)));
        }
    }

    // A byte string of any length: an array of decimal integers.
    types::Result<void, IoError> byte_string(std::span<const std::uint8_t> bytes) {
        if (layout_ == Layout::pretty) return pretty_bytes(bytes);
        CV_TRY(before_value());
        if (bytes.empty()) return sink_->write_all("[]");
        // In slices, so a long proof costs a few sink calls and no allocation.
        static constexpr std::size_t kSlice = 256;
        char buf[2 + 4 * kSlice];
        for (std::size_t at = 0; at < bytes.size(); at += kSlice) {
            const auto slice = bytes.subspan(at, std::min(kSlice, bytes.size() - at));
            std::size_t len = detail::format_byte_array(buf, slice);
            // Only the first slice opens the array, only the last closes it;
            // a later slice continues it after a comma.
            if (at != 0) buf[0] = ',';
            if (at + slice.size() != bytes.size()) --len;
            CV_TRY(sink_->write_all(std::string_view(buf, len)));
        }
        return {};
    }

    Sink& sink() noexcept { return *sink_; }

private:
    types::Result<void, IoError> string_piece(std::string_view text) {
        if constexpr (requires(Sink& s) { s.write_json_str(text); }) {
            return sink_->write_json_str(text);
        } else {
            return detail::write_escaped(*sink_, text);
        }
    }

    // Before a member's key, or an element: the comma and, pretty, the line
    // break and indentation.
    types::Result<void, IoError> separator() {
        if (has_value_.empty()) return {};
        const bool first = !has_value_.back();
        has_value_.back() = true;
        if (layout_ == Layout::compact) return first ? types::Result<void, IoError>() : sink_->write_all(",");
        CV_TRY(sink_->write_all(first ? "\n" : ",\n"));
        return indent(has_value_.size());
    }

    types::Result<void, IoError> before_value() {
        if (after_key_) {
            after_key_ = false;
            return {};
        }
        return separator();
    }

    types::Result<void, IoError> scalar(std::string_view text) {
        CV_TRY(before_value());
        return sink_->write_all(text);
    }

    types::Result<void, IoError> open(char bracket) {
        CV_TRY(before_value());
        has_value_.push_back(false);
        return sink_->write_all(std::string_view(&bracket, 1));
    }

    types::Result<void, IoError> close(char bracket) {
        const bool had_value = has_value_.back();
        has_value_.pop_back();
        if (layout_ == Layout::pretty && had_value) {
            CV_TRY(sink_->write_all("\n"));
            CV_TRY(indent(has_value_.size()));
        }
        return sink_->write_all(std::string_view(&bracket, 1));
    }

    types::Result<void, IoError> indent(std::size_t levels) {
        static constexpr std::string_view kSpaces = "                                ";
        std::size_t n = 2 * levels;
        while (n != 0) {
            const std::size_t take = std::min(n, kSpaces.size());
            CV_TRY(sink_->write_all(kSpaces.substr(0, take)));
            n -= take;
        }
        return {};
    }

    types::Result<void, IoError> pretty_bytes(std::span<const std::uint8_t> bytes) {
        CV_TRY(begin_array());
        for (const std::uint8_t b : bytes) CV_TRY(u64(b));
        return end_array();
    }

    Sink* sink_;
    Layout layout_;
    std::vector<bool> has_value_;  // per open container
    bool after_key_ = false;
};

// Builds a `Value` through the writer's operations, so that every record
// writer also makes the tree of an RPC reply. Cannot fail.
class ValueBuilder {
public:
    types::Result<void, IoError> begin_object() { return open(Value::object()); }
    types::Result<void, IoError> end_object() { return close(); }
    types::Result<void, IoError> begin_array() { return open(Value::array()); }
    types::Result<void, IoError> end_array() { return close(); }
    types::Result<void, IoError> key(std::string_view name) {
        stack_.back().key.assign(name);
        return {};
    }
    types::Result<void, IoError> null() { return put(Value::null()); }
    types::Result<void, IoError> boolean(bool b) { return put(Value::boolean(b)); }
    types::Result<void, IoError> u64(std::uint64_t v) { return put(Value::u64(v)); }
    types::Result<void, IoError> i64(std::int64_t v) { return put(Value::i64(v)); }
    types::Result<void, IoError> f64(double v) { return put(Value::f64(v)); }
    types::Result<void, IoError> string(std::string_view text) { return put(Value::string(std::string(text))); }
    types::Result<void, IoError> bytes32(const std::array<std::uint8_t, 32>& bytes) { return byte_string(bytes); }
    types::Result<void, IoError> byte_string(std::span<const std::uint8_t> bytes) {
        Value::Array elements;
        elements.reserve(bytes.size());
        for (const std::uint8_t b : bytes) elements.push_back(Value::u64(b));
        return put(Value::array(std::move(elements)));
    }

    // The finished value (null when nothing was written).
    Value take() { return std::move(root_); }

private:
    struct Frame {
        Value value;
        std::string key;
    };

    types::Result<void, IoError> open(Value container) {
        stack_.push_back(Frame{std::move(container), {}});
        return {};
    }
    types::Result<void, IoError> close() {
        Value done = std::move(stack_.back().value);
        stack_.pop_back();
        return put(std::move(done));
    }
    types::Result<void, IoError> put(Value v) {
        if (stack_.empty()) {
            root_ = std::move(v);
        } else if (stack_.back().value.is_array()) {
            stack_.back().value.push_back(std::move(v));
        } else {
            stack_.back().value.add_member(std::move(stack_.back().key), std::move(v));
        }
        return {};
    }

    std::vector<Frame> stack_;
    Value root_;
};

// Writes the compact text of the tree that ValueBuilder builds, byte for
// byte, without building it: the members of each object are held as text
// until it closes and then written in the tree's key order (a later member
// of the same key replacing an earlier one, as the tree does). A reply of
// records then costs a copy of its text per level of nesting, where the tree
// costs a node per byte of every byte string. Cannot fail.
class SortedTextWriter {
public:
    types::Result<void, IoError> begin_object() { return open(true); }
    types::Result<void, IoError> end_object() { return close(); }
    types::Result<void, IoError> begin_array() { return open(false); }
    types::Result<void, IoError> end_array() { return close(); }
    types::Result<void, IoError> key(std::string_view name) {
        Frame& f = frames_.back();
        f.members.emplace_back(std::string(name), std::string());
        f.keyed = true;
        return {};
    }
    types::Result<void, IoError> null() { return put("null"); }
    types::Result<void, IoError> boolean(bool b) { return put(b ? "true" : "false"); }
    types::Result<void, IoError> u64(std::uint64_t v) {
        char buf[24];
        return put(std::string_view(buf, static_cast<std::size_t>(detail::put_decimal(buf, v) - buf)));
    }
    types::Result<void, IoError> i64(std::int64_t v) {
        char buf[24];
        return put(std::string_view(buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf)));
    }
    types::Result<void, IoError> f64(double v) { return put(detail::format_double(v)); }
    types::Result<void, IoError> string(std::string_view text) {
        StringSink sink(target());
        return detail::write_escaped(sink, text);
    }
    types::Result<void, IoError> bytes32(const std::array<std::uint8_t, 32>& bytes) { return byte_string(bytes); }
    types::Result<void, IoError> byte_string(std::span<const std::uint8_t> bytes) {
        std::string& out = target();
        const std::size_t at = out.size();
        out.resize(at + 2 + 4 * bytes.size());
        out.resize(at + detail::format_byte_array(out.data() + at, bytes));
        return {};
    }

    // The finished text ("null" when nothing was written).
    std::string take() { return root_.empty() ? std::string("null") : std::move(root_); }

private:
    struct Frame {
        bool object = false;
        bool keyed = false;   // a key waits for its value
        bool any = false;     // an array has an element
        std::string text;     // an array's elements so far
        std::vector<std::pair<std::string, std::string>> members;  // an object's, as text
    };

    // Where the next value's text goes: the open array (after a comma), the
    // member of the open object's last key, or the top.
    std::string& target() {
        if (frames_.empty()) return root_;
        Frame& f = frames_.back();
        if (f.object) {
            if (!f.keyed) f.members.emplace_back();
            f.keyed = false;
            return f.members.back().second;
        }
        if (f.any) f.text += ',';
        f.any = true;
        return f.text;
    }
    types::Result<void, IoError> put(std::string_view text) {
        target().append(text);
        return {};
    }
    types::Result<void, IoError> open(bool object) {
        frames_.emplace_back();
        frames_.back().object = object;
        return {};
    }
    types::Result<void, IoError> close();

    std::vector<Frame> frames_;
    std::string root_;
};

// --- member values ------------------------------------------------------------

template <class W>
types::Result<void, IoError> write_json(W& w, const std::array<std::uint8_t, 32>& bytes) {
    return w.bytes32(bytes);
}
template <class W>
types::Result<void, IoError> write_json(W& w, const std::vector<std::uint8_t>& bytes) {
    return w.byte_string(bytes);
}
template <class W, class T>
types::Result<void, IoError> write_json(W& w, const std::vector<T>& list) {
    CV_TRY(w.begin_array());
    for (const T& element : list) CV_TRY(write_json(w, element));
    return w.end_array();
}
template <class W, class T>
types::Result<void, IoError> write_json(W& w, const std::optional<T>& value) {
    if (!value) return w.null();
    return write_json(w, *value);
}

// A tree, members in the tree's order. Recursion is bounded by the tree,
// which the parser bounds by the nesting limit.
template <class W, KeyOrder Order>
types::Result<void, IoError> write_json(W& w, const Tree<Order>& node) {
    switch (node.kind()) {
        case Kind::null: return w.null();
        case Kind::boolean: return w.boolean(node.as_bool());
        case Kind::u64: return w.u64(node.as_u64());
        case Kind::i64: return w.i64(node.as_i64());
        case Kind::f64: return w.f64(node.as_f64());
        case Kind::string: return w.string(node.as_string());
        case Kind::array:
            CV_TRY(w.begin_array());
            for (const auto& element : node.elements()) CV_TRY(write_json(w, element));
            return w.end_array();
        case Kind::object: break;
    }
    CV_TRY(w.begin_object());
    for (const auto& [name, value] : node.members()) {
        CV_TRY(w.key(name));
        CV_TRY(write_json(w, value));
    }
    return w.end_object();
}

// --- entry points -------------------------------------------------------------

// Compact text into any sink; fails only with the sink's error.
template <class Sink, class T>
types::Result<void, IoError> write_text(Sink& sink, const T& value, Layout layout = Layout::compact) {
    Writer<Sink> w(sink, layout);
    return write_json(w, value);
}

// Compact text into a string.
template <class T>
std::string to_text(const T& value) {
    std::string out;
    StringSink sink(out);
    (void)write_text(sink, value);
    return out;
}

// The pretty layout into a string.
template <class T>
std::string to_pretty_text(const T& value) {
    std::string out;
    StringSink sink(out);
    (void)write_text(sink, value, Layout::pretty);
    return out;
}

// A tree whose objects list their keys sorted.
template <class T>
Value to_value(const T& value) {
    ValueBuilder b;
    (void)write_json(b, value);
    return b.take();
}

// The compact text of to_value(value), written straight (SortedTextWriter).
template <class T>
std::string to_sorted_text(const T& value) {
    SortedTextWriter w;
    (void)write_json(w, value);
    return w.take();
}

}  // namespace codec::json
