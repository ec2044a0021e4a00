/*
 * Turns one JSON text into a request record, and an answer record into the text of one JSON
 * object. read_request parses the text into a tree, checks its shape and copies the parts it
 * needs; for a numeric id it then goes over the raw text again with the skip functions, to cut the
 * number out as it was written. That second pass checks no syntax, so it may run only on trimmed
 * text the parser has accepted. write_response puts the number's own text back where the id
 * belongs.
 */
#include "node/rpc/records.h"

#include <array>
#include <utility>

#include "codec/json/read.h"
#include "codec/json/writer.h"
#include "types/utf8.h"

namespace node::rpc {

namespace {

using codec::json::Content;
using codec::json::Error;
using codec::json::ErrorCategory;
using codec::json::Kind;

// Faults of shape found after parsing use the parser's error type, so read_request fails with a
// single kind of error.
Error data_error(std::string text) { return Error{ErrorCategory::data, std::move(text), 0, 0, {}}; }

// Members of params and id are kept as a sorted tree; the parser has
// already bounded the nesting, so the recursion is bounded too.
Value to_sorted(const Content& c) {
    switch (c.kind()) {
        case Kind::null: return Value::null();
        case Kind::boolean: return Value::boolean(c.as_bool());
        case Kind::u64: return Value::u64(c.as_u64());
        case Kind::i64: return Value::i64(c.as_i64());
        case Kind::f64: return Value::f64(c.as_f64());
        case Kind::string: return Value::string(c.as_string());
        case Kind::array: {
            Value::Array out;
            out.reserve(c.elements().size());
            for (const Content& e : c.elements()) out.push_back(to_sorted(e));
            return Value::array(std::move(out));
        }
        // Handled after the switch, so that the function ends in a return whatever the kind.
        case Kind::object: break;
    }
    Value out = Value::object();
    for (const auto& [k, v] : c.members()) out.add_member(k, to_sorted(v));
    return out;
}

types::Result<void, Error> take_method(const Content& v, RpcReq& req) {
    if (v.kind() != Kind::string) return types::fail(data_error("invalid type: expected a string for method"));
    req.method = v.as_string();
    return {};
}

types::Result<void, Error> take_auth(const Content& v, RpcReq& req) {
    // An explicit null counts as no auth, the same as leaving the member out.
    if (v.is_null()) return {};
    if (v.kind() != Kind::string) return types::fail(data_error("invalid type: expected a string for auth"));
    req.auth = v.as_string();
    return {};
}

bool is_number(const Content& c) { return c.kind() == Kind::u64 || c.kind() == Kind::i64 || c.kind() == Kind::f64; }

// Scanning text the parser has already accepted: `at` is the first byte of
// a value; the result is the byte after it.
std::size_t skip_string(std::string_view t, std::size_t at) {
    for (std::size_t i = at + 1; i < t.size(); ++i) {
        if (t[i] == '\\') {
            ++i;
        } else if (t[i] == '"') {
            return i + 1;
        }
    }
    return t.size();
}

std::size_t skip_space(std::string_view t, std::size_t at) {
    while (at < t.size() && (t[at] == ' ' || t[at] == '\t' || t[at] == '\n' || t[at] == '\r')) ++at;
    return at;
}

// A string or bracketed value is followed to its matching end; a number, true, false or null runs
// up to the next comma, closing bracket or white space.
std::size_t skip_value(std::string_view t, std::size_t at) {
    if (at >= t.size()) return t.size();
    if (t[at] == '"') return skip_string(t, at);
    if (t[at] == '{' || t[at] == '[') {
        // Both kinds of bracket share one counter, which is enough because the parser has already
        // matched them. For [1,{"a":"]"}] the depth goes 1, 2, 1, 0; the bracket inside the string
        // is not counted.
        std::size_t depth = 0;
        for (std::size_t i = at; i < t.size(); ++i) {
            if (t[i] == '"') {
                // One less, because the loop's own step then lands on the byte after the string.
                i = skip_string(t, i) - 1;
            } else if (t[i] == '{' || t[i] == '[') {
                ++depth;
            } else if ((t[i] == '}' || t[i] == ']') && --depth == 0) {
                return i + 1;
            }
        }
        return t.size();
    }
    while (at < t.size() && t[at] != ',' && t[at] != '}' && t[at] != ']' && t[at] != ' ' && t[at] != '\t' &&
           t[at] != '\n' && t[at] != '\r') {
        ++at;
    }
    return at;
}

// The text of the request's id: the member "id" of an object (its key may
// be written with escapes), or the third element of an array.
std::string_view id_text_of(std::string_view t) {
    if (t.empty()) return {};
    const bool object = t.front() == '{';
    // Byte 0 is the opening bracket, which is why the text must come trimmed. In {"id":1e5} the
    // key ends before byte 5, the value starts at byte 6, and the result is 1e5.
    std::size_t at = 1;
    for (std::size_t index = 0; at < t.size(); ++index) {
        at = skip_space(t, at);
        if (at >= t.size() || t[at] == '}' || t[at] == ']') return {};
        // The position decides only in an array; for an object the key replaces this value below.
        bool is_id = index == 2;
        if (object) {
            const std::size_t key_end = skip_string(t, at);
            const std::string_view key = t.substr(at, key_end - at);
            if (key.find('\\') == std::string_view::npos) {
                is_id = key == "\"id\"";
            } else {
                auto decoded = codec::json::parse_content(key);
                is_id = decoded && decoded->kind() == Kind::string && decoded->as_string() == "id";
            }
            at = skip_space(t, key_end);
            at = skip_space(t, at + 1);  // the colon
        }
        const std::size_t end = skip_value(t, at);
        if (is_id) return t.substr(at, end - at);
        at = skip_space(t, end);
        if (at >= t.size() || t[at] != ',') return {};
        ++at;
    }
    return {};
}

}  // namespace

types::Result<RpcReq, Error> read_request(std::string_view text) {
    text = types::trim_white_space(text);
    auto parsed = codec::json::parse_content(text);
    if (!parsed) return types::fail(std::move(parsed).error());
    const Content& root = parsed.value();
    RpcReq req;
    if (root.is_object()) {
        static constexpr std::array<std::string_view, 4> kKeys = {"method", "params", "id", "auth"};
        // Pointers into the parsed tree, in the order of kKeys; they hold only as long as `parsed`
        // lives.
        std::array<const Content*, 4> seen{};
        for (const auto& [key, value] : root.members()) {
            for (std::size_t i = 0; i < kKeys.size(); ++i) {
                if (key != kKeys[i]) continue;
                // Refusing a second id also keeps the two passes in step: id_text_of stops at the
                // first id it meets, which is then the only one.
                if (seen[i] != nullptr) return types::fail(data_error("duplicate field `" + key + "`"));
                seen[i] = &value;
            }
        }
        if (seen[0] == nullptr) return types::fail(data_error("missing field `method`"));
        CV_TRY(take_method(*seen[0], req));
        if (seen[1] != nullptr) req.params = to_sorted(*seen[1]);
        if (seen[2] != nullptr) req.id = to_sorted(*seen[2]);
        if (seen[2] != nullptr && is_number(*seen[2])) req.id_text = std::string(id_text_of(text));
        if (seen[3] != nullptr) CV_TRY(take_auth(*seen[3], req));
        return req;
    }
    if (root.is_array()) {
        const auto& e = root.elements();
        if (e.empty()) return types::fail(data_error("invalid length 0, expected a request of 1 to 4 elements"));
        if (e.size() > 4) {
            return types::fail(
                data_error("invalid length " + std::to_string(e.size()) + ", expected a request of 1 to 4 elements"));
        }
        CV_TRY(take_method(e[0], req));
        if (e.size() > 1) req.params = to_sorted(e[1]);
        if (e.size() > 2) req.id = to_sorted(e[2]);
        if (e.size() > 2 && is_number(e[2])) req.id_text = std::string(id_text_of(text));
        if (e.size() > 3) CV_TRY(take_auth(e[3], req));
        return req;
    }
    return types::fail(data_error("invalid type: expected a request object or array"));
}

std::string write_response(const RpcRes& res, std::string_view id_text) {
    std::string out;
    out.reserve(64);
    out += "{\"result\":";
    // Text written beforehand goes in as it stands and wins over `result`.
    if (res.result_text) {
        out += *res.result_text;
    } else {
        out += res.result ? codec::json::to_text(*res.result) : std::string("null");
    }
    out += ",\"error\":";
    out += res.error ? codec::json::to_text(Value::string(*res.error)) : std::string("null");
    out += ",\"id\":";
    // Without the client's own text the id is written from its tree, so a missing id comes out as
    // null.
    if (id_text.empty()) {
        out += codec::json::to_text(res.id);
    } else {
        out += id_text;
    }
    out += '}';
    return out;
}

// The fields left empty are written as null: an answer from ok has a null error, one from err a
// null result.
RpcRes ok(Value result, Value id) { return RpcRes{std::move(result), std::nullopt, std::move(id), std::nullopt}; }
RpcRes ok_text(std::string text, Value id) {
    return RpcRes{std::nullopt, std::nullopt, std::move(id), std::move(text)};
}
RpcRes err(std::string text, Value id) { return RpcRes{std::nullopt, std::move(text), std::move(id), std::nullopt}; }

}  // namespace node::rpc
