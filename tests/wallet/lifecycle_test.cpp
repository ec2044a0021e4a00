// Opening, saving, exporting and importing wallets, from fixture
// directories and with failures injected into the save.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "wallet/wallet.h"
#include "wallet_fixture.h"

namespace {

using namespace wallet_test;
using wallet::Wallet;
using wallet::WalletErrorKind;
namespace fs = std::filesystem;

constexpr auto DEVNET = types::NetworkId::Devnet;
// 64 hex digits with letters among them, so tests can change its case, cut it to 62 or 63 digits,
// or swap the last digit for another character and keep the length.
const std::string kSeedHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// Returns the kind of error that refused the open. An ASSERT cannot be used in a function that
// returns a value, so an unexpected success is recorded by EXPECT_FALSE and Io is returned as
// filler. A case that expects Io therefore relies on that recorded failure, not on the returned
// kind.
WalletErrorKind open_error(const fs::path& dir) {
    auto w = Wallet::open_at(dir, DEVNET, "wallet.seed");
    EXPECT_FALSE(w);
    return w ? WalletErrorKind::Io : w.error().kind;
}

TEST(WalletOpen, CreatesAFreshWallet) {
    TempDir tmp;
    // Neither level exists yet, so the open has to create both, and the mode of each is checked
    // below.
    const fs::path dir = tmp.path() / "a" / "b";
    auto w = Wallet::open_at(dir, DEVNET, "wallet.seed");
    ASSERT_TRUE(w) << w.error().display();
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(dir.parent_path()), 0700u);
    const std::string seed = read_text(dir / "wallet.seed");
    EXPECT_EQ(seed.size(), 64u);
    // Together with the size of 64, this rules out a trailing newline and upper-case digits in a
    // seed file the wallet writes itself.
    EXPECT_EQ(seed.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(mode_of(dir / "wallet.seed"), 0600u);
    // Compared with what a default WalletFile serializes to, not with a literal, so the check
    // follows the format when fields are added.
    EXPECT_EQ(read_text(dir / "wallet.seed.outputs.json"), wallet::WalletFile{}.serialize_pretty());
    EXPECT_EQ(mode_of(dir / "wallet.seed.outputs.json"), 0600u);
    EXPECT_TRUE(w->legacy);
    // A leftover here would make the next open take this first write for an interrupted save.
    EXPECT_FALSE(fs::exists(dir / "wallet.seed.outputs.json.tmp"));
}

TEST(WalletOpen, SeedFileForms) {
    // Opens a wallet on the given seed text in a directory of its own and returns its address. A
    // refusal comes back as "error ..." text, so it shows up as a mismatch in the comparisons
    // below instead of ending the test.
    const auto address_for = [](const std::string& seed_text) -> std::string {
        TempDir tmp;
        write_text(tmp / "wallet.seed", seed_text);
        ::chmod((tmp / "wallet.seed").c_str(), 0644);
        // The seed file has mode 0644 before this call, so the 0600 found afterwards shows that
        // open tightens a file that already existed, not just one it creates.
        auto w = Wallet::open_at(tmp.path(), DEVNET, "wallet.seed");
        if (!w) return "error " + w.error().display();
        EXPECT_EQ(mode_of(tmp / "wallet.seed"), 0600u);
        EXPECT_TRUE(fs::exists(tmp / "wallet.seed.outputs.json"));
        return w->address_string();
    };
    std::string upper = kSeedHex;
    // toupper is undefined for negative values, hence the cast through unsigned char.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string lower = address_for(kSeedHex);
    // With a start position of 0, rfind can match at the front or not at all, so this is a prefix
    // test.
    EXPECT_EQ(lower.rfind("cv1", 0), 0u);
    EXPECT_EQ(address_for(upper), lower);
    // Blanks in front and a CRLF behind are ignored, as an editor or a copied seed may add them.
    EXPECT_EQ(address_for("  " + kSeedHex + "\r\n"), lower);

    struct Case {
        const char* name;
        std::string text;
        WalletErrorKind kind;
    };
    // The first two cases separate two errors: 62 digits decode to 31 whole bytes, which is the
    // wrong length, while 63 digits do not pair up into bytes at all. The last two keep the length
    // at 64, so the content alone is at fault; text that is not UTF-8 counts as a read error,
    // before any look at hex.
    const std::vector<Case> cases = {
        {"62 digits", kSeedHex.substr(0, 62), WalletErrorKind::SeedLength},
        {"63 digits", kSeedHex.substr(0, 63), WalletErrorKind::SeedNotHex},
        {"letter beyond f", kSeedHex.substr(0, 63) + "g", WalletErrorKind::SeedNotHex},
        {"not UTF-8", std::string(64, '\xFF'), WalletErrorKind::Io},
    };
    for (const Case& c : cases) {
        TempDir tmp;
        write_text(tmp / "wallet.seed", c.text);
        EXPECT_EQ(open_error(tmp.path()), c.kind) << c.name;
        // A refused seed stays as it was found, and no database is started beside it.
        EXPECT_EQ(read_text(tmp / "wallet.seed"), c.text) << c.name;
        EXPECT_FALSE(fs::exists(tmp / "wallet.seed.outputs.json")) << c.name;
    }
}

TEST(WalletOpen, RefusalsFromFixtureDirectories) {
    struct Case {
        const char* name;
        // A plain function pointer, which is enough because the lambdas below capture nothing.
        void (*arrange)(const fs::path&);
        WalletErrorKind kind;
    };
    // Each directory is wrong in the way its name says and otherwise usable, so the expected kind
    // also pins which check speaks first when several could.
    const std::vector<Case> cases = {
        {"database without seed", [](const fs::path& d) { write_text(d / "wallet.seed.outputs.json", "{}"); },
         WalletErrorKind::SeedMissing},
        {"interrupted save beside a damaged database",
         [](const fs::path& d) {
             write_text(d / "wallet.seed", kSeedHex);
             // The same text on its own is reported as DatabaseDamaged further down. With a
             // temporary beside it, the unfinished save is reported instead, even though that
             // temporary is whole.
             write_text(d / "wallet.seed.outputs.json", R"({"outputs":[]})");
             write_text(d / "wallet.seed.outputs.json.tmp", wallet::WalletFile{}.serialize_pretty());
         },
         WalletErrorKind::UnfinishedSave},
        {"interrupted save of a database never written",
         [](const fs::path& d) {
             // The seed is good and no database exists, which without the temporary would let open
             // start an empty one. The temporary shows that a save had begun, so open refuses
             // instead.
             write_text(d / "wallet.seed", kSeedHex);
             write_text(d / "wallet.seed.outputs.json.tmp", "");
         },
         WalletErrorKind::UnfinishedSave},
        {"vault directory",
         [](const fs::path& d) {
             // An empty directory of this name is enough for the refusal; nothing has to be inside
             // it.
             write_text(d / "wallet.seed", kSeedHex);
             fs::create_directory(d / "wallet.seed.vault");
         },
         WalletErrorKind::VaultPresent},
        {"damaged database",
         [](const fs::path& d) {
             // Valid JSON, but without `scanned_to`.
             write_text(d / "wallet.seed", kSeedHex);
             write_text(d / "wallet.seed.outputs.json", R"({"outputs":[]})");
         },
         WalletErrorKind::DatabaseDamaged},
        {"swap records in plaintext",
         [](const fs::path& d) {
             // The journal itself is well formed, with version 1 and one complete record. What is
             // refused is keeping a swap record in the plaintext database.
             write_text(d / "wallet.seed", kSeedHex);
             write_text(d / "wallet.seed.outputs.json",
                        R"({"outputs":[],"scanned_to":0,"swap_journal":{"v":1,"records":[{"id":)"
                        R"("00000000-0000-4000-8000-000000000000","revision":1,"payload":"x"}]}})");
         },
         WalletErrorKind::SwapInPlaintext},
        {"invalid journal in plaintext",
         [](const fs::path& d) {
             // The record list is empty, so the refusal comes from the journal's version 2 and not
             // from the rule against records in plaintext.
             write_text(d / "wallet.seed", kSeedHex);
             write_text(d / "wallet.seed.outputs.json",
                        R"({"outputs":[],"scanned_to":0,"swap_journal":{"v":2,"records":[]}})");
         },
         WalletErrorKind::JournalFormat},
        {"seed is a symbolic link",
         [](const fs::path& d) {
             // The link leads to a good seed in the same directory, so following it would have
             // worked; it is the link itself that is refused.
             write_text(d / "real.seed", kSeedHex);
             fs::create_symlink(d / "real.seed", d / "wallet.seed");
         },
         WalletErrorKind::LinkedFile},
        {"seed has a second hard link",
         [](const fs::path& d) {
             // Both names are ordinary files, so a test for symbolic links would miss this one;
             // the link count gives it away.
             write_text(d / "wallet.seed", kSeedHex);
             fs::create_hard_link(d / "wallet.seed", d / "copy.seed");
         },
         WalletErrorKind::LinkedFile},
        {"database has a second hard link",
         [](const fs::path& d) {
             write_text(d / "wallet.seed", kSeedHex);
             write_text(d / "wallet.seed.outputs.json", wallet::WalletFile{}.serialize_pretty());
             fs::create_hard_link(d / "wallet.seed.outputs.json", d / "elsewhere.json");
         },
         WalletErrorKind::LinkedFile},
        {"seed is a dangling link, the database absent",
         [](const fs::path& d) { fs::create_symlink(d / "missing", d / "wallet.seed"); }, WalletErrorKind::LinkedFile},
    };
    for (const Case& c : cases) {
        TempDir tmp;
        c.arrange(tmp.path());
        // Holds the text of each file before the open, to show that a refusal changes none of
        // them. is_regular_file follows links, so a linked seed is read through its target, while
        // a dangling link is skipped. Files added by the open are not compared.
        std::vector<std::pair<fs::path, std::string>> before;
        for (const auto& e : fs::directory_iterator(tmp.path()))
            if (e.is_regular_file()) before.emplace_back(e.path(), read_text(e.path()));
        EXPECT_EQ(open_error(tmp.path()), c.kind) << c.name;
        for (const auto& [path, text] : before) EXPECT_EQ(read_text(path), text) << c.name << " " << path;
        // A new seed beside an existing database would not own the outputs recorded there, so none
        // may be created. For the other kinds the condition is simply true.
        EXPECT_TRUE(c.kind == WalletErrorKind::SeedMissing ? !fs::exists(tmp / "wallet.seed") : true) << c.name;
    }
}

TEST(WalletOpen, DamagedDatabaseCarriesTheReaderError) {
    TempDir tmp;
    write_text(tmp / "wallet.seed", kSeedHex);
    write_text(tmp / "wallet.seed.outputs.json", R"({"outputs":[]})");
    auto w = Wallet::open_at(tmp.path(), DEVNET, "wallet.seed");
    ASSERT_FALSE(w);
    // The database text is 14 characters long, so column 14 is its closing brace, the point where
    // the reader knows the field is absent. The full text is compared because it must carry both
    // the wallet's own message and the reader's position.
    EXPECT_EQ(
        w.error().display(),
        "wallet database is damaged or unsupported; original file preserved: missing field `scanned_to` at line 1 "
        "column 14");
}

TEST(WalletLock, SecondOpenIsRefusedWhileTheFirstLives) {
    TempDir tmp;
    {
        // The block bounds the life of `first`, since the lock is expected to go when the wallet
        // is destroyed.
        auto first = Wallet::open_at(tmp.path(), DEVNET, "wallet.seed");
        ASSERT_TRUE(first);
        // Both opens come from one process, so the lock has to exclude a second wallet object here
        // as well as a second program.
        auto second = Wallet::open_at(tmp.path(), DEVNET, "wallet.seed");
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error().kind, WalletErrorKind::WalletInUse);
        // Another wallet in the same directory has a lock of its own.
        EXPECT_TRUE(Wallet::open_at(tmp.path(), DEVNET, "other.seed"));
    }
    // Succeeds in the same process once `first` is gone, so destroying the wallet is enough to
    // give up the lock.
    EXPECT_TRUE(Wallet::open_at(tmp.path(), DEVNET, "wallet.seed"));

    const fs::path linked_dir = tmp.path() / "linked";
    fs::create_directory(linked_dir);
    write_text(tmp / "elsewhere", "");
    // The lock file is held to the same rule as seed and database: a symbolic link under its name
    // is refused, even in a directory with no wallet in it yet.
    fs::create_symlink(tmp / "elsewhere", linked_dir / "wallet.seed.lock");
    EXPECT_EQ(open_error(linked_dir), WalletErrorKind::LinkedFile);
}

TEST(WalletSave, VaultCreatedWhileOpenStopsPlaintextWrites) {
    TempDir tmp;
    auto w = Wallet::open_at(tmp.path(), DEVNET, "wallet.seed");
    ASSERT_TRUE(w);
    const std::string before = read_text(tmp / "wallet.seed.outputs.json");
    // The vault appears after open has made its own check, so save has to look again each time.
    // Writing plaintext now would leave a database beside a vault that has begun to replace it.
    fs::create_directory(tmp / "wallet.seed.vault");
    w->db.scanned_to = 5;
    auto saved = w->save();
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind, WalletErrorKind::MigrationStarted);
    EXPECT_EQ(read_text(tmp / "wallet.seed.outputs.json"), before);
    // A refused save does not roll back memory; the caller still holds the unsaved change.
    EXPECT_EQ(w->db.scanned_to, 5u);
}

TEST(WalletSave, PlantedTemporaryIsNeverWrittenThrough) {
    TempDir tmp;
    auto w = Wallet::open_at(tmp.path(), DEVNET, "wallet.seed");
    ASSERT_TRUE(w);
    write_text(tmp / "target", "untouched");
    // The link sits under the name save uses for its temporary. Opening that name in the ordinary
    // way would follow the link and overwrite `target`.
    fs::create_symlink(tmp / "target", tmp / "wallet.seed.outputs.json.tmp");
    w->db.scanned_to = 3;
    EXPECT_FALSE(w->save());
    EXPECT_EQ(read_text(tmp / "target"), "untouched");
    // The save gave up before the rename, so the database is still the empty one written by the
    // first open.
    EXPECT_EQ(read_text(tmp / "wallet.seed.outputs.json"), wallet::WalletFile{}.serialize_pretty());
}

// A failure at each step of the save: the database keeps its last complete
// version, and a temporary left behind is set aside by the next open. Once
// the rename has put the new version in place the save has happened: a failed
// flush of the directory after it is a warning, not a failure.
TEST(WalletSave, InjectedFailuresLeaveTheLastCompleteDatabase) {
    // One injected failure. `tmp_left` says whether the temporary remains on disk after it, and
    // `saved` whether save still reports success.
    struct Case {
        storage::FileStep step;
        bool tmp_left;
        bool saved;
    };
    // In the order the save takes them. A failed Open has created nothing, and by SyncDir the
    // rename has used the temporary up; the three steps between leave it behind.
    const std::vector<Case> cases = {
        {storage::FileStep::Open, false, false},   {storage::FileStep::Write, true, false},
        {storage::FileStep::Sync, true, false},    {storage::FileStep::Rename, true, false},
        {storage::FileStep::SyncDir, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.step));
        TempDir tmp;
        std::string old_text;
        std::string new_text;
        {
            auto w = Wallet::open_at(tmp.path(), DEVNET, "wallet.seed");
            ASSERT_TRUE(w);
            w->db.scanned_to = 1;
            // A complete save before the hook is set, so there is a known last version, with
            // `scanned_to` 1, to fall back on.
            ASSERT_TRUE(w->save());
            old_text = read_text(tmp / "wallet.seed.outputs.json");
            w->db.scanned_to = 2;
            new_text = w->db.serialize_pretty();
            // The hook runs ahead of each step, and a value other than 0 stands in for the errno
            // of a failed call. It holds references to locals, which is fine as `w` ends before
            // `c` does.
            w->seam.before = [&](storage::FileStep step, const fs::path&) { return step == c.step ? EIO : 0; };
            testing::internal::CaptureStderr();
            auto saved = w->save();
            // The capture is ended before the first ASSERT that could leave the test, otherwise
            // stderr would stay redirected for the tests that follow.
            const std::string warned = testing::internal::GetCapturedStderr();
            if (c.saved) {
                ASSERT_TRUE(saved) << saved.error().message();
                EXPECT_EQ(warned, "warning: " + (tmp / "wallet.seed.outputs.json").string() +
                                      " is saved, but flushing " + tmp.path().string() +
                                      " failed (Input/output error (os error 5)); a power cut now could bring back "
                                      "its previous version\n");
            } else {
                ASSERT_FALSE(saved);
                EXPECT_EQ(saved.error().kind, WalletErrorKind::Io);
                // The file each step was about, named once.
                const fs::path about = c.step == storage::FileStep::Rename ? tmp / "wallet.seed.outputs.json"
                                                                           : tmp / "wallet.seed.outputs.json.tmp";
                EXPECT_EQ(saved.error().message(), about.string() + ": Input/output error (os error 5)");
                EXPECT_EQ(warned, "");
            }
            // Memory keeps the new value whether or not the save worked. After a failed Write, for
            // example, the disk says 1 and the wallet says 2, so the caller can try again.
            EXPECT_EQ(w->db.scanned_to, 2u);
        }
        EXPECT_EQ(read_text(tmp / "wallet.seed.outputs.json"), c.saved ? new_text : old_text);
        EXPECT_EQ(fs::exists(tmp / "wallet.seed.outputs.json.tmp"), c.tmp_left);
        // The database is whole, so a temporary left behind is set aside
        // and the wallet opens as last saved.
        auto reopened = Wallet::open_at(tmp.path(), DEVNET, "wallet.seed");
        ASSERT_TRUE(reopened) << reopened.error().display();
        EXPECT_EQ(reopened->db.scanned_to, c.saved ? 2u : 1u);
        // interrupted_save is set just when there was a temporary to move; after Open and SyncDir
        // the wallet opens with nothing to report.
        EXPECT_EQ(reopened->interrupted_save.has_value(), c.tmp_left);
        EXPECT_FALSE(fs::exists(tmp / "wallet.seed.outputs.json.tmp"));
    }
}

// What a killed save leaves: the temporary beside a whole database is moved
// aside under the second it was found, never deleted; beside a database that
// does not read, both stay and the refusal names them.
TEST(WalletOpen, TemporaryOfAKilledSave) {
    TempDir tmp;
    {
        auto w = Wallet::open_at(tmp.path(), DEVNET, "wallet.seed");
        ASSERT_TRUE(w);
        w->db.scanned_to = 7;
        ASSERT_TRUE(w->save());
    }
    const fs::path db = tmp / "wallet.seed.outputs.json";
    const fs::path left = tmp / "wallet.seed.outputs.json.tmp";
    const std::string saved = read_text(db);
    // Cut off in the middle of a value, as a process killed while writing would leave it.
    write_text(left, "{\"half\":");

    {
        // The clock is read on both sides of the open, so the second used in the file name must
        // lie between the two readings, even if the clock ticks over meanwhile.
        const auto before = std::time(nullptr);
        auto w = Wallet::open_at(tmp.path(), DEVNET, "wallet.seed");
        const auto after = std::time(nullptr);
        ASSERT_TRUE(w) << w.error().display();
        EXPECT_EQ(w->db.scanned_to, 7u);
        EXPECT_FALSE(fs::exists(left));
        ASSERT_TRUE(w->interrupted_save);
        const std::string name = w->interrupted_save->filename().string();
        const std::string prefix = "wallet.seed.outputs.json.tmp.interrupted-";
        ASSERT_EQ(name.rfind(prefix, 0), 0u) << name;
        // What follows the prefix is read as a decimal count of seconds since the epoch, the same
        // unit as std::time.
        const long long seconds = std::stoll(name.substr(prefix.size()));
        EXPECT_GE(seconds, static_cast<long long>(before));
        EXPECT_LE(seconds, static_cast<long long>(after));
        // The incomplete text is kept as it was, and the database beside it is unchanged.
        EXPECT_EQ(read_text(*w->interrupted_save), "{\"half\":");
        EXPECT_EQ(read_text(db), saved);
    // Saving again works, and the set-aside file stays.
        w->db.scanned_to = 8;
        ASSERT_TRUE(w->save());
        EXPECT_TRUE(fs::exists(tmp / name));
    }

    // A database that does not read: nothing moves, both files are named.
    write_text(left, saved);
    // The roles are now reversed: the temporary is whole and the database is cut short. Open still
    // does not promote the temporary by itself, but leaves the choice to the user.
    write_text(db, "{\"outputs\":");
    auto refused = Wallet::open_at(tmp.path(), DEVNET, "wallet.seed");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, WalletErrorKind::UnfinishedSave);
    // Just the start of the message is fixed, since advice may follow it. Both paths must be in
    // it, because both files stay where they are.
    EXPECT_EQ(refused.error().message().rfind("Unfinished wallet database save found: " + left.string() + " beside " +
                                                  db.string() + ", which does not read as a whole wallet database.",
                                              0),
              0u)
        << refused.error().message();
    // The reader's own complaint about the database is kept apart from the message.
    EXPECT_FALSE(refused.error().cause.empty());
    EXPECT_EQ(read_text(left), saved);
    EXPECT_EQ(read_text(db), "{\"outputs\":");
}

TEST(WalletState, ExportImportIsByteIdentical) {
    TempDir tmp;
    auto w = Wallet::open_at(tmp.path(), DEVNET, "wallet.seed");
    ASSERT_TRUE(w);
    // An output, a height and a tip are set so that the round trip carries more than default
    // values.
    w->db.outputs.push_back(owned_output(*w, 42));
    w->db.scanned_to = 3;
    w->db.scanned_tip = std::string(64, 'a');
    const crypto::SecretBuffer exported = w->export_state();
    // `text` is a view into `exported`, so the buffer has to outlive its last use below.
    const std::string_view text = crypto::as_text(exported);
    // The order of the keys is part of the format: version, network and seed come first, then the
    // database.
    EXPECT_EQ(text.rfind(R"({"v":1,"network":"devnet","seed":")", 0), 0u);
    EXPECT_NE(text.find(R"(","db":{"outputs":[{"commit":[)"), std::string::npos);

    auto copy = Wallet::import_own_state(text);
    ASSERT_TRUE(copy) << copy.error().display();
    EXPECT_FALSE(copy->legacy);
    // With no seed path the copy has no place on disk, which is why its save further down succeeds
    // without writing.
    EXPECT_TRUE(copy->seed_path.empty());
    EXPECT_EQ(copy->address_string(), w->address_string());
    // Comparing bytes covers each exported field at once, including the order and spelling of the
    // JSON.
    EXPECT_EQ(crypto::as_text(copy->export_state()), text);

    // A copy writes no files.
    const auto count = [&] { return std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()); };
    const auto files_before = count();
    copy->db.scanned_to = 99;
    EXPECT_TRUE(copy->save());
    EXPECT_EQ(count(), files_before);
}

TEST(WalletState, ImportRefusals) {
    Wallet base = memory_wallet(1);
    const std::string good(crypto::as_text(base.export_state()));
    // The 8 skipped characters are the key with its quotes, the colon and the opening quote; the
    // seed's 64 digits follow.
    const std::string seed = good.substr(good.find("\"seed\":\"") + 8, 64);
    // Makes a variant of the good export by replacing the first match of `from`. If `from` is not
    // in the text, replace throws, so a case cannot quietly test the unchanged export.
    const auto with = [&](const std::string& from, const std::string& to) {
        std::string t = good;
        t.replace(t.find(from), from.size(), to);
        return t;
    };
    std::string upper_seed = seed;
    for (char& c : upper_seed) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string escaped_seed = seed;
    // A JSON escape for the digit 0. Decoded, the seed would again have 64 hex digits, yet it is
    // refused: the seed must be written out plainly.
    escaped_seed.replace(0, 1, "\\u0030");

    struct Case {
        const char* name;
        std::string text;
        // Empty means that the import must succeed.
        std::optional<WalletErrorKind> kind;
    };
    // Three forms are accepted, among them an array with the values in order and no keys. The
    // version is judged before the network, so a state from a newer format is reported as such
    // even if its network name is unknown. Unknown keys, repeated keys and trailing text are all
    // refused as InvalidState.
    const std::vector<Case> cases = {
        {"as exported", good, std::nullopt},
        {"upper-case seed", with(seed, upper_seed), std::nullopt},
        {"positional", "[1,\"devnet\",\"" + seed + "\",{\"outputs\":[],\"scanned_to\":0}]", std::nullopt},
        {"version 2 beats a bad network", with(R"("v":1,"network":"devnet")", R"("v":2,"network":"nonet")"),
         WalletErrorKind::UnsupportedStateVersion},
        {"capitalised network", with("\"devnet\"", "\"Devnet\""), WalletErrorKind::UnknownNetwork},
        {"extra key", with("{\"v\":1", "{\"x\":0,\"v\":1"), WalletErrorKind::InvalidState},
        {"repeated key", with("{\"v\":1", "{\"v\":1,\"v\":1"), WalletErrorKind::InvalidState},
        {"escaped seed", with(seed, escaped_seed), WalletErrorKind::InvalidState},
        {"short seed", with(seed, seed.substr(0, 62)), WalletErrorKind::SeedLength},
        {"journal version", with("\"invoices\":[]", "\"invoices\":[],\"swap_journal\":{\"v\":2,\"records\":[]}"),
         WalletErrorKind::JournalFormat},
        {"trailing text", good + "x", WalletErrorKind::InvalidState},
    };
    for (const Case& c : cases) {
        auto w = Wallet::import_state(c.text);
        if (!c.kind) {
            // The streamed text is evaluated only if the check fails, so error() is not called on
            // a successful result.
            EXPECT_TRUE(w) << c.name << ": " << w.error().display();
        } else {
            ASSERT_FALSE(w) << c.name;
            EXPECT_EQ(w.error().kind, *c.kind) << c.name << ": " << w.error().display();
        }
    }

    // Swap records are allowed inside vault plaintext.
    auto journal =
        Wallet::import_state(with("\"invoices\":[]",
                                  "\"invoices\":[],\"swap_journal\":{\"v\":1,\"records\":[{\"id\":"
                                  "\"00000000-0000-4000-8000-000000000000\",\"revision\":1,\"payload\":\"x\"}]}"));
    ASSERT_TRUE(journal) << journal.error().display();
    EXPECT_EQ(journal->db.swap_journal.records.size(), 1u);
    // Resetting the scan would drop what the journal still needs, so it is refused while a record
    // exists, and the record is still there afterwards.
    auto reset = journal->reset_scan();
    ASSERT_FALSE(reset);
    EXPECT_EQ(reset.error().kind, WalletErrorKind::ResetWithSwapRecords);
    EXPECT_EQ(journal->db.swap_journal.records.size(), 1u);
}

TEST(WalletState, SizeLimitIsExact) {
    std::string at_limit(wallet::MAX_STATE_BYTES, ' ');
    // Blanks pass the size check at exactly the limit and then fail as state, while one byte more
    // is refused for its size. The change of error kind is what shows where the limit lies.
    auto w = Wallet::import_state(at_limit);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().kind, WalletErrorKind::InvalidState);
    at_limit.push_back(' ');
    auto over = Wallet::import_state(at_limit);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind, WalletErrorKind::StateTooLarge);
}

TEST(WalletQueries, BalanceLeavesOutPendingSpends) {
    Wallet w = memory_wallet(2);
    w.db.outputs.push_back(fake_output(100, 1, 50));
    wallet::OwnedOutput coinbase = fake_output(1000, 2, 1);
    coinbase.is_coinbase = true;
    w.db.outputs.push_back(coinbase);
    w.db.outputs.push_back(fake_output(7, 3));
    wallet::OwnedOutput spent = fake_output(5, 4);
    spent.spent = true;
    w.db.outputs.push_back(spent);
    wallet::HistoryEntry pending;
    pending.direction = wallet::Direction::Sent;
    // Names the output of 7 as an input of a sent payment. Its own `spent` flag is still false, so
    // the history entry alone takes it out of the balance.
    pending.spent_commits.push_back(w.db.outputs[2].commit);
    pending.quarantined = true;
    w.db.history.push_back(pending);
    // 100 + 1000 = 1100: the 5 is spent and the 7 is tied up in the pending payment, though that
    // payment is quarantined.
    EXPECT_EQ(w.balance(), 1100u);
    EXPECT_EQ(w.spendable_count(), 2u);
    // A failed payment gives its inputs back: 1100 + 7 = 1107, and the count goes from 2 to 3.
    w.db.history[0].failed = true;
    EXPECT_EQ(w.balance(), 1107u);
    EXPECT_EQ(w.spendable_count(), 3u);
}

TEST(WalletQueries, TextForms) {
    Wallet w = memory_wallet(3);
    const crypto::SecretBuffer view = w.view_key_string();
    EXPECT_EQ(view.size(), 135u);
    EXPECT_EQ(crypto::as_text(view).rfind("cvview1", 0), 0u);
    EXPECT_EQ(w.address_string().size(), 139u);
    // The ellipsis is added even to text shorter than the 12 characters that are kept.
    EXPECT_EQ(Wallet::short_text("abc"), "abc\xE2\x80\xA6");
    EXPECT_EQ(Wallet::short_text(std::string(64, 'f')), std::string(12, 'f') + "\xE2\x80\xA6");
    // The 12 are characters, not bytes. A cut at 12 bytes would keep just six of these two-byte
    // letters, and an odd cut would split one.
    EXPECT_EQ(
        Wallet::short_text(
            "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"),
        "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xE2\x80\xA6");
}

TEST(WalletQueries, OutputScalars) {
    // Zero is accepted as a scalar; the reader checks the form and range, not whether the value is
    // useful.
    EXPECT_TRUE(wallet::OwnedOutput::scalar(std::string(64, '0')));
    struct Case {
        std::string hex;
        WalletErrorKind kind;
    };
    // "abc" is all hex digits but has an odd count, so it is bad hex, whereas "00" decodes to one
    // byte and fails on length. Sixty-four f's have the right length but stand for a number above
    // the range of scalars.
    const std::vector<Case> cases = {
        {"zz", WalletErrorKind::BadScalarHex},
        {"abc", WalletErrorKind::BadScalarHex},
        {"00", WalletErrorKind::ScalarLength},
        {std::string(64, 'f'), WalletErrorKind::NonCanonicalScalar},
    };
    for (const Case& c : cases) {
        auto s = wallet::OwnedOutput::scalar(c.hex);
        ASSERT_FALSE(s) << c.hex;
        EXPECT_EQ(s.error().kind, c.kind) << c.hex;
    }
}

}  // namespace
