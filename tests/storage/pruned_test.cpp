/*
 * Checks how a pruned chain is kept on disk: the remaining bodies in blocks.bin, the compact
 * headers in headers.jsonl, the state just below the first body in utxo-horizon.json, and
 * chain-meta.json as the record that ties them together. The first tests take the header and
 * horizon formats alone; the later ones save a chain, change the directory and load it again. One
 * rule links the heights: with the first stored body at h, the horizon is at h - 1 and h headers
 * come before that body.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "consensus/replay.h"
#include "crypto/hash.h"
#include "crypto/tags.h"
#include "ledger/state_fingerprint.h"
#include "storage/chain_fixture.h"
#include "storage/chain_store.h"
#include "storage/horizon.h"
#include "storage/temp_dir.h"

namespace {

using storage::ChainStore;
using storage::StorageError;
using storage_test::read_text;
using storage_test::TempDir;
using storage_test::write_text;
using types::NetworkId;

constexpr NetworkId kDevnet = NetworkId::Devnet;

// Loads for devnet without a progress callback and with the log dropped. The result is returned as
// it is, so that callers can look at either the chain or the error.
types::Result<consensus::Chain, StorageError> load(const std::filesystem::path& dir) {
    storage::StoreOptions quiet;
    quiet.log = [](storage::LogLevel, std::string_view, std::span<const storage::LogField>) {};
    return ChainStore::load_or_new_with_progress(dir, kDevnet, {}, quiet);
}

// Builds a chain and folds all but the last bodies into the horizon: 6 blocks with 2 kept leave
// bodies 4 and 5 and a horizon at height 3. EXPECT_TRUE is used because the ASSERT macros only
// work in functions that return void.
consensus::Chain pruned_chain(std::size_t blocks, std::uint64_t keep) {
    auto chain = storage_test::devnet_chain(blocks);
    EXPECT_TRUE(chain.prune_keep(keep));
    return chain;
}

// Meant for pruned chains only: the ASSERT fails if either has no horizon and returns before the
// horizons are dereferenced. It leaves just this helper, so the calling test goes on. The two
// states are compared by fingerprint.
void expect_same(const consensus::Chain& a, const consensus::Chain& b) {
    EXPECT_EQ(a.headers, b.headers);
    EXPECT_EQ(a.blocks, b.blocks);
    EXPECT_EQ(a.first_height, b.first_height);
    EXPECT_EQ(a.total_work, b.total_work);
    EXPECT_EQ(a.horizon_work, b.horizon_work);
    ASSERT_TRUE(a.horizon && b.horizon);
    EXPECT_EQ(ledger::state_fingerprint::state_fingerprint(*a.horizon),
              ledger::state_fingerprint::state_fingerprint(*b.horizon));
    EXPECT_EQ(ledger::state_fingerprint::state_fingerprint(a.state),
              ledger::state_fingerprint::state_fingerprint(b.state));
    EXPECT_EQ(a.state.utxo_root(), b.state.utxo_root());
}

// Rewrites one member of the stored record, as a tampering user would.
void patch_record(const std::filesystem::path& dir, void (*edit)(storage::ChainMeta&)) {
    // The record is read, edited and serialized again, so only the chosen member differs from what
    // the store wrote. The other files stay as they are and may now contradict it.
    auto meta = ChainStore::read_meta(dir);
    ASSERT_TRUE(meta);
    edit(*meta);
    write_text(dir / "chain-meta.json", meta->serialize());
}

// --- the two files -----------------------------------------------------------------

TEST(HeadersFile, RoundTripsAndReadsLinesAsWritten) {
    TempDir tmp;
    const auto chain = storage_test::devnet_chain(4);
    ASSERT_TRUE(ChainStore::write_headers(tmp.path(), chain.headers));
    EXPECT_FALSE(std::filesystem::exists(tmp / "headers.jsonl.tmp"));
    const std::string text = read_text(tmp / "headers.jsonl");
    // Four headers make four lines, each closed by a line feed, the last one included.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);
    EXPECT_EQ(storage::load_jsonl_headers(tmp / "headers.jsonl").value(), chain.headers);

    // Blank lines, CRLF, a final line without its feed, positional form, extra key.
    const std::string l0 = text.substr(0, text.find('\n'));
    // Cuts out the second line: it starts one past the first line feed, and its length is the next
    // feed's position minus that start.
    std::string l1 = text.substr(l0.size() + 1, text.find('\n', l0.size() + 1) - l0.size() - 1);
    // Position 1 is just behind the opening brace, so the unknown member comes first in the
    // object.
    l1.insert(1, "\"unknown\":{\"deep\":[1,2]},");
    // The first header ends in CRLF, an empty line and one of white space follow, and the second
    // header has no feed at all. Exactly these two headers must come out.
    write_text(tmp / "h", l0 + "\r\n\n \t \n" + l1);
    const auto read = storage::load_jsonl_headers(tmp / "h");
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, std::vector<consensus::CompactHeader>(chain.headers.begin(), chain.headers.begin() + 2));

    write_text(tmp / "h", l0 + "\n\n{\"height\":1}\n");
    const auto bad = storage::load_jsonl_headers(tmp / "h");
    ASSERT_FALSE(bad);
    // rfind with start 0 can match only at the very beginning, so this tests for a prefix and
    // leaves open what follows it.
    EXPECT_EQ(bad.error().message().rfind("header 2 is corrupt: missing field `hash`", 0), 0u) << bad.error().message();

    // C3 opens a two-byte UTF-8 sequence that 28 cannot continue. Bad encoding counts as a read
    // error, not as a corrupt header.
    write_text(tmp / "h", l0 + "\n\xC3\x28\n");
    EXPECT_EQ(storage::load_jsonl_headers(tmp / "h").error().kind, StorageError::Kind::Io);

    // An empty list replaces the earlier file with an empty one, and that reads back as no
    // headers, not as an error.
    ASSERT_TRUE(ChainStore::write_headers(tmp.path(), {}));
    EXPECT_EQ(read_text(tmp / "headers.jsonl"), "");
    EXPECT_TRUE(storage::load_jsonl_headers(tmp / "headers.jsonl").value().empty());
}

TEST(HeadersFile, TheFingerprintCoversCountAndEveryField) {
    // With no headers the hash covers just the count, eight bytes that are all zero.
    const std::uint8_t zero[8] = {};
    EXPECT_EQ(storage::compact_headers_fingerprint({}),
              crypto::hash_multi(crypto::tags::LOCAL_COMPACT_HEADERS, {crypto::ByteView(zero, 8)}));
    const auto chain = storage_test::devnet_chain(3);
    const auto base = storage::compact_headers_fingerprint(chain.headers);
    // Work on copies, so each change is compared with the same base: first one field of one
    // header, then the number of headers.
    auto changed = chain.headers;
    changed[1].difficulty += 1;
    EXPECT_NE(storage::compact_headers_fingerprint(changed), base);
    changed = chain.headers;
    changed.pop_back();
    EXPECT_NE(storage::compact_headers_fingerprint(changed), base);
    // The bound itself is left out: 2 keeps the headers of heights 0 and 1.
    EXPECT_EQ(ChainStore::keep_headers_below(chain.headers, 2),
              std::vector<consensus::CompactHeader>(chain.headers.begin(), chain.headers.begin() + 2));
}

TEST(HorizonFile, RoundTripsToTheSameFingerprint) {
    TempDir tmp;
    const auto chain = pruned_chain(6, 2);
    ASSERT_TRUE(ChainStore::write_horizon(tmp.path(), chain));
    const std::string text = read_text(tmp / "utxo-horizon.json");
    // 6 blocks with 2 kept put the first body at 4 and so the horizon at 3. The file is compact,
    // with no spaces and no final line feed.
    EXPECT_EQ(text.rfind("{\"height\":3,\"minted\":", 0), 0u) << text;
    EXPECT_EQ(text.find(' '), std::string::npos);
    EXPECT_NE(text.back(), '\n');
    const auto back = storage::load_horizon_file(tmp / "utxo-horizon.json");
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(ledger::state_fingerprint::state_fingerprint(*back),
              ledger::state_fingerprint::state_fingerprint(*chain.horizon));
    EXPECT_EQ(back->binding_fork_height, 500'000u);  // mainnet's until a caller adopts it

    // A chain that was never pruned has no horizon to write. The refusal must come before the file
    // is touched, so the earlier text has to be still there.
    const auto without = storage_test::devnet_chain(2);
    const auto r = ChainStore::write_horizon(tmp.path(), without);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "pruned chain is missing its UTXO horizon");
    EXPECT_EQ(read_text(tmp / "utxo-horizon.json"), text);
}

TEST(HorizonFile, RefusesMalformedRecordsWithTheirOwnTexts) {
    const std::string h64(64, 'a');
    // One unspent entry as JSON. The two hex texts go in unchecked, so that the rows below can
    // pass bad ones.
    auto entry = [&](const std::string& commit, const std::string& pk) {
        return "{\"commit\":\"" + commit + "\",\"output_pk\":\"" + pk + "\",\"height\":1,\"is_coinbase\":true}";
    };
    // A full horizon record around a given kernel sum and a given list of entries, the two parts
    // that the rows vary.
    auto file = [&](const std::string& kernel_sum, const std::string& utxos) {
        return "{\"height\":1,\"minted\":2,\"burned\":0,\"tx_count\":1,\"coinbase_maturity\":10,\"kernel_sum\":\"" +
               kernel_sum + "\",\"kernel_count\":1,\"utxos\":[" + utxos + "]}";
    };
    struct Case {
        const char* why;
        std::string text;
        std::string error;  // the start of the message
    };
    // In the row "entries first" both the commitment and the kernel sum are bad, and the error
    // shows that entries are decoded before the sum. The prefixed sum has the right length of 64,
    // so it is the "0x" that must be refused.
    const std::vector<Case> cases = {
        {"short commit", file(h64, entry(std::string(63, 'a'), h64)), "bad commit in horizon"},
        {"bad key", file(h64, entry(h64, "zz" + std::string(62, 'a'))), "bad output_pk in horizon"},
        {"prefixed kernel sum", file("0x" + std::string(62, 'a'), entry(h64, h64)), "bad kernel_sum in horizon"},
        {"entries first", file("0x", entry("1", h64)), "bad commit in horizon"},
        {"second value", file(h64, "") + " {}", "utxo-horizon.json is corrupt: trailing characters"},
        {"no utxos",
         "{\"height\":1,\"minted\":2,\"burned\":0,\"tx_count\":1,\"coinbase_maturity\":10,\"kernel_sum\":\"" + h64 +
             "\",\"kernel_count\":1}",
         "utxo-horizon.json is corrupt: missing field `utxos`"},
        {"repeated key", "{\"height\":1,\"height\":1}", "utxo-horizon.json is corrupt: duplicate field `height`"},
    };
    for (const Case& c : cases) {
        const auto r = storage::parse_horizon(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(c.text.data()), c.text.size()));
        ASSERT_FALSE(r) << c.why;
        EXPECT_EQ(r.error().message().rfind(c.error, 0), 0u) << c.why << ": " << r.error().message();
    }

    // Upper case reads as lower case; a repeated commitment keeps its first entry.
    const std::string first = entry(std::string(64, 'B'), std::string(64, 'c'));
    // The same commitment as the first entry once case is ignored, but with height 9 instead of 1,
    // so the height checked below tells which of the two was kept.
    const std::string second = "{\"commit\":\"" + std::string(64, 'b') + "\",\"output_pk\":\"" + h64 +
                               "\",\"height\":9,\"is_coinbase\":false}";
    // The positional form, in the member order that the object form uses: height 1, minted 2,
    // burned 0, one transaction, maturity 10, the kernel sum, one kernel and the entries.
    const std::string text = "[1,2,0,1,10,\"" + std::string(64, 'D') + "\",1,[" + first + "," + second + "]]";
    const auto r = storage::parse_horizon(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->utxo.size(), 1u);
    EXPECT_EQ(r->utxo.entries().begin()->second.height, 1u);
    // The first two digits "DD" make the first byte, 0xDD.
    EXPECT_EQ(r->kernels.sum[0], 0xDD);
}

// --- a pruned chain in its directory ----------------------------------------------------

TEST(PrunedChain, RoundTripsThroughAppendsAndAMovedHorizon) {
    TempDir tmp;
    const auto blocks = storage_test::devnet_blocks(30);
    // Starts with 26 of the 30 blocks; the other four are applied later, two at a time, between
    // saves.
    auto chain = storage_test::chain_from(std::span(blocks).first(26));
    // 26 blocks with 8 kept leave bodies 18 to 25 and a horizon at 17.
    ASSERT_TRUE(chain.prune_keep(8));
    ASSERT_TRUE(ChainStore::save(tmp.path(), chain));
    EXPECT_TRUE(ChainStore::is_own_file_trusted(tmp.path()));
    auto back = load(tmp.path());
    ASSERT_TRUE(back) << back.error().message();
    expect_same(*back, chain);

    // New blocks are appended behind the committed bodies.
    const std::string before = read_text(tmp / "blocks.bin");
    // The chain grows to 28 blocks without pruning, so the first stored height stays 18 and the
    // bodies already on disk can stay where they are.
    for (std::size_t i = 26; i < 28; ++i) ASSERT_TRUE(consensus::apply_block_from_own_disk(chain, blocks[i]));
    ASSERT_TRUE(ChainStore::save(tmp.path(), chain));
    // The old file must be an exact prefix of the new one; a rewrite that moved or changed earlier
    // bytes would fail here.
    EXPECT_EQ(read_text(tmp / "blocks.bin").substr(0, before.size()), before);
    expect_same(load(tmp.path()).value(), chain);

    // Pruning further moves the first stored height: the bodies are rewritten.
    for (std::size_t i = 28; i < 30; ++i) ASSERT_TRUE(consensus::apply_block_from_own_disk(chain, blocks[i]));
    ASSERT_TRUE(chain.prune_keep(5));
    ASSERT_TRUE(ChainStore::save(tmp.path(), chain));
    const auto meta = ChainStore::read_meta(tmp.path()).value();
    // 30 blocks with 5 kept: the first body is now 30 - 5 = 25, up from 18.
    EXPECT_EQ(meta.first_height, 25u);
    EXPECT_TRUE(meta.pruned);
    EXPECT_FALSE(meta.validated_headers_fingerprint.empty());
    expect_same(load(tmp.path()).value(), chain);
    // A save stages these files under a ".tmp" name, and none of those names may remain once it is
    // done.
    for (const char* staged : {"blocks.bin.tmp", "headers.jsonl.tmp", "utxo-horizon.json.tmp"}) {
        EXPECT_FALSE(std::filesystem::exists(tmp / staged)) << staged;
    }
}

TEST(PrunedChain, EveryBodyPrunedIsStillTrusted) {
    TempDir tmp;
    auto chain = pruned_chain(6, 1);
    // Fold the last body too: a chain that holds compact headers only.
    chain.horizon = chain.state;
    // These members have to move together with the horizon state. The horizon now stands at the
    // tip and carries the whole work, the first stored height is 6, one past the last block, and
    // no bodies are left.
    chain.horizon_work = chain.total_work;
    chain.first_height = chain.block_count();
    chain.blocks.clear();
    ASSERT_TRUE(ChainStore::save(tmp.path(), chain));
    // The file has to exist even with no bodies in it, since file_size throws for a missing one.
    // Its size of 0 must still pass the trust check.
    EXPECT_EQ(std::filesystem::file_size(tmp / "blocks.bin"), 0u);
    EXPECT_TRUE(ChainStore::is_own_file_trusted(tmp.path()));
    const auto back = load(tmp.path());
    ASSERT_TRUE(back) << back.error().message();
    // No body is left to take the tip from, so its hash has to come from the compact headers.
    EXPECT_EQ(back->tip_hash(), chain.tip_hash());
    EXPECT_EQ(back->block_count(), 6u);
}

TEST(PrunedChain, RefusalsNameWhatDoesNotFit) {
    const auto chain = pruned_chain(12, 4);  // first height 8
    struct Case {
        const char* why;
        void (*tamper)(const std::filesystem::path&);
        const char* file;  // the one the refusal names first, if any
        std::string error;
    };
    // Each row breaks one link between the files. With first_height 9 the horizon is expected at 8
    // but is still at 7. With a count of 13 the 8 headers and 4 bodies give just 12. The first row
    // changes the installation id, and the load must then refuse the directory instead of trusting
    // it.
    const Case cases[] = {
        {"another installation", [](const std::filesystem::path& d) { write_text(d / "install-id", "other"); },
         "install-id",
         "pruned datadir failed the validation record. Stop the node and use corvantis-vevozev upgrade-pruned "
         "--datadir PATH --force. In Core, use the legacy pruned recovery confirmation when offered. Keep the wallet "
         "and the recovery backup."},
        {"first height zero",
         [](const std::filesystem::path& d) { patch_record(d, [](storage::ChainMeta& m) { m.first_height = 0; }); },
         "chain-meta.json", "pruned datadir has first_height 0"},
        {"first height moved",
         [](const std::filesystem::path& d) { patch_record(d, [](storage::ChainMeta& m) { m.first_height = 9; }); },
         "utxo-horizon.json", "UTXO horizon is at height 7, expected 8 for first stored body 9"},
        {"count differs",
         [](const std::filesystem::path& d) { patch_record(d, [](storage::ChainMeta& m) { m.block_count = 13; }); }, "",
         "pruned chain rebuilt to 12 blocks, meta says 13"},
        {"short header file",
         [](const std::filesystem::path& d) {
             auto headers = storage::load_jsonl_headers(d / "headers.jsonl").value();
             // Header 3 lies below the first body at 8, so the prefix shrinks from 8 headers to 7.
             headers.erase(headers.begin() + 3);
             ASSERT_TRUE(ChainStore::write_headers(d, headers));
             // The fingerprint and size are taken from the shortened file and put into the record.
             // Otherwise the trust check would refuse first and the length check would not be
             // reached.
             const auto fp = storage::compact_headers_fingerprint(headers).fmt();
             const auto size = std::filesystem::file_size(d / "headers.jsonl");
             auto meta = ChainStore::read_meta(d).value();
             meta.validated_headers_fingerprint = fp;
             meta.validated_headers_bytes = size;
             write_text(d / "chain-meta.json", meta.serialize());
         },
         "headers.jsonl", "headers.jsonl prefix is 7 long, prune horizon is 8"},
    };
    for (const Case& c : cases) {
        TempDir tmp;
        // Each row starts from a newly saved directory, so one row's damage cannot cause the
        // refusal of the next.
        ASSERT_TRUE(ChainStore::save(tmp.path(), chain));
        c.tamper(tmp.path());
        const auto r = load(tmp.path());
        ASSERT_FALSE(r) << c.why;
        const std::string file = *c.file == '\0' ? "" : (tmp / c.file).string() + ": ";
        EXPECT_EQ(r.error().message(), file + c.error) << c.why;
    }
}

// A pruned directory written before the fingerprints existed is trusted
// once more, replayed on trust and given a full record.
TEST(PrunedChain, ALegacyDirectoryIsMigratedOnceInPlace) {
    const auto chain = pruned_chain(12, 4);
    // Saves a current directory and then cuts the two fingerprints out of its record. The byte
    // counts stay, and they are what the older form has to go by.
    auto make_legacy = [&](const std::filesystem::path& dir) {
        ASSERT_TRUE(ChainStore::save(dir, chain));
        std::string text = read_text(dir / "chain-meta.json");
        // Each key starts with the comma and line break before it, so cutting it out leaves valid
        // JSON even when it was the last member.
        for (const char* key : {",\n  \"validated_horizon_fingerprint\"", ",\n  \"validated_headers_fingerprint\""}) {
            const auto at = text.find(key);
            ASSERT_NE(at, std::string::npos);
            // The colon plus 3 skips the colon, a space and the opening quote, so the search finds
            // the closing quote. Adding 1 takes that quote in as well, and subtracting at gives
            // the length to erase.
            text.erase(at, text.find('"', text.find(':', at) + 3) + 1 - at);
        }
        write_text(dir / "chain-meta.json", text);
    };
    TempDir tmp;
    make_legacy(tmp.path());
    // Without fingerprints the directory is not trusted outright, but it is a candidate for
    // migration. Asking for another network rules that out.
    EXPECT_FALSE(ChainStore::is_own_file_trusted(tmp.path()));
    EXPECT_TRUE(ChainStore::legacy_pruned_migration_candidate(tmp.path(), kDevnet));
    EXPECT_TRUE(ChainStore::legacy_pruned_recovery_required(tmp.path(), kDevnet));
    EXPECT_FALSE(ChainStore::legacy_pruned_migration_candidate(tmp.path(), NetworkId::Testnet));

    std::vector<std::string> logged;
    storage::StoreOptions options;
    // Keeps each message with its first field as "key=value", so the one expected entry ends in
    // "blocks=12" and a second log line would fail the comparison.
    options.log = [&](storage::LogLevel, std::string_view m, std::span<const storage::LogField> f) {
        logged.push_back(std::string(m) + (f.empty() ? "" : " " + f[0].key + "=" + f[0].value));
    };
    auto migrated = ChainStore::load_or_new_with_progress(tmp.path(), kDevnet, {}, options);
    ASSERT_TRUE(migrated) << migrated.error().message();
    expect_same(*migrated, chain);
    EXPECT_EQ(logged, std::vector<std::string>{
                          "Migrated local 1.1.x pruned validation record in place; historical local trust retained "
                          "blocks=12"});
    // The migration has put the fingerprints back into the record, so the directory is now trusted
    // in the ordinary way and does not qualify again.
    EXPECT_FALSE(ChainStore::legacy_pruned_migration_candidate(tmp.path(), kDevnet));
    EXPECT_FALSE(ChainStore::legacy_pruned_recovery_required(tmp.path(), kDevnet));
    EXPECT_TRUE(ChainStore::is_own_file_trusted(tmp.path()));

    // A header line above the horizon that the replayed blocks contradict
    // (same size, so the directory still looks like a candidate).
    TempDir altered;
    make_legacy(altered.path());
    std::string headers = read_text(altered / "headers.jsonl");
    // The last match belongs to header 11. It lies above the horizon, so there is a replayed block
    // to compare it with.
    const auto last_line = headers.rfind("\"timestamp_unix\":");
    ASSERT_NE(last_line, std::string::npos);
    // The key with its quotes and colon is 17 characters long, so offset 20 is the fourth digit of
    // the timestamp.
    char& digit = headers[last_line + 20];
    // A 9 becomes 8 instead of 10, so the number keeps its length and the file its size.
    digit = digit == '9' ? '8' : static_cast<char>(digit + 1);
    write_text(altered / "headers.jsonl", headers);
    // The candidate check does not notice the changed digit; the difference comes out only when
    // the headers are compared after the replay.
    ASSERT_TRUE(ChainStore::legacy_pruned_migration_candidate(altered.path(), kDevnet));
    const auto differ = load(altered.path());
    ASSERT_FALSE(differ);
    EXPECT_EQ(differ.error().message(), "legacy compact headers differ after replay");

    // A file damaged while the blocks replay (same size, so the directory is
    // still a candidate): its reader's own error ends the load.
    struct Damage {
        const char* file;
        std::string error;  // the start of the message
    };
    const Damage damages[] = {
        {"headers.jsonl", "header 0 is corrupt: "},
        {"utxo-horizon.json", "utxo-horizon.json is corrupt: "},
    };
    for (const Damage& d : damages) {
        TempDir damaged;
        make_legacy(damaged.path());
        const auto path = damaged / d.file;
        // The progress callback runs during the replay, after the directory was accepted as a
        // candidate and before the damaged file is read for the last time. It may run more than
        // once, since writing the same 'x' again changes nothing. Replacing the first character
        // makes the JSON invalid and keeps the size.
        const storage::LoadProgress damage = [&](std::uint64_t, std::uint64_t) {
            std::string text = read_text(path);
            text[0] = 'x';
            write_text(path, text);
        };
        storage::StoreOptions quiet;
        quiet.log = [](storage::LogLevel, std::string_view, std::span<const storage::LogField>) {};
        const auto r = ChainStore::load_or_new_with_progress(damaged.path(), kDevnet, damage, quiet);
        ASSERT_FALSE(r) << d.file;
        // The path comes in front of the reader's message. This is again a prefix test, as the
        // rest depends on the JSON parser.
        EXPECT_EQ(r.error().message().rfind((damaged / d.file).string() + ": " + d.error, 0), 0u)
            << d.file << ": " << r.error().message();
    }

    TempDir staged;
    make_legacy(staged.path());
    // A file that already stands at the staging path of the record stops the migration with an
    // error; it is not overwritten.
    write_text(staged / "chain-meta.json.tmp", "");
    const auto r = load(staged.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "legacy migration metadata staging path already exists");

    // Started from a checkpoint: never a migration candidate.
    TempDir from_checkpoint;
    make_legacy(from_checkpoint.path());
    // The link leads nowhere, so a check that follows links would take the checkpoint file for
    // absent. The directory entry alone must count.
    std::filesystem::create_symlink(from_checkpoint / "nowhere", from_checkpoint / "checkpoint-wallet-v3.bin");
    EXPECT_TRUE(ChainStore::checkpoint_counts_unknown(from_checkpoint.path()));
    EXPECT_FALSE(ChainStore::legacy_pruned_migration_candidate(from_checkpoint.path(), kDevnet));
}

}  // namespace
