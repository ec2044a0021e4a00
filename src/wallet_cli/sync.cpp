// Catching a wallet up with a node: pages of get_blocks scanned as they
// arrive by the wallet library, which checks the scan anchor and saves once
// at the end. A failure before then leaves the wallet file as it was.
#include <algorithm>
#include <deque>
#include <memory>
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
#include "consensus/genesis.h"
#include "ledger/workers.h"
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

std::string_view text_member(const Value& object, std::string_view key) {
    if (!object.is_object()) return {};
    const Value* v = object.find(key);
    if (v == nullptr || v->kind() != codec::json::Kind::string) return {};
    return wallet::limit_text_bytes(v->as_string(), kNodeTextCap);
}

}  // namespace

types::Result<void, CliError> check_node_chain(const Value& status, std::string_view addr, types::NetworkId network) {
    const std::string_view node_network = text_member(status, "network");
    const std::string_view node_genesis = text_member(status, "genesis");
    const std::string expected =
        consensus::genesis_hash_of(consensus::genesis_document(consensus::GenesisConfig::fair(network))).fmt();
    const std::string_view ours = types::fmt(network);
    // A node that names neither is taken at its word; one that names either
    // must name ours, or its blocks would be counted as this wallet's coins.
    if ((node_network.empty() || node_network == ours) && (node_genesis.empty() || node_genesis == expected)) return {};
    const std::string theirs = node_network.empty() ? std::string("an unnamed network") : printable(node_network);
    return types::fail(CliError::of("the node at " + std::string(addr) + " is on a different chain: " + theirs +
                                    " genesis " + wallet::Wallet::short_text(printable(node_genesis)) + " where this " +
                                    std::string(ours) + " wallet expects " + wallet::Wallet::short_text(expected) +
                                    ". Point --rpc at a " + std::string(ours) +
                                    " node or give the wallet's --network"));
}

namespace {

// Refuses a node on another chain, and a sync from below the first body a
// pruned node still has. The tip height the node names, when it names one.
types::Result<std::optional<std::uint64_t>, CliError> check_node(std::string_view addr, types::NetworkId network,
                                                                 std::uint64_t from, const RpcTimeouts& timeouts) {
    auto status = rpc_call(addr, "status", Value::object(), timeouts);
    if (!status) return types::fail(std::move(status).error());
    CV_TRY(check_node_chain(*status, addr, network));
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
    return u64_member(*status, "tip_height");
}

using Page = types::Result<std::vector<consensus::Block>, CliError>;

// One page of blocks from `next`, checked for its length and contiguity.
Page fetch_page(std::string_view addr, std::uint64_t next, const RpcTimeouts& timeouts) {
    auto line = rpc_reply_line(addr, "get_blocks", page_params(next, kPageBlocks), timeouts);
    if (!line) return types::fail(std::move(line).error());
    auto page = read_blocks_reply(*line);
    if (!page) return types::fail(std::move(page).error());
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

// One page asked for on a thread of its own (or, when no thread could be
// started, to be asked for by whoever takes it), with its outputs opened
// for `scan` when there is one.
struct PageAhead {
    std::uint64_t from = 0;
    std::optional<Page> page;
    std::vector<wallet::BlockScan::Opened> opened;
    std::jthread fetcher;

    Page& fetch(std::string_view addr, const wallet::BlockScan* scan, std::size_t threads,
                const RpcTimeouts& timeouts) {
        Page& got = page.emplace(fetch_page(addr, from, timeouts));
        if (scan != nullptr && got) opened = scan->open_page(*got, threads);
        return got;
    }

    // The page once its fetch is done; fetched here when it never started.
    Page& wait(std::string_view addr, const wallet::BlockScan* scan, std::size_t threads, const RpcTimeouts& timeouts) {
        if (fetcher.joinable()) fetcher.join();
        if (page.has_value()) return *page;
        return fetch(addr, scan, threads, timeouts);
    }
};

std::unique_ptr<PageAhead> ask_ahead(std::string_view addr, std::uint64_t from, const wallet::BlockScan* scan,
                                     std::size_t threads, const RpcTimeouts& timeouts) {
    auto ahead = std::make_unique<PageAhead>();
    ahead->from = from;
    PageAhead* slot = ahead.get();
    try {
        slot->fetcher =
            std::jthread([slot, addr, scan, threads, &timeouts] { (void)slot->fetch(addr, scan, threads, timeouts); });
    } catch (const std::system_error&) {
    }
    return ahead;
}

// Hands each page from `from` up to the node's tip to `take`, in height
// order, with its outputs opened for `scan` (when not null), until the node
// answers with an empty page. While `take` works on one page the next is
// fetched, read and opened on a thread of its own. After a full page, and
// up to the first height past the tip the node named (`tip`), up to
// kPagesInFlight pages are under way at once, each asked from where it
// starts should every page before it be full: while the pages are full,
// every request is one that a walk of one page at a time makes too. A
// short page drops the fetches asked from the wrong height. The first failure ends the walk, so a page
// after a failed one is never handed on.
template <class Take>
types::Result<void, CliError> walk_pages(std::string_view addr, std::uint64_t from, std::optional<std::uint64_t> tip,
                                         const wallet::BlockScan* scan, const RpcTimeouts& timeouts, const Take& take) {
    // No page is asked for from past here before the one below it is in.
    const std::uint64_t last = tip && *tip < UINT64_MAX ? *tip + 1 : 0;
    // Pages under way at once share the workers.
    const std::size_t threads = ledger::check_threads();
    const std::size_t share = std::max<std::size_t>(1, threads / kPagesInFlight);
    std::deque<std::unique_ptr<PageAhead>> ahead;
    std::uint64_t next = from;
    while (true) {
        if (ahead.empty()) ahead.push_back(ask_ahead(addr, next, scan, threads, timeouts));
        const std::unique_ptr<PageAhead> got = std::move(ahead.front());
        ahead.pop_front();
        Page& page = got->wait(addr, scan, threads, timeouts);
        if (!page) return types::fail(std::move(page).error());
        if (page->empty()) return {};
        next += page->size();
        if (!ahead.empty() && ahead.front()->from != next) ahead.clear();
        const bool full = page->size() == kPageBlocks;
        const auto room = [&](std::uint64_t at) { return full && at < last && last - at >= kPageBlocks; };
        if (ahead.empty()) ahead.push_back(ask_ahead(addr, next, scan, room(next) ? share : threads, timeouts));
        while (ahead.size() < kPagesInFlight && room(ahead.back()->from)) {
            ahead.push_back(ask_ahead(addr, ahead.back()->from + kPageBlocks, scan, share, timeouts));
        }
        take(*page, got->opened);
    }
}

}  // namespace

types::Result<std::vector<consensus::Block>, CliError> fetch_blocks(std::string_view addr, types::NetworkId network,
                                                                    std::uint64_t from, const RpcTimeouts& timeouts) {
    auto tip = check_node(addr, network, from, timeouts);
    if (!tip) return types::fail(std::move(tip).error());
    std::vector<consensus::Block> blocks;
    CV_TRY(walk_pages(addr, from, *tip, nullptr, timeouts,
                      [&blocks](std::vector<consensus::Block>& page, std::vector<wallet::BlockScan::Opened>&) {
                          blocks.insert(blocks.end(), std::make_move_iterator(page.begin()),
                                        std::make_move_iterator(page.end()));
                      }));
    return blocks;
}

namespace {

bool still_pending(const wallet::Wallet& w, const std::string& txid) {
    return std::any_of(w.db.history.begin(), w.db.history.end(),
                       [&](const wallet::HistoryEntry& h) { return h.txid == txid && h.is_pending_send(); });
}

// The blocks past the wallet's scan position, scanned. False when they could
// not be had: nothing can then be concluded from a refusal.
bool catch_up(wallet::Wallet& w, std::string_view addr, const RpcTimeouts& timeouts) {
    const std::uint64_t from = w.db.scanned_tip.empty() ? w.db.birth_height : w.db.scanned_to;
    auto blocks = fetch_blocks(addr, w.network, from, timeouts);
    if (!blocks) return false;
    return blocks->empty() || w.scan_blocks(*blocks).has_value();
}

}  // namespace

types::Result<std::size_t, CliError> offer_pending_sends(wallet::Wallet& w, std::string_view addr,
                                                         const RpcTimeouts& timeouts) {
    std::size_t released = 0;
    bool caught_up = false;
    for (auto& [txid, tx] : w.resendable()) {
        Value params = Value::object();
        params.add_member("tx", codec::json::to_value(tx));
        auto answer = rpc_call(addr, "submit_tx", std::move(params), timeouts);
        if (answer) continue;
        // No answer says nothing about the payment; it stays pending for
        // the next round.
        if (!answer.error().message.starts_with(kNodeErrorPrefix)) break;
        // The node refuses a payment it already holds in a block, and one may
        // have landed since the blocks were fetched: scan the new ones first,
        // and release only what they do not confirm.
        if (!caught_up) {
            caught_up = true;
            if (!catch_up(w, addr, timeouts)) break;
        }
        if (!still_pending(w, txid)) continue;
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
    auto tip = check_node(addr, w.network, from, timeouts);
    if (!tip) return types::fail(std::move(tip).error());
    // Pages are scanned as they arrive and dropped, so memory stays that of
    // the pages in flight however long the chain; the scan changes the
    // wallet and saves it only once every page is in and the anchor checks
    // of the whole list have passed, as a scan of the gathered list would.
    wallet::BlockScan scan(w, false);
    bool any = false;
    CV_TRY(walk_pages(addr, from, *tip, &scan, timeouts,
                      [&](const std::vector<consensus::Block>& page, std::vector<wallet::BlockScan::Opened>& opened) {
                          scan.add_opened_page(page, opened);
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
    // Between passes the wallet is free for other commands (an invoice made
    // while a merchant follows); each pass takes it again and starts from
    // the file as they left it.
    const std::filesystem::path dir = w.seed_path.parent_path();
    const std::string seed_name = w.seed_path.filename().string();
    w.lock.reset();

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
        auto reopened = wallet::Wallet::open_at(dir, w.network, seed_name, lock_wait(console));
        if (!reopened) return types::fail(from_wallet(reopened.error()));
        w = std::move(reopened).value();
        const std::uint64_t back = w.db.scanned_to < kFollowRescanDepth ? 0 : w.db.scanned_to - kFollowRescanDepth;
        auto again = sync(w, addr, std::max(w.db.birth_height, back), timeouts);
        w.lock.reset();
        if (!again) return types::fail(std::move(again).error());
        if (*again != 0) {
            console.line("height " + std::to_string(tip) + "  +" + std::to_string(*again) + " output(s)  balance " +
                         types::format_amount(w.balance()));
        }
    }
}

}  // namespace wallet_cli
