// The wallet session: opening the Vault directory with every refusal,
// custody in its order, the seed check that never overlooks a wallet, the
// balance rule, and the Vault commit that changes nothing unless the new
// envelope is on disk.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <limits>
#include <string>
#include <vector>

#include "core/wallet_state/session.h"
#include "core/wallet_state/view.h"
#include "wallet_fixture.h"

namespace {

using namespace core;
using namespace core::test;
using wallet_test::fake_output;
using wallet_test::memory_wallet;

// A header of the envelope layout: magic, format 1, KDF 1, the network
// byte, protocol 8; the rest zero.
std::string envelope_of(std::size_t size, std::uint8_t network = 2) {
    // The string starts as zeros and each copy is clamped to its size, so a length below eight
    // gives a cut-off magic instead of a write past the end.
    std::string b(size, '\0');
    // The explicit length 8 keeps the trailing NUL as part of the magic; without it the string
    // would stop after seven characters.
    const std::string magic("CVVAULT\0", 8);
    b.replace(0, std::min(size, magic.size()), magic.substr(0, std::min(size, magic.size())));
    if (size >= 15) {
        b[8] = 1;
        b[9] = 1;
        b[10] = static_cast<char>(network);
        b[11] = 8;
    }
    return b;
}

// Each row arranges a fresh data directory, opens the Vault in it and expects either the exact
// refusal text or, when the error is empty, a session with the given custody. The rows share no
// state, so they can be reordered or extended freely.
TEST(WalletSession, OpenVaultRefusals) {
    const std::string not_supported = "Not a supported Corvantis vault.";
    const struct {
        const char* what;
        std::function<void(const DataDir&)> arrange;
        std::string error;  // empty: opens
        Custody custody = Custody::None;
    } cases[] = {
        {"no vault directory yet", [](const DataDir&) {}, "", Custody::Uncommitted},
        {"vault directory is a link",
         [](const DataDir& d) {
             fs::create_directory(d.dir / "elsewhere");
             fs::create_directory_symlink(d.dir / "elsewhere", d.vault_dir());
         },
         "Vault directory is not a real directory."},
        {"vault path is a file", [](const DataDir& d) { write_text(d.vault_dir(), "x"); },
         "Vault directory is not a real directory."},
        {"hard-linked lock file",
         [](const DataDir& d) {
             fs::create_directory(d.vault_dir());
             // The lock file is made beforehand, so opening meets an existing file whose link
             // count is 2 once the second name is added.
             write_text(d.vault_dir() / ".corvantis-lock", "");
             fs::create_hard_link(d.vault_dir() / ".corvantis-lock", d.dir / "second-name");
         },
         "Hard-linked wallet file refused."},
        {"lock file is a link",
         [](const DataDir& d) {
             fs::create_directory(d.vault_dir());
             write_text(d.dir / "target", "");
             fs::create_symlink(d.dir / "target", d.vault_dir() / ".corvantis-lock");
         },
         "Wallet path is not a regular file."},
        {"70-byte envelope",
         [](const DataDir& d) {
             // The header here is the same as in the 71-byte row, so the length alone decides: 70
             // bytes are refused and 71 open.
             fs::create_directory(d.vault_dir());
             write_text(d.envelope(), envelope_of(70));
         },
         not_supported},
        {"71-byte envelope",
         [](const DataDir& d) {
             fs::create_directory(d.vault_dir());
             write_text(d.envelope(), envelope_of(71));
             // With the tombstone in the seed file's place the Vault counts as committed and opens
             // Locked. The retirement row below keeps other text in that file and stays
             // Uncommitted.
             write_text(d.dir / "core.seed", std::string(wallet::vault_store::TOMBSTONE));
         },
         "", Custody::Locked},
        {"network byte 3",
         [](const DataDir& d) {
             fs::create_directory(d.vault_dir());
             write_text(d.envelope(), envelope_of(71, 3));
         },
         not_supported},
        {"another network's envelope opens (unlocking refuses it)",
         [](const DataDir& d) {
             fs::create_directory(d.vault_dir());
             // Byte 10 is 0 here although the session is opened for DEVNET, while the row above
             // shows that 3 is refused. Opening checks that the byte is a known one, not that it
             // matches.
             write_text(d.envelope(), envelope_of(71, 0));
             write_text(d.dir / "core.seed", std::string(wallet::vault_store::TOMBSTONE));
         },
         "", Custody::Locked},
        {"format 2",
         [](const DataDir& d) {
             fs::create_directory(d.vault_dir());
             std::string e = envelope_of(71);
             // Only the format byte differs from an envelope that opens, so the separate message,
             // which warns against overwriting, comes from this byte.
             e[8] = 2;
             write_text(d.envelope(), e);
         },
         "Unsupported vault format, KDF profile or protocol. Do not overwrite this file."},
        {"committed, retirement pending",
         [](const DataDir& d) {
             d.vault();
             // The envelope is complete, but 64 characters in the seed file replace what the
             // committed fixture left there, so custody falls back to Uncommitted.
             write_text(d.dir / "core.seed", std::string(64, 'a'));
         },
         "", Custody::Uncommitted},
        {"committed", [](const DataDir& d) { d.vault(); }, "", Custody::Locked},
    };
    for (const auto& c : cases) {
        DataDir d;
        c.arrange(d);
        auto s = WalletState::open_vault(d.lock, DEVNET);
        if (c.error.empty()) {
            // The assertion has to come before any use of the result, because a refused open holds
            // no session to look into.
            ASSERT_TRUE(s) << c.what << ": " << s.error().detail;
            EXPECT_EQ(s->custody(), c.custody) << c.what;
            EXPECT_EQ(s->seed_path, (d.dir / "core.seed").string()) << c.what;
            // For the row without a Vault directory this also shows that opening creates it.
            EXPECT_TRUE(fs::is_directory(d.vault_dir())) << c.what;
        } else {
            ASSERT_FALSE(s) << c.what;
            EXPECT_EQ(s.error().message, c.error) << c.what;
        }
    }

    // A fresh Vault directory holds no envelope; a second session of it is
    // refused by the directory's lock.
    DataDir d;
    // This session stays alive to the end of the test and keeps the directory's lock, which is
    // what the second open runs into.
    auto first = WalletState::open_vault(d.lock, DEVNET);
    ASSERT_TRUE(first);
    EXPECT_EQ(wallet_test::mode_of(d.vault_dir()), 0700u);
    EXPECT_FALSE(fs::exists(d.envelope()));
    auto second = WalletState::open_vault(d.lock, DEVNET);
    ASSERT_FALSE(second);
    // A result of 0 from rfind at position 0 means the message begins with this text; what follows
    // it is left unchecked.
    EXPECT_EQ(second.error().message.rfind("another CORVANTISCOIN process is already using ", 0), 0u);
}

TEST(WalletSession, CustodyOfAVaultFollowsItsState) {
    DataDir d;
    d.vault();
    auto s = WalletState::open_vault(d.lock, DEVNET);
    ASSERT_TRUE(s) << s.error().detail;
    // A reference into the session's own backend, so unlocking or locking through it is at once
    // visible to custody() and the getters.
    auto& store = std::get<wallet::VaultStore>(s->backend);
    EXPECT_EQ(s->custody(), Custody::Locked);
    EXPECT_TRUE(s->vault_committed());
    // While locked, the plain getters answer with placeholders and wallet() gives an error, so a
    // caller can show the state without testing custody first.
    EXPECT_EQ(s->address_string(), "(no wallet)");
    EXPECT_EQ(s->scanned_to(), 0u);
    EXPECT_EQ(s->wallet().error().message, "The wallet is locked.");
    ASSERT_TRUE(store.unlock(VAULT_PASSWORD));
    EXPECT_EQ(s->custody(), Custody::Unlocked);
    EXPECT_EQ(s->scanned_to(), 4u);
    EXPECT_EQ(s->address_string(), sample_vault_wallet().address_string());
    store.commit_uncertain = true;  // tested before anything else
    EXPECT_EQ(s->custody(), Custody::Failed);
    // The flag outranks the lock state, so it is cleared before lock(); otherwise custody would
    // still read Failed and the Locked check below could not pass.
    store.commit_uncertain = false;
    store.lock();
    EXPECT_EQ(s->custody(), Custody::Locked);

    // A default state holds no wallet. It answers None, an error text and zeros, and asking it for
    // balances is allowed.
    WalletState busy;
    EXPECT_EQ(busy.custody(), Custody::None);
    EXPECT_EQ(busy.wallet().error().message, "Wallet is unavailable or busy.");
    EXPECT_EQ(busy.scanned_to(), 0u);
    EXPECT_EQ(busy.balances(100, 10), Balances{});
    // The failure's own text is passed on by wallet() unchanged, so the reason reaches whoever
    // asks for the wallet.
    WalletState failed{"", Failed{"the wallet broke"}};
    EXPECT_EQ(failed.custody(), Custody::Failed);
    EXPECT_EQ(failed.wallet().error().message, "the wallet broke");
    WalletState legacy{"", memory_wallet(1)};
    EXPECT_EQ(legacy.custody(), Custody::Legacy);
}

// The question is asked of a directory without opening anything, and the answer leans towards yes:
// a leftover, a broken link or a failed lookup counts as a wallet.
TEST(WalletSession, SeedExistsNeverOverlooksAWallet) {
    const struct {
        const char* what;
        std::function<fs::path(const DataDir&)> arrange;  // the directory to ask about
        bool exists;
    } cases[] = {
        {"empty", [](const DataDir& d) { return d.dir; }, false},
        {"seed",
         [](const DataDir& d) {
             write_text(d.dir / "core.seed", "x");
             return d.dir;
         },
         true},
        {"database",
         [](const DataDir& d) {
             write_text(d.dir / "core.seed.outputs.json", "{}");
             return d.dir;
         },
         true},
        {"unfinished save only",
         [](const DataDir& d) {
             write_text(d.dir / "core.seed.outputs.json.tmp", "{}");
             return d.dir;
         },
         true},
        {"vault directory",
         [](const DataDir& d) {
             fs::create_directory(d.vault_dir());
             return d.dir;
         },
         true},
        {"dangling link as seed",
         [](const DataDir& d) {
             // A lookup that follows the link would find nothing and say no, so the link itself
             // has to be looked at.
             fs::create_symlink(d.dir / "gone", d.dir / "core.seed");
             return d.dir;
         },
         true},
        {"other files only",
         [](const DataDir& d) {
             write_text(d.dir / "prune", "1");
             return d.dir;
         },
         false},
        // A directory whose every lookup fails (ELOOP): a wallet may be there.
        {"lookups fail",
         [](const DataDir& d) {
             // Each link points at the other, so resolving either one ends in an error rather than
             // in a plain "not found", and the two must not be treated alike.
             fs::create_symlink(d.dir / "loop-b", d.dir / "loop-a");
             fs::create_symlink(d.dir / "loop-a", d.dir / "loop-b");
             return d.dir / "loop-a";
         },
         true},
    };
    for (const auto& c : cases) {
        DataDir d;
        const fs::path asked = c.arrange(d);
        EXPECT_EQ(WalletState::seed_exists(asked), c.exists) << c.what;
    }
}

TEST(WalletSession, Balances) {
    constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
    wallet::Wallet w = memory_wallet(5);
    auto out = [](std::uint64_t value, std::uint8_t tag, std::uint64_t height, bool coinbase) {
        wallet::OwnedOutput o = fake_output(value, tag, height);
        o.is_coinbase = coinbase;
        return o;
    };
    // The values are powers of ten, so each digit of a sum tells which output was counted: 101 is
    // the first and the third.
    w.db.outputs = {
        out(1, 1, 5, false),    // spendable
        out(10, 2, 95, true),   // coinbase, 95 + 10 > 100: immature
        out(100, 3, 90, true),  // coinbase, 90 + 10 = 100: mature
        out(1000, 4, 5, true),  // reserved coinbase: nowhere
        out(10000, 5, 5, false), out(100000, 6, 5, false),  // spent by a pending send: nowhere
    };
    w.db.outputs[4].spent = true;
    // Reservations are kept as hex text of the commitment, not as an index, so the output is found
    // by its commitment.
    w.db.reserved = {wallet_test::hex(w.db.outputs[3].commit)};
    wallet::HistoryEntry pending;
    pending.direction = wallet::Direction::Sent;
    pending.amount = 7;
    pending.fee = 3;
    // This output is not marked spent; being named by an unconfirmed send is enough to keep it out
    // of the sums.
    pending.spent_commits = {w.db.outputs[5].commit};
    wallet::HistoryEntry failed = pending;
    failed.failed = true;
    failed.amount = 500;
    wallet::HistoryEntry confirmed = pending;
    confirmed.height = 50;
    // A height makes this entry confirmed, so its 10 must not be counted again. Its inputs are
    // cleared so that the last output is withheld by the other entries alone.
    confirmed.spent_commits.clear();
    w.db.history = {pending, failed, confirmed};

    const WalletState s{"", std::move(w)};
    // Spendable is 1 + 100, immature is 10, and the outgoing figure is 7 + 3 from the one pending
    // send; the failed send's 500 is left out.
    EXPECT_EQ(s.balances(100, 10), (Balances{101, 10, 10}));
    // At height 0 both free coinbases are immature, 10 + 100 = 110, while the ordinary output of 1
    // counts whatever its height.
    EXPECT_EQ(s.balances(0, 10), (Balances{1, 110, 10}));
    // A coinbase height near the top never wraps into maturity.
    const WalletView v = view_of(s, 1);
    EXPECT_EQ(balances(v, 100, 10), s.balances(100, 10));
    // In 64 bits 90 + MAX wraps to 89, which is below 100 and would pass for mature; both
    // coinbases must stay in the immature sum.
    EXPECT_EQ(balances(v, 100, MAX), (Balances{1, 110, 10}));

    // Sums saturate.
    wallet::Wallet big = memory_wallet(6);
    // The first two outputs add up to MAX + 4 and the two coinbases to MAX + 1, so each sum would
    // wrap to a small number if it were not held at MAX.
    big.db.outputs = {out(MAX - 1, 1, 1, false), out(5, 2, 1, false), out(MAX, 3, 1, true), out(1, 4, 1, true)};
    wallet::HistoryEntry huge;
    huge.direction = wallet::Direction::Sent;
    huge.amount = MAX;
    huge.fee = 1;
    big.db.history = {huge};
    const WalletState b{"", std::move(big)};
    EXPECT_EQ(b.balances(2, 100), (Balances{MAX, MAX, MAX}));
}

TEST(WalletSession, ScanHistoryAndFastStart) {
    wallet::Wallet fresh = memory_wallet(7);
    fresh.db.birth_height = 10;
    fresh.db.scanned_to = 10;
    EXPECT_FALSE(has_scan_history(fresh));
    EXPECT_TRUE((WalletState{"", std::move(fresh)}.checkpoint_fast_start_safe()));
    wallet::Wallet scanned = memory_wallet(7);
    scanned.db.birth_height = 10;
    scanned.db.scanned_to = 11;  // no outputs or history, but it has seen a block
    EXPECT_TRUE(has_scan_history(scanned));
    EXPECT_FALSE((WalletState{"", std::move(scanned)}.checkpoint_fast_start_safe()));
    // With no wallet there is nothing to judge, and the answer is no.
    EXPECT_FALSE(WalletState{}.checkpoint_fast_start_safe());
}

TEST(WalletSession, VaultCommitChangesNothingUntilTheEnvelopeIsWritten) {
    DataDir d;
    d.vault();
    auto opened = WalletState::open_vault(d.lock, DEVNET);
    ASSERT_TRUE(opened);
    auto& store = std::get<wallet::VaultStore>(opened->backend);
    ASSERT_TRUE(store.unlock(VAULT_PASSWORD));
    // The move empties the opened state, so the store reference taken above is not used after
    // this; later code fetches the store again through a guard.
    WalletSession session(std::move(*opened));
    const std::string before_disk = read_text(d.envelope());
    const auto before_view = session.latest();
    ASSERT_EQ(before_view->outputs.size(), 1u);

    auto add_output = [](wallet::Wallet& w) -> types::Result<void, SessionError> {
        w.db.outputs.push_back(fake_output(77, 42, 5));
        return {};
    };
    // The write fails after the pending file is made: nothing changes.
    {
        auto g = session.lock();
        // The hook runs before each file step and a nonzero result is taken as that step's error,
        // so the steps before the rename still happen.
        std::get<wallet::VaultStore>(g->backend).seam.before = [](storage::FileStep step, const fs::path&) {
            return step == storage::FileStep::Rename ? EIO : 0;
        };
        auto r = g->change(add_output);
        ASSERT_FALSE(r);
        // The change did run, but on a wallet that is dropped when the write fails; the one in the
        // session keeps its single output.
        EXPECT_EQ((*g->wallet())->db.outputs.size(), 1u);
        // The hook is removed again, or the good change at the end would fail at the same step.
        std::get<wallet::VaultStore>(g->backend).seam.before = nullptr;
    }
    EXPECT_EQ(read_text(d.envelope()), before_disk);
    EXPECT_EQ(session.latest()->outputs.size(), 1u);
    EXPECT_EQ(session.latest()->address, before_view->address);

    // A change of identity is refused before anything is written.
    {
        auto g = session.lock();
        auto r = g->change([](wallet::Wallet& w) -> types::Result<void, SessionError> {
            w.keys = crypto::WalletKeys::from_seed(wallet_test::seed_of(99));
            return {};
        });
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "Cannot replace a vault's wallet identity.");
    }
    EXPECT_EQ(read_text(d.envelope()), before_disk);

    // A good change is written, swapped in and published.
    {
        auto g = session.lock();
        // The same function as in the failed attempt, so the missing hook is the only difference
        // between the two outcomes.
        ASSERT_TRUE(g->change(add_output));
    }
    EXPECT_NE(read_text(d.envelope()), before_disk);
    EXPECT_EQ(session.latest()->outputs.size(), 2u);
    EXPECT_GT(session.latest()->version, before_view->version);
    EXPECT_EQ(before_view->outputs.size(), 1u);  // an old view never changes
}

TEST(WalletSession, TheViewIsReadWithoutTheSessionMutex) {
    wallet::Wallet w = memory_wallet(8);
    w.db.outputs = {fake_output(5, 1, 2)};
    w.db.scanned_to = 12;
    w.db.scanned_tip = std::string(64, 'b');
    w.db.birth_height = 3;
    const std::string address = w.address_string();
    WalletSession session(WalletState{"", std::move(w)});
    {
        // If latest() needed the mutex this guard holds, the next line would never return.
        auto g = session.lock();  // held, as a job or a commit would hold it
        const auto v = session.latest();
        EXPECT_EQ(v->custody, Custody::Legacy);
        EXPECT_EQ(v->address, address);
        EXPECT_EQ(v->scanned_to, 12u);
        EXPECT_EQ(v->scan_anchor, std::string(64, 'b'));
        EXPECT_EQ(v->birth_height, 3u);
        EXPECT_EQ(v->balance, 5u);
    }
    // An unchanged history is shared with the next view, a changed one is not,
    // and an old view keeps what it had.
    const auto first = session.latest();
    { auto g = session.lock(); }
    EXPECT_EQ(session.latest()->history_entries, first->history_entries);
    {
        // This edits the wallet in place under the guard, without change(); the next view is read
        // after the guard has been released and must contain the entry.
        auto g = session.lock();
        (*g->wallet())->db.history.emplace_back().amount = 9;
    }
    EXPECT_NE(session.latest()->history_entries, first->history_entries);
    EXPECT_EQ(session.latest()->history().size(), 1u);
    EXPECT_TRUE(first->history().empty());

    // A job takes the session out: the view says so at once.
    WalletState taken = session.take();
    EXPECT_EQ(session.latest()->custody, Custody::None);
    EXPECT_EQ(session.latest()->address, "(no wallet)");
    EXPECT_EQ(session.latest()->scanned_to, 0u);
    // Putting the session back publishes a view again, so readers see the wallet without anyone
    // taking the lock first.
    session.put_back(std::move(taken));
    EXPECT_EQ(session.latest()->custody, Custody::Legacy);
}

}  // namespace
