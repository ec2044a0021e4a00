// The method router of the RPC and the light-client API.
//
// Every method reads the node only through the node lock, and no method
// holds it across a proof-of-work search or the building of a large
// answer. Objects in results are sorted trees, so their members come out
// in byte order of their names.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "codec/json/tree.h"
#include "node/rpc/records.h"
#include "node/shutdown.h"
#include "node/state.h"

namespace node::rpc {

// What a server hands the router besides the node state.
struct MethodContext {
    // mine_one's search ends when the node stops.
    std::shared_ptr<const Shutdown> shutdown;
    // Set while a mine_one runs; a second one is refused meanwhile, so a
    // burst of requests cannot tie up every connection thread in searches.
    std::shared_ptr<std::atomic<bool>> mining_one = std::make_shared<std::atomic<bool>>(false);
};

inline constexpr std::uint64_t kScanDefaultLimit = 256;
inline constexpr std::uint64_t kScanMaxLimit = 1024;
inline constexpr std::uint64_t kBlocksDefaultLimit = 128;
inline constexpr std::uint64_t kHeadersDefaultLimit = 50;
inline constexpr std::uint64_t kHeadersMaxLimit = 512;
inline constexpr std::uint64_t kPageBudget = 1'048'576;
inline constexpr std::uint64_t kScanMaxOutputs = 4'096;

inline constexpr std::string_view kTagline = "Private money, plainly kept.";
inline constexpr std::string_view kMineOneBusy = "a mine_one request is already running on this node";

// The answer to `req`, with its id. None when the node lock is poisoned:
// the request is then abandoned without an answer.
std::optional<RpcRes> dispatch(const RpcReq& req, NodeState& state, const MethodContext& ctx) EXCLUDES(state.mu);

// The status object; none when the node lock is poisoned.
std::optional<Value> status_result(NodeState& state) EXCLUDES(state.mu);

// One scan-feed batch from height `from` covering at most `limit` blocks;
// none when the node lock is poisoned.
std::optional<Value> scan_feed_snapshot(NodeState& state, std::uint64_t from, std::uint64_t limit) EXCLUDES(state.mu);

// A numeric parameter: a non-negative integer member of an object, else none.
std::optional<std::uint64_t> u64_param(const Value& params, std::string_view name);
// "from" and "limit" of the scan feed and the subscription.
std::pair<std::uint64_t, std::uint64_t> scan_range(const Value& params);

}  // namespace node::rpc
