// A save written from a chain's tail must leave exactly the files that
// writing every file anew leaves: that rewrite is the oracle. Each case
// saves one sequence of chains three ways (rewritten, saved whole, saved
// from a tail) into directories that share an installation identity and
// compares every file after every save.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "storage/chain_fixture.h"
#include "storage/chain_store.h"
#include "storage/codec.h"
#include "storage/datadir.h"
#include "storage/meta.h"
#include "storage/temp_dir.h"

namespace {

using storage::ChainStore;
using storage::ChainTail;
using storage_test::TempDir;

storage::StoreOptions quiet() {
    storage::StoreOptions o;
    o.log = [](storage::LogLevel, std::string_view, std::span<const storage::LogField>) {};
    return o;
}

std::map<std::string, std::string> files_of(const std::filesystem::path& dir) {
    std::map<std::string, std::string> out;
    if (!std::filesystem::exists(dir)) return out;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(entry.path(), std::ios::binary);
        out[entry.path().filename().string()] =
            std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return out;
}

// The lowest height at which two full chains differ.
std::uint64_t fork_of(const consensus::Chain& a, const consensus::Chain& b) {
    std::uint64_t h = 0;
    while (h < a.block_count() && h < b.block_count() && a.hash_at(h) == b.hash_at(h)) ++h;
    return h;
}

struct Step {
    consensus::Chain chain;
    // Where the tail starts, against the chain saved before: at the fork
    // (0), that many blocks lower (< 0), or that many higher (> 0).
    int shift = 0;
    bool whole_needed = false;  // the tail cannot carry the save
};

struct Case {
    const char* name;
    std::vector<Step> steps;
};

std::vector<Case> cases() {
    const auto blocks = storage_test::devnet_blocks(20);
    auto prefix = [&](std::size_t n) { return storage_test::chain_from(std::span(blocks).first(n)); };
    auto fork = prefix(9);
    storage_test::Miner other;
    other.skew = 5;
    other.extend(fork, 5);
    auto fork_more = fork;
    other.extend(fork_more, 2);

    std::vector<Case> out;
    out.push_back({"first save, then one block at a time", {{prefix(0)}, {prefix(1)}, {prefix(2)}, {prefix(3)}}});
    out.push_back({"pages", {{prefix(4)}, {prefix(10)}, {prefix(20)}}});
    out.push_back({"unchanged", {{prefix(6)}, {prefix(6)}, {prefix(6)}}});
    out.push_back({"a tail reaching further back than needed", {{prefix(8)}, {prefix(12), -3}, {prefix(12), -12}}});
    out.push_back({"a tail starting above the files", {{prefix(5)}, {prefix(12), 2, true}, {prefix(14)}}});
    out.push_back({"a first save from a tail above the genesis", {{prefix(6), 3, true}, {prefix(7)}}});
    auto rival = storage_test::fresh_chain();
    other.extend(rival, 4);
    // A fork above the genesis cuts the block file back to it.
    out.push_back({"reorganisations", {{prefix(12)}, {fork}, {fork_more}, {prefix(20)}}});
    out.push_back({"a reorganisation to a shorter chain", {{prefix(16)}, {fork}}});
    out.push_back({"a chain cut back to a prefix", {{prefix(4)}, {fork}, {prefix(3)}}});
    out.push_back({"a reorganisation from the genesis", {{prefix(6)}, {rival}, {prefix(2)}}});
    // A tail that starts above the fork cannot cut the file back.
    out.push_back({"a tail above the fork", {{prefix(12)}, {fork, 2, true}, {prefix(16)}}});
    out.push_back({"a tail from the fork's parent", {{prefix(12)}, {fork, -1}, {prefix(13), -4}}});
    return out;
}

TEST(TailSave, WritesTheFilesAWholeSaveWrites) {
    for (const Case& c : cases()) {
        TempDir oracle;
        TempDir whole;
        TempDir tail;
        const auto o = oracle / "d";
        const auto a = whole / "d";
        const auto b = tail / "d";
        for (const auto& d : {o, a, b}) std::filesystem::create_directories(d);
        (void)ChainStore::install_id(o);
        std::filesystem::copy_file(o / storage::kInstallIdFile, a / storage::kInstallIdFile);
        std::filesystem::copy_file(o / storage::kInstallIdFile, b / storage::kInstallIdFile);
        std::optional<consensus::Chain> saved;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& s = c.steps[i];
            const std::string where = std::string(c.name) + ", step " + std::to_string(i);
            const std::int64_t at = static_cast<std::int64_t>(saved ? fork_of(*saved, s.chain) : 0) + s.shift;
            const auto before = files_of(b);
            ASSERT_TRUE(ChainStore::rewrite_all(o, s.chain, quiet())) << where;
            ASSERT_TRUE(ChainStore::save(a, s.chain, quiet())) << where;
            const ChainTail t = ChainTail::of(s.chain, static_cast<std::uint64_t>(std::max<std::int64_t>(at, 0)));
            auto wrote = ChainStore::save_tail(b, t, quiet());
            ASSERT_TRUE(wrote) << where << ": " << wrote.error().message();
            EXPECT_EQ(*wrote, !s.whole_needed) << where;
            if (!*wrote) {
                EXPECT_EQ(files_of(b), before) << where << ": a tail that could not be written changed the files";
                ASSERT_TRUE(ChainStore::save(b, s.chain, quiet())) << where;
            }
            EXPECT_EQ(files_of(o), files_of(a)) << where;
            EXPECT_EQ(files_of(o), files_of(b)) << where;
            saved = s.chain;
        }
        const auto loaded = ChainStore::load_or_new_with_progress(b, types::NetworkId::Devnet, {}, quiet());
        ASSERT_TRUE(loaded) << c.name;
        EXPECT_EQ(loaded->tip_hash(), c.steps.back().chain.tip_hash()) << c.name;
    }
}

// The tail of a chain holds its blocks from the height asked for, and the
// id below them; a height past the tip gives an empty tail at the tip.
TEST(TailSave, TakesTheBlocksFromTheHeightAsked) {
    const auto chain = storage_test::devnet_chain(6);
    struct Row {
        std::uint64_t first;
        std::uint64_t want_first;
        std::size_t blocks;
    };
    for (const Row& r : {Row{0, 0, 6}, Row{4, 4, 2}, Row{6, 6, 0}, Row{9, 6, 0}}) {
        const ChainTail t = ChainTail::of(chain, r.first);
        EXPECT_EQ(t.first, r.want_first) << r.first;
        ASSERT_EQ(t.blocks.size(), r.blocks) << r.first;
        EXPECT_EQ(t.block_count, 6u);
        EXPECT_EQ(t.tip, chain.tip_hash());
        if (t.first > 0) {
            EXPECT_EQ(t.below, *chain.hash_at(t.first - 1)) << r.first;
        }
        if (!t.blocks.empty()) {
            EXPECT_EQ(t.blocks.front().header.height, t.first) << r.first;
        }
    }
}

}  // namespace
