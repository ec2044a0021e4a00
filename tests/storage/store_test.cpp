/*
 * Drives the chain store against temporary directories: the tests save chains made by the fixture
 * helpers, alter the files or inject failures through the store options, then load again and
 * compare the chain or the exact error text. The files are checked as a set, in which
 * chain-meta.json names the length and tip of the block file and install-id ties that record to
 * one installation. When these agree, a load replays the blocks without repeating proof of work;
 * otherwise it verifies the whole chain again. The load and expect_same_chain helpers carry most
 * of this, and the progress log is tested separately with clock values passed in by hand.
 */
#include "storage/chain_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "consensus/replay.h"
#include "storage/chain_fixture.h"
#include "storage/codec.h"
#include "storage/datadir.h"
#include "storage/temp_dir.h"

namespace {

using storage::ChainStore;
using storage::StorageError;
using storage_test::read_text;
using storage_test::TempDir;
using storage_test::write_text;
using types::NetworkId;

constexpr NetworkId kDevnet = NetworkId::Devnet;

// Collects the store's log events.
struct Log {
    std::vector<std::string> lines;
    // The returned options hold a callback that captures this object's address, so the Log must
    // stay alive and in place for as long as a store call uses them.
    storage::StoreOptions options() {
        storage::StoreOptions o;
        o.log = [this](storage::LogLevel level, std::string_view message, std::span<const storage::LogField> fields) {
            // Any level other than Warn is rendered as info, so the prefix separates just these
            // two groups.
            std::string line = level == storage::LogLevel::Warn ? "warn: " : "info: ";
            line += message;
            // Fields follow the message in the order given, which lets a test match message and
            // value as one string, such as "... interrupted save discarded_bytes=1".
            for (const auto& f : fields) line += " " + f.key + "=" + f.value;
            lines.push_back(line);
        };
        return o;
    }
    bool has(const std::string& needle) const {
        for (const auto& l : lines) {
            if (l.find(needle) != std::string::npos) return true;
        }
        return false;
    }
};

// Compares the stored blocks as well as what replay derives from them: unspent outputs, kernels,
// minted amount and work. EXPECT is used throughout so that one run reports every field that
// differs, not just the first.
void expect_same_chain(const consensus::Chain& a, const consensus::Chain& b) {
    EXPECT_EQ(a.block_count(), b.block_count());
    EXPECT_EQ(a.tip_hash(), b.tip_hash());
    EXPECT_EQ(a.headers, b.headers);
    EXPECT_EQ(a.blocks, b.blocks);
    EXPECT_EQ(a.first_height, b.first_height);
    EXPECT_EQ(a.total_work, b.total_work);
    EXPECT_EQ(a.state.utxo.entries(), b.state.utxo.entries());
    EXPECT_EQ(a.state.kernels, b.state.kernels);
    EXPECT_EQ(a.state.minted, b.state.minted);
    EXPECT_EQ(a.horizon.has_value(), b.horizon.has_value());
    // The line above already reports a horizon present on one side only; this guard keeps the
    // comparison from dereferencing an empty optional.
    if (a.horizon && b.horizon) {
        EXPECT_EQ(a.horizon->utxo.entries(), b.horizon->utxo.entries());
    }
    EXPECT_EQ(a.horizon_work, b.horizon_work);
}

// Loads with an empty progress callback. A caller that passes no log still gets a valid one, a
// local that lives until the load has returned.
types::Result<consensus::Chain, StorageError> load(const std::filesystem::path& dir, Log* log = nullptr,
                                                   NetworkId network = kDevnet) {
    Log ignored;
    return ChainStore::load_or_new_with_progress(dir, network, {}, (log ? log : &ignored)->options());
}

std::uint64_t size_of(const std::filesystem::path& p) { return std::filesystem::file_size(p); }

// Rewrites the whole file with one bit changed, so the length stays the same and the byte is
// certain to differ. The offset must be below the file size; it is not checked here.
void flip_byte(const std::filesystem::path& p, std::uint64_t offset) {
    std::string bytes = read_text(p);
    bytes[offset] = static_cast<char>(bytes[offset] ^ 0x01);
    write_text(p, bytes);
}

// --- the commit record --------------------------------------------------------

TEST(CommitRecord, IsWrittenExactlyAndReadBack) {
    TempDir tmp;
    const auto chain = storage_test::devnet_chain(3);
    ASSERT_TRUE(ChainStore::save(tmp.path(), chain));
    const std::string id = read_text(tmp / "install-id");
    // The whole text is compared, so key order, indentation and the missing final newline are all
    // pinned. The identity and the block file size are read from disk because both are produced by
    // the save itself.
    const std::string expected =
        "{\n"
        "  \"network\": \"devnet\",\n"
        "  \"genesis_hash\": \"" +
        chain.genesis_hash.fmt() +
        "\",\n"
        "  \"block_count\": 3,\n"
        "  \"protocol_version\": 8,\n"
        "  \"validated_by\": \"" +
        id +
        "\",\n"
        "  \"validated_tip\": \"" +
        chain.tip_hash().fmt() +
        "\",\n"
        "  \"validated_bytes\": " +
        std::to_string(size_of(tmp / "blocks.bin")) +
        ",\n"
        "  \"first_height\": 0,\n"
        "  \"pruned\": false,\n"
        "  \"horizon_work\": \"0\",\n"
        "  \"validated_horizon_bytes\": 0,\n"
        "  \"validated_headers_bytes\": 0,\n"
        "  \"validated_horizon_fingerprint\": \"\",\n"
        "  \"validated_headers_fingerprint\": \"\"\n"
        "}";
    EXPECT_EQ(read_text(tmp / "chain-meta.json"), expected);
    // The directory started empty, so the first save also created this identity.
    EXPECT_EQ(id.size(), 32u);
    const auto peek = ChainStore::peek_meta(tmp.path());
    ASSERT_TRUE(peek);
    EXPECT_EQ(peek->block_count, 3u);
    EXPECT_EQ(peek->validated_tip, chain.tip_hash().fmt());
    // Neither temporary name may remain once a save has succeeded.
    EXPECT_FALSE(std::filesystem::exists(tmp / "chain-meta.json.tmp"));
    EXPECT_FALSE(std::filesystem::exists(tmp / "blocks.bin.tmp"));
}

TEST(CommitRecord, AGenesisOnlyChainRecordsItsGenesisAsTip) {
    TempDir tmp;
    const auto chain = storage_test::fresh_chain();
    // Only the record is written here, without a save, so the directory has no block file to
    // measure.
    ASSERT_TRUE(ChainStore::write_meta(tmp.path(), chain));
    const auto meta = ChainStore::read_meta(tmp.path());
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->block_count, 0u);
    // With no blocks there is no block hash to name, and the tip falls back to the genesis hash.
    EXPECT_EQ(meta->validated_tip, meta->genesis_hash);
    EXPECT_EQ(meta->validated_bytes, 0u);  // no block file
    EXPECT_EQ(meta->horizon_work, "0");
    EXPECT_EQ(meta->protocol_version, 8u);
}

TEST(CommitRecord, APrunedChainWithoutHorizonChangesNothing) {
    TempDir tmp;
    auto chain = storage_test::devnet_chain(3);
    // Raising the first height by hand makes the chain count as pruned while its horizon stays
    // empty, the one combination the record must refuse.
    chain.first_height = 1;
    const auto r = ChainStore::write_meta(tmp.path(), chain);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "pruned chain is missing its UTXO horizon");
    // The refusal has to come before any write: not even an identity or a temporary file may be
    // left in the directory.
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

// Bytes that are not UTF-8, JSON without the required fields and 70,000 spaces must all read as no
// record, not as a partly filled one.
TEST(CommitRecord, AnUnreadableRecordIsAbsent) {
    TempDir tmp;
    for (const std::string& text :
         {std::string("\xFF{}"), std::string("{\"network\":\"devnet\"}"), std::string(70'000, ' ')}) {
        write_text(tmp / "chain-meta.json", text);
        EXPECT_FALSE(ChainStore::read_meta(tmp.path()));
    }
    // The four fields given here are enough for read_meta, which takes "zz" as it stands without
    // checking that it is a hash. peek_meta asks for more and returns nothing.
    write_text(tmp / "chain-meta.json",
               R"({"network":"devnet","genesis_hash":"zz","block_count":1,"protocol_version":8})");
    EXPECT_TRUE(ChainStore::read_meta(tmp.path()));
    EXPECT_FALSE(ChainStore::peek_meta(tmp.path()));  // no tip
}

// --- saving and loading a full chain ----------------------------------------------

TEST(FullChain, ATrustedReloadEqualsTheSavedChainAndAFullReloadToo) {
    // The same bytes are loaded twice, first under the identity that saved them and then under a
    // different one. Both paths must rebuild an equal chain; only the amount of checking and the
    // log differ.
    TempDir tmp;
    const auto chain = storage_test::devnet_chain(24);
    ASSERT_TRUE(ChainStore::save(tmp.path(), chain));
    EXPECT_TRUE(ChainStore::is_own_file_trusted(tmp.path()));

    Log trusted_log;
    // Collects (done, total) pairs. The done count includes the block just handled, so block 0 of
    // 24 is reported as 1 of 24.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
    auto trusted = ChainStore::load_or_new_with_progress(
        tmp.path(), kDevnet, [&](std::uint64_t d, std::uint64_t t) { calls.emplace_back(d, t); },
        trusted_log.options());
    ASSERT_TRUE(trusted) << trusted.error().message();
    expect_same_chain(*trusted, chain);
    EXPECT_TRUE(trusted_log.lines.empty());
    // Every 128th position only: block 0 here.
    EXPECT_EQ(calls, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 24}}));

    // Another installation's files are verified again, proof of work included.
    write_text(tmp / "install-id", "someone-else");
    EXPECT_FALSE(ChainStore::is_own_file_trusted(tmp.path()));
    Log full_log;
    auto full = load(tmp.path(), &full_log);
    ASSERT_TRUE(full) << full.error().message();
    expect_same_chain(*full, chain);
    // Comparing the complete list shows that the notice is logged once and that nothing else is,
    // such as a tail being cut off.
    EXPECT_EQ(full_log.lines,
              std::vector<std::string>{
                  "info: no matching validation record — re-verifying proof of work for the whole chain"});
}

// The inode number taken after the first save is compared after later steps: an equal number means
// the block file was edited in place, while a replacement through a temporary file and rename
// would give a new one.
TEST(FullChain, SavesAppendOnlyWhatIsNewAndCutsBackAfterADivergence) {
    TempDir tmp;
    const auto blocks = storage_test::devnet_blocks(8);
    auto chain = storage_test::chain_from(std::span(blocks).first(6));
    ASSERT_TRUE(ChainStore::save(tmp.path(), chain));
    const std::string six = read_text(tmp / "blocks.bin");

    // Nothing new: only the record is written again.
    struct stat before {};
    ::stat((tmp / "blocks.bin").c_str(), &before);
    ASSERT_TRUE(ChainStore::save(tmp.path(), chain));
    struct stat after {};
    ::stat((tmp / "blocks.bin").c_str(), &after);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(read_text(tmp / "blocks.bin"), six);

    // One block more: one record appended behind the untouched bytes.
    ASSERT_TRUE(consensus::apply_block_from_own_disk(chain, blocks[6]));
    ASSERT_TRUE(ChainStore::save(tmp.path(), chain));
    const std::string seven = read_text(tmp / "blocks.bin");
    EXPECT_EQ(seven.substr(0, six.size()), six);
    const auto record = storage::codec::encode_binary_record(blocks[6]).value();
    // Each binary record sits behind a 4-byte length prefix, so one more block grows the file by 4
    // plus the encoded size.
    EXPECT_EQ(seven.size(), six.size() + 4 + record.size());
    ::stat((tmp / "blocks.bin").c_str(), &after);
    EXPECT_EQ(before.st_ino, after.st_ino);

    // A different block at the committed tip's height: the file is cut back
    // to the six blocks both chains share, in place, and the fork appended.
    storage_test::Miner other;
    other.skew = 7;
    // The fork shares blocks 0 to 5 with the stored chain and adds two of its own. The file holds
    // seven blocks, so the stored block 6 has to go before the fork's blocks 6 and 7 can be
    // written.
    auto fork = storage_test::chain_from(std::span(blocks).first(6));
    other.extend(fork, 2);
    Log log;
    ASSERT_TRUE(ChainStore::save(tmp.path(), fork, log.options()));
    // This message also proves that the other miner really made a different block; an identical
    // one would have been a plain append.
    EXPECT_TRUE(log.has("chain diverged from stored history — cutting block file back"));
    expect_same_chain(load(tmp.path()).value(), fork);
    EXPECT_EQ(read_text(tmp / "blocks.bin").substr(0, six.size()), six);
    ::stat((tmp / "blocks.bin").c_str(), &after);
    EXPECT_EQ(before.st_ino, after.st_ino);

    // A record longer than the chain is cut back too; a missing record
    // rewrites.
    const auto shorter = storage_test::chain_from(std::span(blocks).first(3));
    // The stored record now counts eight blocks and this chain has three, all of them shared, so
    // the save only has to shorten the file.
    ASSERT_TRUE(ChainStore::save(tmp.path(), shorter));
    expect_same_chain(load(tmp.path()).value(), shorter);
    // Without the record nothing says which bytes of the file are committed, so there is no stored
    // history to diverge from and the save must not log a divergence.
    std::filesystem::remove(tmp / "chain-meta.json");
    Log quiet;
    ASSERT_TRUE(ChainStore::save(tmp.path(), chain, quiet.options()));
    EXPECT_FALSE(quiet.has("diverged"));
    expect_same_chain(load(tmp.path()).value(), chain);
}

// The presence of blocks.jsonl, even empty, selects the format. Both the first save and the later
// append must go to it, and no binary file may appear beside it.
TEST(FullChain, ADirectoryInTheJsonLinesFormKeepsIt) {
    TempDir tmp;
    write_text(tmp / "blocks.jsonl", "");
    const auto blocks = storage_test::devnet_blocks(4);
    auto chain = storage_test::chain_from(std::span(blocks).first(3));
    ASSERT_TRUE(ChainStore::save(tmp.path(), chain));
    ASSERT_TRUE(consensus::apply_block_from_own_disk(chain, blocks[3]));
    ASSERT_TRUE(ChainStore::save(tmp.path(), chain));
    EXPECT_FALSE(std::filesystem::exists(tmp / "blocks.bin"));
    const std::string text = read_text(tmp / "blocks.jsonl");
    // Every block is one line ending in a newline: three from the first save and one from the
    // second.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);
    // The committed length counts the bytes of whichever block file is in use, so the size check
    // and the tail recovery work for either form.
    EXPECT_EQ(ChainStore::read_meta(tmp.path())->validated_bytes, text.size());
    EXPECT_TRUE(ChainStore::is_own_file_trusted(tmp.path()));
    expect_same_chain(load(tmp.path()).value(), chain);
}

// Each block below starts from its own directory with the same saved chain, so one kind of damage
// cannot affect the next.
TEST(FullChain, TamperingIsCaughtWhateverItDoesToTheSize) {
    const auto blocks = storage_test::devnet_blocks(6);
    const auto chain = storage_test::chain_from(blocks);
    // Returns the committed size of the block file. It uses EXPECT because an ASSERT returns
    // without a value, which a lambda that returns a size does not allow.
    auto saved = [&](TempDir& tmp) {
        EXPECT_TRUE(ChainStore::save(tmp.path(), chain));
        return size_of(tmp / "blocks.bin");
    };
    {
        // A flipped byte inside the last header's timestamp: same size, still
        // trusted, and the replay ends on another tip.
        TempDir tmp;
        const auto size = saved(tmp);
        // The size minus the last record's length is where that record's content begins, just past
        // its length prefix; 140 bytes further on lies the byte to change.
        flip_byte(tmp / "blocks.bin", size - storage::codec::encode_binary_record(blocks[5]).value().size() + 140);
        // This check compares identity and sizes, not content, so a change of equal length passes
        // it. The tip reached by the replay is what exposes the change.
        EXPECT_TRUE(ChainStore::is_own_file_trusted(tmp.path()));
        const auto r = load(tmp.path());
        ASSERT_FALSE(r);
        // A search that may only match at position 0 is a prefix test. The tip produced by the
        // damaged block is left open because the test does not compute it.
        EXPECT_EQ(r.error().message().rfind("validation record points at tip " + chain.tip_hash().fmt() +
                                                " but the stored blocks produce ",
                                            0),
                  0u)
            << r.error().message();
        EXPECT_NE(r.error().message().find(" — delete chain-meta.json to force a full re-verification"),
                  std::string::npos);
    }
    {
        // A flipped byte in the middle: the next block no longer links.
        TempDir tmp;
        saved(tmp);
        // Skips block 0 with its prefix, then the prefix of block 1, and lands 20 bytes into block
        // 1, inside its link to the previous block. The error therefore names block 1.
        flip_byte(tmp / "blocks.bin", 4 + storage::codec::encode_binary_record(blocks[0]).value().size() + 4 + 20);
        const auto r = load(tmp.path());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(),
                  (tmp / "blocks.bin").string() +
                      ": stored block 1 failed revalidation: previous hash does not link to our tip");
    }
    {
        // A byte more is an uncommitted tail and is cut off again.
        TempDir tmp;
        const auto size = saved(tmp);
        // The identity is unchanged and the file is one byte longer than the record says, so the
        // load may cut it back to the committed length and go on, with a warning that gives the
        // number of bytes dropped.
        write_text(tmp / "blocks.bin", read_text(tmp / "blocks.bin") + "x");
        Log log;
        auto r = load(tmp.path(), &log);
        ASSERT_TRUE(r) << r.error().message();
        expect_same_chain(*r, chain);
        EXPECT_EQ(size_of(tmp / "blocks.bin"), size);
        EXPECT_TRUE(log.has("warn: discarded uncommitted archive tail left by interrupted save discarded_bytes=1"));
    }
    {
        // A byte less makes the files untrusted; the full replay meets the torn record.
        TempDir tmp;
        const auto size = saved(tmp);
        std::filesystem::resize_file(tmp / "blocks.bin", size - 1);
        EXPECT_FALSE(ChainStore::is_own_file_trusted(tmp.path()));
        const auto r = load(tmp.path());
        ASSERT_FALSE(r);
        // Blocks are numbered from 0, so the torn last record of six is block 5.
        EXPECT_NE(r.error().message().find("block 5 is truncated after"), std::string::npos) << r.error().message();
        // With the size restored (and the identity unchanged) it is trusted again.
        write_text(tmp / "blocks.bin", read_text(tmp / "blocks.bin") + "?");
        // The byte put back need not be the one removed: the length matches the record again, and
        // that is all this check looks at in the block file.
        EXPECT_TRUE(ChainStore::is_own_file_trusted(tmp.path()));
    }
}

// The recorded length only permits cutting the file when this installation wrote the record. Under
// another identity the recovery reports success and leaves the extra bytes alone.
TEST(FullChain, ATailOfAnotherInstallationIsLeftForTheFullReplay) {
    TempDir tmp;
    const auto chain = storage_test::devnet_chain(4);
    ASSERT_TRUE(ChainStore::save(tmp.path(), chain));
    const auto size = size_of(tmp / "blocks.bin");
    write_text(tmp / "blocks.bin", read_text(tmp / "blocks.bin") + "\x01\x02");
    write_text(tmp / "install-id", "another");
    ASSERT_TRUE(ChainStore::recover_uncommitted_archive_tail(tmp.path(), kDevnet));
    EXPECT_EQ(size_of(tmp / "blocks.bin"), size + 2);
    const auto r = load(tmp.path());
    ASSERT_FALSE(r);
    // The two stray bytes are fewer than the four of a length prefix, so the replay fails while
    // reading the length of what would be block 4, after blocks 0 to 3.
    EXPECT_EQ(r.error().message(), (tmp / "blocks.bin").string() + ": block 4 has a truncated length prefix");
}

// An append that fails part way leaves records that no record commits; the
// next save must not commit them along with its own.
TEST(FullChain, AFailedAppendIsCutBackAndNeverCommittedLater) {
    TempDir tmp;
    const auto blocks = storage_test::devnet_blocks(8);
    auto chain = storage_test::chain_from(std::span(blocks).first(5));
    ASSERT_TRUE(ChainStore::save(tmp.path(), chain));
    const std::string committed = read_text(tmp / "blocks.bin");

    ASSERT_TRUE(consensus::apply_block_from_own_disk(chain, blocks[5]));
    // The process dies right after the appended bytes were written: the
    // sync never happens, and neither does any cleanup.
    bool written = false;
    storage::StoreOptions full;
    // The hook runs before each file step and returns an errno to make it fail, or 0 to let it
    // proceed. The flag is tested first, so the write to blocks.bin itself goes through and every
    // later step fails with EIO, any cleanup included. The flag is captured by reference and must
    // outlive the save.
    full.seam.before = [&written](storage::FileStep step, const std::filesystem::path& p) {
        if (written) return EIO;
        if (step == storage::FileStep::Write && p.filename() == "blocks.bin") written = true;
        return 0;
    };
    ASSERT_FALSE(ChainStore::save(tmp.path(), chain, full));
    // The sixth block is now complete on disk, but the record still commits only five.
    EXPECT_EQ(read_text(tmp / "blocks.bin").size(),
              committed.size() + 4 + storage::codec::encode_binary_record(blocks[5]).value().size());

    ASSERT_TRUE(consensus::apply_block_from_own_disk(chain, blocks[6]));
    // The chain now has seven blocks and the record five, so blocks 5 and 6 are due. They must be
    // written from the committed length: appended at the end of the file, block 5 would be stored
    // twice and the load below would fail.
    ASSERT_TRUE(ChainStore::save(tmp.path(), chain));
    auto back = load(tmp.path());
    ASSERT_TRUE(back) << back.error().message();
    expect_same_chain(*back, chain);

    // A write failure (not a sync failure) cuts the file back at once.
    ASSERT_TRUE(consensus::apply_block_from_own_disk(chain, blocks[7]));
    const std::string seven = read_text(tmp / "blocks.bin");
    storage::StoreOptions refuse_write;
    refuse_write.seam.before = [](storage::FileStep step, const std::filesystem::path& p) {
        // Only the write is refused here. Other steps still go through, so unlike above the store
        // is able to restore the file itself.
        return step == storage::FileStep::Write && p.filename() == "blocks.bin" ? ENOSPC : 0;
    };
    ASSERT_FALSE(ChainStore::save(tmp.path(), chain, refuse_write));
    EXPECT_EQ(read_text(tmp / "blocks.bin"), seven);

    // A full disk at the record: the old record stays, and its temporary
    // does not outlive the failed save.
    const std::string record = read_text(tmp / "chain-meta.json");
    storage::StoreOptions full_at_record;
    full_at_record.seam.before = [](storage::FileStep step, const std::filesystem::path& p) {
        // The hook matches the temporary name because the record is written there before it takes
        // the place of the old one. That is why a failure at this point leaves the old record
        // intact.
        return step == storage::FileStep::Write && p.filename() == "chain-meta.json.tmp" ? ENOSPC : 0;
    };
    ASSERT_FALSE(ChainStore::save(tmp.path(), chain, full_at_record));
    EXPECT_EQ(read_text(tmp / "chain-meta.json"), record);
    EXPECT_FALSE(std::filesystem::exists(tmp / "chain-meta.json.tmp"));
}

// A record names the identity that validated it, so it must not be replaced when that identity
// cannot be put on disk; the next load could not match the two.
TEST(FullChain, ASaveFailsWhenTheIdentityCannotBeStored) {
    TempDir tmp;
    const auto blocks = storage_test::devnet_blocks(4);
    auto chain = storage_test::chain_from(std::span(blocks).first(2));
    ASSERT_TRUE(ChainStore::save(tmp.path(), chain));
    const std::string record = read_text(tmp / "chain-meta.json");

    std::filesystem::remove(tmp / "install-id");
    // A directory occupies the temporary name, which makes the write fail even for a user whom
    // file permissions do not stop.
    std::filesystem::create_directories(tmp / "install-id.tmp");  // every write of the identity fails
    ASSERT_TRUE(consensus::apply_block_from_own_disk(chain, blocks[2]));
    const auto r = ChainStore::save(tmp.path(), chain);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, StorageError::Kind::Io);
    // The record still describes the first two blocks, although the chain being saved has three.
    EXPECT_EQ(read_text(tmp / "chain-meta.json"), record);
    EXPECT_FALSE(std::filesystem::exists(tmp / "install-id"));
}

// --- refusals ---------------------------------------------------------------------

TEST(LoadRefusal, DirectoriesMarkedAsHalfDoneAreRefused) {
    // One chain serves all cases; every case saves it into a directory of its own and then plants
    // a single marker.
    const auto chain = storage_test::devnet_chain(2);
    struct Case {
        const char* why;
        // A plain function pointer is enough because the lambdas capture nothing; the directory
        // arrives as the argument.
        void (*plant)(const std::filesystem::path&);
        std::string detail;  // empty: the import refusal
    };
    const Case cases[] = {
        {"import marker file",
         [](const std::filesystem::path& d) { write_text(d / ".checkpoint-import-in-progress", ""); }, ""},
        {"import marker directory",
         [](const std::filesystem::path& d) {
             // The marker counts by its presence, whatever kind of entry it is.
             std::filesystem::create_directory(d / ".checkpoint-import-in-progress");
         },
         ""},
        {"import marker link",
         [](const std::filesystem::path& d) {
             // The link points at nothing. A check that follows links would report the marker as
             // absent and let the load go on.
             std::filesystem::create_symlink(d / "nowhere", d / ".checkpoint-import-in-progress");
         },
         ""},
        {"journal naming its backup",
         [](const std::filesystem::path& d) {
             // The path is copied from the journal into the message. Nothing creates it here, so
             // the text must not depend on the backup being found.
             write_text(d / ".recovery-journal.json", R"({"started":1,"backup":"/srv/backup-7"})");
         },
         "The original chain is backed up at /srv/backup-7."},
        {"journal with a numeric backup",
         [](const std::filesystem::path& d) { write_text(d / ".recovery-journal.json", R"({"backup":7})"); },
         "The original chain is in the recovery-backup-* directory."},
        {"journal that is no JSON",
         [](const std::filesystem::path& d) { write_text(d / ".recovery-journal.json", "half a journ"); },
         "The original chain is in the recovery-backup-* directory."},
        {"journal link",
         [](const std::filesystem::path& d) {
             // The target is a regular file that exists, so the refusal must come from looking at
             // the link itself and not at what it points to.
             std::filesystem::create_symlink(d / "chain-meta.json", d / ".recovery-journal.json");
         },
         ".recovery-journal.json is a symlink, which is suspicious; it will not be followed."},
        {"journal directory",
         [](const std::filesystem::path& d) { std::filesystem::create_directory(d / ".recovery-journal.json"); },
         ".recovery-journal.json is not a regular file, which is suspicious."},
    };
    for (const Case& c : cases) {
        TempDir tmp;
        // The directory holds a complete, loadable chain before the marker is planted, so the
        // marker alone accounts for the refusal.
        ASSERT_TRUE(ChainStore::save(tmp.path(), chain));
        c.plant(tmp.path());
        const auto r = load(tmp.path());
        ASSERT_FALSE(r) << c.why;
        const std::string d = tmp.path().string();
        if (c.detail.empty()) {
            EXPECT_EQ(r.error().message(), "interrupted checkpoint import in " + d +
                                               "; do not start from partial chain files; restore a clean datadir")
                << c.why;
        } else {
            EXPECT_EQ(r.error().message(),
                      "an interrupted recover-stalled-fork was found in " + d +
                          " (.recovery-journal.json is present),\nso the datadir may be only half-reset and cannot be "
                          "trusted.\n" +
                          c.detail +
                          "\nRestore the backup into the datadir and delete .recovery-journal.json, then try again.")
                << c.why;
        }
        // A directory in this state must not be reported as needing the legacy pruned recovery
        // either.
        EXPECT_FALSE(ChainStore::legacy_pruned_recovery_required(tmp.path(), kDevnet));
    }
}

// The old file blocks a load only while no block file exists. The save below goes through with
// chain.json still in place, and from then on the load ignores it.
TEST(LoadRefusal, ALegacyChainFileWithoutABlockFileIsRefusedAndIgnoredBesideOne) {
    TempDir tmp;
    write_text(tmp / "chain.json", "{}");
    auto r = load(tmp.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "This datadir contains a protocol v4 chain (" + (tmp / "chain.json").string() +
                  ").\nv4 is consensus-broken: its balance proof was a tautology, so any\nparticipant could mint "
                  "unlimited CORVA. The chain cannot be carried\nforward and v5 nodes will not peer with it.\nMove or "
                  "delete the file to start the v5 chain.");
    const auto chain = storage_test::devnet_chain(2);
    ASSERT_TRUE(ChainStore::save(tmp.path(), chain));
    expect_same_chain(load(tmp.path()).value(), chain);
}

TEST(LoadRefusal, ARecordOfAnotherNetworkIsRefusedUnlessThereIsNoBlockFile) {
    TempDir tmp;
    ASSERT_TRUE(ChainStore::save(tmp.path(), storage_test::devnet_chain(2)));
    auto r = load(tmp.path(), nullptr, NetworkId::Testnet);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "datadir holds a Devnet chain but Testnet was requested");
    // The Devnet record remains, but with no block file left it describes nothing, so the load
    // starts an empty chain for the network asked for.
    std::filesystem::remove(tmp / "blocks.bin");
    r = load(tmp.path(), nullptr, NetworkId::Testnet);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->block_count(), 0u);
    EXPECT_EQ(r->network, NetworkId::Testnet);
}

TEST(LoadRefusal, ABrokenSupplyIsRefusedAfterTheReplay) {
    // A coinbase output whose commitment was swapped replays on trust (the
    // state-only path checks no balance) and leaves an output that opens to
    // another amount than was minted.
    TempDir tmp;
    const auto blocks = storage_test::devnet_blocks(3);
    auto last = blocks[2];
    // Only the commitment is replaced; the rest of the output stays as mined.
    last.body.outputs.front().commit = crypto::Commitment::create(1, crypto::Scalar());
    {
        const auto below = storage_test::chain_from(std::span(blocks).first(2));
        // Works on a copy of the ledger as it stands after blocks 0 and 1, then applies the
        // altered block at height 2. The roots must be taken after that step, since a header names
        // the state its own block leaves behind. With them filled in, the root comparisons pass
        // and only the supply check can refuse the chain.
        ledger::LedgerState after = below.state;
        ASSERT_TRUE(after.apply_block_state_only(last.body, 2, below.subsidy_at(2, after.minted)));
        last.header.utxo_root = after.utxo_root();
        last.header.kernel_sum = after.kernels.sum;
        last.header.body_root = last.body.hash();  // a forger keeps the header consistent too
    }
    const std::vector<consensus::Block> tampered = {blocks[0], blocks[1], last};
    // Saving the altered chain makes the record name its tip, so the tip comparison passes as
    // well.
    ASSERT_TRUE(ChainStore::save(tmp.path(), storage_test::chain_from(tampered)));
    const auto r = load(tmp.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "stored chain violates the supply invariant: ledger: SUPPLY INVARIANT VIOLATED — "
              "coins exist that were never minted");
}

// Each case changes one value in the last header before the save. The record then commits the
// changed header's hash, which leaves the comparison with the replayed ledger as the only one that
// can fail.
TEST(LoadRefusal, ATrustedReplayMustEndOnTheRootsItsTipHeaderNames) {
    // Headers whose roots were altered before they were committed: the tip
    // matches the record, but the replayed ledger does not match the tip.
    struct Case {
        void (*tamper)(consensus::BlockHeader&);
        std::string error;
    };
    const Case cases[] = {
        {[](consensus::BlockHeader& h) { h.utxo_root.bytes[0] ^= 1; },
         "replayed UTXO root does not match the stored tip"},
        {[](consensus::BlockHeader& h) { h.kernel_sum[0] ^= 1; }, "replayed kernel sum does not match the stored tip"},
    };
    for (const Case& c : cases) {
        // The blocks are copied anew for every case, so the second one does not also carry the
        // change made by the first.
        auto blocks = storage_test::devnet_blocks(3);
        c.tamper(blocks[2].header);
        TempDir tmp;
        ASSERT_TRUE(ChainStore::save(tmp.path(), storage_test::chain_from(blocks)));
        const auto r = load(tmp.path());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), (tmp / "blocks.bin").string() + ": " + c.error);
    }
}

// The time is an argument of every call, so the intervals are exact and the test never waits.
TEST(LoadProgressLog, ReportsAtMostEveryFiveSecondsWithRateAndMinutesLeft) {
    using std::chrono::seconds;
    const auto t0 = storage::LoadProgressLog::Clock::time_point{} + seconds(1000);
    storage::LoadProgressLog log(t0);
    EXPECT_EQ(log.report(10, 100, t0 + seconds(4)), std::nullopt);
    // Five seconds is enough for a line. With no block done there is no rate to work from, so the
    // percentage and the estimate are left out.
    EXPECT_EQ(log.report(0, 100, t0 + seconds(5)), "verifying 0/100 blocks");
    EXPECT_EQ(log.report(50, 100, t0 + seconds(9)), std::nullopt);  // 4 s after the last line
    // 60 blocks in 10 s: 6 per second, 40 left: 7 s, rounded up to a minute.
    EXPECT_EQ(log.report(60, 100, t0 + seconds(10)), "verifying 60/100 blocks (60%) — about 1 min left");
    // A total of 0 means the amount of work is not known: only the count is given, and nothing is
    // divided by the total.
    EXPECT_EQ(log.report(7, 0, t0 + seconds(15)), "verifying 7 blocks");
    EXPECT_EQ(log.report(7, 0, t0 + seconds(12)), std::nullopt);  // the clock went back
    // The rate is taken from the start of the load, not from the last line: 3,600 blocks in 3,600
    // s is one per second, so the other 3,600 need 3,600 s, or 60 minutes.
    EXPECT_EQ(log.report(3'600, 7'200, t0 + seconds(3'600)), "verifying 3600/7200 blocks (50%) — about 60 min left");
}

TEST(LoadProgressLog, AQuickLoadLogsNoProgress) {
    TempDir tmp;
    ASSERT_TRUE(ChainStore::save(tmp.path(), storage_test::devnet_chain(3)));
    // The changed identity forces the full verification, the longer path, which still ends before
    // the first five-second line is due.
    write_text(tmp / "install-id", "someone else");
    Log log;
    ASSERT_TRUE(ChainStore::load_or_new(tmp.path(), kDevnet, log.options()));
    for (const auto& line : log.lines) EXPECT_NE(line.rfind("info: verifying ", 0), 0u) << line;
    EXPECT_EQ(log.lines.size(), 1u);  // only the notice that the chain is verified again
}

// Named pipes where the chain files belong must never stall a load.
TEST(HostileFiles, PipesInPlaceOfChainFilesAreRefusedWithoutWaiting) {
    // Opening a pipe for reading normally waits until a writer appears, and none ever does here. A
    // regression would therefore show as a hanging test, not as a failed expectation.
    const auto chain = storage_test::devnet_chain(3);
    for (const char* name : {"chain-meta.json", "install-id", "blocks.bin"}) {
        TempDir tmp;
        ASSERT_TRUE(ChainStore::save(tmp.path(), chain));
        // The real file has to go first, because mkfifo fails on a name that already exists.
        std::filesystem::remove(tmp / name);
        ASSERT_EQ(::mkfifo((tmp / name).c_str(), 0600), 0);
        EXPECT_FALSE(ChainStore::is_own_file_trusted(tmp.path())) << name;
        const auto r = load(tmp.path());
        // The blocks cannot be obtained from anywhere else, so their loss ends the load. The
        // record and the identity only decide how much is checked.
        if (std::string(name) == "blocks.bin") {
            EXPECT_FALSE(r) << name;
        } else {
            // Without a usable record or identity the chain is verified again.
            ASSERT_TRUE(r) << name << ": " << r.error().message();
            EXPECT_EQ(r->tip_hash(), chain.tip_hash());
        }
    }
    TempDir pruned_dir;
    auto pruned = storage_test::devnet_chain(6);
    ASSERT_TRUE(pruned.prune_keep(2));
    ASSERT_TRUE(ChainStore::save(pruned_dir.path(), pruned));
    // A pruned chain also depends on these two files. The blocks it kept cannot rebuild them, so
    // here the load fails instead of falling back to a full verification.
    for (const char* name : {"headers.jsonl", "utxo-horizon.json"}) {
        std::filesystem::rename(pruned_dir / name, pruned_dir / "aside");
        ASSERT_EQ(::mkfifo((pruned_dir / name).c_str(), 0600), 0);
        EXPECT_FALSE(ChainStore::is_own_file_trusted(pruned_dir.path())) << name;
        EXPECT_FALSE(load(pruned_dir.path())) << name;
        std::filesystem::remove(pruned_dir / name);
        // The original returns before the next round, so only one pipe is in place at a time.
        std::filesystem::rename(pruned_dir / "aside", pruned_dir / name);
    }
    // With both files restored the same directory loads, which shows that the pipes caused the
    // refusals.
    EXPECT_TRUE(load(pruned_dir.path()));
}

}  // namespace
