/*
 * Tracks peer addresses and decides which to dial, probe, share with other nodes and save. Saved
 * entries pass from load_known_peers through at_start into the book, where gossip, finished
 * handshakes, probes and the user add more. dialable_peers and publishable_peers then compute
 * bounded lists from the sets, and peers_to_persist picks what goes back to disk. An address in
 * removed_peers is refused by gossip, probing and confirmation until add_peer lifts the mark.
 * Times are seconds passed in by the caller, so no clock is read here.
 */
#include "p2p/peer_book.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "codec/json/read.h"
#include "codec/json/writer.h"
#include "p2p/address.h"
#include "p2p/dial.h"
#include "p2p/session.h"
#include "p2p/wire.h"
#include "types/utf8.h"

namespace p2p {

using types::Result;

namespace {

// Seconds from `then` to `now`; a time after now counts as 0 seconds ago.
std::uint64_t age(std::uint64_t now, std::uint64_t then) noexcept { return now > then ? now - then : 0; }

bool is_mainnet(types::NetworkId n) noexcept { return n == types::NetworkId::Mainnet; }

// The cast matters where char is signed: a UTF-8 byte such as 0xc3 would be negative, and so below
// 0x20, without it.
bool has_control(std::string_view s) noexcept {
    return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

bool is_loopback(const IpAddr& ip) noexcept {
    if (const auto* v4 = std::get_if<Ipv4>(&ip)) return v4->octets[0] == 127;
    const auto* v6 = std::get_if<Ipv6>(&ip);
    if (v6 == nullptr) return false;
    const auto& o = v6->octets;
    for (std::size_t i = 0; i < 15; ++i)
        if (o[i] != 0) return false;
    return o[15] == 1;
}

}  // namespace

PeerBook PeerBook::at_start(types::NetworkId network, const std::vector<std::string>& configured,
                            const std::vector<std::string>& file_entries) {
    PeerBook b;
    b.known_peers.insert(file_entries.begin(), file_entries.end());
    b.configured_peers = configured;
    std::set<std::string> seen;
    // The set spots repeats while the vector keeps the order of arrival. Off mainnet, configured
    // {b:1, a:1} and file {a:1, c:1} give b:1, a:1, c:1.
    auto add = [&](std::string_view a) {
        if (seen.emplace(a).second) b.bootstrap_peers.emplace_back(a);
    };
    if (is_mainnet(network))
        for (const auto s : kSeedEndpoints) add(s);
    for (const auto& c : configured) add(c);
    for (const auto& f : file_entries) add(f);
    return b;
}

// An agent stays while its address has a session in session_addrs, however long ago it was noted,
// or while its last sighting is recent. Seen at 1,000, it is still recent at 2,799 and no longer
// at 2,800.
std::map<std::string, std::string> PeerBook::recent_peer_versions(std::uint64_t now) {
    std::set<std::string> live;
    for (const auto& [key, addr] : session_addrs) live.insert(addr);
    for (auto it = peer_agents.begin(); it != peer_agents.end();) {
        const auto seen = peer_last_seen.find(it->first);
        const bool recent = seen != peer_last_seen.end() && age(now, seen->second) < kAgentKeepSecs;
        if (live.count(it->first) == 0 && !recent) {
            it = peer_agents.erase(it);
        } else {
            ++it;
        }
    }
    // Runs after the agents are pruned, so that a sighting goes together with its agent and
    // peer_last_seen cannot outgrow peer_agents.
    for (auto it = peer_last_seen.begin(); it != peer_last_seen.end();) {
        it = peer_agents.count(it->first) == 0 ? peer_last_seen.erase(it) : std::next(it);
    }
    return peer_agents;
}

std::vector<std::string> PeerBook::fresh_reachable(std::uint64_t now) const {
    std::vector<std::string> out;
    for (const auto& [addr, at] : reachable_at)
        if (age(now, at) < kFreshReachableSecs) out.push_back(addr);
    return out;  // the map is ordered by bytes already
}

// Seeds are offered first, so the cap cannot squeeze them out. The remaining places go to fresh
// addresses in byte order, not by how recently they answered.
std::vector<std::string> PeerBook::publishable_peers(types::NetworkId network, std::uint64_t now) const {
    std::vector<std::string> out;
    std::set<std::string> kept;
    auto consider = [&](std::string_view a) {
        if (out.size() >= kPublishableCap || !is_directory_addr(a)) return;
        if (kept.emplace(a).second) out.emplace_back(a);
    };
    if (is_mainnet(network))
        for (const auto s : kSeedEndpoints) consider(s);
    for (const auto& a : fresh_reachable(now)) consider(a);
    return out;
}

std::vector<std::string> PeerBook::dialable_peers(types::NetworkId network, std::uint64_t tip_height,
                                                  std::uint64_t best_peer_height) const {
    std::set<std::string> candidates;
    auto consider = [&](std::string_view a) {
        // Applies to seeds as well: one the user has removed is not dialled, though it is built
        // in.
        if (removed_peers.count(std::string(a)) == 0) candidates.emplace(a);
    };
    if (is_mainnet(network))
        for (const auto s : kSeedEndpoints) consider(s);
    for (const auto& a : bootstrap_peers) consider(a);
    for (const auto& a : known_peers) consider(a);

    std::vector<std::string> out(candidates.begin(), candidates.end());
    if (best_peer_height > tip_height) {
        auto preferred = [&](const std::string& a) {
            if (full_history_peers.count(a) != 0) return true;
            return is_mainnet(network) &&
                   std::find(std::begin(kSeedEndpoints), std::end(kSeedEndpoints), a) != std::end(kSeedEndpoints);
        };
        // Must come before the cut below, or a preferred peer late in byte order could be lost to
        // the cap. Both groups keep their order: a, b, c, d with full history at c becomes c, a,
        // b, d.
        std::stable_partition(out.begin(), out.end(), preferred);
    }
    if (out.size() > kDialableCap) out.resize(kDialableCap);
    return out;
}

// No cap is checked, so known_peers may pass kKnownPeersCap here; learn_gossiped then adds nothing
// until the set shrinks below it.
void PeerBook::mark_confirmed(const std::string& addr) {
    if (removed_peers.count(addr) != 0) return;
    confirmed_peers.insert(addr);
    known_peers.insert(addr);
}

void PeerBook::note_reachable(const std::string& addr, std::uint64_t now) {
    if (!is_directory_addr(addr)) return;
    if (auto it = reachable_at.find(addr); it != reachable_at.end()) {
        it->second = now;
        return;
    }
    // A known address has been refreshed above even when the map is full. For a new one, stale
    // entries are cleared first, and if 1,024 fresh ones remain the newcomer is dropped rather
    // than a fresh entry.
    if (reachable_at.size() >= kReachableCap) {
        std::erase_if(reachable_at, [&](const auto& e) { return age(now, e.second) >= kFreshReachableSecs; });
        if (reachable_at.size() >= kReachableCap) return;
    }
    reachable_at.emplace(addr, now);
}

// The two steps are independent: an address that note_reachable turns away because its map is full
// is still confirmed.
void PeerBook::confirm_probed(const std::string& addr, std::uint64_t now) {
    note_reachable(addr, now);
    mark_confirmed(addr);
}

// Returning true also records the claim, so a caller should ask only when about to probe. A probe
// that fails still blocks the next for 21,600 s. A success blocks it for 43,200 s, half the 86,400
// s an address counts as fresh, which leaves time to renew it before it goes stale.
bool PeerBook::claim_probe(const std::string& addr, std::uint64_t now) {
    if (!is_directory_addr(addr) || removed_peers.count(addr) != 0) return false;
    if (auto it = reachable_at.find(addr); it != reachable_at.end() && age(now, it->second) < kProbeReachableSecs) {
        return false;
    }
    if (auto it = probe_claims.find(addr); it != probe_claims.end() && age(now, it->second) < kProbeRepeatSecs) {
        return false;
    }
    if (probe_claims.size() >= kProbeClaimsCap) {
        std::erase_if(probe_claims, [&](const auto& e) { return age(now, e.second) >= kProbeRepeatSecs; });
        if (probe_claims.size() > kProbeClaimsCap - 1) return false;
    }
    probe_claims[addr] = now;
    return true;
}

void PeerBook::forget_incompatible(const std::string& addr, SessionPool& sessions, ForgetCause cause) {
    // Sessions are registered under the bare address or with an "out:" or "in:" prefix, and
    // removing an absent key does nothing. The address does not enter removed_peers, so gossip or
    // the user can bring it back.
    if (cause == ForgetCause::dialled) {
        known_peers.erase(addr);
        manual_peers.erase(addr);
        confirmed_peers.erase(addr);
        std::erase(bootstrap_peers, addr);
        sessions.remove(addr);
        sessions.remove("out:" + addr);
    }
    sessions.remove("in:" + addr);
}

// Both maps are written together because recent_peer_versions judges an agent by the time stored
// under the same address.
void PeerBook::note_agent(const std::string& addr, std::string_view agent, std::uint64_t now) {
    peer_agents[addr] = clean_peer_text(agent, kPeerAgentCap);
    peer_last_seen[addr] = now;
}

std::size_t PeerBook::learn_gossiped(const std::vector<std::string>& addrs, bool local_loopback,
                                     std::size_t max_taken) {
    std::size_t added = 0;
    // Bounds the entries examined, not those added: with max_taken 10, ten duplicates use up the
    // allowance and the result is 0.
    const std::size_t n = std::min(addrs.size(), max_taken);
    for (std::size_t i = 0; i < n; ++i) {
        const std::string& a = addrs[i];
        if (known_peers.size() >= kKnownPeersCap) break;
        const auto sa = parse_socket_addr(a);
        if (!sa || removed_peers.count(a) != 0) continue;
        if (!is_directory_addr(a) && !(local_loopback && is_loopback(sa->ip))) continue;
        if (known_peers.insert(a).second) ++added;
    }
    return added;
}

Result<void, AddPeerError> PeerBook::add_peer(const std::string& addr) {
    // Tested before anything changes, so a refused address also keeps its place in removed_peers.
    if (manual_peers.count(addr) == 0 && manual_peers.size() >= kManualPeersCap) {
        return types::fail(AddPeerError{AddPeerErrorKind::limit_reached, "peer limit reached"});
    }
    removed_peers.erase(addr);
    manual_peers.insert(addr);
    if (std::find(bootstrap_peers.begin(), bootstrap_peers.end(), addr) == bootstrap_peers.end()) {
        bootstrap_peers.push_back(addr);
    }
    return {};
}

Result<std::string, AddPeerError> check_new_peer(std::string_view addr, const std::optional<SocksProxy>& proxy,
                                                 const Resolver& resolve) {
    const std::string a(types::trim_white_space(addr));
    // The book keeps no text that no dial could use, nor one that would
    // break a log line.
    if (a.size() > kMaxAddrText || has_control(a) || !socks::looks_like_dial_target(a)) {
        return types::fail(AddPeerError{AddPeerErrorKind::not_dial_target, "enter an address as host:port"});
    }
    // With a proxy the name is left unresolved, so no lookup leaves this machine outside the
    // proxy.
    if (proxy) return a;
    // Has to precede resolve, since the lookup itself would be traffic that the lockdown forbids.
    if (privacy_lockdown_enabled()) {
        return types::fail(
            AddPeerError{AddPeerErrorKind::lockdown, "privacy lockdown: configure SOCKS5 before adding a peer"});
    }
    auto n = resolve(a);
    if (!n) {
        return types::fail(AddPeerError{AddPeerErrorKind::not_reachable,
                                        clean_peer_text(a, kMaxAddrText) + " is not reachable: " + n.error().text});
    }
    if (*n == 0) {
        return types::fail(AddPeerError{AddPeerErrorKind::resolved_nothing, a + " resolved to nothing"});
    }
    return a;
}

// Entries a:1 and b:2 give a bracket, two lines indented by two spaces with a comma after the
// first, and a closing bracket without a final line feed.
std::string peers_file_text(const std::vector<std::string>& sorted) {
    if (sorted.empty()) return "[]";
    std::string out = "[";
    codec::StringSink sink(out);
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        out.append(i == 0 ? "\n  " : ",\n  ");
        (void)codec::json::detail::write_escaped(sink, sorted[i]);
    }
    out.append("\n]");
    return out;
}

// An address known from gossip alone is not saved; it must first be confirmed. File entries joined
// bootstrap_peers at start, so they are written again.
std::vector<std::string> peers_to_persist(const PeerBook& book, types::NetworkId network) {
    std::set<std::string> all;
    if (is_mainnet(network))
        for (const auto s : kSeedEndpoints) all.emplace(s);
    all.insert(book.bootstrap_peers.begin(), book.bootstrap_peers.end());
    all.insert(book.confirmed_peers.begin(), book.confirmed_peers.end());
    std::vector<std::string> out;
    for (const auto& a : all) {
        // The cut follows byte order, whichever set an entry came from.
        if (out.size() >= kPeersFileEntries) break;
        out.push_back(a);
    }
    return out;  // a set's order is byte order already
}

namespace {

// A write may take part of the text: if 4 of 10 bytes go out, the next round sends the other 6. An
// interrupted call is repeated.
bool write_whole(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

bool persist_peers(const PeerBook& book, types::NetworkId network, const std::filesystem::path& datadir) {
    return write_peers_file(peers_file_text(peers_to_persist(book, network)), datadir);
}

bool write_peers_file(std::string_view text, const std::filesystem::path& datadir) {
    const std::filesystem::path target = datadir / kPeersFile;
    // In the same directory as the target, so the rename stays on one file system and replaces the
    // old file in a single step. Calls for one datadir must not overlap, as they share this name.
    const std::filesystem::path tmp = datadir / (std::string(kPeersFile) + ".tmp");
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return false;
    const bool ok = write_whole(fd, text);
    // The close comes first in the test so that the descriptor is released even after a failed
    // write. Its own failure counts too, because some file systems report write errors only then.
    if (::close(fd) != 0 || !ok) return false;
    return ::rename(tmp.c_str(), target.c_str()) == 0;
}

std::vector<std::string> parse_peers_file(std::string_view text) {
    auto list = codec::json::from_text<std::vector<std::string>>(text);
    // A single malformed element rejects the whole list.
    if (!list) return {};
    std::vector<std::string> out;
    for (auto& entry : *list) {
        if (out.size() >= kPeersFileEntries) break;
        // Texts no dial could use are not kept, whatever the file holds.
        if (entry.size() > kMaxAddrText || has_control(entry)) continue;
        // The colon test lets host names with a port through, which are not literal socket
        // addresses. Skipped entries do not count towards the 128.
        if (parse_socket_addr(entry) || entry.find(':') != std::string::npos) out.push_back(std::move(entry));
    }
    return out;
}

std::vector<std::string> load_known_peers(const std::filesystem::path& datadir) {
    const std::filesystem::path path = datadir / kPeersFile;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return {};
    struct stat st {};
    std::string text;
    // The order matters: st holds the file's data only once fstat has succeeded. A file of exactly
    // 1,048,576 bytes is still accepted.
    bool ok =
        ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uintmax_t>(st.st_size) <= kPeersFileMaxBytes;
    if (ok) {
        char buf[8192];
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0) {
                if (errno == EINTR) continue;
                ok = false;
                break;
            }
            if (n == 0) break;
            text.append(buf, static_cast<std::size_t>(n));
            // The file may grow while it is read; the bound holds regardless.
            if (text.size() > kPeersFileMaxBytes) {
                ok = false;
                break;
            }
        }
    }
    ::close(fd);
    // A read that failed midway discards what was gathered, so a partial list is not mistaken for
    // the whole.
    if (!ok || !types::is_valid_utf8(text)) return {};
    return parse_peers_file(text);
}

}  // namespace p2p
