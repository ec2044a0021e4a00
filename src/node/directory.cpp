/*
 * Turns one downloaded peer list into new entries of the node's peer book. The fetch hands the
 * response body to the learning step, which parses it, compares its genesis with ours and collects
 * acceptable addresses before it takes the node lock. Under the lock the addresses are filtered
 * once more and inserted. A failure on the way ends with nothing added, so the node goes on with
 * the peers it had.
 */
#include "node/directory.h"

#include <vector>

#include "codec/json/read.h"
#include "p2p/address.h"
#include "p2p/socks.h"

namespace node {

namespace {

// The size test comes first and keeps b[i] in range. Only A to Z are folded, without the locale,
// so "3Fa" equals "3fA" while bytes outside ASCII must match exactly.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::string with_url(std::string_view url, std::string_view what) {
    return "directory " + std::string(url) + ": " + std::string(what);
}

}  // namespace

https::Options directory_http_options() {
    https::Options o;
    o.connect_timeout_ms = kDirectoryConnectTimeoutMs;
    o.deadline_ms = kDirectoryDeadlineMs;
    o.max_body_bytes = kDirectoryMaxBody;
    return o;
}

std::size_t learn_directory_body(NodeState& state, const Shutdown& shutdown, std::string_view url,
                                 std::string_view genesis_hex, std::string_view body) {
    auto value = codec::json::parse_value(body);
    if (!value) {
        state.log.info(with_url(url, "Failed to read JSON: " + value.error().message()));
        return 0;
    }
    // A genesis that is missing, empty or not a string skips the comparison; a non-empty one must
    // match or nothing is learned.
    if (const auto* g = value->find("genesis");
        g != nullptr && g->kind() == codec::json::Kind::string && !g->as_string().empty()) {
        if (!equal_ignoring_ascii_case(g->as_string(), genesis_hex)) {
            state.log.info(with_url(url, "directory genesis " + g->as_string() + " does not match ours"));
            return 0;
        }
    }
    std::vector<std::string> candidates;
    if (const auto* peers = value->find("peers"); peers != nullptr && peers->kind() == codec::json::Kind::array) {
        for (const auto& e : peers->elements()) {
            if (e.kind() == codec::json::Kind::string && p2p::is_directory_addr(e.as_string())) {
                candidates.push_back(e.as_string());
            }
        }
    }
    if (candidates.empty()) {
        state.log.debug(with_url(url, "empty"));
        return 0;
    }
    if (shutdown.requested()) return 0;

    PoisonLock lock(state.mu);
    if (lock.poisoned()) return 0;
    NodeInner& n = state.inner;
    std::size_t added = 0;
    for (const std::string& addr : candidates) {
        // The cap counts insertions, so addresses already known or listed twice use none of it.
        if (added == kDirectoryMaxAdded) break;
        if (!p2p::socks::looks_like_dial_target(addr) || !p2p::is_directory_addr(addr)) continue;
        // An address in removed_peers stays out, however often a directory lists it.
        if (n.removed_peers.contains(addr)) continue;
        if (n.known_peers.insert(addr).second) ++added;
    }
    if (added > 0) {
        state.log.info(with_url(url, std::to_string(added) + " listening node(s) to dial"));
    }
    return added;
}

void fetch_directory_peers(const PeerDirectoryStart& start, const https::Options& http) {
    if (start.shutdown->requested()) return;
    auto response = https::get(start.url, http);
    if (!response) {
        start.state->log.info(with_url(start.url, response.error()));
        return;
    }
    (void)learn_directory_body(*start.state, *start.shutdown, start.url, start.genesis_hex, response->body);
}

}  // namespace node
