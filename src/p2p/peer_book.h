// What a node knows about other nodes, and the "peers.json" file that
// carries it across restarts.
//
// The book lives in the node state behind the node lock; every operation
// here expects its caller to hold that lock and takes no other lock, except
// forget_incompatible, which removes sessions from the pool (node lock,
// then pool lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/dial.h"
#include "p2p/socks.h"
#include "types/network.h"
#include "types/result.h"

namespace p2p {

class SessionPool;

inline constexpr std::string_view kSeedEndpoints[] = {
    "seed1.corvantis.example:17891",
    "seed2.corvantis.example:17891",
    "seed3.corvantis.example:17891",
};
inline constexpr std::string_view kPeersFile = "peers.json";
inline constexpr std::size_t kPeersFileEntries = 128;
// A larger "peers.json" than this is not read at all.
inline constexpr std::uintmax_t kPeersFileMaxBytes = 1 << 20;
// Longest address text kept from the file or from a peer.
inline constexpr std::size_t kMaxAddrText = 262;
// Addresses learned from other peers, and addresses added by hand: two
// separate limits, so a book filled by gossip still takes the user's own.
inline constexpr std::size_t kKnownPeersCap = 128;
inline constexpr std::size_t kManualPeersCap = 128;
inline constexpr std::size_t kReachableCap = 1024;
inline constexpr std::size_t kProbeClaimsCap = 4096;
inline constexpr std::size_t kPublishableCap = 32;
inline constexpr std::size_t kDialableCap = 128;
inline constexpr std::uint64_t kFreshReachableSecs = 86'400;
inline constexpr std::uint64_t kProbeReachableSecs = 43'200;
inline constexpr std::uint64_t kProbeRepeatSecs = 21'600;
inline constexpr std::uint64_t kAgentKeepSecs = 1'800;

// Why a peer is dropped for belonging to another chain.
enum class ForgetCause : std::uint8_t {
    dialled,        // this node's own handshake with the address failed the check
    inbound_claim,  // an inbound peer claiming the address failed it; the claim is unproven
};

enum class AddPeerErrorKind : std::uint8_t {
    not_dial_target,  // "enter an address as host:port"
    lockdown,         // "privacy lockdown: configure SOCKS5 before adding a peer"
    not_reachable,    // "{} is not reachable: {}"
    resolved_nothing, // "{} resolved to nothing"
    lock_poisoned,    // "node state lock poisoned"
    limit_reached,    // "peer limit reached"
};

struct AddPeerError {
    AddPeerErrorKind kind = AddPeerErrorKind::not_dial_target;
    std::string text;
    friend bool operator==(const AddPeerError&, const AddPeerError&) = default;
};

struct PeerBook {
    std::set<std::string> known_peers;
    std::vector<std::string> bootstrap_peers;
    std::set<std::string> confirmed_peers;
    std::set<std::string> full_history_peers;
    std::set<std::string> removed_peers;
    std::map<std::string, std::uint64_t> reachable_at;
    std::map<std::string, std::uint64_t> probe_claims;
    std::map<std::string, std::string> peer_agents;
    std::map<std::string, std::uint64_t> peer_last_seen;
    std::map<std::string, std::string> session_addrs;  // session key -> dial address
    // Addresses the user added; dialled through bootstrap_peers, saved only
    // as part of it, and never counted against the gossip limit.
    std::set<std::string> manual_peers;
    // The connect entries of the start configuration, in the user's order.
    std::vector<std::string> configured_peers;

    // The book at node start: the file's entries known; bootstrap the
    // seeds (mainnet), the configured entries in their order and the file's
    // entries, each once.
    static PeerBook at_start(types::NetworkId network, const std::vector<std::string>& configured,
                             const std::vector<std::string>& file_entries);

    // Agents of peers seen in the last 1,800 s or still connected inbound,
    // by address; prunes the older ones first.
    std::map<std::string, std::string> recent_peer_versions(std::uint64_t now);
    std::vector<std::string> fresh_reachable(std::uint64_t now) const;
    // At most 32 addresses to hand to other peers.
    std::vector<std::string> publishable_peers(types::NetworkId network, std::uint64_t now) const;
    // At most 128 dial targets; peers with full history first while a peer
    // is ahead of the tip.
    std::vector<std::string> dialable_peers(types::NetworkId network, std::uint64_t tip_height,
                                            std::uint64_t best_peer_height) const;
    // An address whose handshake this node completed (outbound), or whose
    // dial-back probe answered (inbound): an inbound claim alone is not proof.
    void mark_confirmed(const std::string& addr);
    void note_reachable(const std::string& addr, std::uint64_t now);
    // An inbound peer's claimed address once the dial-back probe of it has
    // completed its handshake: reachable and confirmed. Nothing else
    // confirms an inbound claim.
    void confirm_probed(const std::string& addr, std::uint64_t now);
    bool claim_probe(const std::string& addr, std::uint64_t now);
    // Drops a peer of another chain. An inbound claim only loses its
    // session: an unproven claim never removes an address from the book.
    void forget_incompatible(const std::string& addr, SessionPool& sessions, ForgetCause cause);
    // Records the agent an inbound peer announced, capped and cleaned.
    void note_agent(const std::string& addr, std::string_view agent, std::uint64_t now);
    // Addresses from a peers message: literal socket addresses only, while
    // the book holds fewer than 128, never removed ones, and only addresses
    // that may be published, except loopback ones when this node listens on
    // loopback itself (local test networks). At most `max_taken` are
    // looked at. The number added.
    std::size_t learn_gossiped(const std::vector<std::string>& addrs, bool local_loopback,
                               std::size_t max_taken = SIZE_MAX);
    // The book's part of adding a peer by hand (the address already
    // checked): taken out of removed_peers, kept in manual_peers (at most
    // 128; one already there is taken again) and appended to
    // bootstrap_peers once.
    types::Result<void, AddPeerError> add_peer(const std::string& addr);
};

// The checks of adding a peer by hand made before the node lock is taken
// again: the shape (and a length and characters a dial target can have),
// and without a proxy the lockdown and a name lookup through `resolve`.
// The trimmed address.
types::Result<std::string, AddPeerError> check_new_peer(std::string_view addr, const std::optional<SocksProxy>& proxy,
                                                        const Resolver& resolve = resolve_count);

// The text of "peers.json" for entries already sorted.
std::string peers_file_text(const std::vector<std::string>& sorted);
// The entries that persist_peers writes: seeds (mainnet), bootstrap and
// confirmed peers, at most 128, sorted.
std::vector<std::string> peers_to_persist(const PeerBook& book, types::NetworkId network);
// Writes "peers.json" through "peers.json.tmp" and a rename; false on any
// error, which leaves the old file.
bool persist_peers(const PeerBook& book, types::NetworkId network, const std::filesystem::path& datadir);
// The same write for a text already made (peers_file_text), so that a caller
// can take the entries under its lock and write after it.
bool write_peers_file(std::string_view text, const std::filesystem::path& datadir);
// The entries of "peers.json"; empty when it is missing, unreadable, too
// large, not a regular file or malformed.
std::vector<std::string> load_known_peers(const std::filesystem::path& datadir);
std::vector<std::string> parse_peers_file(std::string_view text);

}  // namespace p2p
