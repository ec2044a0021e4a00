// Installing a snapshot file into a data directory: the checks before
// anything is written, the files a successful import leaves, and an import
// stopped at every single step of the way.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "storage/chain_store.h"
#include "storage/checkpoint/import.h"
#include "storage/checkpoint_fixture.h"
#include "storage/temp_dir.h"

namespace {

using namespace checkpoint_test;
using storage::ChainStore;
using storage::FileStep;
using storage::checkpoint::import_checkpoint_snapshot;
using storage::checkpoint::import_checkpoint_snapshot_with_pin;
using storage_test::read_text;
using storage_test::TempDir;

// Every entry of a directory, by name.
std::vector<std::string> listing(const std::filesystem::path& dir) {
    // Names come back sorted, because directory iteration has no set order and the tests compare
    // whole lists. Only the file name is kept, so lists can be written without the temporary path.
    std::vector<std::string> names;
    // With an error_code the iterator's constructor does not throw on a missing directory but
    // becomes the end iterator. A directory that was never created therefore lists as empty, the
    // same as one without entries.
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Gives each test its own temporary directory holding one snapshot in both file forms. The data
// directory is only named and never created here, so a test can show that a refusal wrote nothing
// by checking that the directory is still absent.
class CheckpointImport : public ::testing::Test {
protected:
    // The environment belongs to the whole process, so a variable inherited from the shell would
    // turn the imports into the "disabled" refusal. It is cleared before the files are written,
    // for every test.
    void SetUp() override {
        ::unsetenv("CORVANTIS_NO_ASSUME_VALID");
        binary_ = tmp_ / "snapshot.bin";
        json_ = tmp_ / "snapshot.json";
        write_file(binary_, encode_v3(snapshot_of(shared_chain())));
        write_file(json_, json_text(snapshot_of(shared_chain())));
    }

    std::filesystem::path data() const { return tmp_ / "data"; }

    // Goes through the entry point that takes a pin and hands it the test chain's own. The entry
    // points without that parameter meet the compiled checkpoint instead, which this build lacks,
    // so they cannot reach a successful import.
    types::Result<consensus::Chain, storage::checkpoint::CheckpointError> import(
        const std::filesystem::path& file, const storage::StoreOptions& options = {},
        types::NetworkId network = types::NetworkId::Mainnet) {
        return import_checkpoint_snapshot_with_pin(data(), file, network, shared_chain().pin(), options);
    }

    // Reduces an import to one string so that refusals can be compared by equality. A success
    // becomes "<imported>", which matches no expected message and so shows up in the failure
    // output.
    std::string refusal(const std::filesystem::path& file, types::NetworkId network = types::NetworkId::Mainnet) {
        auto r = import(file, {}, network);
        return r ? std::string("<imported>") : r.error().message();
    }

    TempDir tmp_;
    std::filesystem::path binary_;
    std::filesystem::path json_;
};

// Checks one finished import twice: first the chain in memory, then the directory by loading it
// again. The interrupted-import test also passes it a chain that came from a load, so nothing here
// may depend on how the chain was obtained.
void expect_imported(const consensus::Chain& c, const std::filesystem::path& dir) {
    const TestChain& t = shared_chain();
    // The import brings state but no block bodies: the list of blocks is empty while the tip and
    // the unspent-output root already match the last block of the test chain.
    EXPECT_EQ(c.first_height, 4u);
    EXPECT_TRUE(c.blocks.empty());
    EXPECT_EQ(c.tip_hash().fmt(), t.tip_id);
    EXPECT_EQ(c.state.utxo_root(), t.blocks.back().header.utxo_root);
    EXPECT_EQ(c.state.burned, 1'000u);
    EXPECT_FALSE(std::filesystem::exists(dir / storage::kImportMarker));
    EXPECT_FALSE(std::filesystem::exists(dir / "checkpoint-wallet-v3.bin.tmp"));
    EXPECT_TRUE(ChainStore::is_own_file_trusted(dir));
    EXPECT_TRUE(ChainStore::checkpoint_counts_unknown(dir));
    // From now on the directory loads on the trusted path as it stands.
    auto again = ChainStore::load_or_new(dir, types::NetworkId::Mainnet);
    // A failed ASSERT returns from this helper only. The calling test goes on, so callers must not
    // take a return from here as proof that the checks held.
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->tip_hash(), c.tip_hash());
    EXPECT_EQ(again->state, c.state);
    EXPECT_EQ(again->total_work, c.total_work);
}

TEST_F(CheckpointImport, InstallsAVersion3File) {
    auto c = import(binary_);
    ASSERT_TRUE(c) << c.error().message();
    expect_imported(*c, data());
    // The installed file has to equal the source byte for byte, not merely decode to the same
    // snapshot. The check below names the files that must exist and tolerates others.
    EXPECT_EQ(read_text(data() / "checkpoint-wallet-v3.bin"), read_text(binary_));
    EXPECT_THAT(listing(data()), ::testing::IsSupersetOf({"blocks.bin", "chain-meta.json", "checkpoint-wallet-v3.bin",
                                                          "headers.jsonl", "install-id", "utxo-horizon.json"}));
}

TEST_F(CheckpointImport, InstallsAJsonFileAndKeepsItsText) {
    auto c = import(json_);
    ASSERT_TRUE(c) << c.error().message();
    expect_imported(*c, data());
    // The JSON text is stored as it came, under the same .bin name as the version-3 form. It is
    // not re-encoded, so a reader of this file must tell the form from the content and not from
    // the extension.
    EXPECT_EQ(read_text(data() / "checkpoint-wallet-v3.bin"), read_text(json_));
}

TEST_F(CheckpointImport, RefusesBeforeWritingAnything) {
    const auto empty = tmp_ / "empty";
    write_file(empty, std::string());
    const auto cut = tmp_ / "cut.bin";
    const std::string whole = read_text(binary_);
    // One byte short of a whole version-3 file: the start still selects the binary form, and the
    // reader then runs out of input, hence the "fill whole buffer" text in the table.
    write_file(cut, whole.substr(0, whole.size() - 1));
    // Exactly the largest size passes the size test and fails as a snapshot;
    // one byte more is refused unread.
    const auto largest = tmp_ / "largest";
    const auto larger = tmp_ / "larger";
    // 536,870,912 is 512 * 1024 * 1024. Growing an empty file with truncate makes it read as zero
    // bytes without writing them. The file at the limit is therefore read, has no version-3 start,
    // and fails as JSON at its very first byte.
    for (const auto& [path, size] : {std::pair{largest, 536'870'912L}, std::pair{larger, 536'870'913L}}) {
        write_file(path, std::string());
        ASSERT_EQ(::truncate(path.c_str(), size), 0);
    }
    const struct {
        std::filesystem::path file;
        types::NetworkId network;
        std::string message;
    } cases[] = {
        {tmp_ / "missing", types::NetworkId::Mainnet,
         "checkpoint snapshot is not a file: " + (tmp_ / "missing").string()},
        {tmp_.path(), types::NetworkId::Mainnet, "checkpoint snapshot is not a file: " + tmp_.path().string()},
        {empty, types::NetworkId::Mainnet, "checkpoint snapshot is empty"},
        {larger, types::NetworkId::Mainnet,
         "checkpoint snapshot is 536870913 bytes; maximum accepted size is 536870912"},
        {largest, types::NetworkId::Mainnet, "invalid checkpoint snapshot: expected value at line 1 column 1"},
        {cut, types::NetworkId::Mainnet, "invalid checkpoint snapshot: io error: failed to fill whole buffer"},
        {binary_, types::NetworkId::Testnet, "checkpoint state bootstrap is mainnet-only"},
    };
    // The data directory is checked after each case, not once at the end, so a case that creates
    // it is named in the output. Nothing in this test creates it.
    for (const auto& c : cases) {
        EXPECT_EQ(refusal(c.file, c.network), c.message) << c.file;
        EXPECT_FALSE(std::filesystem::exists(data())) << c.file;
    }
}

TEST_F(CheckpointImport, ThisBuildCarriesNoPin) {
    // Both the free function and the store's own entry point refuse, and
    // only where the snapshot would meet the compiled checkpoint: the checks
    // of the directory, the file and the environment speak first.
    const auto without_pin = [&](const std::filesystem::path& file) {
        std::vector<std::string> messages;
        // The braced list is built before the loop body runs, so both imports have finished by the
        // first push. They use the same directory, and the second would meet anything the first
        // had left there.
        for (auto r : {import_checkpoint_snapshot(data(), file, types::NetworkId::Mainnet),
                       ChainStore::import_checkpoint_snapshot(data(), file, types::NetworkId::Mainnet)}) {
            messages.push_back(r ? std::string("imported") : r.error().message());
        }
        // Once both messages are known to agree, the first can stand for the pair.
        EXPECT_EQ(messages[0], messages[1]);
        return messages[0];
    };
    EXPECT_EQ(without_pin(binary_),
              "checkpoint state bootstrap is unavailable: this build carries no pinned checkpoint");
    EXPECT_FALSE(std::filesystem::exists(data()));
    // The pin is just as absent here, yet the missing file is what gets reported. This fixes the
    // order of the checks: file before pin.
    EXPECT_EQ(without_pin(tmp_ / "missing"), "checkpoint snapshot is not a file: " + (tmp_ / "missing").string());

    ::setenv("CORVANTIS_NO_ASSUME_VALID", "1", 1);
    EXPECT_EQ(without_pin(binary_), "checkpoint state bootstrap is disabled by CORVANTIS_NO_ASSUME_VALID");
    ::unsetenv("CORVANTIS_NO_ASSUME_VALID");
    EXPECT_FALSE(std::filesystem::exists(data()));

    // Same snapshot again, now with an existing chain file. The answer changes from the missing
    // pin to the freshness refusal, and the final listing shows that neither entry point added a
    // file of its own.
    std::filesystem::create_directories(data());
    write_file(data() / "blocks.bin", std::string());
    EXPECT_EQ(without_pin(binary_),
              "checkpoint state import requires fresh chain state; refusing to replace existing chain files.");
    EXPECT_EQ(listing(data()), std::vector<std::string>{"blocks.bin"});
}

TEST_F(CheckpointImport, RequiresFreshChainState) {
    const std::string not_fresh =
        "checkpoint state import requires fresh chain state; refusing to replace existing chain files.";
    // Each of these names is enough by itself to make a directory not fresh, so every round starts
    // from an empty directory with a single file in it. Leftovers from the round before would hide
    // a name that is no longer checked.
    for (const char* name : {"blocks.bin", "blocks.jsonl", "chain-meta.json", "utxo-horizon.json", "headers.jsonl",
                             "checkpoint-wallet-v3.bin", "checkpoint-wallet-v2.json"}) {
        std::filesystem::remove_all(data());
        std::filesystem::create_directories(data());
        // An empty file counts as much as a full one.
        write_file(data() / name, std::string());
        EXPECT_EQ(refusal(binary_), not_fresh) << name;
        // The refusal must leave the directory exactly as found: no marker, no installation
        // identity and no staging file beside the one that caused it.
        EXPECT_EQ(listing(data()), std::vector<std::string>{name}) << name;
    }
    // A directory that holds only its installation identity is fresh.
    std::filesystem::remove_all(data());
    std::filesystem::create_directories(data());
    // The import has to keep an identity that is already there. If it wrote a new one, the text
    // comparison after the import would fail.
    write_file(data() / "install-id", std::string("0123456789abcdef0123456789abcdef"));
    auto c = import(binary_);
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(read_text(data() / "install-id"), "0123456789abcdef0123456789abcdef");
    EXPECT_TRUE(ChainStore::is_own_file_trusted(data()));
}

TEST_F(CheckpointImport, AnInterruptedImportIsRefusedByTheNext) {
    std::filesystem::create_directories(data());
    // An empty marker is enough: its presence counts, not its content. The message is also not the
    // freshness one, so an operator learns that an earlier import was cut short.
    write_file(data() / storage::kImportMarker, std::string());
    EXPECT_EQ(refusal(binary_), "interrupted checkpoint import in " + data().string() +
                                    "; do not start from partial chain files; restore a clean datadir");
}

// Counts the seam's calls; fails every call from number `fail_from` on with
// EIO, as a crash at that instant would leave the directory.
struct CountingSeam {
    std::size_t calls = 0;
    // SIZE_MAX lies beyond any call number reached here, so a default seam only counts and never
    // fails.
    std::size_t fail_from = SIZE_MAX;

    // The returned hook keeps a pointer to this object. The seam must stay alive and in place for
    // as long as the options are in use, as the named locals in the test below do.
    storage::StoreOptions options() {
        storage::StoreOptions o;
        // Calls are numbered from zero, because the old value is compared before the increment
        // takes effect. With fail_from at 3, calls 0, 1 and 2 pass, and call 3 and every later one
        // return EIO, so no cleanup step after the failure can succeed either.
        o.seam.before = [this](FileStep, const std::filesystem::path&) { return calls++ >= fail_from ? EIO : 0; };
        o.log = [](storage::LogLevel, std::string_view, std::span<const storage::LogField>) {};
        return o;
    }
};

// First counts the steps of an undisturbed import, then repeats the import once for each step with
// everything from that step on failing. Each stop must leave one of three states: marked and
// refused, empty, or complete.
TEST_F(CheckpointImport, StoppedAtAnyStepItLeavesNoTrustedHalfWrittenDirectory) {
    CountingSeam counter;
    ASSERT_TRUE(import(binary_, counter.options()));
    const std::size_t steps = counter.calls;
    // Without a lower bound, an import that stopped calling the seam would give zero rounds, and
    // the loop would check nothing.
    ASSERT_GT(steps, 10u);

    const std::string refused_text = "interrupted checkpoint import in " + data().string();
    std::size_t refused = 0, untouched = 0, complete = 0;
    for (std::size_t k = 0; k < steps; ++k) {
        std::filesystem::remove_all(data());
        // Fills the members in order: calls starts at 0 and fail_from is k. In round 0 even the
        // first step fails.
        CountingSeam seam{0, k};
        auto r = import(binary_, seam.options());
        ASSERT_FALSE(r) << "step " << k;
        // Read before the load and the second import below, so it describes what the stopped
        // import left and not what a later call did.
        const bool marked = std::filesystem::exists(data() / storage::kImportMarker);
        // This load runs without the failing seam, as a restart would. It also comes before the
        // listing further down, so the untouched case holds only if loading an absent or empty
        // directory creates no entry in it.
        auto load = ChainStore::load_or_new(data(), types::NetworkId::Mainnet);
        if (marked) {
            // Whatever was written stays refused, by every load and by a second import.
            ++refused;
            ASSERT_FALSE(load) << "step " << k;
            EXPECT_THAT(load.error().message(), ::testing::StartsWith(refused_text)) << "step " << k;
            EXPECT_THAT(refusal(binary_), ::testing::StartsWith(refused_text)) << "step " << k;
        } else if (listing(data()).empty()) {
            ++untouched;
        } else {
            // Only the last steps, after the marker is gone: a complete,
            // trusted installation.
            ++complete;
            ASSERT_TRUE(load) << "step " << k << ": " << load.error().message();
            expect_imported(*load, data());
        }
    }
    EXPECT_EQ(untouched, 1u);  // the marker itself could not be created
    EXPECT_GE(complete, 1u);   // the directory flush after its removal
    EXPECT_EQ(refused + untouched + complete, steps);
}

// A seam that runs `act` once, just before the first step of `step` on a
// file named `name`, and then lets the step go ahead.
storage::StoreOptions tamper(FileStep step, std::string name, std::function<void()> act) {
    storage::StoreOptions o;
    // The flag is held through a shared pointer because the hook is copied along with the options.
    // With a flag in each copy, the action could run once per copy instead of once in all.
    auto done = std::make_shared<bool>(false);
    o.seam.before = [=](FileStep s, const std::filesystem::path& p) {
        if (!*done && s == step && p.filename() == name) {
            *done = true;
            act();
        }
        return 0;
    };
    return o;
}

// Changes a file at a chosen moment inside the import, without failing any step. Each change must
// be noticed, and the marker must still be there afterwards so that the later load is refused.
TEST_F(CheckpointImport, DetectsBytesThatChangeAfterAuthentication) {
    const std::string marker = storage::kImportMarker;
    const std::string staging = "checkpoint-wallet-v3.bin.tmp";
    const struct {
        const char* name;
        storage::StoreOptions options;
        std::string message;
    } cases[] = {
        {"the source grows before it is copied",
         tamper(FileStep::Open, marker, [&] { write_file(binary_, read_text(binary_) + "x"); }),
         "checkpoint scan source changed length during import"},
        {"the copy changes before it is read back",
         tamper(FileStep::Sync, staging,
                [&] {
                    // Flips one bit in the middle and keeps the length, so a comparison of sizes
                    // cannot notice it. Only a check of the bytes read back can.
                    std::string copy = read_text(data() / staging);
                    copy[copy.size() / 2] ^= 1;
                    write_file(data() / staging, copy);
                }),
         "checkpoint bytes changed after authentication; import interrupted"},
        {"the installation identity changes under the record",
         tamper(FileStep::Rename, "checkpoint-wallet-v3.bin",
                [&] { write_file(data() / "install-id", std::string("someone else")); }),
         "checkpoint import did not produce a trusted local validation record"},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(data());
        // The source is written anew for each case because the first one appends a byte to it.
        // Without this, the later cases would start from a damaged snapshot and fail for another
        // reason.
        write_file(binary_, encode_v3(snapshot_of(shared_chain())));
        auto r = import(binary_, c.options);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message(), c.message) << c.name;
        EXPECT_TRUE(std::filesystem::exists(data() / storage::kImportMarker)) << c.name;
        EXPECT_FALSE(ChainStore::load_or_new(data(), types::NetworkId::Mainnet)) << c.name;
    }
}

}  // namespace
