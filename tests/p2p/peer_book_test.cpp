// The peer book's operations and the "peers.json" file.

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "net_fixture.h"
#include "p2p/peer_book.h"
#include "p2p/session.h"

namespace {

using p2p::PeerBook;
using types::NetworkId;

// Exercises the peer book on plain data: tests fill its public sets and maps directly, call one
// operation and look at the members again. Time is passed in as seconds, so age limits are checked
// on both sides of the boundary without waiting. The later tests write and read peers.json in a
// temporary directory, covering exact output and malformed input. The seed list is taken from the
// program's own constant, so the expectations follow it.
std::vector<std::string> seeds() { return {std::begin(p2p::kSeedEndpoints), std::end(p2p::kSeedEndpoints)}; }

std::string nth_addr(std::size_t i) {
    return "8.8." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) + ":17891";
}

// Binary mode keeps the bytes exactly as given, and the stream is closed on return, so the content
// is on file before the reader opens it.
void write_file(const std::filesystem::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(PeerBook, StartKeepsTheConfiguredOrder) {
    const PeerBook b =
        PeerBook::at_start(NetworkId::Mainnet, {"9.9.9.9:1", "1.1.1.1:1", "9.9.9.9:1"}, {"1.1.1.1:1", "5.5.5.5:5"});
    std::vector<std::string> expected = seeds();
    for (const char* a : {"9.9.9.9:1", "1.1.1.1:1", "5.5.5.5:5"}) expected.emplace_back(a);
    EXPECT_EQ(b.bootstrap_peers, expected);
    EXPECT_EQ(b.known_peers, (std::set<std::string>{"1.1.1.1:1", "5.5.5.5:5"}));
    EXPECT_TRUE(PeerBook::at_start(NetworkId::Testnet, {}, {}).bootstrap_peers.empty());
}

TEST(PeerBook, SeedsOnlyOnMainnet) {
    PeerBook main = PeerBook::at_start(NetworkId::Mainnet, {}, {});
    std::vector<std::string> dial = main.dialable_peers(NetworkId::Mainnet, 0, 0);
    // The order of dialling is not under test, so it is sorted away. The comparison then relies on
    // the seed constant itself being in sorted order.
    std::sort(dial.begin(), dial.end());
    EXPECT_EQ(dial, seeds());
    EXPECT_EQ(main.publishable_peers(NetworkId::Mainnet, 1000), seeds());
    for (NetworkId n : {NetworkId::Testnet, NetworkId::Devnet}) {
        PeerBook b = PeerBook::at_start(n, {}, {});
        EXPECT_TRUE(b.dialable_peers(n, 0, 0).empty());
        EXPECT_TRUE(b.publishable_peers(n, 1000).empty());
    }
}

TEST(PeerBook, DialTargets) {
    PeerBook b;
    // 150 known and one bootstrap address, less the removed one, leave 150 candidates, more than
    // the 128 that may be returned.
    for (std::size_t i = 0; i < 150; ++i) b.known_peers.insert(nth_addr(i));
    b.bootstrap_peers = {"7.7.7.7:1"};
    b.removed_peers = {nth_addr(3)};
    b.full_history_peers = {nth_addr(140), nth_addr(141)};
    auto all = b.dialable_peers(NetworkId::Testnet, 10, 10);
    EXPECT_EQ(all.size(), 128u);
    EXPECT_EQ(std::count(all.begin(), all.end(), nth_addr(3)), 0);
    // A peer ahead of us: full-history peers come first.
    auto ahead = b.dialable_peers(NetworkId::Testnet, 10, 11);
    ASSERT_EQ(ahead.size(), 128u);
    EXPECT_EQ((std::set<std::string>{ahead[0], ahead[1]}), b.full_history_peers);
    auto main = b.dialable_peers(NetworkId::Mainnet, 10, 11);
    // Compared as a set because the seeds and the two full-history peers may share the first five
    // places in any order.
    EXPECT_EQ((std::set<std::string>(main.begin(), main.begin() + 5)),
              (std::set<std::string>{seeds()[0], seeds()[1], seeds()[2], nth_addr(140), nth_addr(141)}));
}

TEST(PeerBook, FreshReachableAndItsCap) {
    PeerBook b;
    const std::uint64_t now = 1'000'000;
    // Freshness lasts just under 86400 seconds, one day: an age of 86399 counts and 86400 no
    // longer does.
    b.note_reachable("8.8.8.8:1", now - 86'399);
    b.note_reachable("8.8.4.4:1", now - 86'400);
    b.note_reachable("9.9.9.9:1", now + 50);  // the future counts as fresh
    b.note_reachable("10.0.0.1:1", now);      // not publishable: never recorded
    EXPECT_EQ(b.fresh_reachable(now), (std::vector<std::string>{"8.8.8.8:1", "9.9.9.9:1"}));
    EXPECT_EQ(b.publishable_peers(NetworkId::Testnet, now), (std::vector<std::string>{"8.8.8.8:1", "9.9.9.9:1"}));

    PeerBook full;
    // Fills the table to its cap of 1024 with fresh entries. A new address is then turned away,
    // while one already present can still be refreshed.
    for (std::size_t i = 0; i < 1024; ++i) full.note_reachable(nth_addr(i), now);
    full.note_reachable("1.1.1.1:1", now);
    EXPECT_EQ(full.reachable_at.size(), 1024u);
    EXPECT_EQ(full.reachable_at.count("1.1.1.1:1"), 0u);
    full.note_reachable(nth_addr(5), now + 9);
    EXPECT_EQ(full.reachable_at[nth_addr(5)], now + 9);
    // Stale entries make room.
    full.reachable_at[nth_addr(6)] = now - 86'400;
    full.note_reachable("1.1.1.1:1", now);
    EXPECT_EQ(full.reachable_at.count("1.1.1.1:1"), 1u);
    EXPECT_EQ(full.reachable_at.count(nth_addr(6)), 0u);
    // Publishing has its own cap of 32, far below the 1024 entries held.
    EXPECT_EQ(full.publishable_peers(NetworkId::Testnet, now).size(), 32u);
}

TEST(PeerBook, ProbeClaims) {
    PeerBook b;
    const std::uint64_t now = 5'000'000;
    const std::string a = "8.8.8.8:17891";
    // A peer proved reachable less than 43200 seconds ago needs no probe, so 43199 refuses the
    // claim and 43200 allows it.
    b.reachable_at[a] = now - 43'199;
    EXPECT_FALSE(b.claim_probe(a, now));
    b.reachable_at[a] = now - 43'200;
    EXPECT_TRUE(b.claim_probe(a, now));
    // The successful claim above is itself recorded and blocks another for 21600 seconds, counted
    // from the time of that claim.
    EXPECT_FALSE(b.claim_probe(a, now + 21'599));
    EXPECT_TRUE(b.claim_probe(a, now + 21'600));
    EXPECT_FALSE(b.claim_probe("192.168.0.2:17891", now));
    b.removed_peers.insert("8.8.4.4:1");
    EXPECT_FALSE(b.claim_probe("8.8.4.4:1", now));

    // A probe that answered confirms the claim and proves it reachable.
    b.confirm_probed("8.8.8.8:9", now);
    EXPECT_EQ(b.confirmed_peers.count("8.8.8.8:9"), 1u);
    EXPECT_EQ(b.reachable_at.at("8.8.8.8:9"), now);
    // Refused because the address was proved reachable one second earlier, although it was never
    // claimed.
    EXPECT_FALSE(b.claim_probe("8.8.8.8:9", now + 1));

    PeerBook full;
    // The keys need not be addresses, since they only occupy the 4096 places. Once x7 reaches the
    // age limit it gives way to the new claim, so the size ends at 4096 again.
    for (std::size_t i = 0; i < 4096; ++i) full.probe_claims["x" + std::to_string(i)] = now;
    EXPECT_FALSE(full.claim_probe(a, now));
    full.probe_claims["x7"] = now - 21'600;
    EXPECT_TRUE(full.claim_probe(a, now));
    EXPECT_EQ(full.probe_claims.size(), 4096u);
}

TEST(PeerBook, RecentAgents) {
    PeerBook b;
    const std::uint64_t now = 10'000;
    // Last seen 9999 seconds ago, well beyond the 1800-second window. It stays in the answer
    // because the session entry below maps to this address.
    b.note_agent("1.1.1.1:1", "old but connected", 1);
    b.note_agent("2.2.2.2:2", "gone", now - 1'800);
    b.note_agent("3.3.3.3:3", "recent", now - 1'799);
    // The agent text comes from the remote side, so its escape character is replaced by U+FFFD,
    // which takes three bytes. The cut at 64 bytes counts those: 3 + 15 for the rest of the name
    // leaves 46 exclamation marks.
    b.note_agent("4.4.4.4:4", "\x1b[2Jcorvantisd/9" + std::string(100, '!'), now);
    b.session_addrs["in:1.1.1.1:5555"] = "1.1.1.1:1";
    const auto got = b.recent_peer_versions(now);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got.at("1.1.1.1:1"), "old but connected");
    EXPECT_EQ(got.at("3.3.3.3:3"), "recent");
    EXPECT_EQ(got.at("4.4.4.4:4"), "\xEF\xBF\xBD[2Jcorvantisd/9" + std::string(64 - 3 - 15, '!'));
    // The expired peer is gone from the book as well, not merely left out of the answer.
    EXPECT_EQ(b.peer_last_seen.count("2.2.2.2:2"), 0u);
}

TEST(PeerBook, ForgettingAPeerOfAnotherChain) {
    const std::string a = "6.6.6.6:17891";
    PeerBook b = PeerBook::at_start(NetworkId::Testnet, {a, "7.7.7.7:1"}, {a});
    b.mark_confirmed(a);
    // Session keys carry a direction prefix, so the same address can have an outbound and an
    // inbound session at once. Forgetting must tell these apart.
    p2p::SessionPool pool;
    pool.insert("out:" + a, p2p_test::socket_pair().first, true, false);
    pool.insert("in:" + a, p2p_test::socket_pair().first, false, false);
    pool.insert("out:7.7.7.7:1", p2p_test::socket_pair().first, true, false);

    // An inbound peer merely claiming the address loses its session, and the
    // book keeps the configured peer.
    b.forget_incompatible(a, pool, p2p::ForgetCause::inbound_claim);
    EXPECT_EQ(pool.len(), 2u);
    EXPECT_EQ(b.known_peers.count(a), 1u);
    EXPECT_EQ(b.bootstrap_peers, (std::vector<std::string>{a, "7.7.7.7:1"}));

    // Here we dialled the address ourselves, so the mismatch is proven: its remaining session
    // goes, and the address leaves the known, confirmed and bootstrap lists.
    b.forget_incompatible(a, pool, p2p::ForgetCause::dialled);
    EXPECT_EQ(pool.len(), 1u);
    EXPECT_EQ(b.known_peers.count(a), 0u);
    EXPECT_EQ(b.confirmed_peers.count(a), 0u);
    EXPECT_EQ(b.bootstrap_peers, (std::vector<std::string>{"7.7.7.7:1"}));
    // An entry in removed_peers would block the address from being learned again, which the last
    // check requires to work.
    EXPECT_EQ(b.removed_peers.count(a), 0u);
    // It may be learned again.
    EXPECT_EQ(b.learn_gossiped({a}, false), 1u);
}

TEST(PeerBook, GossipedAddresses) {
    PeerBook b;
    b.removed_peers.insert("8.8.8.8:1");
    const std::vector<std::string> addrs = {"seed1.corvantis.example:17891",
                                            "8.8.8.8:1",
                                            "127.0.0.1:17891",
                                            "10.0.0.5:17891",
                                            "[::1]:5",
                                            "[2001:4860::1]:5",
                                            "9.9.9.9:0",
                                            "9.9.9.9:9"};
    EXPECT_EQ(b.learn_gossiped(addrs, false), 2u);
    EXPECT_EQ(b.known_peers, (std::set<std::string>{"[2001:4860::1]:5", "9.9.9.9:9"}));
    // A node on a loopback test network learns loopback peers, still no private ones.
    EXPECT_EQ(b.learn_gossiped(addrs, true), 2u);
    EXPECT_EQ(b.known_peers.count("127.0.0.1:17891"), 1u);
    EXPECT_EQ(b.known_peers.count("[::1]:5"), 1u);
    EXPECT_EQ(b.known_peers.count("10.0.0.5:17891"), 0u);

    PeerBook many;
    std::vector<std::string> lots;
    for (std::size_t i = 0; i < 300; ++i) lots.push_back(nth_addr(i));
    EXPECT_EQ(many.learn_gossiped(lots, false), 128u);
    EXPECT_EQ(many.known_peers.size(), 128u);
    PeerBook few;
    // The optional last argument lowers the number taken from the same 300 addresses to 32.
    EXPECT_EQ(few.learn_gossiped(lots, false, 32), 32u);
}

TEST(PeerBook, ConfirmingAndAddingByHand) {
    PeerBook b;
    b.removed_peers.insert("1.1.1.1:1");
    // Confirming does not override a removal by the user: the address stays out of the book.
    // Adding it by hand, further down, does lift the removal.
    b.mark_confirmed("1.1.1.1:1");
    EXPECT_TRUE(b.known_peers.empty());
    b.mark_confirmed("2.2.2.2:2");
    EXPECT_EQ(b.confirmed_peers.count("2.2.2.2:2"), 1u);

    // Surrounding spaces are trimmed, and the trimmed text is what gets stored.
    auto checked = p2p::check_new_peer("  203.0.113.9:17891 ", std::nullopt);
    ASSERT_TRUE(checked);
    EXPECT_EQ(*checked, "203.0.113.9:17891");
    ASSERT_TRUE(b.add_peer(*checked));
    // Adding the same address twice succeeds but leaves a single bootstrap entry.
    ASSERT_TRUE(b.add_peer(*checked));
    EXPECT_EQ(std::count(b.bootstrap_peers.begin(), b.bootstrap_peers.end(), *checked), 1);
    ASSERT_TRUE(b.add_peer("1.1.1.1:1"));
    EXPECT_EQ(b.removed_peers.count("1.1.1.1:1"), 0u);

    // Through a proxy nothing is looked up here.
    const p2p::SocksProxy proxy{"127.0.0.1:9050", false};
    EXPECT_EQ(*p2p::check_new_peer("abcdefghij.onion:17891", proxy), "abcdefghij.onion:17891");
    EXPECT_EQ(p2p::check_new_peer("nocolon", proxy).error().text, "enter an address as host:port");
    ::setenv("CORVANTIS_PRIVACY_LOCKDOWN", "1", 1);
    // The variable belongs to the whole process. EXPECT keeps the test running after a mismatch,
    // so the unset below is still reached.
    EXPECT_EQ(p2p::check_new_peer("1.2.3.4:5", std::nullopt).error().text,
              "privacy lockdown: configure SOCKS5 before adding a peer");
    ::unsetenv("CORVANTIS_PRIVACY_LOCKDOWN");

    // Gossip filling the book does not crowd out the user's own peers, nor
    // do the user's peers take gossip's room.
    PeerBook full;
    // Gossip's room is now full at 128. The hand-added peer is accepted without growing
    // known_peers, so the two limits are counted apart.
    for (std::size_t i = 0; i < 128; ++i) full.known_peers.insert(nth_addr(i));
    ASSERT_TRUE(full.add_peer("4.4.4.4:4"));
    EXPECT_EQ(full.known_peers.size(), 128u);
    for (std::size_t i = 1; i < 128; ++i) ASSERT_TRUE(full.add_peer("5.5.5." + std::to_string(i) + ":5"));
    auto refused = full.add_peer("6.6.6.6:6");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text, "peer limit reached");
    EXPECT_TRUE(full.add_peer("4.4.4.4:4")) << "an address already added is taken again";

    // Texts no dial could use never reach the book.
    for (const std::string& bad :
         std::vector<std::string>{"1.2.3.4:5\n6.7.8.9:1", std::string(300, 'a') + ".example:1"}) {
        EXPECT_EQ(p2p::check_new_peer(bad, proxy).error().text, "enter an address as host:port") << bad;
    }
}

TEST(PeersFile, WrittenExactly) {
    p2p_test::TempDir dir;
    PeerBook b;
    // The file holds bootstrap and confirmed peers, merged, sorted and without repeats;
    // b.example:1 appears once and the merely learned peer is left out. The bracket of [::1]:2
    // sorts before lower-case letters.
    b.bootstrap_peers = {"b.example:1", "[::1]:2"};
    b.confirmed_peers = {"a.example:1", "b.example:1"};
    b.known_peers = {"only-learned.example:1"};
    ASSERT_TRUE(p2p::persist_peers(b, NetworkId::Testnet, dir.path()));
    EXPECT_EQ(read_file(dir.path() / "peers.json"), "[\n  \"[::1]:2\",\n  \"a.example:1\",\n  \"b.example:1\"\n]");
    // The temporary name must not remain after a successful write.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "peers.json.tmp"));

    ASSERT_TRUE(p2p::persist_peers(PeerBook{}, NetworkId::Testnet, dir.path()));
    EXPECT_EQ(read_file(dir.path() / "peers.json"), "[]");
    // An empty book on mainnet still saves the seeds, whereas on testnet it saves an empty array.
    ASSERT_TRUE(p2p::persist_peers(PeerBook{}, NetworkId::Mainnet, dir.path()));
    EXPECT_EQ(p2p::load_known_peers(dir.path()), seeds());

    PeerBook big;
    // 200 confirmed peers exceed the cap, so 128 are written.
    for (std::size_t i = 0; i < 200; ++i) big.confirmed_peers.insert(nth_addr(i));
    ASSERT_TRUE(p2p::persist_peers(big, NetworkId::Testnet, dir.path()));
    const auto back = p2p::load_known_peers(dir.path());
    EXPECT_EQ(back.size(), 128u);
    EXPECT_TRUE(std::is_sorted(back.begin(), back.end()));

    // A text needing escapes is written as a JSON string and read back.
    PeerBook odd;
    odd.bootstrap_peers = {"q\"uote:1"};
    ASSERT_TRUE(p2p::persist_peers(odd, NetworkId::Testnet, dir.path()));
    EXPECT_EQ(read_file(dir.path() / "peers.json"), "[\n  \"q\\\"uote:1\"\n]");
    EXPECT_EQ(p2p::load_known_peers(dir.path()), (std::vector<std::string>{"q\"uote:1"}));

    // A directory that cannot be written keeps the old file.
    EXPECT_FALSE(p2p::persist_peers(b, NetworkId::Testnet, dir.path() / "missing"));
}

TEST(PeersFile, ReadingRefusesHostileFiles) {
    p2p_test::TempDir dir;
    const auto file = dir.path() / "peers.json";
    struct Case {
        std::string text;
        std::vector<std::string> entries;
    };
    std::string many = "[";
    for (std::size_t i = 0; i < 200; ++i) many += (i == 0 ? "\"" : ",\"") + nth_addr(i) + "\"";
    many += "]";
    // A string that is no usable address is skipped by itself, but a wrong element type, trailing
    // text, broken JSON or invalid UTF-8 discards the whole list. So adding a 5 to the first row's
    // entries turns one result into none.
    const Case cases[] = {
        {" \n[\"1.2.3.4:17891\", \"nocolon\"]\n", {"1.2.3.4:17891"}},
        {"[\"1.2.3.4:17891\",\"nocolon\",5]", {}},
        {"[\"1.2.3.4:17891\"] x", {}},
        {"[\"1.2.3.4:17891\"][]", {}},
        {"{\"a\":\"1.2.3.4:1\"}", {}},
        {"[\"a:1\",]", {}},
        {"", {}},
        {std::string(100'000, '[') + std::string(100'000, ']'), {}},
        {"[\"ok.example:1\",\"bad\\u0000host:1\",\"" + std::string(300, 'h') + ":1\"]", {"ok.example:1"}},
        {"[\"\xff\xfe:1\"]", {}},
        {many, std::vector<std::string>()},
    };
    for (const Case& c : cases) {
        write_file(file, c.text);
        const auto got = p2p::load_known_peers(dir.path());
        // The row for many has no expected entries; it is checked by count and ends instead, which
        // shows that the first 128 are kept in file order.
        if (c.text == many) {
            ASSERT_EQ(got.size(), 128u);
            EXPECT_EQ(got.front(), nth_addr(0));
            EXPECT_EQ(got.back(), nth_addr(127));
            continue;
        }
        EXPECT_EQ(got, c.entries) << c.text.substr(0, 60);
    }
    // Too large a file is not read at all, however well formed.
    std::string huge = "[\"1.2.3.4:1\"" + std::string(p2p::kPeersFileMaxBytes, ' ') + "]";
    write_file(file, huge);
    EXPECT_TRUE(p2p::load_known_peers(dir.path()).empty());
    // Neither a link nor a directory is followed.
    std::filesystem::remove(file);
    write_file(dir.path() / "elsewhere", "[\"1.2.3.4:1\"]");
    std::filesystem::create_symlink(dir.path() / "elsewhere", file);
    EXPECT_TRUE(p2p::load_known_peers(dir.path()).empty());
    std::filesystem::remove(file);
    std::filesystem::create_directory(file);
    EXPECT_TRUE(p2p::load_known_peers(dir.path()).empty());
    // A missing file gives an empty list just like a refused one, so callers cannot tell the two
    // apart from the result.
    EXPECT_TRUE(p2p::load_known_peers(dir.path() / "nothing-here").empty());
}

}  // namespace
