// The Counter workspace in the harness: every reachable pair of payment
// state and hand-over verdict with the taken-in total, the copied request
// and link against the library's writers, the removal confirmation across
// pages, the confirmation policy's drag and typing with the one durable
// write when an edit ends, and adding, closing and removing on a real
// plaintext wallet through the invoice job.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app_fixture.h"
#include "core/pages/counter.h"
#include "core/theme/palette.h"
#include "types/amount.h"
#include "wallet/counter.h"

namespace core::test {
namespace {

using wallet::Direction;
using wallet::HistoryEntry;
using wallet::Invoice;
using wallet::SettlementKind;
constexpr Color WARNING = Color::hex(0xFFC85C);
constexpr std::uint64_t NOW = 1'800'000'000;
constexpr std::uint64_t COIN = 100'000'000;

const std::string& address_text() {
    static const std::string text = wallet_test::memory_wallet(5, DEVNET).address().encode();
    return text;
}

Invoice invoice(std::string ref, std::optional<std::uint64_t> amount = COIN) {
    Invoice i;
    i.reference = std::move(ref);
    i.amount_darks = amount;
    i.created_unix = NOW - 600;
    return i;
}

HistoryEntry paid(std::string memo, std::uint64_t amount, std::optional<std::uint64_t> height,
                  std::uint64_t ts = NOW - 60) {
    HistoryEntry h;
    h.direction = Direction::Received;
    h.memo = std::move(memo);
    h.amount = amount;
    h.height = height;
    h.timestamp = ts;
    h.txid = "tx-" + std::to_string(ts) + "-" + std::to_string(amount);
    return h;
}

WalletView till_view(std::vector<Invoice> invoices, std::vector<HistoryEntry> history) {
    WalletView v;
    v.custody = Custody::Legacy;
    v.reachable = true;
    v.address = address_text();
    v.invoices = std::move(invoices);
    v.history_entries = std::make_shared<const std::vector<HistoryEntry>>(std::move(history));
    return v;
}

class CounterPage : public AppScreen {
protected:
    void SetUp() override {
        AppScreen::SetUp();
        if (HasFatalFailure()) return;
        app->counter.clock = [this] { return now; };
        app->page = Page::Receive;
        set_status(node::StatusSnap{});
        app->status->tip_height = 100;
        // The page opens on its first workspace; the Counter is the second.
        set_view(till_view({}, {}));
        draw();
        press("Invoices \xC2\xB7 Counter");
    }
    void draw() { screen().frame(body); }
    void press(std::string_view widget) {
        const ui::WidgetInfo* w = drawn().find_widget(widget);
        ASSERT_TRUE(w) << widget;
        click(w->rect.GetCenter(), body);
    }
    // The widget of that label in the row of `reference` (rows stand in
    // list order, so it is the first such widget below the reference).
    const ui::WidgetInfo* in_row(std::string_view reference, std::string_view label) {
        const ui::DrawnText* ref = drawn().find_text(reference);
        if (ref == nullptr) return nullptr;
        const ui::WidgetInfo* best = nullptr;
        for (const ui::WidgetInfo& w : drawn().widgets) {
            if (w.label != label || w.rect.Min.y < ref->pos.y) continue;
            if (best == nullptr || w.rect.Min.y < best->rect.Min.y) best = &w;
        }
        return best;
    }
    void press_in_row(std::string_view reference, std::string_view label) {
        const ui::WidgetInfo* w = in_row(reference, label);
        ASSERT_TRUE(w) << reference << " " << label;
        click(w->rect.GetCenter(), body);
    }
    std::string clipboard() {
        const char* t = ImGui::GetClipboardText();
        return t == nullptr ? "" : t;
    }
    // The taken-in value: the amount's text in SUCCESS (a row's own amount
    // is drawn in the default colour).
    bool total_shown(std::uint64_t darks) {
        const std::string text = types::format_amount(darks);
        for (const ui::DrawnText& t : drawn().texts)
            if (t.text == text && t.colour == Palette::SUCCESS) return true;
        return false;
    }
    std::vector<std::string> toasts() {
        std::vector<std::string> out;
        for (const auto& t : app->toasts.items) out.push_back(t.text);
        return out;
    }
    // Lets the invoice job finish and the frame take its outcome, as the
    // frame loop does before it draws.
    void settle() {
        for (int i = 0; i < 2'000 && app->counter.job; ++i) {
            app->take_invoice_change(ctx());
            if (app->counter.job) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_FALSE(app->counter.job) << "the invoice job did not finish";
        draw();
    }
    void rebuild_on_legacy_wallet() {
        app.reset();
        data.legacy();
        AppEnv env;
        env.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
        env.hardware_threads = 4;
        app = App::construct(ctx(), data.lock, DEVNET, env);
        app->node_ops = node.ops();
        app->counter.clock = [this] { return now; };
        app->page = Page::Receive;
        set_status(node::StatusSnap{});
        app->status->tip_height = 100;
    }

    std::uint64_t now = NOW;
    std::function<void(ui::Ui&)> body = [this](ui::Ui& ui) {
        ui.set_width(1000.0f);
        app->page_router(ctx(), ui);
    };
};

// Every pair of payment state and hand-over verdict a row can reach, with
// what the row says and what enters the taken-in total. Tip 100, policy 10.
TEST_F(CounterPage, StatesWithTheirHandOverAndTheTakenInTotal) {
    struct Case {
        std::string name;
        Invoice inv;
        std::vector<HistoryEntry> history;
        std::string badge;
        Color colour;
        SettlementKind kind;
        std::string handover;  // empty: no hand-over line
        std::uint64_t taken;
    };
    Invoice due = invoice("DUE-1");
    due.expires_unix = NOW + 3'600;
    Invoice gone = invoice("GONE-1");
    gone.expires_unix = NOW - 1;
    Invoice closed = invoice("SHUT-1");
    closed.closed_note = "closed at the counter";
    Invoice late = invoice("LATE-1");
    late.expires_unix = NOW - 120;
    const std::string unconfirmed = "Seen, not in a block yet \xE2\x80\x94 do not hand over";
    const std::string confirmed = "Confirmed \xE2\x80\x94 threshold met; reorg risk remains";
    const Case cases[] = {
        {"paid, not in a block",
         invoice("P-1"),
         {paid("P-1", COIN, std::nullopt)},
         "Paid",
         Palette::SUCCESS,
         SettlementKind::Unconfirmed,
         unconfirmed,
         0},
        {"paid, in a block above the tip",
         invoice("P-2"),
         {paid("P-2", COIN, 101)},
         "Paid",
         Palette::SUCCESS,
         SettlementKind::Unconfirmed,
         unconfirmed,
         0},
        {"paid, 9 of 10",
         invoice("P-3"),
         {paid("P-3", COIN, 92)},
         "Paid",
         Palette::SUCCESS,
         SettlementKind::Confirming,
         "Confirming 9/10 \xE2\x80\x94 do not hand over yet",
         0},
        {"paid, 10 of 10",
         invoice("P-4"),
         {paid("P-4", COIN, 91)},
         "Paid",
         Palette::SUCCESS,
         SettlementKind::Confirmed,
         confirmed,
         COIN},
        // Two payments: the less confirmed one decides.
        {"paid in two parts",
         invoice("P-5"),
         {paid("P-5", COIN / 2, 50), paid("P-5", COIN / 2, 95)},
         "Paid",
         Palette::SUCCESS,
         SettlementKind::Confirming,
         "Confirming 6/10 \xE2\x80\x94 do not hand over yet",
         0},
        {"paid after the deadline",
         late,
         {paid("LATE-1", COIN, 80, NOW - 60)},
         "Paid, after your deadline",
         WARNING,
         SettlementKind::Confirmed,
         confirmed,
         COIN},
        {"any amount",
         invoice("ANY-1", std::nullopt),
         {paid("ANY-1", 7, 80)},
         "Paid",
         Palette::SUCCESS,
         SettlementKind::Confirmed,
         confirmed,
         7},
        {"overpaid, not in a block",
         invoice("O-1"),
         {paid("O-1", COIN + COIN / 2, std::nullopt)},
         "Overpaid by 0.50000000 CORVA",
         WARNING,
         SettlementKind::Unconfirmed,
         unconfirmed,
         0},
        {"overpaid, 1 of 10",
         invoice("O-2"),
         {paid("O-2", COIN + COIN / 2, 100)},
         "Overpaid by 0.50000000 CORVA",
         WARNING,
         SettlementKind::Confirming,
         "Confirming 1/10 \xE2\x80\x94 do not hand over yet",
         0},
        // The whole received amount is taken in, not only what was asked.
        {"overpaid, confirmed",
         invoice("O-3"),
         {paid("O-3", COIN + COIN / 2, 10)},
         "Overpaid by 0.50000000 CORVA",
         WARNING,
         SettlementKind::Confirmed,
         confirmed,
         COIN + COIN / 2},
        {"waiting", due, {}, "Waiting", Palette::DISABLED, SettlementKind::NotPaid, "", 0},
        {"past the deadline", gone, {}, "Past your deadline, unpaid", Palette::DANGER, SettlementKind::NotPaid, "", 0},
        {"short, deep in the chain",
         invoice("S-1"),
         {paid("S-1", COIN / 4, 5)},
         "Short by 0.75000000 CORVA",
         Palette::DANGER,
         SettlementKind::NotPaid,
         "",
         0},
        {"closed after a payment",
         closed,
         {paid("SHUT-1", COIN, 5)},
         "Closed by you",
         Palette::MUTED,
         SettlementKind::Closed,
         "",
         0},
    };
    for (const Case& c : cases) {
        app->till_confirmations = 10;
        set_view(till_view({c.inv}, c.history));
        draw();
        const std::vector<wallet::TillRow> rows = views::till_snapshot(*app->view(), NOW);
        ASSERT_EQ(rows.size(), 1U) << c.name;
        EXPECT_EQ(wallet::counter::settlement(rows[0].status, 100, 10).kind, c.kind) << c.name;
        const ui::DrawnText* badge = drawn().find_text(c.badge);
        ASSERT_TRUE(badge) << c.name;
        EXPECT_EQ(badge->colour, c.colour) << c.name;
        for (const std::string& line :
             {unconfirmed, confirmed, std::string("Confirming"), std::string("Closed by hand")}) {
            bool shown = false;
            for (const ui::DrawnText& t : drawn().texts) shown = shown || t.text.rfind(line, 0) == 0;
            EXPECT_EQ(shown, !c.handover.empty() && c.handover.rfind(line, 0) == 0) << c.name << ": " << line;
        }
        if (!c.handover.empty()) {
            const ui::DrawnText* line = drawn().find_text(c.handover);
            ASSERT_TRUE(line) << c.name;
            EXPECT_EQ(line->colour, c.kind == SettlementKind::Confirmed ? Palette::SUCCESS : WARNING) << c.name;
        }
        EXPECT_TRUE(total_shown(c.taken)) << c.name;
        EXPECT_EQ(views::taken_in(rows, 100, 10), c.taken) << c.name;
    }

    // Several invoices: only those past the threshold add up, and a policy
    // change moves the total at once.
    set_view(till_view(
        {invoice("P-4"), invoice("O-3"), invoice("P-3"), invoice("S-1")},
        {paid("P-4", COIN, 91), paid("O-3", COIN + COIN / 2, 10), paid("P-3", COIN, 92), paid("S-1", COIN / 4, 5)}));
    draw();
    EXPECT_TRUE(total_shown(2 * COIN + COIN / 2));
    app->till_confirmations = 9;
    draw();
    EXPECT_TRUE(total_shown(3 * COIN + COIN / 2));
    // No status yet: tip 0, nothing is in a block as far as the list knows.
    app->status.reset();
    draw();
    EXPECT_TRUE(total_shown(0));
    EXPECT_EQ(drawn().count_text(unconfirmed), 3U);
}

TEST_F(CounterPage, RowLinesForDeadlinesClosingAndUnquotedPayments) {
    Invoice week = invoice("WEEK-1");
    week.expires_unix = NOW + 168 * 3'600 - 1;
    Invoice edge = invoice("EDGE-1");
    edge.expires_unix = NOW;
    Invoice closed = invoice("SHUT-1");
    closed.closed_note = "closed at the counter";
    Invoice loose = invoice("LOOSE-1", 3 * COIN);
    set_view(till_view({week, edge, closed, loose, invoice("FREE-1", std::nullopt)},
                       {paid("", 3 * COIN, std::nullopt), paid("two words", 3 * COIN, 90)}));
    draw();
    EXPECT_TRUE(drawn().find_text("Deadline in 167h 59m 59s \xC2\xB7 payee policy"));
    // At the deadline's own second the line already says it passed while
    // the badge still waits.
    EXPECT_TRUE(drawn().find_text("Deadline passed \xC2\xB7 late payments still count"));
    EXPECT_EQ(drawn().count_text("Waiting"), 4U);  // all but the closed one
    EXPECT_TRUE(drawn().find_text("Closed by you: closed at the counter"));
    std::size_t close_buttons = 0;
    for (const ui::WidgetInfo& w : drawn().widgets) close_buttons += w.label == "Close by hand" ? 1 : 0;
    EXPECT_EQ(close_buttons, 4U);
    EXPECT_TRUE(drawn().find_text(
        "2 payments for this amount arrived without quoting the reference. They have not been applied to anything "
        "\xE2\x80\x94 check them in Activity before treating this as paid."));
    EXPECT_TRUE(drawn().find_text("any amount"));
    now = NOW + 1;
    draw();
    EXPECT_TRUE(drawn().find_text("Past your deadline, unpaid"));
}

// The copied texts are the library's own writers' output for the
// invoice's request, byte for byte; closed invoices copy too, and without
// an address to hand out nothing is copied.
TEST_F(CounterPage, CopiedRequestAndLinkAreTheLibraryWriters) {
    Invoice due = invoice("A-17", 150'000'000);
    due.expires_unix = NOW + 3'600;
    due.description = "Two coffees";
    Invoice closed = invoice("B 9?&=", std::nullopt);
    closed.closed_note = "closed at the counter";
    set_view(till_view({due, closed}, {}));
    draw();
    const crypto::Address address = *crypto::Address::decode(address_text());
    for (const Invoice& inv : {due, closed}) {
        const wallet::PaymentRequest req = wallet::counter::request_for(inv, address, DEVNET);
        app->toasts.items.clear();
        press_in_row(inv.reference, "Copy request");
        EXPECT_EQ(clipboard(), req.to_uri()) << inv.reference;
        EXPECT_EQ(toasts(),
                  std::vector<std::string>{"Request copied \xE2\x80\x94 it carries this invoice's reference"});
        app->toasts.items.clear();
        press_in_row(inv.reference, "Copy payment link");
        EXPECT_EQ(clipboard(), req.to_link()) << inv.reference;
        EXPECT_EQ(toasts(),
                  std::vector<std::string>{"Payment link copied \xE2\x80\x94 share only with the intended payer"});
    }
    EXPECT_TRUE(clipboard().rfind(std::string(wallet::PAYMENT_LINK_PREFIX), 0) == 0);

    // A view whose address does not decode offers the buttons but copies nothing.
    WalletView odd = till_view({due}, {});
    odd.address = "cv1-not-an-address";
    set_view(odd);
    ImGui::SetClipboardText("before");
    app->toasts.items.clear();
    press_in_row("A-17", "Copy request");
    press_in_row("A-17", "Copy payment link");
    EXPECT_EQ(clipboard(), "before");
    EXPECT_TRUE(toasts().empty());
}

TEST_F(CounterPage, RemovalConfirmationFollowsItsRowAcrossFramesAndPages) {
    set_view(till_view({invoice("A-1"), invoice("B-2")}, {}));
    draw();
    const std::string question = "Remove this invoice from Counter?";
    EXPECT_FALSE(drawn().find_text(question));
    press_in_row("A-1", "Remove");
    draw();
    ASSERT_TRUE(drawn().find_text(question));
    EXPECT_LT(drawn().find_text(question)->pos.y, drawn().find_text("B-2")->pos.y);

    // Another page and back: still open under the same row.
    app->go_to(Page::Activity);
    draw();
    EXPECT_FALSE(drawn().find_text(question));
    app->go_to(Page::Receive);
    draw();
    ASSERT_TRUE(drawn().find_text(question));
    EXPECT_LT(drawn().find_text(question)->pos.y, drawn().find_text("B-2")->pos.y);

    // "Remove" on another row moves it there; "Keep invoice" closes it
    // without a change.
    press_in_row("B-2", "Remove");
    draw();
    ASSERT_TRUE(drawn().find_text(question));
    EXPECT_GT(drawn().find_text(question)->pos.y, drawn().find_text("B-2")->pos.y);
    EXPECT_EQ(drawn().count_text(question), 1U);
    press("Keep invoice");
    draw();
    EXPECT_FALSE(drawn().find_text(question));
    EXPECT_FALSE(app->counter.job);

    // A lock closes it too.
    press_in_row("A-1", "Remove");
    ASSERT_TRUE(app->counter.remove_confirm);
    app->request_vault(VaultJob::Lock);
    EXPECT_FALSE(app->counter.remove_confirm);
}

// Out of sight rows are skipped at the height their shape was drawn at:
// a row drawn in a narrow band stands exactly where it stands with every
// row drawn, and far outside the band nothing is laid out.
TEST_F(CounterPage, SkippedRowsKeepTheListInPlace) {
    std::vector<Invoice> invoices;
    std::vector<HistoryEntry> history;
    for (int i = 0; i < 300; ++i) {
        Invoice inv = invoice("R-" + std::to_string(i));
        if (i % 3 == 0) inv.expires_unix = NOW + 60;
        if (i % 7 == 0) history.push_back(paid(inv.reference, COIN, 90));
        if (i % 11 == 0) inv.closed_note = "closed at the counter";
        if (i % 13 == 0) history.push_back(paid("", COIN, std::nullopt));
        invoices.push_back(std::move(inv));
    }
    set_view(till_view(invoices, history));
    screen().set_screen(ImVec2(1280, 100'000));
    draw();
    const ui::DrawnText* all = drawn().find_text("R-150");
    ASSERT_TRUE(all);
    const float at = all->pos.y;
    EXPECT_TRUE(drawn().find_text("R-299"));

    std::optional<ImVec2> band;
    const auto banded = [&](ui::Ui& ui) {
        if (band) ImGui::GetWindowDrawList()->PushClipRect(ImVec2(0, band->x), ImVec2(1280, band->y));
        body(ui);
        if (band) ImGui::GetWindowDrawList()->PopClipRect();
    };
    band = ImVec2(at - 200.0f, at + 200.0f);
    for (int pass = 0; pass < 2; ++pass) {
        app->counter.row_heights.clear();  // learned again within the frame
        screen().frame(banded);
        const ui::DrawnText* r = drawn().find_text("R-150");
        ASSERT_TRUE(r) << pass;
        EXPECT_EQ(r->pos.y, at) << pass;
        EXPECT_FALSE(drawn().find_text("R-40")) << pass;
        EXPECT_FALSE(drawn().find_text("R-299")) << pass;
        EXPECT_LT(drawn().count_text("Copy request"), 30U) << pass;
    }
}

// The policy field: 0.25 per point of travel, a tenth of that with Shift
// alone, clamped to 1–10,000, and typed entries clamped the same way. The
// file is written once when the edit ends, through a temporary file that
// is flushed and renamed, never on the frames of the drag.
TEST_F(CounterPage, PolicyEditsWriteTheFileOnceWhenTheyEnd) {
    int opens = 0;
    int renames = 0;
    int syncs = 0;
    app->counter.seam.before = [&](storage::FileStep step, const std::filesystem::path& p) {
        if (p.filename() != "till-confirmations.tmp" && p.filename() != "till-confirmations") return 0;
        if (step == storage::FileStep::Open) ++opens;
        if (step == storage::FileStep::Rename) ++renames;
        if (step == storage::FileStep::Sync) ++syncs;
        return 0;
    };
    const std::filesystem::path file = data.dir / "till-confirmations";
    struct Case {
        std::uint64_t start;
        float step;  // pointer travel per frame
        int frames;
        bool shift;
        std::uint64_t want;
    };
    const Case cases[] = {
        {10, 4.0f, 10, false, 20},     // 40 points: +10
        {10, 4.0f, 10, true, 11},      // a tenth: +1
        {10, -8.0f, 10, false, 1},     // held at 1
        {9'990, 20.0f, 10, false, 10'000}, {10, 40.0f, 1, true, 11},      // 40 points with Shift: one step
        {500, 2.0f, 20, false, 510},
    };
    for (const Case& c : cases) {
        app->till_confirmations = c.start;
        opens = renames = syncs = 0;
        std::filesystem::remove(file);
        draw();
        const ui::WidgetInfo* field = drawn().find_widget("Confirmations");
        ASSERT_TRUE(field);
        ImVec2 at = field->rect.GetCenter();
        screen().pointer(at);
        screen().shift(c.shift);
        draw();
        screen().press();
        draw();
        for (int i = 0; i < c.frames; ++i) {
            at.x += c.step;
            screen().pointer(at);
            draw();
        }
        EXPECT_EQ(app->till_confirmations, c.want) << c.start << " " << c.step;
        EXPECT_EQ(opens, 0) << "written during the drag";
        EXPECT_FALSE(std::filesystem::exists(file));
        screen().release();
        draw();
        screen().shift(false);
        EXPECT_EQ(opens, 1) << c.start << " " << c.step;
        EXPECT_EQ(renames, 1);
        EXPECT_GE(syncs, 1);
        EXPECT_EQ(read_text(file), std::to_string(c.want));
        EXPECT_EQ(core::app::load_till_confirmations(data.dir), c.want);
        EXPECT_FALSE(std::filesystem::exists(data.dir / "till-confirmations.tmp"));
    }

    // A drag that comes back to where it started writes nothing.
    app->till_confirmations = 10;
    opens = 0;
    draw();
    ImVec2 at = drawn().find_widget("Confirmations")->rect.GetCenter();
    screen().pointer(at);
    draw();
    screen().press();
    draw();
    for (const float dx : {20.0f, -20.0f}) {
        at.x += dx;
        screen().pointer(at);
        draw();
    }
    screen().release();
    draw();
    EXPECT_EQ(app->till_confirmations, 10U);
    EXPECT_EQ(opens, 0);

    // A failed write says so; the value holds for this run.
    app->counter.seam.before = [](storage::FileStep step, const std::filesystem::path&) {
        return step == storage::FileStep::Rename ? 28 : 0;  // ENOSPC
    };
    draw();
    at = drawn().find_widget("Confirmations")->rect.GetCenter();
    screen().pointer(at);
    draw();
    screen().press();
    draw();
    at.x += 40.0f;
    screen().pointer(at);
    draw();
    screen().release();
    draw();
    EXPECT_EQ(app->till_confirmations, 20U);
    ASSERT_FALSE(app->toasts.items.empty());
    EXPECT_EQ(app->toasts.items.back().text.rfind("Could not save confirmation policy: No space left on device", 0), 0U)
        << app->toasts.items.back().text;
    EXPECT_EQ(app->toasts.items.back().colour, Palette::DANGER);
    EXPECT_EQ(read_text(file), "510");  // the last value saved
}

TEST_F(CounterPage, TypedPolicyIsClampedAndWrittenOnEnter) {
    struct Case {
        std::string typed;
        std::uint64_t want;
    };
    const Case cases[] = {{"25", 25}, {"0", 1}, {"20000", 10'000}, {"10", 10}, {"", 10}};
    const std::filesystem::path file = data.dir / "till-confirmations";
    for (const Case& c : cases) {
        app->till_confirmations = 10;
        std::filesystem::remove(file);
        draw();
        press("Confirmations");
        draw();
        draw();
        const ui::WidgetInfo* typing = drawn().find_widget("Confirmations");
        ASSERT_TRUE(typing);
        ASSERT_EQ(typing->kind, "text_edit") << c.typed;
        // Select what is there, then type over it.
        screen().ctrl(true);
        screen().key(ImGuiKey_A, true);
        draw();
        screen().key(ImGuiKey_A, false);
        screen().ctrl(false);
        screen().key(ImGuiKey_Delete, true);
        draw();
        screen().key(ImGuiKey_Delete, false);
        screen().type(c.typed);
        draw();
        EXPECT_FALSE(std::filesystem::exists(file)) << "written while typing " << c.typed;
        screen().key(ImGuiKey_Enter, true);
        draw();
        screen().key(ImGuiKey_Enter, false);
        draw();
        EXPECT_EQ(app->till_confirmations, c.want) << c.typed;
        EXPECT_EQ(drawn().find_widget("Confirmations")->kind, "drag") << c.typed;
        if (c.want == 10) {
            EXPECT_FALSE(std::filesystem::exists(file)) << c.typed;
        } else {
            EXPECT_EQ(read_text(file), std::to_string(c.want)) << c.typed;
        }
    }
    EXPECT_EQ(views::typed_policy(" +7 "), 7U);
    EXPECT_EQ(views::typed_policy("99999999999999999999999"), 10'000U);
    EXPECT_EQ(views::typed_policy("-3"), std::nullopt);
    EXPECT_EQ(views::typed_policy("12a"), std::nullopt);
}

TEST_F(CounterPage, FormInvoiceDeadlines) {
    constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
    const struct {
        std::uint64_t now;
        std::uint64_t hours;
        std::optional<std::uint64_t> expires;
        std::string face;
    } cases[] = {
        {NOW, 0, std::nullopt, "No deadline"}, {NOW, 1, NOW + 3'600, "1 hour"},
        {NOW, 24, NOW + 86'400, "24 hours"},   {NOW, 168, NOW + 604'800, "7 days"},
        {MAX - 100, 1, MAX, "1 hour"},         {5, MAX / 100, MAX, std::to_string(MAX / 100) + " hours"},
    };
    for (const auto& c : cases) {
        const Invoice inv = views::form_invoice(" A-1 ", 5, "desc", c.now, c.hours);
        EXPECT_EQ(inv.expires_unix, c.expires) << c.hours;
        EXPECT_EQ(inv.created_unix, c.now);
        EXPECT_EQ(views::deadline_face(c.hours), c.face);
    }
}

// The form on a real plaintext wallet: a refused amount and a duplicate
// reference keep the inputs; an add, a close and a removal each run as the
// invoice job, toast when the frame takes them and show from the next view.
TEST_F(CounterPage, AddCloseAndRemoveOnARealWallet) {
    rebuild_on_legacy_wallet();
    draw();
    EXPECT_TRUE(drawn().find_text("Your invoices will appear here"));

    const auto fill = [&](std::string ref, std::string amount, std::string what) {
        app->counter_reference = std::move(ref);
        app->counter_amount = std::move(amount);
        app->counter_description = std::move(what);
    };
    fill("A-17", "1.2.3", "Two coffees");
    press("Add invoice");
    EXPECT_FALSE(app->counter.job);
    ASSERT_EQ(toasts().size(), 1U);
    EXPECT_EQ(app->toasts.items.back().colour, Palette::DANGER);
    EXPECT_EQ(app->counter_amount, "1.2.3");

    app->toasts.items.clear();
    fill("  A-17 ", " 1.50 ", "Two coffees");
    app->counter_deadline_hours = 168;
    press("Add invoice");
    settle();
    EXPECT_EQ(toasts(), std::vector<std::string>{"Invoice added"});
    EXPECT_EQ(app->counter_reference, "");
    EXPECT_EQ(app->counter_amount, "");
    EXPECT_EQ(app->counter_description, "");
    EXPECT_EQ(app->counter_deadline_hours, 168U);
    ASSERT_EQ(app->view()->invoices.size(), 1U);
    const Invoice& stored = app->view()->invoices[0];
    EXPECT_EQ(stored.reference, "A-17");
    EXPECT_EQ(stored.amount_darks, 150'000'000U);
    EXPECT_EQ(stored.created_unix, NOW);
    EXPECT_EQ(stored.expires_unix, NOW + 604'800);
    now = NOW + 1;
    draw();
    EXPECT_TRUE(drawn().find_text("Deadline in 167h 59m 59s \xC2\xB7 payee policy"));
    EXPECT_TRUE(drawn().find_text("1.50000000 CORVA"));

    // The same reference with other spacing is the wallet's refusal.
    app->toasts.items.clear();
    fill("A-17  ", "", "");
    press("Add invoice");
    settle();
    ASSERT_EQ(toasts().size(), 1U);
    EXPECT_NE(toasts()[0].find("A-17"), std::string::npos) << toasts()[0];
    EXPECT_EQ(app->counter_reference, "A-17  ");
    EXPECT_EQ(app->view()->invoices.size(), 1U);

    // Busy: a Vault job in the slot holds every change back.
    app->vault.busy = true;
    draw();
    EXPECT_EQ(drawn().find_text("Add invoice")->colour, Palette::DISABLED);
    press("Add invoice");
    press_in_row("A-17", "Close by hand");
    EXPECT_FALSE(app->counter.job);
    app->vault.busy = false;

    app->toasts.items.clear();
    press_in_row("A-17", "Close by hand");
    ASSERT_TRUE(app->counter.job);
    settle();
    EXPECT_EQ(toasts(), std::vector<std::string>{"Invoice closed \xE2\x80\x94 no payment was invented"});
    EXPECT_EQ(app->view()->invoices[0].closed_note, std::string(CLOSED_AT_THE_COUNTER));
    EXPECT_TRUE(drawn().find_text("Closed by you: closed at the counter"));
    EXPECT_FALSE(in_row("A-17", "Close by hand"));

    app->toasts.items.clear();
    press_in_row("A-17", "Remove");
    draw();
    press("Remove invoice");
    draw();
    EXPECT_FALSE(drawn().find_text("Remove this invoice from Counter?"));
    settle();
    EXPECT_TRUE(toasts().empty());
    EXPECT_TRUE(app->view()->invoices.empty());
    EXPECT_TRUE(drawn().find_text("Your invoices will appear here"));
}

}  // namespace
}  // namespace core::test
