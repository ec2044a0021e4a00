// Moving a plaintext wallet into its vault and retiring the plaintext:
// nothing changes on disk before every comparison has passed.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "storage/dirlock.h"
#include "wallet/vault_store.h"
#include "wallet_fixture.h"

namespace {

using namespace wallet_test;
using wallet::StoreErrorKind;
using wallet::VaultStore;
namespace fs = std::filesystem;
namespace vs = wallet::vault_store;

// A plaintext seed and database are laid out in a temporary directory and taken through
// VaultStore's two steps. migrate_legacy copies them into an encrypted vault and leaves the
// originals; retire_legacy compares them with that copy, deletes the database and then replaces
// the seed with the tombstone marker. Between the steps the store refuses to hand out the wallet.
// What the seed file holds decides whether retirement is still due, so the tests edit the files
// between calls to provoke each refusal.
constexpr auto DEVNET = types::NetworkId::Devnet;
const std::string kPassword = "correct horse battery";
const std::string kMarker(vs::TOMBSTONE);

// The span borrows the string's memory. A temporary argument is fine only within the full
// expression that makes it, as in the parse_seed calls below.
std::span<const std::uint8_t> bytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The order of the members matters: dir is built from tmp, and destruction runs in reverse, so
// this holder lets go of the lock before tmp is destroyed.
struct LegacyDir {
    TempDir tmp;
    fs::path dir = tmp.path() / "data";
    std::shared_ptr<const storage::DirLock> lock;
    wallet::Wallet w = memory_wallet(50);

    LegacyDir() {
        lock = std::make_shared<const storage::DirLock>(std::move(*storage::dirlock::acquire(dir)));
        // One output and a nonzero height keep the database different from an empty one, so a
        // migration that lost it would show.
        w.db.outputs.push_back(fake_output(777, 3, 2));
        w.db.scanned_to = 2;
    }
    fs::path seed() const { return dir / "core.seed"; }
    fs::path db() const { return dir / "core.seed.outputs.json"; }
    fs::path db_tmp() const { return dir / "core.seed.outputs.json.tmp"; }
    void write_legacy(bool with_db = true) const {
        write_text(seed(), hex(w.keys.seed.get()) + "\n");
        if (with_db) write_text(db(), w.db.serialize_pretty());
    }
    // The lock is passed in and shared, not taken again, so a test can close one store and open
    // another while the directory stays locked.
    VaultStore open() const {
        auto s = VaultStore::open(lock, "core.seed", DEVNET);
        if (!s) throw std::runtime_error(s.error().display());
        return std::move(*s);
    }
};

TEST(LegacySeed, Forms) {
    const std::string h = hex(seed_of(1));
    std::string upper = h;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const crypto::Address want = crypto::WalletKeys::from_seed(seed_of(1)).address();
    for (const std::string& ok : {h, h + "\n", "  " + upper + " \r\n"}) {
        auto k = vs::parse_seed(bytes(ok));
        ASSERT_TRUE(k) << ok;
        EXPECT_EQ(k->address(), want);
    }
    // In turn: one digit short, one digit long, a character that is not hex at the right length,
    // and empty.
    for (const std::string& bad : {h.substr(1), h + "0", "x" + h.substr(1), std::string()}) {
        EXPECT_EQ(vs::parse_seed(bytes(bad)).error().message(), "Invalid legacy seed") << bad;
    }
    // The byte 0xFF can never occur in UTF-8, so this input gets the encoding error instead of the
    // one for bad digits.
    EXPECT_EQ(vs::parse_seed(bytes("\xFF" + h)).error().message(), "Invalid legacy seed encoding");
    EXPECT_EQ(kMarker.size(), 145u);
}

TEST(Legacy, MigrateThenRetire) {
    LegacyDir d;
    d.write_legacy();
    const std::string seed_before = read_text(d.seed());
    const std::string db_before = read_text(d.db());
    VaultStore store = d.open();
    // A fresh vault may not be created beside a plaintext seed, which would leave two wallets
    // claiming the same directory.
    EXPECT_EQ(store.initialize(d.w, kPassword).error().message(), "Legacy wallet found; use explicit migration.");
    ASSERT_TRUE(store.migrate_legacy(kPassword));
    // Migration leaves the plaintext alone and the store refuses use.
    EXPECT_EQ(read_text(d.seed()), seed_before);
    EXPECT_EQ(read_text(d.db()), db_before);
    EXPECT_EQ(store.wallet().error().message(), "Legacy retirement is incomplete; verify it before using the vault.");

    ASSERT_TRUE(store.retire_legacy(kPassword));
    EXPECT_FALSE(fs::exists(d.db()));
    EXPECT_EQ(read_text(d.seed()), kMarker);
    EXPECT_EQ(mode_of(d.seed()), 0600u);
    ASSERT_TRUE(store.wallet());
    EXPECT_EQ((*store.wallet())->db, d.w.db);
    EXPECT_FALSE(*store.needs_legacy_retirement());

    // A second retirement changes nothing and succeeds.
    ASSERT_TRUE(store.retire_legacy(kPassword));
    EXPECT_EQ(read_text(d.seed()), kMarker);
    // Without its marker a vault needs retiring again.
    fs::remove(d.seed());
    EXPECT_TRUE(*store.needs_legacy_retirement());
}

// A missing database is not an error: the vault gets a default WalletFile while the keys still
// come from the seed. The output held in d.w is never written to disk here, so it must not appear.
TEST(Legacy, SeedWithoutDatabaseMigratesToAnEmptyWallet) {
    LegacyDir d;
    d.write_legacy(false);
    VaultStore store = d.open();
    ASSERT_TRUE(store.migrate_legacy(kPassword));
    ASSERT_TRUE(store.retire_legacy(kPassword));
    EXPECT_EQ((*store.wallet())->db, wallet::WalletFile{});
    EXPECT_EQ((*store.wallet())->address(), d.w.address());
}

TEST(Legacy, RefusalsKeepTheFiles) {
    {
        LegacyDir d;
        d.write_legacy();
        write_text(d.db_tmp(), "half");
        VaultStore store = d.open();
        EXPECT_EQ(store.migrate_legacy(kPassword).error().message(), "Unfinished legacy save found; nothing migrated.");
        // The refusal comes before any vault is written, so the same store can migrate once the
        // temporary is gone.
        EXPECT_FALSE(store.committed);
        fs::remove(d.db_tmp());
        ASSERT_TRUE(store.migrate_legacy(kPassword));
        write_text(d.db_tmp(), "half");
        // Retirement looks for the temporary again, since one may have appeared after migration,
        // and does so before the database is deleted.
        EXPECT_EQ(store.retire_legacy(kPassword).error().message(),
                  "Unfinished legacy save found; preserve and resolve it before migration.");
        EXPECT_TRUE(fs::exists(d.db()));
    }
    {
        LegacyDir d;
        d.write_legacy();
        // Position 1 is just inside the opening brace, so the extra key leaves the JSON well
        // formed and it is the content that gets refused.
        write_text(d.db(), read_text(d.db()).insert(1, "\"swap_journal\":{\"v\":1,\"records\":[]},"));
        VaultStore store = d.open();
        EXPECT_EQ(store.migrate_legacy(kPassword).error().message(),
                  "Invalid or unsupported legacy database; original preserved");
    }
    {
        // Another wallet's seed put back after migration.
        LegacyDir d;
        d.write_legacy();
        VaultStore store = d.open();
        ASSERT_TRUE(store.migrate_legacy(kPassword));
        write_text(d.seed(), hex(seed_of(99)));
        EXPECT_EQ(store.retire_legacy(kPassword).error().message(),
                  "Legacy seed differs from the encrypted copy; nothing retired.");
        EXPECT_TRUE(fs::exists(d.db()));
    }
    {
        // The database changed on disk after migration.
        LegacyDir d;
        d.write_legacy();
        VaultStore store = d.open();
        ASSERT_TRUE(store.migrate_legacy(kPassword));
        wallet::WalletFile changed = d.w.db;
        changed.scanned_to = 3;
        // Only scanned_to differs, 3 against 2, and that is enough: retirement would otherwise
        // delete the only copy of the newer state.
        write_text(d.db(), changed.serialize_pretty());
        EXPECT_EQ(store.retire_legacy(kPassword).error().message(),
                  "Legacy database differs from the encrypted copy; nothing retired.");
        EXPECT_EQ(read_text(d.seed()), hex(d.w.keys.seed.get()) + "\n");
    }
    {
        // A near-marker is a legacy seed, and not a valid one.
        LegacyDir d;
        d.write_legacy();
        VaultStore store = d.open();
        ASSERT_TRUE(store.migrate_legacy(kPassword));
        // One changed byte is enough, as the marker must match exactly. The text is then parsed as
        // a seed and fails, so the file is left unretired.
        std::string near = kMarker;
        near[0] = 'X';
        write_text(d.seed(), near);
        EXPECT_TRUE(*store.needs_legacy_retirement());
        EXPECT_EQ(store.retire_legacy(kPassword).error().message(), "Invalid legacy seed");
    }
}

TEST(Legacy, InitializeRefusals) {
    LegacyDir d;
    write_text(d.seed(), kMarker);
    VaultStore store = d.open();
    EXPECT_EQ(store.initialize(d.w, kPassword).error().message(),
              "A retired seed marker exists but its vault is missing. Restore the original encrypted backup; do not "
              "create a replacement wallet.");
    fs::remove(d.seed());
    // The store was opened for devnet. A refused call leaves it usable, as the next initialize on
    // the same store succeeds.
    EXPECT_EQ(store.initialize(memory_wallet(51, types::NetworkId::Testnet), kPassword).error().message(),
              "Wallet belongs to another network.");
    ASSERT_TRUE(store.initialize(d.w, kPassword));
    // A new vault writes the marker too, although there was no plaintext to retire. If the vault
    // is later lost, the marker blocks a silent replacement, as in the first check of this test.
    EXPECT_EQ(read_text(d.seed()), kMarker);
    EXPECT_EQ(store.initialize(d.w, kPassword).error().message(), "A vault already exists; it will not be replaced.");
}

TEST(Legacy, FailedRetirementLatchesAndRepeats) {
    LegacyDir d;
    d.write_legacy();
    {
        VaultStore store = d.open();
        ASSERT_TRUE(store.migrate_legacy(kPassword));
        // Returning an error number from the hook makes that step fail. Failing only Rename lets
        // the marker's temporary be written but never moved over the seed.
        store.seam.before = [](storage::FileStep step, const fs::path&) {
            return step == storage::FileStep::Rename ? EIO : 0;
        };
        ASSERT_FALSE(store.retire_legacy(kPassword));
        EXPECT_FALSE(fs::exists(d.db()));  // deleted before the marker failed
        EXPECT_EQ(read_text(d.seed()), hex(d.w.keys.seed.get()) + "\n");
        // With the hook gone the store still refuses, so the latch is its own state and only a
        // reopen clears it.
        store.seam = {};
        EXPECT_EQ(store.ready().error().message(),
                  "Storage commit outcome is uncertain. Close and reopen the vault before continuing.");
        // The temporary written for the marker must be cleaned up even though the rename failed.
        for (const auto& e : fs::directory_iterator(d.dir)) {
            EXPECT_FALSE(e.path().filename().string().starts_with("vault-retirement-")) << e.path();
        }
    }
    // The inner scope has destroyed the latched store. The repeat finds the seed but no database,
    // and must accept that as the trace of its own earlier attempt and finish with the marker.
    VaultStore store = d.open();
    ASSERT_TRUE(store.retire_legacy(kPassword));
    EXPECT_EQ(read_text(d.seed()), kMarker);
    EXPECT_TRUE(store.ready());
}

}  // namespace
