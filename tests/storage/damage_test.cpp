// Saved directories damaged file by file: every load either refuses, or
// gives a correct prefix of the saved chain, never other data. A full and a
// pruned directory of one 14-block devnet chain; each chain file deleted,
// emptied, cut short and changed in place at spread-out bytes.
#include "storage/chain_store.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/chain_fixture.h"
#include "storage/codec.h"
#include "storage/datadir.h"
#include "storage/horizon.h"
#include "storage/temp_dir.h"

namespace {

using storage::ChainStore;
using storage_test::read_text;
using storage_test::TempDir;
using storage_test::write_text;

// ExactRefusals depends on this being more than 10: it swaps in the block file of a ten-block save
// and cuts another after seven records, and both must hold fewer blocks than the record expects.
constexpr std::size_t kBlocks = 14;

// One change to one file. The kind decides how the offset is read; Delete and Empty ignore it, so
// their entries leave it at 0.
struct Damage {
    std::string what;
    // Applied to the named file of a copy of the saved directory.
    enum class Kind { Delete, Empty, Truncate, Flip } kind;
    std::uint64_t at = 0;  // Truncate: new length; Flip: the byte changed
};

// Picks the damages from the file's size alone. A file of two bytes or more gets 13: deleted,
// emptied, two cuts and nine changed bytes. An empty file gets only the first two, since it has no
// byte to change.
std::vector<Damage> damages_of(const std::string& file, std::uint64_t size) {
    std::vector<Damage> out = {
        {file + " deleted", Damage::Kind::Delete},
        {file + " emptied", Damage::Kind::Empty},
    };
    // For a one-byte file both cuts would give length 0, which the emptied case already covers.
    if (size > 1) {
        out.push_back({file + " cut to half", Damage::Kind::Truncate, size / 2});
        out.push_back({file + " short by one byte", Damage::Kind::Truncate, size - 1});
    }
    // Nine bytes spread over the file, first and last included.
    for (std::uint64_t k = 0; k < 9 && size > 0; ++k) {
        // Integer steps from the first byte to the last: a size of 100 gives 0, 12, 24, 37, 49,
        // 61, 74, 86 and 99. In files shorter than nine bytes some offsets repeat; size 5 gives 0,
        // 0, 1, 1, 2, 2, 3, 3, 4.
        const std::uint64_t at = size == 1 ? 0 : k * (size - 1) / 8;
        out.push_back({file + " byte " + std::to_string(at) + " changed", Damage::Kind::Flip, at});
    }
    return out;
}

// The file must exist and be as long as the one damages_of measured, because the Flip branch
// indexes its bytes without a check.
void apply(const Damage& d, const std::filesystem::path& path) {
    switch (d.kind) {
        case Damage::Kind::Delete: std::filesystem::remove(path); return;
        case Damage::Kind::Empty: write_text(path, ""); return;
        case Damage::Kind::Truncate: std::filesystem::resize_file(path, d.at); return;
        case Damage::Kind::Flip: {
            std::string bytes = read_text(path);
            // XOR with a nonzero mask flips one bit, so the byte is sure to differ from the saved
            // one while the file keeps its length: 'a' (0x61) becomes 'q' (0x71).
            bytes[d.at] = static_cast<char>(bytes[d.at] ^ 0x10);
            write_text(path, bytes);
            return;
        }
    }
}

// Copies the top level only, which matches the listing in damage_every_file. The target directory
// must exist and hold none of these names, because copy_file without options reports an existing
// target as an error.
void copy_dir(const std::filesystem::path& from, const std::filesystem::path& to) {
    for (const auto& entry : std::filesystem::directory_iterator(from)) {
        if (entry.is_regular_file()) std::filesystem::copy_file(entry.path(), to / entry.path().filename());
    }
}

// What the loaded chain may be: the saved one cut after some block, with
// the same prefix below it, and a state that its tip header names.
testing::AssertionResult is_correct_prefix(const consensus::Chain& got, const consensus::Chain& saved) {
    // This has to come before the prefix checks. A new chain holding just the genesis block is
    // also a prefix of a full saved chain, so a load that dropped the stored blocks and started
    // again would otherwise pass as correct.
    if (got.block_count() == 1 && got.first_height == 0 && got.headers.empty() && saved.block_count() > 1 &&
        got.blocks.size() == 1 && got.blocks[0] == saved.blocks_from(0, 1).at(0)) {
        return testing::AssertionFailure()
               << "a fresh genesis-only chain in place of " << saved.block_count() << " stored blocks";
    }
    // Blocks may be missing only at the tip end. A different first height would mean that the
    // pruning horizon itself had moved.
    if (got.first_height != saved.first_height) return testing::AssertionFailure() << "another first height";
    // The size test must run first: std::equal with three iterators reads as many saved headers as
    // the loaded chain has, and would run past the end if that were more. The last condition asks
    // for a header for every height below the first stored block, so a cut may not reach into the
    // pruned part.
    if (got.headers.size() > saved.headers.size() ||
        !std::equal(got.headers.begin(), got.headers.end(), saved.headers.begin()) ||
        got.headers.size() < got.first_height) {
        return testing::AssertionFailure() << "other compact headers";
    }
    // The size is again compared first to keep std::equal inside the saved blocks. Comparing from
    // the front means that only blocks at the tip end can be missing.
    if (got.blocks.size() > saved.blocks.size() ||
        !std::equal(got.blocks.begin(), got.blocks.end(), saved.blocks.begin())) {
        return testing::AssertionFailure() << "blocks that differ from the saved ones";
    }
    // Matching blocks do not prove a matching state, so the unspent output root is computed from
    // the loaded state and compared with the tip header. The empty test guards back(), which is
    // undefined on an empty vector.
    if (!got.blocks.empty() && got.state.utxo_root() != got.blocks.back().header.utxo_root) {
        return testing::AssertionFailure() << "a state its tip header does not name";
    }
    return testing::AssertionSuccess();
}

// Each damage adds to exactly one counter, so the tests can see that the outcome they are about
// did occur.
struct Outcomes {
    std::size_t loaded = 0;
    std::size_t refused = 0;
};

// Saves the chain once, then gives each damage its own copy of that directory, so damages never
// add up and a result belongs to a single change. A load that succeeds goes to is_correct_prefix;
// a refusal has its message checked instead.
Outcomes damage_every_file(const consensus::Chain& chain) {
    TempDir saved;
    EXPECT_TRUE(ChainStore::save(saved.path(), chain));
    storage::StoreOptions quiet;
    quiet.log = [](storage::LogLevel, std::string_view, std::span<const storage::LogField>) {};

    Outcomes seen;
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(saved.path())) {
        if (entry.is_regular_file()) files.push_back(entry.path().filename().string());
    }
    // Directory iteration has no specified order; sorting makes the damages run in the same order
    // each time.
    std::sort(files.begin(), files.end());
    for (const std::string& file : files) {
        for (const Damage& d : damages_of(file, std::filesystem::file_size(saved / file))) {
            SCOPED_TRACE(d.what);
            TempDir dir;
            copy_dir(saved.path(), dir.path());
            apply(d, dir / file);
            const auto r = ChainStore::load_or_new_with_progress(dir.path(), types::NetworkId::Devnet, {}, quiet);
            if (r) {
                ++seen.loaded;
                EXPECT_TRUE(is_correct_prefix(*r, chain));
            } else {
                ++seen.refused;
                // A reverse search from position 0 can match only at the front, so the first test
                // below asks whether the message begins with a path inside this copy.
                const std::string message = r.error().message();
                // Every refusal starts with the file it is about; the tip
                // refusal names the record in its own text.
                const bool names_a_file = message.rfind(dir.path().string() + "/", 0) == 0 ||
                                          message.find(" — delete chain-meta.json") != std::string::npos;
                EXPECT_TRUE(names_a_file) << message;
                // Deleting the record of a pruned directory leaves it unloadable.
                if (chain.first_height != 0) {
                    EXPECT_EQ(message.find("delete chain-meta.json"), std::string::npos) << message;
                }
                // The expected number is that of the stored bodies, not of the chain's height, so
                // for a pruned chain it is what pruning kept rather than 14.
                if (d.kind == Damage::Kind::Delete && file == storage::codec::kBinaryFile) {
                    EXPECT_EQ(message, (dir / file).string() + " is missing or empty, but chain-meta.json expects " +
                                           std::to_string(chain.blocks.size()) +
                                           " blocks in it; restore the file or move the datadir aside to start a "
                                           "new chain");
                }
            }
        }
    }
    return seen;
}

TEST(DamagedDirectory, FullChainLoadsAsAPrefixOrIsRefused) {
    const consensus::Chain chain = storage_test::devnet_chain(kBlocks);
    const Outcomes seen = damage_every_file(chain);
    // Without these two counts the test would also pass if every load were refused, or if none
    // were.
    EXPECT_GT(seen.refused, 0u);
    EXPECT_GT(seen.loaded, 0u);
}

TEST(DamagedDirectory, PrunedChainLoadsAsAPrefixOrIsRefused) {
    consensus::Chain chain = storage_test::devnet_chain(kBlocks);
    ASSERT_TRUE(chain.prune_keep(5));
    // With a first height of 0 this would repeat the full-chain test, and the check on the advice
    // to delete the record would be skipped.
    ASSERT_GT(chain.first_height, 0u);
    const Outcomes seen = damage_every_file(chain);
    EXPECT_GT(seen.refused, 0u);
}

// The length of the first `records` records of a binary block file.
std::uint64_t record_boundary(const std::filesystem::path& file, std::size_t records) {
    const std::string bytes = read_text(file);
    std::uint64_t at = 0;
    // Walks from length field to length field and stops early when fewer than four bytes remain,
    // so asking for too many records gives the end of the last one. Body lengths are not compared
    // with the file size, so the file must be whole, as the freshly saved ones here are.
    for (std::size_t i = 0; i < records && at + 4 <= bytes.size(); ++i) {
        std::uint32_t n = 0;
        // The length is little-endian, so the bytes are taken from the highest down: 2c 01 00 00
        // gives 300 and the next record starts 304 bytes on. The cast to an unsigned byte prevents
        // sign extension for values from 0x80 up.
        for (int b = 3; b >= 0; --b) n = (n << 8) | static_cast<std::uint8_t>(bytes[at + static_cast<unsigned>(b)]);
        at += 4 + n;
    }
    return at;
}

// The damage that used to load a shorter chain or give misleading advice,
// each with the exact refusal: a full block file with fewer whole records
// than its record counts, and each record of a pruned directory.
TEST(DamagedDirectory, ExactRefusals) {
    const consensus::Chain full = storage_test::devnet_chain(kBlocks);
    consensus::Chain pruned = storage_test::devnet_chain(kBlocks);
    ASSERT_TRUE(pruned.prune_keep(5));
    // Two blocks shorter but pruned to the same number of bodies, so its block file has the right
    // count while its bodies start two heights lower.
    consensus::Chain older_pruned = storage_test::devnet_chain(kBlocks - 2);
    ASSERT_TRUE(older_pruned.prune_keep(5));

    // Block files of older saves.
    TempDir ten, older_pruned_dir;
    ASSERT_TRUE(ChainStore::save(ten.path(), storage_test::devnet_chain(10)));
    ASSERT_TRUE(ChainStore::save(older_pruned_dir.path(), older_pruned));

    const std::string pruned_refusal =
        ": pruned datadir failed the validation record. Stop the node and use corvantis-vevozev upgrade-pruned "
        "--datadir PATH --force. In Core, use the legacy pruned recovery confirmation when offered. Keep the wallet "
        "and the recovery backup.";
    const auto short_file = [](std::uint64_t holds) {
        return " holds " + std::to_string(holds) + " complete blocks, but chain-meta.json expects " +
               std::to_string(kBlocks) +
               " in it; blocks are written before their record, so they were lost after it was written: restore the "
               "file or move the datadir aside to start a new chain";
    };
    // Puts the hash of another block of the same chain in place of the tip, so the record still
    // holds a well-formed hash and only its meaning is wrong. The search must find the tip, or the
    // case would test an undamaged record.
    const auto other_tip = [](const std::filesystem::path& meta, const consensus::Chain& c) {
        std::string text = read_text(meta);
        const std::string tip = c.tip_hash().fmt();
        const auto at = text.find(tip);
        ASSERT_NE(at, std::string::npos);
        // NOLINTNEXTLINE(bugprone-unchecked-optional-access) the chain holds height 3.
        text.replace(at, tip.size(), c.hash_at(3)->fmt());
        write_text(meta, text);
    };
    const std::string blocks = storage::codec::kBinaryFile;
    const std::string meta = storage::kMetaFile;

    struct Case {
        const char* what;
        const consensus::Chain* chain;
        std::function<void(const TempDir&)> damage;
        std::string file;     // the file the refusal names; empty: the load succeeds
        // This text, not the file name, decides what is expected: empty means that the load must
        // succeed. With text but no file name, as in the full chain's wrong tip, the message is
        // compared without a path in front.
        std::string refusal;  // the text after the file's path
    };
    const std::vector<Case> cases = {
        {"full: block file cut at a record boundary", &full,
         [&](const TempDir& d) { std::filesystem::resize_file(d / blocks, record_boundary(d / blocks, 7)); }, blocks,
         short_file(7)},
        {"full: block file of an older save", &full,
         [&](const TempDir& d) {
             // The save has already written a block file here, so the copy needs leave to
             // overwrite. The result is ten whole records beside a record that expects 14.
             std::filesystem::copy_file(ten / blocks, d / blocks, std::filesystem::copy_options::overwrite_existing);
         },
         blocks, short_file(10)},
        {"full: torn tail past the committed records is cut back", &full,
         [&](const TempDir& d) {
             // Repeats the first 40 bytes of the file, which begin with a length field, so the
             // addition looks like an append that stopped partway. The load must still give all 14
             // blocks.
             const std::string bytes = read_text(d / blocks);
             write_text(d / blocks, bytes + bytes.substr(0, 40));
         },
         "", ""},
        {"full: recorded tip is another block", &full, [&](const TempDir& d) { other_tip(d / meta, full); }, "",
         "validation record points at tip " + full.hash_at(3)->fmt() + " but the stored blocks produce " +
             full.tip_hash().fmt() + " — delete chain-meta.json to force a full re-verification"},
        {"pruned: record deleted", &pruned, [&](const TempDir& d) { std::filesystem::remove(d / meta); }, meta,
         pruned_refusal},
        {"pruned: record cut short", &pruned,
         [&](const TempDir& d) { std::filesystem::resize_file(d / meta, std::filesystem::file_size(d / meta) / 2); },
         meta, pruned_refusal},
        {"pruned: recorded tip is another block", &pruned, [&](const TempDir& d) { other_tip(d / meta, pruned); }, meta,
         pruned_refusal},
        {"pruned: record and pruned files all lost", &pruned,
         [&](const TempDir& d) {
             // The block file stays behind, and its presence must lead to a refusal rather than to
             // a new chain.
             for (const char* f : {storage::kMetaFile, storage::kHeadersFile, storage::kHorizonFile}) {
                 std::filesystem::remove(d / f);
             }
         },
         meta, pruned_refusal},
        {"pruned: horizon changed", &pruned,
         [&](const TempDir& d) { write_text(d / storage::kHorizonFile, read_text(d / storage::kHorizonFile) + " "); },
         storage::kHorizonFile, pruned_refusal},
        {"pruned: headers cut short", &pruned,
         [&](const TempDir& d) {
             std::filesystem::resize_file(d / storage::kHeadersFile,
                                          std::filesystem::file_size(d / storage::kHeadersFile) - 1);
         },
         storage::kHeadersFile, pruned_refusal},
        {"pruned: block file cut at a record boundary", &pruned,
         [&](const TempDir& d) { std::filesystem::resize_file(d / blocks, record_boundary(d / blocks, 4)); }, blocks,
         pruned_refusal},
        // As long as the record it had: its bodies start below the horizon.
        {"pruned: block file of an older save", &pruned,
         [&](const TempDir& d) {
             std::filesystem::copy_file(older_pruned_dir / blocks, d / blocks,
                                        std::filesystem::copy_options::overwrite_existing);
         },
         blocks, ": stored block 0 failed revalidation: unexpected height"},
        {"pruned: installation id replaced", &pruned,
         [&](const TempDir& d) { write_text(d / storage::kInstallIdFile, std::string(32, 'a')); },
         storage::kInstallIdFile, pruned_refusal},
    };
    storage::StoreOptions quiet;
    quiet.log = [](storage::LogLevel, std::string_view, std::span<const storage::LogField>) {};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case damages its own freshly saved directory, so the order of the cases does not
        // matter.
        TempDir dir;
        ASSERT_TRUE(ChainStore::save(dir.path(), *c.chain));
        c.damage(dir);
        const auto r = ChainStore::load_or_new_with_progress(dir.path(), types::NetworkId::Devnet, {}, quiet);
        if (c.refusal.empty()) {
            ASSERT_TRUE(r) << r.error().message();
            // Stricter than the prefix rule of the tests above: where a load is expected, no block
            // may be missing.
            EXPECT_EQ(r->block_count(), c.chain->block_count());
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.file.empty() ? c.refusal : (dir / c.file).string() + c.refusal);
    }
}

// The readers of the chain files put the path in front of an operating
// system's or a stream's own text, which alone does not say which file.
TEST(ChainFileReaders, InputErrorsNameTheFile) {
    TempDir dir;
    const auto missing = dir / "gone";
    const auto not_utf8 = dir / "headers.jsonl";
    // The bytes 0xff and 0xfe never occur in valid UTF-8, so the reader must fail on the encoding
    // before the content matters.
    write_text(not_utf8, "\xff\xfe\n");
    const auto a_dir = dir / "a-directory";
    std::filesystem::create_directory(a_dir);
    struct Case {
        const char* what;
        std::string message;
        std::string expected;
    };
    // Generic because the readers return different result types. A load that wrongly succeeds
    // becomes the word "loaded" and shows up as a plain mismatch, without asking a successful
    // result for its error.
    const auto message_of = [](const auto& r) { return r ? std::string("loaded") : r.error().message(); };
    const std::vector<Case> cases = {
        {"block file missing", message_of(storage::codec::read_block_file(missing, storage::codec::Format::Binary)),
         missing.string() + ": No such file or directory (os error 2)"},
        {"headers missing", message_of(storage::load_jsonl_headers(missing)),
         missing.string() + ": No such file or directory (os error 2)"},
        {"horizon missing", message_of(storage::load_horizon_file(missing)),
         missing.string() + ": No such file or directory (os error 2)"},
        {"headers not UTF-8", message_of(storage::load_jsonl_headers(not_utf8)),
         not_utf8.string() + ": stream did not contain valid UTF-8"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.message, c.expected) << c.what;
    // A data directory that cannot be made: below a regular file.
    storage::StoreOptions quiet;
    quiet.log = [](storage::LogLevel, std::string_view, std::span<const storage::LogField>) {};
    const auto below_a_file = not_utf8 / "datadir";
    const std::string no_dir =
        message_of(ChainStore::load_or_new_with_progress(below_a_file, types::NetworkId::Devnet, {}, quiet));
    EXPECT_EQ(no_dir.rfind(below_a_file.string() + ": ", 0), 0u) << no_dir;
    // Error 20 is ENOTDIR on Linux: a parent in the path is a regular file. The wording between
    // path and number is left open.
    EXPECT_NE(no_dir.find("(os error 20)"), std::string::npos) << no_dir;
    // A directory in a file's place is refused with its path too.
    const std::string in_place = message_of(storage::load_horizon_file(a_dir));
    EXPECT_NE(in_place.find(a_dir.string()), std::string::npos) << in_place;
}

}  // namespace
