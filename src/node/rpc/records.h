// The request and answer records of the line RPC and the light-client API.
//
// A request is one JSON value: an object with the members "method",
// "params", "id" and "auth" (others ignored, none of the four twice), or an
// array of the same four in that order with trailing ones left out. An
// answer is always {"result":...,"error":...,"id":...} in that member order,
// compact; objects inside the result keep their members sorted.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "codec/json/error.h"
#include "codec/json/tree.h"
#include "types/result.h"

namespace node::rpc {

using codec::json::Value;

struct RpcReq {
    std::string method;
    Value params;  // null when absent
    Value id;      // null when absent
    // A numeric id as the client wrote it, to be echoed byte for byte: read
    // into a number and written again, 1e5 would come back as 1e+05 and a
    // 30-digit integer with digits lost. Empty for every other id.
    std::string id_text;
    std::optional<std::string> auth;
};

struct RpcRes {
    std::optional<Value> result;
    std::optional<std::string> error;
    Value id;
    // The result already written as text, in place of `result`: a large
    // answer (a page of blocks) written once, straight from its records.
    std::optional<std::string> result_text;
};

// Trims white space, then reads exactly one JSON value as a request. The
// text must already be UTF-8 (the line transport replaces bad bytes first,
// the HTTP transport refuses them).
types::Result<RpcReq, codec::json::Error> read_request(std::string_view text);

// The compact text of an answer, without a line feed. A non-empty `id_text`
// (the request's own) is written as the id in place of `res.id`.
std::string write_response(const RpcRes& res, std::string_view id_text = {});

RpcRes ok(Value result, Value id);
// `text` must be the compact text of the result's tree, keys sorted
// (codec::json::to_sorted_text).
RpcRes ok_text(std::string text, Value id);
RpcRes err(std::string text, Value id);

}  // namespace node::rpc
