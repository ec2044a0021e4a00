// Shared helpers of the node tests: devnet chains saved in temporary data
// directories, a log sink that keeps every event, an environment table and
// start options on a manual clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "consensus/chain.h"
#include "node/node.h"
#include "storage/temp_dir.h"

namespace node_test {

using storage_test::TempDir;

// Whether AddressSanitizer's allocator stands in for the C library's here:
// tests of glibc's arenas have nothing to look at then.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitizedAllocator = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSanitizedAllocator = true;
#else
inline constexpr bool kSanitizedAllocator = false;
#endif
#else
inline constexpr bool kSanitizedAllocator = false;
#endif

// The first n blocks of one devnet chain (mined once per program), and a
// chain holding them.
const std::vector<consensus::Block>& devnet_blocks(std::size_t n);
consensus::Chain devnet_chain(std::size_t n);
// Saves a chain of n blocks into `dir` as this installation's own.
void save_chain(const std::filesystem::path& dir, std::size_t n);
// The same directory as another installation would have left it.
void save_foreign_chain(const std::filesystem::path& dir, std::size_t n);

// Keeps every event; safe to use from the node's threads.
class LogCapture {
public:
    node::LogSink sink() const;
    std::vector<node::LogEvent> events() const;
    std::size_t count(std::string_view message) const;
    bool has(node::LogLevel level, std::string_view message) const;

private:
    struct Shared {
        mutable std::mutex mu;
        std::vector<node::LogEvent> events;
    };
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

node::EnvLookup env_table(std::map<std::string, std::string> vars);

// A devnet configuration for `dir` with every service left out.
node::NodeConfig devnet_config(const std::filesystem::path& dir);
// The same on mainnet, with mainnet's default addresses.
node::NodeConfig mainnet_config(const std::filesystem::path& dir);
node::StartOptions quiet_options(const node::Clocks& clocks, const LogCapture& log,
                                 std::map<std::string, std::string> env = {});

// Polls `done` every millisecond for at most `limit`.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10));

// The recorded block count of a directory's commit record, or none.
std::optional<std::uint64_t> recorded_blocks(const std::filesystem::path& dir);

}  // namespace node_test

namespace node_test {

// A log sink that holds the thread emitting `message` until `release`
// answers true (checked every millisecond, for at most 10 s), so a test can
// look at a node while one of its threads stands at a known point.
node::LogSink gated_sink(const LogCapture& log, std::string message, std::function<bool()> release);

// Connected TCP sockets on 127.0.0.1 (port from the system).
struct LoopbackPair {
    int client = -1;
    int server = -1;
    LoopbackPair();
    ~LoopbackPair();
    LoopbackPair(const LoopbackPair&) = delete;
    LoopbackPair& operator=(const LoopbackPair&) = delete;
};

}  // namespace node_test
