/*
 * Builds what the node tests start from: replayed devnet chains, data directories, configurations,
 * captured logs and connected sockets. Blocks are mined once into a list shared by the whole
 * program, and each chain or saved directory is made by replaying a prefix of it. Helpers that
 * cannot set up their state abort the program, while the polling ones give up at a time limit.
 */
#include "devnet/node_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "consensus/devnet_fixture.h"
#include "consensus/replay.h"
#include "storage/chain_store.h"

namespace node_test {

// `mined` and `chain` grow together: asking for 5 blocks and then 8 mines just 3 more. A later
// request for 3 still returns all 8, so callers must stop at their own n. Growth can move the
// elements, so references to single blocks should not be kept across calls.
const std::vector<consensus::Block>& devnet_blocks(std::size_t n) {
    static std::mutex mu;
    static std::vector<consensus::Block> mined;
    static consensus::Chain chain = consensus::testing::fresh_chain();
    std::lock_guard lock(mu);
    if (mined.size() < n) {
        const crypto::Address payout = consensus::testing::wallet(3).address();
        auto more = consensus::testing::grow(chain, n - mined.size(), payout);
        mined.insert(mined.end(), more.begin(), more.end());
    }
    return mined;
}

consensus::Chain devnet_chain(std::size_t n) {
    const auto& blocks = devnet_blocks(n);
    consensus::Chain chain = consensus::testing::fresh_chain();
    for (std::size_t i = 0; i < n; ++i) {
        // gtest's fatal assertions need a void function, so a block that does not apply ends the
        // program here.
        if (!consensus::apply_block_from_own_disk(chain, blocks[i])) std::abort();
    }
    return chain;
}

namespace {

// Installs a callback that drops each event, which keeps storage messages out of the test output.
storage::StoreOptions silent_store() {
    storage::StoreOptions o;
    o.log = [](storage::LogLevel, std::string_view, std::span<const storage::LogField>) {};
    return o;
}

}  // namespace

void save_chain(const std::filesystem::path& dir, std::size_t n) {
    std::filesystem::create_directories(dir);
    if (!storage::ChainStore::save(dir, devnet_chain(n), silent_store())) std::abort();
}

// The save comes first and the id is written last, so the foreign id is what remains in the
// directory.
void save_foreign_chain(const std::filesystem::path& dir, std::size_t n) {
    save_chain(dir, n);
    // Another installation wrote these files: nothing vouches for them here.
    storage_test::write_text(dir / "install-id", "0123456789abcdef0123456789abcdef\n");
}

// The sink holds its own reference to the shared events, so a node thread can still log after the
// LogCapture is gone.
node::LogSink LogCapture::sink() const {
    auto s = shared_;
    return [s](const node::LogEvent& e) {
        std::lock_guard lock(s->mu);
        s->events.push_back(e);
    };
}

// Copies under the lock; `count` and `has` then walk their copy without holding up threads that
// log.
std::vector<node::LogEvent> LogCapture::events() const {
    std::lock_guard lock(shared_->mu);
    return shared_->events;
}

std::size_t LogCapture::count(std::string_view message) const {
    std::size_t n = 0;
    for (const auto& e : events())
        if (e.message == message) ++n;
    return n;
}

bool LogCapture::has(node::LogLevel level, std::string_view message) const {
    for (const auto& e : events()) {
        if (e.level == level && e.message == message) return true;
    }
    return false;
}

// The lookup owns the table. A variable set to an empty text is returned as such and differs from
// one that is absent.
node::EnvLookup env_table(std::map<std::string, std::string> vars) {
    return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
        auto it = vars.find(name);
        if (it == vars.end()) return std::nullopt;
        return it->second;
    };
}

node::NodeConfig devnet_config(const std::filesystem::path& dir) {
    node::NodeConfig c;
    c.datadir = dir;
    c.network = types::NetworkId::Devnet;
    c.listen = node::default_listen(c.network);
    c.rpc_listen = node::default_rpc_listen(c.network);
    return c;
}

// Both addresses are set again because `devnet_config` has already filled them with devnet's
// defaults; changing the network alone would keep those.
node::NodeConfig mainnet_config(const std::filesystem::path& dir) {
    node::NodeConfig c = devnet_config(dir);
    c.network = types::NetworkId::Mainnet;
    c.listen = node::default_listen(c.network);
    c.rpc_listen = node::default_rpc_listen(c.network);
    return c;
}

node::StartOptions quiet_options(const node::Clocks& clocks, const LogCapture& log,
                                 std::map<std::string, std::string> env) {
    node::StartOptions o;
    o.clocks = clocks;
    o.env = env_table(std::move(env));
    o.log = log.sink();
    o.services = node::NodeServices{};
    return o;
}

// The last call after the deadline catches a condition met during the final sleep, and gives a
// zero limit one check. The steady clock keeps changes of the system time out of the limit.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return done();
}

std::optional<std::uint64_t> recorded_blocks(const std::filesystem::path& dir) {
    auto peek = storage::ChainStore::peek_meta(dir);
    if (!peek) return std::nullopt;
    return peek->block_count;
}

}  // namespace node_test

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace node_test {

// The event is recorded before the wait, so a test can see the message in the log and know that
// the thread is held. The log's lock is free again by then. The 10 s limit lets the thread go on
// if `release` never answers true.
node::LogSink gated_sink(const LogCapture& log, std::string message, std::function<bool()> release) {
    auto inner = log.sink();
    return [inner, message = std::move(message), release = std::move(release)](const node::LogEvent& e) {
        inner(e);
        if (e.message != message) return;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!release() && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    };
}

// Binding to port 0 lets the system choose, and `getsockname` writes the chosen port back into
// `addr` for the connect. One thread can connect and then accept because the kernel completes the
// connection in the listener's queue.
LoopbackPair::LoopbackPair() {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        std::abort();
    }
    client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client < 0 || ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
    server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (server < 0) std::abort();
    ::close(listener);
}

LoopbackPair::~LoopbackPair() {
    ::close(client);
    ::close(server);
}

}  // namespace node_test
