// Running the wallet program in process, and the two kinds of node it talks
// to in tests: a scripted one on a loopback port, and a real corvantisd on a
// temporary devnet directory.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "wallet_cli/wallet_cli.h"

namespace wallet_cli_test {

class TempDir {
public:
    TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Lines a command wrote; safe to read while the command still runs.
struct Captured {
    mutable std::mutex mu;
    std::string out;
    std::string err;

    wallet_cli::Console console();
    std::string out_text() const;
    std::string err_text() const;
};

struct Ran {
    int status = -1;
    std::string out;
    std::string err;
};

// The program with these arguments after its name.
Ran run_wallet(const std::vector<std::string>& args);

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& text);
std::vector<std::string> lines_of(const std::string& text);

// A node that answers each request line with a scripted reply. One
// connection at a time: read one line, write the reply, close. The reply
// may be several lines (a subscription stream) or nothing at all. Served
// side by side, each connection has a thread of its own, and the script
// is called from several at once.
class FakeNode {
public:
    using Script = std::function<std::string(const std::string& request)>;
    enum class Serving { one_at_a_time, side_by_side };

    explicit FakeNode(Script script, Serving serving = Serving::one_at_a_time);
    FakeNode(const FakeNode&) = delete;
    FakeNode& operator=(const FakeNode&) = delete;
    ~FakeNode();

    std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
    // Every request line received, in order, without its line feed.
    std::vector<std::string> requests() const;
    // The requests whose "method" is this one.
    std::size_t count(const std::string& method) const;

private:
    void serve();
    void answer(int fd);

    int listener_ = -1;
    Serving serving_;
    std::uint16_t port_ = 0;
    Script script_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mu_;
    std::vector<std::string> requests_;
    std::vector<std::thread> connections_;
    std::thread thread_;
};

// A reply line {"error": ..., "id": 1, "result": ...}.
std::string reply(const std::string& result_json, const std::string& error_json = "null");

// A loopback port the operating system has just handed out.
std::uint16_t free_port();

// corvantisd on a devnet directory: `run` with its RPC on a loopback port,
// mining to `miner_seed` when started with Mining::on and still otherwise.
// The RPC token is required.
class RealNode {
public:
    enum class Mining { off, on };

    RealNode(std::filesystem::path datadir, std::filesystem::path miner_seed, std::string token);
    RealNode(const RealNode&) = delete;
    RealNode& operator=(const RealNode&) = delete;
    ~RealNode();

    // Starts `run`, dialling the peers in `connect`, and waits until it is
    // online; false when it never was.
    bool start(Mining mining, const std::vector<std::string>& connect = {});
    // SIGINT and the wait for a clean exit; its status.
    int stop();
    std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }
    std::string p2p_addr() const { return "127.0.0.1:" + std::to_string(p2p_port_); }
    // The tip height the node reports; nothing when it does not answer.
    std::optional<std::uint64_t> tip() const;
    // The height of the block in the node's chain that created the output
    // with this commitment; nothing when none did.
    std::optional<std::uint64_t> height_holding(const std::array<std::uint8_t, 32>& commit) const;

    // `corvantisd mine --blocks n` on the stopped node's directory.
    static int mine_offline(const std::filesystem::path& datadir, const std::filesystem::path& miner_seed,
                            unsigned blocks);

private:
    std::filesystem::path datadir_;
    std::filesystem::path miner_seed_;
    std::string token_;
    std::uint16_t port_ = 0;
    std::uint16_t p2p_port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace wallet_cli_test
