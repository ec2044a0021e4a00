// The fast start as the user meets it: the getting-ready panel's button
// starts the job on its own thread over a real devnet node and a local
// HTTPS server, "Stop download" brings the offer back, and a second start
// ends in "Fast start finished: …" with the node on the archive's chain.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>

#include "core/app/fast_start_job.h"
#include "core/shell/getting_ready.h"
#include "devnet_app.h"
#include "node/https_fixture.h"

namespace {

using namespace core;
using namespace core::test;
namespace fs = std::filesystem;

// A loopback port that takes connections into its backlog and never says
// a word: a download from it hangs until it is stopped.
class Silent {
public:
    Silent() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 8) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            return;
        port_ = ntohs(a.sin_port);
    }
    ~Silent() {
        if (fd_ >= 0) ::close(fd_);
    }
    Silent(const Silent&) = delete;
    Silent& operator=(const Silent&) = delete;
    std::uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

class FastStartPanel : public DevnetScreen {
protected:
    void body(ui::Ui&) { (void)app->scan_wait_panel(ctx(), std::chrono::steady_clock::now()); }
    void frame() {
        screen().frame([&](ui::Ui& ui) { body(ui); });
    }
    void press(std::string_view label) {
        frame();
        const auto* w = drawn().find_widget(label);
        ASSERT_NE(w, nullptr) << label;
        click(w->rect.GetCenter(), [&](ui::Ui& ui) { body(ui); });
    }
    // Frames until `text` is drawn (at most about twenty seconds).
    bool frames_until_text(std::string_view text) {
        for (int i = 0; i < 2'000; ++i) {
            frame();
            if (drawn().find_text(text) != nullptr || drawn().find_widget(text) != nullptr) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    void hosts(const std::string& releases) {
        app->env =
            node_test::env_table({{"CORVANTIS_BOOTSTRAP_URL", server.url("")}, {"CORVANTIS_RELEASES_URL", releases}});
    }
    void TearDown() override {
        // The job holds the node; it ends before the node stops.
        for (int i = 0; i < 2'000 && app && app->fast_start_running->load(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        DevnetScreen::TearDown();
    }

    node_test::HttpsServer server;
    storage_test::TempDir tmp;
};

TEST_F(FastStartPanel, TheButtonDownloadsStopsResumesAndAdopts) {
    ASSERT_TRUE(server.running());
    start({.blocks = 1});
    ASSERT_TRUE(frames_until([&] { return app->status && !app->status->loading && app->peers; }));
    node_test::save_chain(tmp / "src", 4);
    const std::string archive = storage_test::read_text(tmp / "src" / "blocks.bin");
    fs::create_directories(server.docs() / "chain");
    server.put("corvantis-chain-3.bin", archive);
    server.put("chain/bootstrap.json",
               R"({"network":"mainnet","height":3,"tip":"t","genesis":")" + devnet->handle()->genesis_hex() +
                   R"(","archive":"corvantis-chain-3.bin","archive_bytes":)" + std::to_string(archive.size()) +
                   R"(,"blocks_bin_sha256":")" + node_test::sha256_hex(archive) + "\"}");
    app->fast_start_http.ca_file = server.ca_file().string();
    app->fast_start_offered = true;  // the offer itself is mainnet's

    // A release host that never answers: the download hangs until stopped.
    const Silent silent;
    ASSERT_NE(silent.port(), 0);
    hosts("https://127.0.0.1:" + std::to_string(silent.port()) + "/");
    press("  Fast start  ");
    ASSERT_TRUE(frames_until_text("Stop download"));
    EXPECT_NE(drawn().find_text("Fast start: downloading the chain"), nullptr);
    press("Stop download");
    ASSERT_TRUE(frames_until_text("  Fast start  ")) << "a stop returns to the offer";
    EXPECT_EQ(drawn().find_text("Fast start did not finish: download cancelled"), nullptr);
    EXPECT_TRUE(fs::exists(app->data_dir / FAST_START_DIR)) << "kept for the next run";

    hosts(server.url("/"));
    press("  Fast start  ");
    ASSERT_TRUE(frames_until_text(
        "Fast start finished: 4 blocks checked and loaded. The newest blocks now come from the network."));
    EXPECT_EQ(devnet->tip_height(), 3u);
    EXPECT_FALSE(fs::exists(app->data_dir / FAST_START_DIR));
    EXPECT_FALSE(app->scan_held->load());
}

}  // namespace
