// A save interrupted at any instant must leave a directory that loads at the
// state before the save or at the state after it; a save that cuts the block
// file back after a reorganisation may also leave the part both chains
// share, which it commits first.
//
// Two harnesses: a seam that stops a save at each of its file operations in
// turn (every operation after the chosen one fails too, as after a crash, or
// only the chosen one fails and the save's own cleanup runs), and child
// processes that mine and save and are killed with SIGKILL at random moments.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "consensus/replay.h"
#include "storage/chain_fixture.h"
#include "storage/chain_store.h"
#include "storage/datadir.h"
#include "storage/temp_dir.h"

namespace {

using storage::ChainStore;
using storage_test::TempDir;
using types::NetworkId;

constexpr NetworkId kDevnet = NetworkId::Devnet;

storage::StoreOptions quiet() {
    storage::StoreOptions o;
    o.log = [](storage::LogLevel, std::string_view, std::span<const storage::LogField>) {};
    return o;
}

types::Result<consensus::Chain, storage::StorageError> load(const std::filesystem::path& dir) {
    return ChainStore::load_or_new_with_progress(dir, kDevnet, {}, quiet());
}

struct Scenario {
    const char* name;
    std::optional<consensus::Chain> before;  // none: an empty directory
    consensus::Chain after;
    bool cuts = false;  // the block file is cut back to the shared part
};

// The number of blocks two full chains share from the genesis.
std::uint64_t shared_of(const consensus::Chain& a, const consensus::Chain& b) {
    std::uint64_t h = 0;
    while (h < a.block_count() && h < b.block_count() && a.hash_at(h) == b.hash_at(h)) ++h;
    return h;
}

// A save of the whole chain, or of its tail from where it parts from the
// chain before (both chains full).
enum class Saving : std::uint8_t { whole, tail };

types::Result<void, storage::StorageError> save_as(Saving how, const std::filesystem::path& dir, const Scenario& s,
                                                   const storage::StoreOptions& options) {
    if (how == Saving::whole) return ChainStore::save(dir, s.after, options);
    const std::uint64_t from = s.before ? shared_of(*s.before, s.after) : 0;
    auto wrote = ChainStore::save_tail(dir, storage::ChainTail::of(s.after, from), options);
    if (!wrote) return types::fail(std::move(wrote).error());
    EXPECT_TRUE(*wrote) << s.name << ": the tail could not carry the save";
    return {};
}

consensus::Chain pruned(consensus::Chain chain, std::uint64_t keep) {
    EXPECT_TRUE(chain.prune_keep(keep));
    return chain;
}

std::vector<Scenario> scenarios() {
    const auto blocks = storage_test::devnet_blocks(24);
    auto prefix = [&](std::size_t n) { return storage_test::chain_from(std::span(blocks).first(n)); };
    auto fork = prefix(10);
    storage_test::Miner other;
    other.skew = 3;
    other.extend(fork, 3);
    auto pruned_more = pruned(prefix(16), 4);
    for (std::size_t i = 16; i < 18; ++i) EXPECT_TRUE(consensus::apply_block_from_own_disk(pruned_more, blocks[i]));

    std::vector<Scenario> out;
    out.push_back({"first save", std::nullopt, prefix(6)});
    out.push_back({"append", prefix(6), prefix(12)});
    out.push_back({"unchanged", prefix(12), prefix(12)});
    out.push_back({"reorganisation", prefix(12), fork, true});
    out.push_back({"same length reorganisation", prefix(13), fork, true});
    out.push_back({"reorganisation to a shorter chain", prefix(18), fork, true});
    out.push_back({"cut back to a prefix", prefix(12), prefix(7), true});
    out.push_back({"first pruning", prefix(16), pruned(prefix(16), 4)});
    out.push_back({"pruned append", pruned(prefix(16), 4), pruned_more});
    out.push_back({"pruned horizon moves", pruned(prefix(16), 4), pruned(prefix(24), 3)});
    out.push_back({"pruned unchanged", pruned(prefix(16), 4), pruned(prefix(16), 4)});
    out.push_back({"reset to a short full chain", pruned(prefix(16), 4), prefix(3)});
    return out;
}

void prepare(const std::filesystem::path& dir, const Scenario& s) {
    if (s.before) {
        ASSERT_TRUE(ChainStore::save(dir, *s.before, quiet()));
    }
}

// Loads and checks that the chain is the one before or the one after.
void expect_old_or_new(const std::filesystem::path& dir, const Scenario& s, const std::string& where) {
    const auto loaded = load(dir);
    ASSERT_TRUE(loaded) << where << ": " << loaded.error().message();
    const types::Hash256 old_tip = s.before ? s.before->tip_hash() : storage_test::fresh_chain().tip_hash();
    const bool is_old =
        loaded->tip_hash() == old_tip && loaded->block_count() == (s.before ? s.before->block_count() : 0);
    const bool is_new = loaded->tip_hash() == s.after.tip_hash() && loaded->block_count() == s.after.block_count();
    bool is_shared = false;
    if (s.cuts && s.before) {
        const std::uint64_t shared = shared_of(*s.before, s.after);
        is_shared = shared > 0 && loaded->block_count() == shared && loaded->tip_hash() == *s.after.hash_at(shared - 1);
    }
    EXPECT_TRUE(is_old || is_new || is_shared) << where << ": loaded " << loaded->block_count() << " blocks";
}

TEST(InterruptedSave, EveryStepLeavesTheOldOrTheNewChainOrTheirSharedPartForACut) {
    std::size_t points = 0;
    for (const Scenario& s : scenarios()) {
        for (const Saving how : {Saving::whole, Saving::tail}) {
            const bool full = s.after.first_height == 0 && (!s.before || s.before->first_height == 0);
            if (how == Saving::tail && !full) continue;
            const std::string name = std::string(s.name) + (how == Saving::tail ? " (from a tail)" : "");
            std::size_t steps = 0;
            {
                TempDir tmp;
                prepare(tmp.path(), s);
                storage::StoreOptions counting = quiet();
                counting.seam.before = [&steps](storage::FileStep, const std::filesystem::path&) {
                    ++steps;
                    return 0;
                };
                ASSERT_TRUE(save_as(how, tmp.path(), s, counting)) << name;
            }
            ASSERT_GT(steps, 0u) << name;
            for (std::size_t k = 0; k < steps; ++k) {
                for (const bool crash : {true, false}) {
                    TempDir tmp;
                    prepare(tmp.path(), s);
                    storage::StoreOptions failing = quiet();
                    std::size_t seen = 0;
                    failing.seam.before = [&seen, k, crash](storage::FileStep, const std::filesystem::path&) {
                        const std::size_t i = seen++;
                        return (crash ? i >= k : i == k) ? EIO : 0;
                    };
                    const std::string where = name + (crash ? ", crash" : ", failure") + " at step " +
                                              std::to_string(k) + " of " + std::to_string(steps);
                    EXPECT_FALSE(save_as(how, tmp.path(), s, failing)) << where;
                    expect_old_or_new(tmp.path(), s, where);
                // And the next save of the same chain completes it.
                    ASSERT_TRUE(ChainStore::save(tmp.path(), s.after, quiet())) << where;
                    const auto done = load(tmp.path());
                    ASSERT_TRUE(done) << where << ": " << done.error().message();
                    EXPECT_EQ(done->tip_hash(), s.after.tip_hash()) << where;
                    ++points;
                }
            }
        }
    }
    EXPECT_GT(points, 100u);
}

// --- killed children --------------------------------------------------------------

struct KillRun {
    std::size_t kills = 0;
    std::size_t resets = 0;
    std::size_t advanced = 0;  // kills after which more was committed than before
};

// The child: load what is there, then apply, prune and save one block after
// another, telling the parent each height it reaches before saving it.
[[noreturn]] void mine_and_save(const std::filesystem::path& dir, const std::vector<consensus::Block>& blocks,
                                std::uint64_t keep, int report) {
    auto chain = load(dir);
    if (!chain) ::_exit(3);
    for (std::uint64_t i = chain->block_count(); i < blocks.size(); ++i) {
        if (!chain->apply_block_inner(blocks[i], storage::now_unix(), std::nullopt)) ::_exit(4);
        if (keep != 0 && !chain->prune_keep(keep)) ::_exit(5);
        const std::uint64_t reached = chain->block_count();
        if (::write(report, &reached, sizeof reached) != static_cast<ssize_t>(sizeof reached)) ::_exit(6);
        if (!ChainStore::save(dir, *chain, quiet())) ::_exit(7);
    }
    ::_exit(0);
}

KillRun kill_children(const std::vector<consensus::Block>& blocks, std::uint64_t keep, std::size_t kills) {
    KillRun run;
    TempDir tmp;
    const auto dir = tmp / "n8";
    std::mt19937_64 rng(0xC0FFEE + keep);
    std::uniform_int_distribution<int> delay_us(0, 100'000);
    std::uint64_t floor = 0;  // committed heights never go back
    while (run.kills < kills) {
        int fds[2];
        if (::pipe(fds) != 0) ADD_FAILURE() << "pipe";
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            mine_and_save(dir, blocks, keep, fds[1]);
        }
        ::close(fds[1]);
        ::usleep(static_cast<useconds_t>(delay_us(rng)));
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        std::uint64_t reached = floor;
        std::uint64_t got = 0;
        while (::read(fds[0], &got, sizeof got) == static_cast<ssize_t>(sizeof got)) reached = got;
        ::close(fds[0]);
        if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
            ADD_FAILURE() << "child failed with status " << WEXITSTATUS(status);
            return run;
        }
        ++run.kills;

        const auto loaded = load(dir);
        if (!loaded) {
            ADD_FAILURE() << "reload after kill " << run.kills << " failed: " << loaded.error().message();
            return run;
        }
        const std::uint64_t count = loaded->block_count();
        EXPECT_GE(count, floor) << "kill " << run.kills;
        EXPECT_LE(count, reached) << "kill " << run.kills;
        if (count > 0) {
            EXPECT_EQ(loaded->tip_hash(), blocks[count - 1].hash()) << "kill " << run.kills;
        }
        if (keep != 0 && count > keep) {
            EXPECT_EQ(loaded->blocks.size(), keep) << "kill " << run.kills;
        }
        if (count > floor) ++run.advanced;
        floor = count;
        if (count == blocks.size()) {
            std::filesystem::remove_all(dir);
            floor = 0;
            ++run.resets;
        }
    }
    return run;
}

TEST(KilledSaver, EveryReloadSucceedsAtATipTheChildReached) {
    const auto blocks = storage_test::devnet_blocks(48);
    const auto start = std::chrono::steady_clock::now();
    const KillRun full = kill_children(blocks, 0, 120);
    const KillRun pruned_run = kill_children(blocks, 6, 120);
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(full.kills + pruned_run.kills, 240u);
    // Kills must land between commits, not only before the first one.
    EXPECT_GT(full.advanced, 20u);
    EXPECT_GT(pruned_run.advanced, 20u);
    std::printf("killed 240 savers in %lld s; progress after %zu and %zu kills, %zu and %zu chains completed\n",
                static_cast<long long>(seconds), full.advanced, pruned_run.advanced, full.resets, pruned_run.resets);
}

}  // namespace
