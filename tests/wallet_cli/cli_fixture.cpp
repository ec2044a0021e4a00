/*
 * Runs the wallet in process with its output captured, answers it from a scripted loopback socket,
 * and drives a corvantisd child process. run_wallet hands the console of a Captured to
 * wallet_cli::run and copies the text out once that returns. FakeNode accepts on its own thread
 * and records request lines under a mutex, so a test can read them while it serves.
 * RealNode::start takes ports from free_port, spawns the child and polls its log and RPC; the RPC
 * queries need that to have succeeded, and stop or the destructor ends the child.
 */
#include "wallet_cli/cli_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "child_process.h"
#include "codec/json/read.h"
#include "consensus/block_json.h"

extern char** environ;

namespace wallet_cli_test {

namespace {

using Clock = std::chrono::steady_clock;

// Polls about every 50 ms. The check after the loop counts a condition that came true during the
// last sleep, and means even a zero limit tests it once. A slow ready() is not interrupted, so the
// wait can outlast the limit.
bool wait_for(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return ready();
}

// Waits at most `limit` for the child; its exit status, or -1.
int wait_child(pid_t pid, std::chrono::milliseconds limit) {
    int status = 0;
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        // Death by signal becomes 128 plus the signal number, so SIGKILL (9) gives 137 and stays
        // distinct from the -1 of a timeout.
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (r < 0) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The child is still running here; the callers follow a negative result with SIGKILL and a
    // second wait that reaps it.
    return -1;
}

// Starts `args` with standard output and error in `log`, environment `env`.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env,
            const std::filesystem::path& log) {
    std::vector<char*> envp;
    // These pointers borrow the strings in `env`, which must stay unchanged until the spawn call
    // returns.
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    return test_process::spawn(args, envp.data(), log, log);
}

}  // namespace

// --- files -------------------------------------------------------------------------

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "cv-wallet-cli-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so it needs a writable, null-terminated copy.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data()) == nullptr) std::abort();
    path_ = buf.data();
}

TempDir::~TempDir() {
    // The error_code form keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

// A file that cannot be opened reads as empty text, which lets RealNode::start poll a log that
// does not exist yet.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::filesystem::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

// A final line feed adds no empty line, but inner empty lines are kept: "a\n\nb\n" gives "a", "",
// "b", and empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t nl = text.find('\n', start);
        if (nl == std::string::npos) {
            out.push_back(text.substr(start));
            break;
        }
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

// --- running the program --------------------------------------------------------------

wallet_cli::Console Captured::console() {
    // Both callbacks hold `this`, so the Captured must outlive the console and any thread still
    // writing through it.
    return wallet_cli::Console{
        [this](std::string_view t) {
            std::lock_guard lock(mu);
            out.append(t);
        },
        [this](std::string_view t) {
            std::lock_guard lock(mu);
            err.append(t);
        },
    };
}

std::string Captured::out_text() const {
    std::lock_guard lock(mu);
    return out;
}

std::string Captured::err_text() const {
    std::lock_guard lock(mu);
    return err;
}

Ran run_wallet(const std::vector<std::string>& args) {
    std::vector<std::string> full{"corvantis-wallet"};
    full.insert(full.end(), args.begin(), args.end());
    Captured c;
    Ran r;
    r.status = wallet_cli::run(full, c.console());
    r.out = c.out_text();
    r.err = c.err_text();
    return r;
}

// --- the scripted node ------------------------------------------------------------------

std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system choose, and getsockname reads the choice back. The socket is closed
    // before returning so that the caller can bind the port, which also means nothing reserves it
    // meanwhile.
    a.sin_port = 0;
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        std::abort();
    }
    ::close(fd);
    return ntohs(a.sin_port);
}

FakeNode::FakeNode(Script script, Serving serving) : serving_(serving), script_(std::move(script)) {
    // Close-on-exec keeps the listener out of programs the test starts, which could otherwise hold
    // the port open.
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener_, 16) != 0) {
        std::abort();
    }
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, because serve() reads the listener. The socket already listens, so a client
    // may connect as soon as the constructor returns and waits in the backlog until accepted.
    thread_ = std::thread([this] { serve(); });
}

FakeNode::~FakeNode() {
    // The accept thread is joined first: it alone adds to connections_, so the loop over that
    // vector then sees a fixed list. The listener is closed once nobody polls it.
    stop_.store(true);
    thread_.join();
    for (std::thread& t : connections_) t.join();
    ::close(listener_);
}

void FakeNode::serve() {
    while (!stop_.load()) {
        pollfd p{listener_, POLLIN, 0};
        // The 50 ms timeout bounds how long the loop takes to notice stop_ when no client
        // connects.
        if (::poll(&p, 1, 50) <= 0) continue;
        const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        if (serving_ == Serving::side_by_side) {
            // Finished threads stay in the vector until the destructor joins them.
            connections_.emplace_back([this, fd] { answer(fd); });
        } else {
            answer(fd);
        }
    }
}

void FakeNode::answer(int fd) {
    // A client that connects and sends nothing would otherwise block recv, and with it the join in
    // the destructor, for as long as it stayed connected.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string line;
    // Reading stops at a line feed, a closed or silent connection, or 1048576 bytes (1 << 20).
    // Whatever arrived by then, even an empty line, is recorded and given to the script.
    char c = 0;
    while (line.size() < (1U << 20) && ::recv(fd, &c, 1, 0) == 1 && c != '\n') line += c;
    {
        // Recorded before the script runs, so a client holding a reply can rely on its request
        // being counted. The lock is released before the script is called, which lets a script use
        // requests() or count().
        std::lock_guard lock(mu_);
        requests_.push_back(line);
    }
    const std::string text = script_(line);
    std::size_t sent = 0;
    while (sent < text.size()) {
        // send may take part of the text, hence the loop. MSG_NOSIGNAL turns a vanished client
        // into an error instead of a SIGPIPE that would end the test process.
        const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
}

std::vector<std::string> FakeNode::requests() const {
    std::lock_guard lock(mu_);
    return requests_;
}

std::size_t FakeNode::count(const std::string& method) const {
    std::size_t n = 0;
    // Parses a copy of the list, so the lock is not held meanwhile. Lines that are not JSON
    // objects, or whose method is not a string, are skipped.
    for (const std::string& r : requests()) {
        auto v = codec::json::parse_value(r);
        if (!v || !v->is_object()) continue;
        const codec::json::Value* m = v->find("method");
        if (m != nullptr && m->kind() == codec::json::Kind::string && m->as_string() == method) ++n;
    }
    return n;
}

// Both arguments are pasted in as raw JSON, so a string result must bring its own quotes.
// reply("5") gives {"error":null,"id":1,"result":5} and a line feed.
std::string reply(const std::string& result_json, const std::string& error_json) {
    return R"({"error":)" + error_json + R"(,"id":1,"result":)" + result_json + "}\n";
}

// --- the real node ----------------------------------------------------------------------

RealNode::RealNode(std::filesystem::path datadir, std::filesystem::path miner_seed, std::string token)
    : datadir_(std::move(datadir)), miner_seed_(std::move(miner_seed)), token_(std::move(token)) {}

RealNode::~RealNode() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        (void)wait_child(pid_, std::chrono::seconds(10));
    }
}

bool RealNode::start(Mining mining, const std::vector<std::string>& connect) {
    const std::filesystem::path log = datadir_.parent_path() / (datadir_.filename().string() + ".log");
    // A port handed out a moment ago may be taken by another test's server
    // before the node binds it; the node then ends, and another port is tried.
    for (int attempt = 0; attempt < 3; ++attempt) {
        port_ = free_port();
        p2p_port_ = free_port();
        std::vector<std::string> args{CV_CORVANTISD, "run",          "--datadir", datadir_.string(), "--listen",
                                      p2p_addr(),    "--rpc-listen", addr(),      "--proxy",         "off"};
        for (const std::string& peer : connect) args.insert(args.end(), {"--connect", peer});
        if (mining == Mining::on) args.insert(args.end(), {"--mine", "--miner-seed", miner_seed_.string()});
        pid_ = spawn(args,
                     {"NO_COLOR=1", "CORVANTIS_LOG=warn", "CORVANTIS_PEERS_URL=off", "CV_RPC_TOKEN=" + token_,
                      "HOME=" + datadir_.parent_path().string()},
                     log);
        if (pid_ < 0) return false;
        bool ended = false;
        const bool answered = wait_for(
            [&] {
                int status = 0;
                // A successful waitpid reaps the child, after which the pid may be reused. `ended`
                // records this so that pid_ is cleared below, and returning true stops the polling
                // early.
                if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                    ended = true;
                    return true;
                }
                // The log is checked first, so no RPC call is made until the node reports itself
                // online.
                if (read_file(log).find("node online") == std::string::npos) return false;
                return wallet_cli::rpc_call(addr(), "banner", codec::json::Value::object()).has_value();
            },
            std::chrono::seconds(90));
        if (ended) {
            pid_ = -1;
            continue;
        }
        // After a timeout pid_ stays set, so stop() or the destructor still ends the child.
        return answered;
    }
    return false;
}

int RealNode::stop() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGINT);
    const int status = wait_child(pid_, std::chrono::seconds(60));
    // A child that outlasts the 60 seconds is killed, yet -1 is still returned, so the caller can
    // tell this from a clean exit.
    if (status < 0) {
        ::kill(pid_, SIGKILL);
        (void)wait_child(pid_, std::chrono::seconds(10));
    }
    pid_ = -1;
    return status;
}

std::optional<std::uint64_t> RealNode::tip() const {
    auto status = wallet_cli::rpc_call(addr(), "status", codec::json::Value::object());
    if (!status) return std::nullopt;
    const codec::json::Value* height = status->find("tip_height");
    if (height == nullptr || height->kind() != codec::json::Kind::u64) return std::nullopt;
    return height->as_u64();
}

std::optional<std::uint64_t> RealNode::height_holding(const std::array<std::uint8_t, 32>& commit) const {
    const std::optional<std::uint64_t> top = tip();
    if (!top) return std::nullopt;
    // Pages of 128 up to and including the tip: a tip of 300 asks from 0, 128 and 256, and a tip
    // of 128 still asks twice. The tip is read once, so the search does not chase a growing chain.
    for (std::uint64_t from = 0; from <= *top; from += 128) {
        codec::json::Value params = codec::json::Value::object();
        params.add_member("from", codec::json::Value::u64(from));
        params.add_member("limit", codec::json::Value::u64(128));
        auto page_value = wallet_cli::rpc_call(addr(), "get_blocks", std::move(params));
        // A failed call or an empty page also gives nothing, so the caller cannot tell it from a
        // commitment that is absent.
        if (!page_value) return std::nullopt;
        auto page = consensus::deserialize_blocks(*page_value);
        if (!page || page->empty()) return std::nullopt;
        for (const consensus::Block& block : *page)
            for (const crypto::Output& out : block.body.outputs)
                if (out.commit.bytes == commit) return block.header.height;
    }
    return std::nullopt;
}

int RealNode::mine_offline(const std::filesystem::path& datadir, const std::filesystem::path& miner_seed,
                           unsigned blocks) {
    const std::filesystem::path log = datadir.parent_path() / "mine.log";
    const pid_t pid = spawn({CV_CORVANTISD, "mine", "--datadir", datadir.string(), "--blocks", std::to_string(blocks),
                             "--miner-seed", miner_seed.string()},
                            {"NO_COLOR=1", "CORVANTIS_LOG=warn", "HOME=" + datadir.parent_path().string()}, log);
    if (pid < 0) return -1;
    // Mining runs in the foreground of the child, so its exit marks the end of the work; past 240
    // seconds it is killed and -1 returned.
    const int status = wait_child(pid, std::chrono::seconds(240));
    if (status < 0) {
        ::kill(pid, SIGKILL);
        (void)wait_child(pid, std::chrono::seconds(10));
    }
    return status;
}

}  // namespace wallet_cli_test
