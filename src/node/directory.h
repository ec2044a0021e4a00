// One fetch of the peer directory at node start: an HTTPS GET of a small
// JSON document whose "peers" member lists listening nodes. Addresses that
// pass the directory rules are learned into the peer book (known_peers)
// for the outbound supervisor to try; they are not pinned as bootstrap
// peers, so a directory cannot make the node dial its choices for ever, and
// at most kDirectoryMaxAdded new addresses are taken from one document.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "node/https.h"
#include "node/services.h"
#include "node/state.h"

namespace node {

inline constexpr std::size_t kDirectoryMaxBody = 64 * 1024;
inline constexpr std::size_t kDirectoryMaxAdded = 64;
inline constexpr long kDirectoryDeadlineMs = 8'000;
inline constexpr long kDirectoryConnectTimeoutMs = 30'000;

// The client settings of the fetch: 30 s to connect, 8 s for the whole
// request, a 64 KiB body.
https::Options directory_http_options();

// The worker body: fetch, check and learn; every outcome is a log line.
void fetch_directory_peers(const PeerDirectoryStart& start, const https::Options& http);

// Steps after the request: the body checked against our genesis and its
// addresses learned. Gives how many addresses were added.
std::size_t learn_directory_body(NodeState& state, const Shutdown& shutdown, std::string_view url,
                                 std::string_view genesis_hex, std::string_view body) EXCLUDES(state.mu);

}  // namespace node
