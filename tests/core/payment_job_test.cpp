// The payment job against a node state holding a devnet chain whose
// coinbases pay the wallet: new payments and their refusals, the retry of
// a withheld payment, the node lock left free while the payment is built,
// and the job slot's start, its refusal and a thread that gives nothing back.
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app_fixture.h"
#include "codec/json/writer.h"
#include "codec/records/records.h"
#include "core/app/app.h"
#include "core/app/payment_job.h"
#include "core/pages/send.h"
#include "core/wallet_state/chain_scan.h"
#include "node/admission.h"
#include "sync_fixture.h"
#include "wallet_fixture.h"

namespace {

using namespace core;
using namespace core::test;
namespace ws = core::wallet_state;

// In the same unit as the amounts: the form text "0.01" becomes 1'000'000 below, so this fee is a
// tenth of that payment.
constexpr std::uint64_t FEE = 100'000;
// Heights count from 0, so 40 blocks put the tip at height 39. That is why BLOCKS - 1 appears
// wherever a height is wanted.
constexpr std::size_t BLOCKS = 40;

// Copies a wallet by exporting its state and importing the text again. The exported text stays in
// a SecretBuffer, and a failed import throws, so the test ends there instead of going on with half
// a wallet.
wallet::Wallet clone(const wallet::Wallet& w) {
    const crypto::SecretBuffer text = w.export_state();
    auto copy =
        wallet::Wallet::import_own_state(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
    if (!copy) throw std::runtime_error(copy.error().display());
    return std::move(*copy);
}

// The seed is fixed (first byte 12, the rest zero), so repeated calls give the same address, and
// it is not the fixture wallet's own.
std::string other_address() {
    std::array<std::uint8_t, 32> seed{};
    seed[0] = 12;
    return crypto::WalletKeys::from_seed(seed).address().encode();
}

// A wallet scanned to the tip of the first `blocks` blocks of the cached
// chain, and a node holding the first `node_blocks`.
struct Funded {
    std::shared_ptr<node::NodeState> node;
    std::shared_ptr<WalletSession> session = cached_chain_session();

    // Unequal counts put the wallet behind the node on purpose. The scan goes in rounds until one
    // reports nothing more, with ten rounds as the bound, and a scan error throws out of the
    // constructor.
    explicit Funded(std::size_t blocks = BLOCKS, std::size_t node_blocks = BLOCKS) {
        auto scanned = node_state(cached_chain(blocks));
        WalletSession::Guard g = session->lock();
        for (int i = 0; i < 10; ++i) {
            auto r = ws::scan_without_relay(g.state(), *scanned, 4);
            if (!r) throw std::runtime_error(r.error().message);
            if (!r->more) break;
        }
        // With equal counts the state that was scanned is also the one payments go to. Otherwise a
        // second state is built from the longer chain, and the wallet never sees its extra block.
        node = blocks == node_blocks ? scanned : node_state(cached_chain(node_blocks));
    }
    // Measured at the fixed tip height 39 with the same maturity that the retry test passes to
    // create_payment_at, so both agree on which coinbases can be spent.
    std::uint64_t spendable() {
        WalletSession::Guard g = session->lock();
        return g->balances(BLOCKS - 1, ledger::COINBASE_MATURITY[2]).spendable;
    }
    // The entries are copied out, so the result stays usable after the session lock is released
    // and after a later job takes the session away.
    std::vector<wallet::HistoryEntry> pending() {
        WalletSession::Guard g = session->lock();
        std::vector<wallet::HistoryEntry> out;
        for (const auto& h : g->history())
            if (h.is_pending_send()) out.push_back(h);
        return out;
    }
    std::size_t pooled() {
        node::PoisonLock g(node->mu);
        return node->inner.mempool.size();
    }
    // Fills in everything but the retry id. The memo and the fixed time are the values the tests
    // look for in the history afterwards, and the node is shared, so the job submits to the same
    // pool that pooled() counts.
    PaymentJob order(std::string to, std::uint64_t amount) {
        PaymentJob j;
        j.to = std::move(to);
        j.memo = "rent";
        j.node = node;
        j.amount = amount;
        j.fee = FEE;
        j.now = 1'800'000'000;
        return j;
    }
    std::string own() {
        WalletSession::Guard g = session->lock();
        return g->address_string();
    }
    // Runs the job on the calling thread. The job takes the wallet out of the session and returns
    // it in the result, so it has to be put back before spendable(), pending() or another run can
    // use it. The reset keeps a moved-from state out of what the caller gets.
    JobResult run(PaymentJob j) {
        JobResult r = run_payment_job(std::move(j), *session);
        if (r.session) session->put_back(std::move(*r.session));
        r.session.reset();
        return r;
    }
};

std::string upper_hex(std::string address) {
    // The first three characters keep their case; only what follows is raised. The cast to
    // unsigned char is needed because toupper is undefined for negative values.
    for (std::size_t i = 3; i < address.size(); ++i)
        address[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(address[i])));
    return address;
}

// --- new payments --------------------------------------------------------------

TEST(PaymentJob, ANewPaymentIsRecordedAsPendingAndPooled) {
    Funded f;
    const std::uint64_t before = f.spendable();
    ASSERT_GT(before, 1'000'000u);
    JobResult r = f.run(f.order(other_address(), 1'000'000));
    ASSERT_TRUE(r.payment);
    ASSERT_FALSE(r.payment->failure) << *r.payment->failure;
    ASSERT_EQ(r.payment->txid.size(), 32u);
    EXPECT_FALSE(r.message);
    // The result carries the id as 32 raw bytes, while the history and the pool both use its hex
    // text.
    const std::string id = types::to_hex(r.payment->txid.data(), r.payment->txid.size());
    const auto pending = f.pending();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].txid, id);
    EXPECT_EQ(pending[0].amount, 1'000'000u);
    EXPECT_EQ(pending[0].memo, "rent");
    EXPECT_EQ(pending[0].timestamp, 1'800'000'000u);
    EXPECT_TRUE(pending[0].raw);
    // The pool is read directly here, so the test has to hold the node lock itself.
    node::PoisonLock g(f.node->mu);
    EXPECT_TRUE(f.node->inner.mempool.contains(id));
}

TEST(PaymentJob, RefusalsLeaveTheWalletAndThePoolAsTheyWere) {
    Funded f;
    const std::string own = f.own();
    std::string typo = other_address();
    // Changes one character whatever it was: an 'a' becomes 'b', anything else becomes 'a'. The
    // result still has the form of an address, so the checksum is what refuses it and not the
    // parser.
    typo[10] = typo[10] == 'a' ? 'b' : 'a';
    // The last row asks for the whole spendable balance, which leaves nothing for the fee: amount
    // plus fee is 100'000 more than the wallet can spend.
    const struct {
        const char* name;
        std::string to;
        std::uint64_t amount;
        std::string text;  // the whole failure, or its start when it ends in "…"
    } cases[] = {
        {"not an address", "hello", 1'000, "recipient address rejected: malformed address"},
        {"checksum typo", typo, 1'000, "recipient address rejected: address checksum mismatch — check for a typo"},
        {"own address", own, 1'000, "that is your own address"},
        // The form lets this through (it compares bytes); the job compares keys.
        {"own address in capitals", upper_hex(own), 1'000, "that is your own address"},
        {"more than the wallet holds", other_address(), f.spendable(), "insufficient funds: …"},
    };
    // The rows share one wallet and one node, so anything a refusal left behind would also show up
    // in the rows after it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        JobResult r = f.run(f.order(c.to, c.amount));
        ASSERT_TRUE(r.payment);
        ASSERT_TRUE(r.payment->failure);
        EXPECT_TRUE(r.payment->txid.empty());
        const std::string& got = *r.payment->failure;
        if (c.text.ends_with("…")) {
            // The ellipsis is several bytes in UTF-8, so its own size is cut off and not one
            // character. "insufficient funds: …" is compared as "insufficient funds: ", which
            // leaves the figures after it open.
            EXPECT_TRUE(got.starts_with(c.text.substr(0, c.text.size() - std::string("…").size()))) << got;
        } else {
            EXPECT_EQ(got, c.text);
        }
        EXPECT_EQ(r.message, got) << "the gate's message is the same text";
        EXPECT_TRUE(f.pending().empty());
        EXPECT_EQ(f.pooled(), 0u);
    }
}

TEST(PaymentJob, AScanBehindTheNodeIsRefusedBeforeAnythingIsBuilt) {
    // The wallet is scanned through height 39 and the node holds 41 blocks, tip 40. The amount is
    // small, so a lack of funds cannot be the reason for the refusal.
    Funded f(BLOCKS, BLOCKS + 1);
    JobResult r = f.run(f.order(other_address(), 1'000));
    ASSERT_TRUE(r.payment && r.payment->failure);
    EXPECT_TRUE(r.payment->failure->starts_with("Wallet scan is at height 39, but the node is at 40."))
        << *r.payment->failure;
    EXPECT_TRUE(f.pending().empty());
}

TEST(PaymentJob, ABrokenNodeLockOrAnEmptySessionIsRefused) {
    {
        Funded f;
        // Only the history is checked after this, since pooled() would have to take the very lock
        // that is now poisoned.
        f.node->mu.poison();
        JobResult r = f.run(f.order(other_address(), 1'000));
        ASSERT_TRUE(r.payment && r.payment->failure);
        EXPECT_EQ(*r.payment->failure, "node state lock poisoned");
        EXPECT_TRUE(f.pending().empty());
    }
    {
        Funded f;
        // Holding the taken state for the rest of the block keeps the session empty while the job
        // runs.
        WalletState taken = f.session->take();
        // Called directly and not through f.run, which would put the session back and clear
        // r.session before the test could look at it.
        JobResult r = run_payment_job(f.order(other_address(), 1'000), *f.session);
        ASSERT_TRUE(r.payment && r.payment->failure);
        EXPECT_EQ(*r.payment->failure, std::string(WALLET_BUSY_TEXT));
        ASSERT_TRUE(r.session) << "the empty session goes back";
    }
}

TEST(PaymentJob, ANodeRefusalKeepsThePaymentPendingForTheResend) {
    Funded f;
    // A copy of the wallet spends every coin first, so the node already
    // pools a spend of each input the wallet's own payment selects.
    const std::uint64_t all = f.spendable() - FEE;
    {
        std::shared_ptr<WalletSession> copy;
        {
            // The guard ends with this inner block. From there on the copy has a session of its
            // own, and nothing it does reaches the fixture's history.
            WalletSession::Guard g = f.session->lock();
            copy = session_of(clone(**g->wallet()));
        }
        // The returned session is dropped with the result; all that matters from this run is the
        // transaction it leaves in the shared node's pool.
        JobResult first = run_payment_job(f.order(other_address(), all), *copy);
        ASSERT_TRUE(first.payment && !first.payment->failure) << first.payment->failure.value_or("");
    }
    JobResult r = f.run(f.order(other_address(), all));
    ASSERT_TRUE(r.payment && r.payment->failure);
    EXPECT_EQ(*r.payment->failure,
              "Payment saved as pending, but node submission failed: " + std::string(node::runtime::kInputConflict) +
                  ". Check Activity before creating another payment.");
    const auto pending = f.pending();
    // The one pending entry is the fixture wallet's refused payment, and the one pooled
    // transaction is the copy's. The two counts describe different payments.
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_TRUE(pending[0].raw) << "the resend needs the raw transaction";
    EXPECT_EQ(f.pooled(), 1u);
}

// The Vault's sealed write (and with it coin selection and the proofs,
// which come first) runs with the node lock free: every file step of the
// commit finds it so.
TEST(PaymentJob, TheNodeLockIsFreeWhileThePaymentIsBuiltAndCommitted) {
    Funded f;
    DataDir data;
    WalletState vault;
    {
        auto store = wallet::VaultStore::open(data.lock, "core.seed", DEVNET);
        ASSERT_TRUE(store) << store.error().display();
        WalletSession::Guard g = f.session->lock();
        ASSERT_TRUE(store->initialize(clone(**g->wallet()), VAULT_PASSWORD)) << "initialize";
        vault.seed_path = (data.dir / "core.seed").string();
        vault.backend = std::move(*store);
    }
    std::atomic<int> steps{0};
    std::atomic<int> locked{0};
    // This reference points into the local vault state, so the hook has to be set before put_back
    // moves that state away. Setting it after initialize also keeps the first write of the Vault
    // out of the count.
    auto& store = std::get<wallet::VaultStore>(vault.backend);
    store.seam.before = [&, node = f.node](storage::FileStep, const std::filesystem::path&) {
        ++steps;
        // Taken from another thread, as a peer would; a lock held by the
        // job would keep the probe waiting until the job went on.
        auto got = std::make_shared<std::promise<void>>();
        // The promise is shared with the probe thread, which may get the lock only after the wait
        // below has timed out and this call has returned.
        std::future<void> taken = got->get_future();
        // Detached because a join could hang: if the job held the node lock, the probe would wait
        // for the job and the job for the probe.
        std::thread([node, got] {
            const node::PoisonLock l(node->mu);
            got->set_value();
        }).detach();
        // Each file step waits at most five seconds for the probe. A timeout is counted and the
        // commit goes on, so a held lock shows up as a failed count and not as a stuck test.
        if (taken.wait_for(std::chrono::seconds(5)) != std::future_status::ready) ++locked;
        return 0;
    };
    f.session->put_back(std::move(vault));
    ASSERT_EQ(f.session->latest()->custody, Custody::Unlocked);
    JobResult r = f.run(f.order(other_address(), 1'000'000));
    ASSERT_TRUE(r.payment && !r.payment->failure) << r.payment->failure.value_or("");
    // Without this check the next one would pass for nothing if no file step ran and the lock was
    // never probed.
    EXPECT_GT(steps.load(), 0) << "the commit wrote the Vault";
    EXPECT_EQ(locked.load(), 0);
    EXPECT_EQ(f.pending().size(), 1u) << "the session that came back holds the pending send";
}

// --- retry of a withheld payment ----------------------------------------------

TEST(PaymentJob, TheRetryOfAWithheldPaymentAndItsRefusals) {
    // A payment recorded but never pooled (as a node that lost it leaves it).
    Funded f;
    std::string id;
    {
        // Creating and recording the payment without submitting it gives a history entry that has
        // its raw transaction while the pool stays empty.
        WalletSession::Guard g = f.session->lock();
        wallet::Wallet& w = **g->wallet();
        auto to = crypto::Address::decode(other_address());
        auto tx = w.create_payment_at(*to, 1'000'000, FEE, "rent", BLOCKS - 1, ledger::COINBASE_MATURITY[2]);
        ASSERT_TRUE(tx);
        ASSERT_TRUE(w.record_send_at(*tx, 1'000'000, "rent", 1'800'000'000));
        id = tx->txid().fmt();
    }
    // Takes the guard as a parameter because the reference it returns points into the wallet's
    // history, so it may be used only while that lock is held. Look the entry up again after each
    // job, since the session has been taken and put back in between.
    const auto entry = [&](WalletSession::Guard& g) -> wallet::HistoryEntry& {
        for (wallet::HistoryEntry& h : (**g->wallet()).db.history)
            if (h.txid == id) return h;
        throw std::runtime_error("no entry");
    };
    {
        WalletSession::Guard g = f.session->lock();
        // The starting point of every row is an entry that may be retried; each row then spoils
        // one thing about it.
        entry(g).quarantined = true;
    }
    using Edit = std::function<void(wallet::HistoryEntry&)>;
    const std::string raw = *f.pending().at(0).raw;
    const struct {
        const char* name;
        Edit edit;
        std::string text;
    } cases[] = {
        {"not quarantined", [](wallet::HistoryEntry& h) { h.quarantined = false; }, std::string(RETRY_GONE_TEXT)},
        {"confirmed", [](wallet::HistoryEntry& h) { h.height = 7; }, std::string(RETRY_GONE_TEXT)},
        {"failed", [](wallet::HistoryEntry& h) { h.failed = true; }, std::string(RETRY_GONE_TEXT)},
        {"swap", [](wallet::HistoryEntry& h) { h.memo = "swap-lock"; }, std::string(RETRY_SWAP_TEXT)},
        {"no saved transaction", [](wallet::HistoryEntry& h) { h.raw.reset(); }, std::string(RETRY_NO_TX_TEXT)},
        {"fee one dark off", [](wallet::HistoryEntry& h) { h.fee += 1; }, std::string(RETRY_MISMATCH_TEXT)},
        {"another transaction saved",
         [](wallet::HistoryEntry& h) {
             // Raising the lock height gives a transaction that still parses but is no longer the
             // recorded one, so this row reaches the comparison and not the missing-transaction
             // refusal.
             auto tx = codec::json::from_text<ledger::Transaction>(*h.raw);
             tx->kernels.at(0).lock_height += 1;
             h.raw = codec::json::to_text(*tx);
         },
         std::string(RETRY_MISMATCH_TEXT)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        wallet::HistoryEntry kept;
        {
            WalletSession::Guard g = f.session->lock();
            wallet::HistoryEntry& h = entry(g);
            // The untouched entry is put back at the end of the row. Otherwise the edits would add
            // up, and the retry after the loop would be refused too.
            kept = h;
            c.edit(h);
        }
        // Recipient and amount stay blank because a retry names a recorded payment by its id. The
        // lock taken for the edit is already released here, as the job needs the session.
        PaymentJob j = f.order("", 0);
        j.retry = id;
        JobResult r = f.run(std::move(j));
        ASSERT_TRUE(r.payment && r.payment->failure);
        EXPECT_EQ(*r.payment->failure, c.text);
        EXPECT_EQ(f.pooled(), 0u) << "nothing was broadcast";
        WalletSession::Guard g = f.session->lock();
        entry(g) = kept;
    }

    PaymentJob j = f.order("", 0);
    j.retry = id;
    JobResult r = f.run(std::move(j));
    ASSERT_TRUE(r.payment && !r.payment->failure) << r.payment->failure.value_or("");
    // The same id comes back, so the saved transaction was sent again and no new one was built.
    EXPECT_EQ(types::to_hex(r.payment->txid.data(), r.payment->txid.size()), id);
    EXPECT_EQ(f.pooled(), 1u);
    EXPECT_EQ(f.pending().at(0).raw, raw) << "a retry does not change the wallet";
}

// --- the job slot ---------------------------------------------------------------

struct Slot : ::testing::Test {
    Funded f;
    VaultUi ui;
    std::shared_ptr<std::atomic<bool>> hold = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<app::Waker> waker = std::make_shared<app::Waker>();

    // Matches the custody of the fixture's session, which is a legacy one.
    void SetUp() override { ui.custody = Custody::Legacy; }
    // Polls for up to 6000 times 5 ms, about 30 seconds. The result is moved out under the slot's
    // mutex, so call this once per job; the sleep is outside the lock so that the worker can store
    // its result.
    JobResult wait() {
        for (int i = 0; i < 6000; ++i) {
            {
                const std::lock_guard<std::mutex> g(ui.job->mu);
                if (ui.job->result) return std::move(*ui.job->result);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ADD_FAILURE() << "no result";
        return {};
    }
};

TEST_F(Slot, APaymentRunsOnItsOwnThreadAndASecondOneIsDropped) {
    std::string name;
    // Joining inside the hook means start_payment returns only after the job has ended. That makes
    // it safe to write the local name from the thread and to read it right after.
    ui.payment_thread = [&](std::function<void()> body) {
        std::thread([body = std::move(body), &name] {
            body();
            // Read after the body has run, because the name is given inside it. The buffer is
            // larger than the 16 bytes Linux needs for a name with its terminator.
            std::array<char, 32> buf{};
            pthread_getname_np(pthread_self(), buf.data(), buf.size());
            name = buf.data();
        }).join();
    };
    ui.password.assign("typed before");
    ui.message = "an old message";
    ui.start_payment(f.session, hold, f.order(other_address(), 1'000'000), waker);
    EXPECT_EQ(name, "corvantis-payme") << "the thread name, cut to the 15 bytes Linux keeps";
    // Still set although the thread has ended: the result waits in the slot, and nothing in this
    // test applies it.
    EXPECT_TRUE(ui.payment_running);
    EXPECT_TRUE(hold->load());
    EXPECT_TRUE(ui.busy);
    EXPECT_TRUE(ui.password.view().empty());
    EXPECT_FALSE(ui.message);
    EXPECT_TRUE(waker->take());
    ASSERT_TRUE(ui.job);

    // The slot is taken: the next order starts nothing.
    const std::shared_ptr<JobSlot> first = ui.job;
    bool started = false;
    ui.payment_thread = [&](std::function<void()>) { started = true; };
    ui.start_payment(f.session, hold, f.order(other_address(), 2'000'000), waker);
    EXPECT_FALSE(started);
    EXPECT_EQ(ui.job, first);
    // The result is that of the first order, since the second never got a slot.
    JobResult r = wait();
    ASSERT_TRUE(r.session);
    ASSERT_TRUE(r.payment && !r.payment->failure) << r.payment->failure.value_or("");
}

TEST_F(Slot, AThreadThatCannotStartGivesAFailureAndFreesTheSlot) {
    // This is the error std::thread itself throws when the system has no threads left to give.
    ui.payment_thread = [](std::function<void()>) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    };
    // Only the interface's custody changes from round to round; the session stays a legacy one.
    // The hold must end up released for Legacy and Unlocked and set for Locked.
    for (const Custody c : {Custody::Legacy, Custody::Unlocked, Custody::Locked}) {
        ui.custody = c;
        ui.start_payment(f.session, hold, f.order(other_address(), 1'000'000), waker);
        EXPECT_FALSE(ui.job);
        EXPECT_FALSE(ui.busy);
        EXPECT_FALSE(ui.payment_running);
        ASSERT_TRUE(ui.payment && ui.payment->failure);
        EXPECT_EQ(*ui.payment->failure, std::string(PAYMENT_START_FAILED));
        EXPECT_EQ(hold->load(), c == Custody::Locked) << "the hold follows the session again";
        EXPECT_EQ(f.session->latest()->custody, Custody::Legacy) << "the session was never taken";
    }
    EXPECT_TRUE(f.pending().empty());
}

// --- through the frame loop -----------------------------------------------------

class PaymentFrames : public AppScreen {
protected:
    void SetUp() override {
        AppScreen::SetUp();
        // A fatal failure in the base set-up returns only from that function, so without this
        // check the lines below could use an app that was never made.
        if (HasFatalFailure()) return;
        app->onboarding.reset();
        app->ready = true;
        app->wallet = f.session;
        app->vault.custody = Custody::Legacy;
        app->sync_hold->store(false);  // as a legacy session leaves it
        app->page = Page::Send;
    }
    // The clock is moved by hand, 16 ms a frame, so what depends on time follows the number of
    // frames and not the speed of the machine.
    void frame() {
        now += std::chrono::milliseconds(16);
        screen().frame([&](ui::Ui&) { app->update(ctx(), FrameInput{now, true, false}); }, 1.0 / 60.0);
    }
    // Frames until the job's result is applied (bounded).
    bool settle() {
        // The loop also waits for the payment outcome to be consumed, since that is what brings
        // the toast and the page change. The sleep gives the worker time: 3000 rounds of 2 ms are
        // at least six seconds.
        for (int i = 0; i < 3000 && (app->vault.job || app->vault.pending || app->vault.payment); ++i) {
            frame();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return !app->vault.job && !app->vault.pending;
    }
    // Goes past the form and the slide. If the thread could not start, neither a job nor a pending
    // one is left, and the page is not marked as in flight.
    void start(PaymentJob j) {
        app->vault.start_payment(app->wallet, app->sync_hold, std::move(j), app->waker);
        app->payment_in_flight = app->vault.job || app->vault.pending;
    }
    std::vector<std::string> toasts() const {
        std::vector<std::string> out;
        for (const auto& t : app->toasts.items) out.push_back(t.text);
        return out;
    }

    void TearDown() override {
        if (app) app->node.reset();  // a handle around a bare node state is not stopped
        AppScreen::TearDown();
    }
    // Drags the review window's knob to the end of its track and lets go.
    void slide_to_send() {
        // Draws the review window once, so that the knob is there to be found. If it is missing,
        // the assertion leaves only this helper and the caller goes on.
        frame();
        const ui::WidgetInfo* knob = drawn().find_widget(views::SLIDE_LABEL);
        ASSERT_TRUE(knob);
        // Copied before the next frame, which records its widgets anew. The pointer then rests on
        // the knob for a frame before the press, so the press lands on it.
        const ImVec2 at = knob->rect.GetCenter();
        screen().pointer(at);
        frame();
        screen().press();
        frame();
        // Five moves of 100 pixels, one a frame, so the toolkit sees a drag and not a single jump.
        for (int i = 1; i <= 5; ++i) {
            screen().pointer(ImVec2(at.x + 100.0f * static_cast<float>(i), at.y));
            frame();
        }
        screen().release();
        frame();
    }

    Funded f;
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
};

// The page, the slide, the job and the frame loop together: the own
// address in capitals passes the form and is refused by the job; another
// address is paid and the page moves to Activity.
TEST_F(PaymentFrames, ASlideHandsThePaymentToTheJob) {
    app->node = std::make_shared<node::NodeHandle>();
    app->node->inner = f.node;
    node::StatusSnap s;
    // The same height as the wallet's scan, 39, so the form has no reason to hold the payment
    // back.
    s.tip_height = BLOCKS - 1;
    s.live_peers = 8;
    set_status(s);
    node.set_status(s);  // what the polls bring back
    const struct {
        const char* name;
        std::string to;
        std::optional<std::string> failure;
    } cases[] = {
        {"own address in capitals", upper_hex(f.own()), "that is your own address"},
        {"another address", other_address(), std::nullopt},
    };
    // The refused row comes first and leaves nothing pending, which is why the second row can
    // expect exactly one entry.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        app->page = Page::Send;
        app->toasts.items.clear();
        app->send_recipient = c.to;
        app->send_amount = "0.01";
        app->send_memo = " lunch ";
        frame();
        ASSERT_TRUE(views::send_checks(*app).ready) << views::send_checks(*app).hint.value_or("");
        // Opens the review window that the slide works on.
        app->send_hold = true;
        slide_to_send();
        EXPECT_FALSE(app->send_hold) << "the window closes on the hand-over";
        ASSERT_TRUE(settle());
        EXPECT_FALSE(app->payment_in_flight);
        const auto texts = toasts();
        ASSERT_FALSE(texts.empty());
        if (c.failure) {
            EXPECT_EQ(texts[0], *c.failure);
            EXPECT_EQ(app->page, Page::Send);
            EXPECT_EQ(app->send_recipient, c.to) << "the form keeps its texts";
            EXPECT_TRUE(f.pending().empty());
        } else {
            EXPECT_TRUE(texts[0].starts_with("Submitted — ")) << texts[0];
            EXPECT_EQ(app->page, Page::Activity);
            const auto pending = f.pending();
            ASSERT_EQ(pending.size(), 1u);
            EXPECT_EQ(pending[0].memo, "lunch") << "the memo is handed over trimmed";
            EXPECT_EQ(pending[0].amount, 1'000'000u);
        }
    }
}

TEST_F(PaymentFrames, ASubmittedPaymentLandsOnActivityWithTheSessionBack) {
    // The job does not read these two fields; they are filled in so that the test can see the form
    // being cleared afterwards.
    app->send_recipient = other_address();
    app->send_amount = "0.01";
    start(f.order(other_address(), 1'000'000));
    // Not a race with the worker: the hold is released when a frame applies the result, and no
    // frame has run yet.
    EXPECT_TRUE(app->sync_hold->load());
    ASSERT_TRUE(settle());
    EXPECT_FALSE(app->payment_in_flight);
    EXPECT_FALSE(app->sync_hold->load());
    EXPECT_EQ(app->page, Page::Activity);
    const auto texts = toasts();
    ASSERT_FALSE(texts.empty());
    EXPECT_TRUE(texts[0].starts_with("Submitted — ")) << texts[0];
    EXPECT_TRUE(app->send_recipient.empty());
    EXPECT_EQ(f.session->latest()->custody, Custody::Legacy) << "the session went back";
    EXPECT_EQ(f.pending().size(), 1u);
}

TEST_F(PaymentFrames, AThreadThatCannotStartIsToastedAndFreesThePage) {
    app->vault.payment_thread = [](std::function<void()>) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    };
    start(f.order(other_address(), 1'000'000));
    EXPECT_FALSE(app->payment_in_flight);
    // One frame is enough, because the failure is already stored when start returns and only has
    // to be turned into a toast.
    frame();
    EXPECT_EQ(toasts(), std::vector<std::string>{std::string(PAYMENT_START_FAILED)});
    EXPECT_FALSE(app->sync_hold->load());
    EXPECT_FALSE(app->vault.payment_running);
    EXPECT_EQ(app->shown, Shown::Shell);

    // The next payment starts normally.
    app->vault.payment_thread = nullptr;
    // With the hook empty again the payment runs on a real thread, which shows that the failed
    // start left neither the slot nor the session taken.
    start(f.order(other_address(), 1'000'000));
    EXPECT_TRUE(app->payment_in_flight);
    ASSERT_TRUE(settle());
    EXPECT_EQ(f.pending().size(), 1u);
}

TEST_F(PaymentFrames, AJobThatEndsWithoutAResultSaysTheWorkerStopped) {
    // A thread that drops the job's body without running it.
    app->vault.payment_thread = [](std::function<void()> body) { std::thread([b = std::move(body)] {}).join(); };
    start(f.order(other_address(), 1'000'000));
    // The start itself succeeded, so the payment counts as in flight until a frame finds that the
    // job is gone without a result.
    ASSERT_TRUE(app->payment_in_flight);
    ASSERT_TRUE(settle());
    EXPECT_FALSE(app->payment_in_flight);
    EXPECT_EQ(app->vault.message, std::string(JOB_STOPPED));
    EXPECT_FALSE(app->vault.busy);
    EXPECT_TRUE(toasts().empty()) << "the message stands, no success or failure is made up";
}

}  // namespace
