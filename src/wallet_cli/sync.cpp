// Catching a wallet up with a node: pages of get_blocks scanned as they
// arrive by the wallet library, which checks the scan anchor and saves once
// at the end. A failure before then leaves the wallet file as it was.
#include <algorithm>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "codec/json/read.h"
#include "codec/json/writer.h"
#include "codec/records/body.h"
#include "consensus/block_json.h"
#include "types/amount.h"
#include "types/utf8.h"
#include "wallet_cli/wallet_cli.h"

namespace wallet_cli {

using codec::json::Value;

namespace {

std::optional<std::uint64_t> u64_member(const Value& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    const Value* v = object.find(key);
    if (v == nullptr || v->kind() != codec::json::Kind::u64) return std::nullopt;
    return v->as_u64();
}

Value page_params(std::uint64_t from, std::uint64_t limit) {
    Value params = Value::object();
    params.add_member("from", Value::u64(from));
    params.add_member("limit", Value::u64(limit));
    return params;
}

}  // namespace

namespace {

// Refuses a sync from below the first body a pruned node still has.
types::Result<void, CliError> check_pruning(std::string_view addr, std::uint64_t from, const RpcTimeouts& timeouts) {
    auto status = rpc_call(addr, "status", Value::object(), timeouts);
    if (!status) return types::fail(std::move(status).error());
    if (status->is_object()) {
        const Value* pruned = status->find("pruned");
        if (pruned != nullptr && pruned->kind() == codec::json::Kind::boolean && pruned->as_bool()) {
            const std::uint64_t first = u64_member(*status, "prune_height").value_or(0);
            if (from < first) {
                return types::fail(CliError::of("node is pruned; bodies start at height " + std::to_string(first) +
                                                ". Cannot scan from " + std::to_string(from) +
                                                ". Point the wallet at an archive node (a seed) or the light API"));
            }
        }
    }
    return {};
}

using Page = types::Result<std::vector<consensus::Block>, CliError>;

// One page of blocks from `next`, checked for its length and contiguity.
Page fetch_page(std::string_view addr, std::uint64_t next, const RpcTimeouts& timeouts) {
    auto page_value = rpc_call(addr, "get_blocks", page_params(next, kPageBlocks), timeouts);
    if (!page_value) return types::fail(std::move(page_value).error());
    auto page = codec::json::from_value<std::vector<consensus::Block>>(*page_value);
    if (!page) return types::fail(CliError::of(printable(page.error().message())));
    for (std::size_t i = 0; i < page->size(); ++i) {
        if (i == kPageBlocks) return types::fail(CliError::of("node returned more than 128 blocks in one RPC page"));
        const std::uint64_t expected = next + i;
        const std::uint64_t got = (*page)[i].header.height;
        if (got != expected) {
            return types::fail(CliError::of("non-contiguous RPC block page: expected height " +
                                            std::to_string(expected) + ", got " + std::to_string(got)));
        }
        if (expected == UINT64_MAX) return types::fail(CliError::of("RPC block height overflow"));
    }
    return std::move(page).value();
}

// Hands each page from `from` up to the node's tip to `take`, in height
// order, until the node answers with an empty page. The next page is
// asked for while `take` works on the current one, on a thread of its own
// (or, when none can be started, after it); the first failure ends the
// walk, so a page after a failed one is never handed on.
template <class Take>
types::Result<void, CliError> walk_pages(std::string_view addr, std::uint64_t from, const RpcTimeouts& timeouts,
                                         const Take& take) {
    std::uint64_t next = from;
    Page page = fetch_page(addr, next, timeouts);
    while (true) {
        if (!page) return types::fail(std::move(page).error());
        if (page->empty()) return {};
        next += page->size();
        std::optional<Page> ahead;
        {
            std::jthread fetcher;
            try {
                fetcher = std::jthread([&ahead, addr, next, &timeouts] { ahead = fetch_page(addr, next, timeouts); });
            } catch (const std::system_error&) {
            }
            take(*page);
        }
        page = ahead ? std::move(*ahead) : fetch_page(addr, next, timeouts);
    }
}

}  // namespace

types::Result<std::vector<consensus::Block>, CliError> fetch_blocks(std::string_view addr, std::uint64_t from,
                                                                    const RpcTimeouts& timeouts) {
    CV_TRY(check_pruning(addr, from, timeouts));
    std::vector<consensus::Block> blocks;
    CV_TRY(walk_pages(addr, from, timeouts, [&blocks](std::vector<consensus::Block>& page) {
        blocks.insert(blocks.end(), std::make_move_iterator(page.begin()), std::make_move_iterator(page.end()));
    }));
    return blocks;
}

types::Result<std::size_t, CliError> offer_pending_sends(wallet::Wallet& w, std::string_view addr,
                                                         const RpcTimeouts& timeouts) {
    std::size_t released = 0;
    for (auto& [txid, tx] : w.resendable()) {
        Value params = Value::object();
        params.add_member("tx", codec::json::to_value(tx));
        auto answer = rpc_call(addr, "submit_tx", std::move(params), timeouts);
        if (answer) continue;
        // No answer says nothing about the payment; it stays pending for
        // the next round.
        if (!answer.error().message.starts_with(kNodeErrorPrefix)) break;
        wallet::CommitSet inputs;
        for (const ledger::Input& in : tx.inputs) inputs.insert(in.commit.bytes);
        const std::vector<std::string> ids{txid};
        auto done = w.release_sends(ids, inputs);
        if (!done) return types::fail(from_wallet(done.error()));
        released += *done;
    }
    return released;
}

types::Result<std::uint32_t, CliError> sync(wallet::Wallet& w, std::string_view addr, std::uint64_t from,
                                            const RpcTimeouts& timeouts) {
    CV_TRY(check_pruning(addr, from, timeouts));
    // Pages are scanned as they arrive and dropped, so memory stays that
    // of a page or two however long the chain; the scan changes the wallet
    // and saves it only once every page is in and the anchor checks of the
    // whole list have passed, as a scan of the gathered list would.
    wallet::BlockScan scan(w, false);
    bool any = false;
    CV_TRY(walk_pages(addr, from, timeouts, [&](const std::vector<consensus::Block>& page) {
        for (const consensus::Block& block : page) scan.add(block);
        any = true;
    }));
    std::uint32_t added = 0;
    if (any) {
        if (auto anchored = scan.check_anchor(w); !anchored) return types::fail(from_wallet(anchored.error()));
        auto scanned = scan.finish(w);
        if (!scanned) return types::fail(from_wallet(scanned.error()));
        added = *scanned;
    }
    CV_TRY(offer_pending_sends(w, addr, timeouts));
    return added;
}

types::Result<void, CliError> follow(wallet::Wallet& w, std::string_view addr, const Console& console,
                                     const RpcTimeouts& timeouts) {
    auto first = sync(w, addr, w.db.birth_height, timeouts);
    if (!first) return types::fail(std::move(first).error());
    console.line("initial scan... " + std::to_string(*first) + " new output(s), height " +
                 std::to_string(w.db.scanned_to));
    console.line(report_line("balance", types::format_amount(w.balance())));
    console.line("following tip \xE2\x80\x94 Ctrl+C to stop");

    // The stream may stay silent for as long as the chain does.
    RpcTimeouts stream = timeouts;
    stream.receive_seconds = 0;
    auto opened = RpcConnection::open(addr, stream);
    if (!opened) return types::fail(std::move(opened).error());
    RpcConnection sub = std::move(opened).value();
    Value params = Value::object();
    params.add_member("from", Value::u64(w.db.scanned_to));
    params.add_member("limit", Value::u64(kSubscribeBatch));
    CV_TRY(sub.write_all(request_line("scan_subscribe", std::move(params))));

    while (true) {
        auto line = read_rpc_line(sub);
        if (!line) return types::fail(std::move(line).error());
        const std::optional<std::string>& received = *line;
        if (!received) return {};
        auto parsed = codec::json::parse_value(types::trim_white_space(*received));
        if (!parsed) {
            return types::fail(CliError::of("bad response from node: " + printable(parsed.error().message())));
        }
        const Value& reply = *parsed;
        if (!reply.is_object()) continue;
        if (const Value* error = reply.find("error"); error != nullptr && error->kind() == codec::json::Kind::string) {
            const std::string_view text = wallet::limit_text_bytes(error->as_string(), kNodeTextCap);
            return types::fail(CliError::of(std::string(kNodeErrorPrefix) + " " + printable(text)));
        }
        const Value* result = reply.find("result");
        if (result == nullptr) continue;
        if (result->is_object()) {
            const Value* beat = result->find("heartbeat");
            if (beat != nullptr && beat->kind() == codec::json::Kind::boolean && beat->as_bool()) continue;
        }
        const std::uint64_t tip = u64_member(*result, "tip_height").value_or(0);
        const std::uint64_t back = w.db.scanned_to < kFollowRescanDepth ? 0 : w.db.scanned_to - kFollowRescanDepth;
        auto again = sync(w, addr, std::max(w.db.birth_height, back), timeouts);
        if (!again) return types::fail(std::move(again).error());
        if (*again != 0) {
            console.line("height " + std::to_string(tip) + "  +" + std::to_string(*again) + " output(s)  balance " +
                         types::format_amount(w.balance()));
        }
    }
}

}  // namespace wallet_cli
