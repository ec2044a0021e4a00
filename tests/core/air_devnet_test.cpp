// Offline signing between two Apps: an offline one with no node, holding a
// wallet that owns the devnet chain's rewards, and an online one over a
// real devnet node. The request, the signed answer and the broadcast go
// through the Air card's buttons; every answer the online side refuses
// leaves its request, codes, replay list and the node's pool as they were.
#include <gtest/gtest.h>

#include <thread>

#include "codec/json/read.h"
#include "codec/records/records.h"
#include "consensus/devnet_fixture.h"
#include "consensus/mempool.h"
#include "core/pages/air_card.h"
#include "devnet_app.h"
#include "node/poison_mutex.h"
#include "node/state.h"
#include "types/amount.h"
#include "types/hex.h"
#include "wallet/air.h"

namespace core::test {
namespace {

constexpr std::uint64_t NOW = 1'800'000'000;

class AirRoundTrip : public DevnetScreen {
protected:
    void SetUp() override {
        DevnetScreen::SetUp();
        if (HasFatalFailure()) return;
        screen().set_screen(ImVec2(1280, 2400));
        start({.blocks = 15});
        app->unix_now = [this] { return clock; };
        ASSERT_TRUE(frames_until([&] { return app->status.has_value(); }));

        AppEnv env;
        env.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
        env.hardware_threads = 2;
        offline = App::construct(ctx(), offline_data.lock, DEVNET, env);
        offline->unix_now = [this] { return clock; };
        // The chain's rewards belong to these keys; the wallet scans the chain
        // the node holds, as it would have before it went offline.
        wallet::Wallet w;
        w.keys = consensus::testing::wallet(3);
        w.network = DEVNET;
        ASSERT_TRUE(w.scan_blocks(chain().blocks));
        {
            WalletSession::Guard g = offline->wallet->lock();
            g.state().backend = std::move(w);
        }
        offline->vault.custody = Custody::Legacy;
    }
    void TearDown() override {
        offline.reset();
        DevnetScreen::TearDown();
    }

    consensus::Chain chain() {
        node::PoisonLock l(devnet->handle()->inner->mu);
        return devnet->handle()->inner->inner.chain;
    }
    std::size_t pooled() {
        node::PoisonLock l(devnet->handle()->inner->mu);
        return devnet->handle()->inner->inner.mempool.size();
    }
    bool in_pool(const std::string& id) {
        node::PoisonLock l(devnet->handle()->inner->mu);
        return devnet->handle()->inner->inner.mempool.contains(id);
    }

    std::function<void(ui::Ui&)> card_of(App& a) {
        return [this, &a](ui::Ui& ui) {
            ui.set_width(900.0f);
            a.apply_job_result(std::chrono::steady_clock::now());
            a.take_air();
            views::air_card(a, ctx(), ui);
        };
    }
    void press(App& a, std::string_view widget) {
        const auto body = card_of(a);
        screen().frame(body);
        const ui::WidgetInfo* w = drawn().find_widget(widget);
        ASSERT_TRUE(w) << widget;
        click(w->rect.GetCenter(), body);
    }
    // Frames of `a` until nothing is on its way (at most ten seconds).
    bool settle(App& a) {
        const auto body = card_of(a);
        for (int i = 0; i < 1000 && views::air_pending(a); ++i) {
            screen().frame(body);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        screen().frame(body);
        return !views::air_pending(a);
    }
    // The online side writes a request for `amount` darks to a third wallet.
    wallet::Intent write(std::uint64_t amount) {
        app->send_recipient = wallet_test::memory_wallet(9).address().encode();
        app->send_amount = types::format_amount(amount).substr(0, types::format_amount(amount).find(' '));
        press(*app, "Write a request from the form above");
        EXPECT_TRUE(app->air_request);
        return app->air_request.value_or(wallet::Intent{});
    }
    // The offline side reads `request` and signs it; gives the signed text.
    std::string sign(const wallet::Intent& request) {
        offline->air_paste = request.to_package();
        press(*offline, "Read this package");
        EXPECT_TRUE(offline->air_incoming) << offline->air_error.value_or("");
        press(*offline, "Sign this payment");
        EXPECT_TRUE(settle(*offline));
        EXPECT_FALSE(offline->air_error) << *offline->air_error;
        return offline->air_paste;
    }
    // The online side reads `answer`, and its node gets what it broadcasts.
    void carry_back(const std::string& answer) {
        app->air_paste = answer;
        press(*app, "Read this package");
        ASSERT_TRUE(settle(*app));
    }
    // What a refused answer must leave alone on the online side.
    struct Online {
        std::optional<wallet::Intent> request;
        std::vector<std::string> frames;
        std::deque<std::string> accepted;
        std::size_t pooled = 0;
        friend bool operator==(const Online&, const Online&) = default;
    };
    Online online() { return {app->air_request, app->air_frames, app->air_accepted, pooled()}; }

    std::uint64_t clock = NOW;
    DataDir offline_data;
    std::unique_ptr<App> offline;
};

std::string tx_id(const std::string& answer) {
    auto s = wallet::Signed::parse(answer);
    auto tx = codec::json::from_text<ledger::Transaction>(
        std::string_view(reinterpret_cast<const char*>(s->tx.data()), s->tx.size()));
    return consensus::pool_id(*tx);
}

TEST_F(AirRoundTrip, WriteReadSignCarryBackAndBroadcastIntoTheNode) {
    const wallet::Intent request = write(100'000'000);
    EXPECT_EQ(request.tip, 14u);
    const std::string answer = sign(request);
    ASSERT_TRUE(wallet::Signed::parse(answer));
    EXPECT_EQ(pooled(), 0u);

    // A full replay list loses its oldest nonce to the new one.
    std::deque<std::string> full;
    for (std::size_t i = 0; i < wallet::AIR_REPLAY_LIMIT; ++i)
        full.push_back(std::string(63, 'e') + "0123456789"[i % 10]);
    app->air_accepted = full;
    // The answer is read at the request's last second.
    clock = request.expires;
    carry_back(answer);
    EXPECT_FALSE(app->air_error) << *app->air_error;
    const std::string id = tx_id(answer);
    EXPECT_EQ(app->air_note, "Handed to the network. Transaction " + id.substr(0, 10) + "…" + id.substr(58));
    EXPECT_TRUE(in_pool(id));
    EXPECT_FALSE(app->air_request);
    EXPECT_TRUE(app->air_frames.empty());
    full.pop_front();
    full.push_back(request.nonce);
    EXPECT_EQ(app->air_accepted, full);

    // The same answer again finds no request to match.
    carry_back(answer);
    EXPECT_EQ(app->air_error, std::string(views::AIR_NOT_ASKED));
    EXPECT_EQ(pooled(), 1u);
    // And with its request back in place, the replay list refuses it.
    app->air_request = request;
    const Online before = online();
    carry_back(answer);
    EXPECT_EQ(app->air_error, wallet::AirError::of(wallet::AirErrorKind::ReplayedNonce).fmt());
    EXPECT_EQ(online(), before);
}

TEST_F(AirRoundTrip, AnswersTheOnlineSideRefusesChangeNothing) {
    const wallet::Intent first = write(100'000'000);
    const std::string first_answer = sign(first);
    std::string other_network = first_answer;
    other_network.replace(other_network.find("network=devnet"), 14, "network=testnet");
    std::string other_nonce = first_answer;
    const std::size_t at = other_nonce.find("nonce=") + 6;
    other_nonce[at] = other_nonce[at] == '0' ? '1' : '0';
    // The transaction's JSON with something after it.
    auto parsed = wallet::Signed::parse(first_answer);
    std::vector<std::uint8_t> trailing = parsed->tx;
    trailing.push_back('x');
    const std::string trailing_answer = "corvantis-air:signed:1|network=devnet|nonce=" + first.nonce +
                                        "|tx=" + types::to_hex(trailing.data(), trailing.size());

    struct Case {
        const char* name;
        std::string answer;
        std::uint64_t at;
        std::string error;  // empty: only its start is known
        std::string starts;
    };
    const Case cases[] = {
        {"expired", first_answer, first.expires + 1,
         wallet::AirError::of(wallet::AirErrorKind::Expired, first.expires, first.expires + 1).fmt(), ""},
        {"another network", other_network, NOW,
         wallet::AirError::wrong_network(types::NetworkId::Testnet, DEVNET).fmt(), ""},
        {"another nonce", other_nonce, NOW, wallet::AirError::of(wallet::AirErrorKind::NonceMismatch).fmt(), ""},
        {"not one transaction", trailing_answer, NOW, "", std::string(views::BROADCAST_UNREADABLE)},
    };
    const Online before = online();
    for (const Case& c : cases) {
        clock = c.at;
        carry_back(c.answer);
        ASSERT_TRUE(app->air_error) << c.name;
        if (c.error.empty()) {
            EXPECT_EQ(app->air_error->rfind(c.starts, 0), 0u) << c.name << ": " << *app->air_error;
        } else {
            EXPECT_EQ(*app->air_error, c.error) << c.name;
        }
        EXPECT_FALSE(app->air_note) << c.name;
        EXPECT_EQ(online(), before) << c.name;
    }

    // A request written again: the answer to the first one no longer fits.
    clock = NOW;
    const wallet::Intent second = write(100'000'000);
    EXPECT_NE(second.nonce, first.nonce);
    const Online rewritten = online();
    carry_back(first_answer);
    EXPECT_EQ(app->air_error, wallet::AirError::of(wallet::AirErrorKind::NonceMismatch).fmt());
    EXPECT_EQ(online(), rewritten);
    // Its own answer goes through.
    carry_back(sign(second));
    EXPECT_FALSE(app->air_error) << *app->air_error;
    EXPECT_EQ(pooled(), 1u);
}

TEST_F(AirRoundTrip, WithoutANodeTheAnswerWaitsAndTheSameAnswerGoesThroughOnceItRuns) {
    const wallet::Intent request = write(100'000'000);
    const std::string answer = sign(request);
    const std::shared_ptr<node::NodeHandle> running = app->node;
    app->node.reset();
    const Online before = online();
    carry_back(answer);
    EXPECT_EQ(app->air_error, std::string(views::BROADCAST_NO_NODE));
    EXPECT_EQ(online(), before);
    app->node = running;
    carry_back(answer);
    EXPECT_FALSE(app->air_error) << *app->air_error;
    EXPECT_TRUE(in_pool(tx_id(answer)));
}

TEST_F(AirRoundTrip, TheNodesRefusalIsShownAndTheRequestAndItsCodesStay) {
    const wallet::Intent request = write(100'000'000);
    std::string answer = sign(request);
    // A transaction whose first input signature has one byte changed.
    auto parsed = wallet::Signed::parse(answer);
    std::string json(parsed->tx.begin(), parsed->tx.end());
    const std::size_t at = json.find("\"r\":[") + 5;
    ASSERT_LT(at, json.size());
    const std::size_t end = json.find(',', at);
    const int byte = std::stoi(json.substr(at, end - at));
    json.replace(at, end - at, std::to_string((byte + 1) % 256));
    const std::string broken = "corvantis-air:signed:1|network=devnet|nonce=" + request.nonce +
                               "|tx=" + types::to_hex(reinterpret_cast<const std::uint8_t*>(json.data()), json.size());
    const Online before = online();
    carry_back(broken);
    ASSERT_TRUE(app->air_error);
    EXPECT_EQ(app->air_error->rfind("The node refused this transaction: ", 0), 0u) << *app->air_error;
    EXPECT_EQ(online(), before);
    // The untouched answer still goes through.
    carry_back(answer);
    EXPECT_FALSE(app->air_error) << *app->air_error;
    EXPECT_EQ(pooled(), 1u);
}

// The submission runs on its own thread: a frame drawn while the node's
// lock is held elsewhere returns, the card waits, and the outcome lands
// once the lock is free.
TEST_F(AirRoundTrip, TheBroadcastNeverHoldsTheFrameOnTheNodeLock) {
    const wallet::Intent request = write(100'000'000);
    const std::string answer = sign(request);
    app->air_paste = answer;
    std::optional<node::PoisonLock> held;
    held.emplace(devnet->handle()->inner->mu);
    const auto t0 = std::chrono::steady_clock::now();
    press(*app, "Read this package");
    screen().frame(card_of(*app));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_TRUE(views::air_pending(*app));
    EXPECT_TRUE(drawn().find_text(views::AIR_WORKING));
    EXPECT_TRUE(app->air_request) << "nothing changes before the node took it";
    EXPECT_TRUE(app->air_accepted.empty());
    held.reset();
    ASSERT_TRUE(settle(*app));
    EXPECT_FALSE(app->air_error) << *app->air_error;
    EXPECT_FALSE(app->air_request);
    EXPECT_EQ(app->air_accepted.size(), 1u);
}

}  // namespace
}  // namespace core::test
