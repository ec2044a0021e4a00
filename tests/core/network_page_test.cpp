// The Network page in the harness: the blocks without and with a status,
// the texts built from the snapshot and the peer view, adding a peer on its
// one-shot thread (with a name lookup that never answers in time) and the
// proxy row's apply rules with their files and toasts.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <limits>
#include <mutex>
#include <thread>

#include "app_fixture.h"
#include "core/app/settings.h"
#include "core/pages/network.h"
#include "core/shell/notices.h"
#include "core/shell/router.h"
#include "core/theme/palette.h"
#include "p2p/peer_book.h"

namespace core::test {
namespace {

// Peers win over the status: the snapshot argument matters only at zero peers, where a loading
// chain and a null snapshot give different reasons. One peer takes the singular.
TEST(NetworkTexts, Heading) {
    node::StatusSnap loading;
    loading.loading = true;
    EXPECT_EQ(views::peer_heading(1, nullptr), "Connected to 1 peer");
    EXPECT_EQ(views::peer_heading(2, nullptr), "Connected to 2 peers");
    EXPECT_EQ(views::peer_heading(0, &loading), "No peers — chain still loading");
    EXPECT_EQ(views::peer_heading(0, nullptr), "No peers — disconnected");
}

// A version is the part of the agent after its last slash, or the whole agent when it has none, so
// "corvantis/x/2.0.1" counts as 2.0.1 and "2" as 2.
TEST(NetworkTexts, VersionsLine) {
    struct Case {
        std::map<std::string, std::string> agents;  // address → agent
        std::string line;
    };
    // Agents with different names but the same version share one count: a/2 three times and b/2
    // once make "4× 2". The groups follow the version as text, not its number or its count, which
    // puts 10 before 2.
    const Case cases[] = {
        {{}, "No handshake versions yet"},
        {{{"p1", "a/2"}, {"p2", "a/2"}, {"p3", "a/2"}, {"p4", "b/2"}, {"p5", "c/10"}}, "1× 10 · 4× 2"},
        {{{"p1", "a/1"}, {"p2", "b/1"}, {"p3", "b/1"}, {"p4", "2"}}, "3× 1 · 1× 2"},
        {{{"p1", "corvantis/x/2.0.1"}}, "1× 2.0.1"},
    };
    for (const Case& c : cases) EXPECT_EQ(views::versions_line(c.agents), c.line);
}

// Base fixture for the page tests. A result from a call in flight reaches the app only through the
// intakes in body, so a test that waits for one has to keep drawing frames.
class NetworkPage : public AppScreen {
protected:
    void draw() { screen().frame(body); }
    // Null when the last frame drew no such text; tests that go on to read the colour or position
    // therefore assert it first.
    const ui::DrawnText* text(std::string_view t) { return drawn().find_text(t); }
    // The newest toast's text, or an empty string when none was raised, since back() on an empty
    // list is undefined.
    std::string last_toast() const { return app->toasts.items.empty() ? "" : app->toasts.items.back().text; }
    Color last_toast_colour() const { return app->toasts.items.empty() ? Color{} : app->toasts.items.back().colour; }

    // The frame loop's intakes of the page's calls, then the page.
    std::function<void(ui::Ui&)> body = [this](ui::Ui& ui) {
        // The intakes run before the page is built, so the frame that collects a finished call
        // already draws its outcome.
        app->take_peer_add(ctx());
        app->take_proxy_apply(ctx());
        views::network(*app, ctx(), ui);
    };
};

// No status and no peer view are set here, so each expectation is about a fallback: a muted or
// disabled word in place of a figure.
TEST_F(NetworkPage, WithoutAStatusEveryBlockShowsItsAbsentState) {
    draw();
    ASSERT_TRUE(text("No peers — disconnected"));
    EXPECT_EQ(drawn().count_text("off"), 2U);  // the TOR cell and the privacy card
    EXPECT_EQ(text("off")->colour, Palette::DISABLED);
    ASSERT_TRUE(text("No handshake versions yet"));
    EXPECT_EQ(text("No handshake versions yet")->colour, Palette::DISABLED);
    EXPECT_TRUE(text("unknown"));
    // No snapshot is no failed supply check.
    EXPECT_FALSE(text("FAILED"));
    ASSERT_TRUE(text("—"));
    EXPECT_EQ(text("—")->colour, Palette::MUTED);
    EXPECT_FALSE(drawn().find_widget("Copy"));
    EXPECT_TRUE(text("Chain"));
    EXPECT_TRUE(text("Ledger state"));
    EXPECT_TRUE(text(views::PRIVACY_DEFAULT_NOTE));
    EXPECT_TRUE(text("17893"));  // devnet's default port without a peer view
}

// Blocks is one more than the tip height, and the other figures differ too, so a value drawn in
// the wrong cell shows up as a missing text.
TEST_F(NetworkPage, SnapshotAndPeerViewFigures) {
    node::StatusSnap s;
    s.live_peers = 1;
    s.blocks = 1'234'568;
    s.tip_height = 1'234'567;
    s.tip_hash = std::string(64, 'a');
    s.tor_proxy = true;
    // Three times the largest 64-bit value, to go past what 64 bits hold. The page is expected to
    // show 18,446,744,073,709,551,615, the 64-bit maximum, and not a wrapped remainder.
    s.total_work = static_cast<consensus::Work>(std::numeric_limits<std::uint64_t>::max()) * 3;
    s.utxos = 4321;
    s.counts_known = true;
    s.kernels = 9876;
    s.supply_invariant_ok = true;
    s.mempool = 12345;
    s.peer_versions = {{"127.0.0.1:1", "corvantis/2.0.1"}};
    set_status(s);
    node::PeerView v;
    v.listen_port = 40123;
    for (int i = 0; i < 15; ++i) v.dial_targets.push_back("10.0.0." + std::to_string(10 + i) + ":17891");
    v.proxy = p2p::SocksProxy{"127.0.0.1:9150", true};
    app->peers = v;
    draw();
    EXPECT_TRUE(text("Connected to 1 peer"));
    EXPECT_TRUE(text("1,234,567"));  // the TIP cell
    EXPECT_TRUE(text("1,234,568"));  // Blocks
    EXPECT_EQ(drawn().count_text("40123"), 2U);  // LISTEN and "P2P port" follow --listen
    EXPECT_TRUE(text("18,446,744,073,709,551,615"));
    // The mempool count is drawn without thousands separators, unlike the blocks, outputs and
    // kernels around it.
    EXPECT_TRUE(text("12345"));
    EXPECT_TRUE(text("4,321"));
    EXPECT_TRUE(text("9,876"));
    ASSERT_TRUE(text("verified"));
    EXPECT_EQ(text("verified")->colour, Palette::SUCCESS);
    EXPECT_EQ(drawn().count_text("on"), 2U);
    EXPECT_EQ(text("1× 2.0.1")->colour, Palette::TEXT);
    EXPECT_TRUE(drawn().find_widget("Copy"));
    // The first 12 dial targets only.
    EXPECT_TRUE(text("10.0.0.21:17891"));
    EXPECT_FALSE(text("10.0.0.22:17891"));
    EXPECT_TRUE(
        text("Dials go only through 127.0.0.1:9150; if it is down they fail, they never fall back to "
             "clearnet. Type off to disable."));
    // The port stands inside a longer sentence here, so the drawn texts are scanned for a part;
    // the count of 2 above does not include this line.
    bool sockets_line = false;
    for (const auto& t : drawn().texts)
        sockets_line |= t.text.find("Others reach you on port 40123.") != std::string::npos;
    EXPECT_TRUE(sockets_line);
}

// The supply flag is left untouched in both halves. The same snapshot gives a dash while loading
// is set and FAILED once it is cleared, so loading has to be looked at before the flag.
TEST_F(NetworkPage, LoadingChainShowsNoSupplyVerdict) {
    node::StatusSnap s;
    s.loading = true;
    set_status(s);
    draw();
    EXPECT_TRUE(text("No peers — chain still loading"));
    EXPECT_FALSE(text("FAILED"));
    EXPECT_TRUE(text("—"));
    s.loading = false;
    set_status(s);
    draw();
    ASSERT_TRUE(text("FAILED"));
    EXPECT_EQ(text("FAILED")->colour, Palette::DANGER);
}

// The reason under the grid when no peer is live: the shared notice's
// text, between the grid and the add-a-peer row, and no line at all with a
// peer.
TEST_F(NetworkPage, ZeroPeersReasonSitsUnderTheGrid) {
    struct Case {
        types::NetworkId network;
        std::uint64_t live_peers;
        std::uint64_t blocks;
        std::string_view reason;  // a part of the line; empty: none shown
    };
    // One block means the chain holds nothing but genesis, which gets its own advice on mainnet;
    // 40 blocks get the socket advice. Devnet has its own text at 7 blocks, and two live peers
    // suppress the line.
    const Case cases[] = {
        {types::NetworkId::Devnet, 0, 7, "Local Devnet: zero peers is expected."},
        {types::NetworkId::Mainnet, 0, 1, "This node is still at genesis. Allow outbound TCP 17891"},
        {types::NetworkId::Mainnet, 0, 40, "No live socket. Outbound to a seed on port 17891"},
        {types::NetworkId::Mainnet, 2, 40, ""},
    };
    for (const Case& c : cases) {
        app->network = c.network;
        node::StatusSnap s;
        s.live_peers = c.live_peers;
        s.blocks = c.blocks;
        set_status(s);
        draw();
        // Starts as null for each case. The scan accepts any of the three reasons, so the case
        // with peers fails on whichever one is drawn.
        const ui::DrawnText* line = nullptr;
        for (const auto& t : drawn().texts) {
            const bool reason = t.text.find("Devnet: zero peers") != std::string::npos ||
                                t.text.find("still at genesis") != std::string::npos ||
                                t.text.find("No live socket") != std::string::npos;
            if (reason) line = &t;
        }
        if (c.reason.empty()) {
            EXPECT_EQ(line, nullptr) << c.live_peers;
            continue;
        }
        ASSERT_NE(line, nullptr) << c.reason;
        // The full text must equal the shared notice, and the fragment below then proves that the
        // notice chose the right reason for this network and block count.
        EXPECT_EQ(line->text, views::peers_zero_reason(*app, c.live_peers, c.blocks));
        EXPECT_NE(line->text.find(c.reason), std::string::npos) << line->text;
        EXPECT_EQ(line->colour, Palette::MUTED);
        EXPECT_EQ(line->font_size, 12.0f);
        ASSERT_TRUE(text("LISTEN"));
        ASSERT_TRUE(text("Add a peer"));
        // Y grows downwards: the line has to start below the LISTEN label and end above the top of
        // the add-a-peer label.
        EXPECT_GT(line->pos.y, text("LISTEN")->pos.y);
        EXPECT_LT(line->pos.y + line->size.y, text("Add a peer")->pos.y);
    }
}

// A node that checks a typed peer as the node does and keeps what it adds.
struct PeerSink {
    // Guards both fields below, because the add call runs on its own thread while the test sets
    // the refusal and reads the list.
    std::mutex mu;
    std::vector<std::string> added;
    // When set, an address that passed the check is turned down with this text and not stored.
    std::optional<std::string> refusal;
};

class PeerPanelAdd : public NetworkPage {
protected:
    void SetUp() override {
        NetworkPage::SetUp();
        if (HasFatalFailure()) return;
        // The lambda holds its own shared pointer to the sink, so a call that finishes late still
        // has a live object to write to.
        app->node_ops.add_peer = [sink = sink](std::string_view addr,
                                               const p2p::Resolver& resolve) -> types::Result<void, std::string> {
            // The check runs before the lock is taken, because the resolver may block for seconds
            // and added() must not wait for it.
            auto checked = p2p::check_new_peer(addr, std::nullopt, resolve);
            if (!checked) return types::fail(checked.error().text);
            const std::lock_guard<std::mutex> g(sink->mu);
            if (sink->refusal) return types::fail(*sink->refusal);
            sink->added.push_back(*checked);
            return {};
        };
        app->peer_resolver = [](std::string_view) -> types::Result<std::size_t, p2p::NetError> { return 1; };
    }
    // Frames until the call in flight was collected (at most 10 s).
    void settle() {
        // Drawing is what clears peer_adding, through take_peer_add. The second look at it saves a
        // sleep once the call is collected; 1000 rounds of 10 ms make the limit.
        for (int i = 0; i < 1000 && app->peer_adding; ++i) {
            draw();
            if (app->peer_adding) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_FALSE(app->peer_adding);
    }
    // Returns a copy made under the lock, so the caller compares it without holding the mutex.
    std::vector<std::string> added() {
        const std::lock_guard<std::mutex> g(sink->mu);
        return sink->added;
    }
    std::shared_ptr<PeerSink> sink = std::make_shared<PeerSink>();
};

TEST_F(PeerPanelAdd, ConnectAddsTheTrimmedAddress) {
    app->peer_input = "  127.0.0.1:17993  ";
    // The button has a position only after a frame was drawn, and the click below aims at the
    // centre of that rectangle.
    draw();
    const ui::WidgetInfo* connect = drawn().find_widget("Connect");
    ASSERT_TRUE(connect);
    click(connect->rect.GetCenter(), body);
    settle();
    EXPECT_EQ(last_toast(), "Peer added: 127.0.0.1:17993");
    EXPECT_EQ(last_toast_colour(), Palette::SUCCESS);
    EXPECT_TRUE(app->peer_input.empty());
    EXPECT_EQ(added(), std::vector<std::string>{"127.0.0.1:17993"});
}

TEST_F(PeerPanelAdd, RefusalsKeepTheField) {
    struct Case {
        const char* input;
        std::optional<std::string> node_refusal;
        std::string toast;
    };
    // The first six fail the address check: no port, port zero, no host, a port one above 65535, a
    // bracketed host without a port, and blanks. The last is well formed, so it reaches the
    // refusal in the sink.
    const Case cases[] = {
        {"127.0.0.1", {}, "enter an address as host:port"},
        {"h:0", {}, "enter an address as host:port"},
        {":17891", {}, "enter an address as host:port"},
        {"h:65536", {}, "enter an address as host:port"},
        {"[::1]", {}, "enter an address as host:port"},
        {"   ", {}, "enter an address as host:port"},
        {"192.0.2.7:17891", "peer limit reached", "peer limit reached"},
    };
    for (const Case& c : cases) {
        {
            // The lock ends with this block. Held any longer, it would stop the add call, which
            // needs the same mutex, and settle() would run out of time.
            const std::lock_guard<std::mutex> g(sink->mu);
            sink->refusal = c.node_refusal;
        }
        app->peer_input = c.input;
        app->add_peer(ctx());
        settle();
        EXPECT_EQ(last_toast(), c.toast) << c.input;
        EXPECT_EQ(last_toast_colour(), Palette::DANGER) << c.input;
        // The field keeps the text exactly as typed, blanks included, so the user can correct it.
        EXPECT_EQ(app->peer_input, c.input);
    }
    EXPECT_TRUE(added().empty());
}

TEST_F(PeerPanelAdd, ALookupThatNeverAnswersTimesOutAndAddsNothing) {
    struct Latch {
        std::mutex mu;
        std::condition_variable cv;
        bool open = false;
        bool entered = false;
    };
    // Shared with the resolver, which may still be waiting on it after the page has given up on
    // the lookup.
    auto latch = std::make_shared<Latch>();
    app->peer_resolver = [latch](std::string_view) -> types::Result<std::size_t, p2p::NetError> {
        std::unique_lock<std::mutex> g(latch->mu);
        latch->entered = true;
        latch->cv.notify_all();
        // Waiting releases the mutex, so the test can set open. The 10 s bound lets the thread end
        // even if the test stops early and never opens the latch.
        latch->cv.wait_for(g, std::chrono::seconds(10), [&] { return latch->open; });
        return 1;
    };
    app->peer_input = "slow.example:17891";
    app->add_peer(ctx());
    {
        std::unique_lock<std::mutex> g(latch->mu);
        // Makes sure the lookup is really blocked before the page is examined. The predicate also
        // covers a notification sent before this wait began.
        ASSERT_TRUE(latch->cv.wait_for(g, std::chrono::seconds(10), [&] { return latch->entered; }));
    }
    draw();
    const ui::WidgetInfo* resolving = drawn().find_widget("Resolving…");
    ASSERT_TRUE(resolving);
    EXPECT_FALSE(drawn().find_widget("Connect"));
    // A second Connect while it resolves starts nothing.
    const auto in_flight = app->peer_adding;
    app->add_peer(ctx());
    EXPECT_EQ(app->peer_adding, in_flight);
    // Each frame advances the page's clock by one second without waiting for it. The limit is five
    // seconds, so four frames stay inside it and two more pass it.
    screen().frames(4, body, 1.0);
    EXPECT_TRUE(app->peer_adding);  // 4 s: still waiting
    EXPECT_TRUE(app->toasts.items.empty());
    screen().frames(2, body, 1.0);
    EXPECT_FALSE(app->peer_adding);
    EXPECT_EQ(last_toast(), "slow.example:17891 is not reachable: name lookup timed out");
    EXPECT_EQ(last_toast_colour(), Palette::DANGER);
    EXPECT_EQ(app->peer_input, "slow.example:17891");
    // The late answer is dropped: no toast, no peer.
    const std::size_t toasts = app->toasts.items.size();
    {
        const std::lock_guard<std::mutex> g(latch->mu);
        latch->open = true;
    }
    latch->cv.notify_all();
    // The count falls to one when the test's own reference is the last, which means the worker is
    // finished. The wait is at most 100 times 10 ms.
    for (int i = 0; i < 100 && in_flight.use_count() > 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // One more intake after the worker has ended, so a late result would have its chance to raise
    // a toast.
    draw();
    EXPECT_EQ(app->toasts.items.size(), toasts);
    EXPECT_TRUE(added().empty());
}

// The input is one that gets a format error when a node is present. No toast here shows that the
// missing node call is noticed before the text is checked.
TEST_F(PeerPanelAdd, WithoutANodeNothingHappens) {
    app->node_ops.add_peer = nullptr;
    app->peer_input = "127.0.0.1";
    app->add_peer(ctx());
    EXPECT_FALSE(app->peer_adding);
    EXPECT_TRUE(app->toasts.items.empty());
}

class ProxyRowApply : public NetworkPage {
protected:
    std::optional<std::string> saved() const { return app::read_setting(app->data_dir, "socks_proxy"); }
    bool file_exists() const { return std::filesystem::exists(app->data_dir / "socks_proxy"); }
    // The bytes as they are on disk, so the comparison does not depend on how read_setting treats
    // them. A missing file reads as an empty string.
    std::string raw_file() const {
        std::ifstream in(app->data_dir / "socks_proxy", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Sets the field and applies it without the button, then draws frames until the call is
    // collected. An apply that finishes at once skips the loop.
    void apply(const std::string& text) {
        app->proxy_text = text;
        app->apply_proxy(ctx());
        for (int i = 0; i < 1000 && app->proxy_applying; ++i) {
            draw();
            if (app->proxy_applying) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_FALSE(app->proxy_applying);
    }
};

TEST_F(ProxyRowApply, RulesWithAndWithoutANode) {
    struct Case {
        const char* text;
        bool node;
        std::optional<std::string> file;  // none: no file afterwards
        std::string toast;
        bool ok;
        // Two levels: an empty outer value means the node was not called, an empty inner one means
        // it was called with no proxy text and so uses its default, and a string is the text
        // handed over.
        std::optional<std::optional<std::string>> given;  // what the node was handed
    };
    const std::string refused = "proxy must be host:port (Tor default is 127.0.0.1:9050)";
    const std::string reset = "SOCKS5 reset to the default 127.0.0.1:9050 — new outbound dials try Tor first";
    // The rows run in order over one data directory and build on each other: "OFF" finds the file
    // left by " off ", and the blank row removes the file, which is why "bad" ends without one.
    const Case cases[] = {
        {" off ", true, "off", "Tor off — new dials go clearnet", true, std::optional<std::string>("off")},
        {"OFF", true, "off", refused, false, std::nullopt},  // refused: the file keeps "off"
        {"socks5h://127.0.0.1:9150", true, "socks5h://127.0.0.1:9150",
         "SOCKS5 saved — new outbound dials try Tor first", true,
         std::optional<std::string>("socks5h://127.0.0.1:9150")},
        {"127.0.0.1:9050", true, "127.0.0.1:9050", "SOCKS5 saved — new outbound dials try Tor first", true,
         std::optional<std::string>()},  // typed out, still the built-in default
        {"  ", true, std::nullopt, reset, true, std::optional<std::string>()},
        // Without a node the text is checked all the same.
        {"bad", false, std::nullopt, refused, false, std::nullopt},
        {"none", false, "none", "Tor off — new dials go clearnet", true, std::nullopt},
    };
    std::optional<std::optional<std::string>> given;
    for (const Case& c : cases) {
        // Without this a value from the previous row would pass for a call made in this one.
        given.reset();
        if (c.node) {
            app->node_ops.set_proxy = [&given](std::optional<std::string_view> s) -> types::Result<void, std::string> {
                // The view is copied into a string so that it can be read after the call. Both
                // branches yield an inner optional, so a missing text still marks the node as
                // called.
                given = s ? std::optional<std::string>(*s) : std::nullopt;
                return {};
            };
        } else {
            app->node_ops.set_proxy = nullptr;
        }
        apply(c.text);
        EXPECT_EQ(last_toast(), c.toast) << c.text;
        EXPECT_EQ(last_toast_colour(), c.ok ? Palette::SUCCESS : Palette::DANGER) << c.text;
        EXPECT_EQ(file_exists(), c.file.has_value()) << c.text;
        if (c.file) {
            // The file holds the trimmed text, "off" for " off ", and keeps a typed default
            // address even though the node is handed none.
            EXPECT_EQ(raw_file(), *c.file) << c.text;
        }
        EXPECT_EQ(given, c.given) << c.text;
        EXPECT_EQ(app->proxy_text, c.text);  // the field stays as typed
    }
}

// The node is asked before anything is written. When it refuses, its own text becomes the toast
// and no file appears, so the saved setting cannot differ from what the node accepted.
TEST_F(ProxyRowApply, ANodeRefusalLeavesTheFile) {
    app->node_ops.set_proxy = [](std::optional<std::string_view>) -> types::Result<void, std::string> {
        return types::fail(std::string("node state lock poisoned"));
    };
    apply("127.0.0.1:9150");
    EXPECT_EQ(last_toast(), "node state lock poisoned");
    EXPECT_EQ(last_toast_colour(), Palette::DANGER);
    EXPECT_FALSE(file_exists());
}

// The same apply reached through the button. The file and the toast are expected as soon as the
// click returns, with no loop of frames in between.
TEST_F(ProxyRowApply, TheApplyButtonOfThePrivacyCard) {
    app->proxy_text = "off";
    screen().set_screen(ImVec2(1280, 2000));  // the whole page without scrolling
    draw();
    const ui::WidgetInfo* apply_button = drawn().find_widget("Apply");
    ASSERT_TRUE(apply_button);
    click(apply_button->rect.GetCenter(), body);
    EXPECT_EQ(saved(), "off");
    EXPECT_EQ(last_toast(), "Tor off — new dials go clearnet");
}

}  // namespace
}  // namespace core::test
