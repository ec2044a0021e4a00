// Fast start from a chain archive: the release description's rules, the
// resumable checked download from a local HTTPS server, cancelling it, and
// adopting the re-verified archive into a running node.
#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <fstream>

#include "devnet/node_fixture.h"
#include "node/bootstrap.h"
#include "node/https_fixture.h"
#include "node/node.h"
#include "storage/chain_store.h"

namespace {

namespace fs = std::filesystem;
using node::bootstrap::Manifest;
using node_test::HttpsServer;
using node_test::TempDir;

// Sixty-four hex digits, so it has the form of a SHA-256 and passes where only the form is
// checked. The wrong digest case further down relies on the served bytes not hashing to it.
const std::string kSha(64, 'a');

// A description that passes every rule, so that a case which changes one field can fail only for
// that field. The size sits on the lower bound: 1,024 is accepted here and 1,023 is refused below.
// Height and tip keep their defaults, since check() accepts a description without them.
Manifest good() {
    Manifest m;
    m.network = "mainnet";
    m.genesis = std::string(64, 'b');
    m.archive = "corvantis-chain-1.bin";
    m.archive_bytes = 1'024;
    m.blocks_bin_sha256 = kSha;
    return m;
}

// Each failing row breaks a single rule, and the exact message shows which rule refused it. Two
// rows hold the upper size bound from both sides: kMaxArchiveBytes passes and one byte more does
// not.
TEST(ArchiveDescription, RulesInOrder) {
    struct Case {
        const char* name;
        std::function<void(Manifest&)> change;
        // Empty when the description must be accepted.
        std::string error;
    };
    const std::vector<Case> cases = {
        {"good", [](Manifest&) {}, ""},
        {"upper-case genesis and digest",
         [](Manifest& m) {
             // The loop hands check() the genesis in lower case, so this row passes only if the
             // comparison ignores case. The digest may be in upper case too.
             m.genesis = std::string(64, 'B');
             m.blocks_bin_sha256 = std::string(64, 'A');
         },
         ""},
        {"largest size", [](Manifest& m) { m.archive_bytes = node::bootstrap::kMaxArchiveBytes; }, ""},
        {"testnet", [](Manifest& m) { m.network = "testnet"; }, "the archive is for testnet, not mainnet"},
        {"other genesis", [](Manifest& m) { m.genesis = std::string(63, 'b'); },
         "the archive is for a chain with a different genesis block"},
        {"nothing between", [](Manifest& m) { m.archive = "corvantis-chain-.bin"; },
         "the archive has an unexpected file name"},
        {"letter between", [](Manifest& m) { m.archive = "corvantis-chain-x.bin"; },
         "the archive has an unexpected file name"},
        {"no checksum", [](Manifest& m) { m.blocks_bin_sha256 = "abc"; },
         "the archive description carries no usable checksum"},
        {"too small", [](Manifest& m) { m.archive_bytes = 1'023; },
         "the archive description states an implausible size"},
        {"too large", [](Manifest& m) { m.archive_bytes = node::bootstrap::kMaxArchiveBytes + 1; },
         "the archive description states an implausible size"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Manifest m = good();
        c.change(m);
        auto r = m.check(std::string(64, 'b'));
        if (c.error.empty()) {
            // gtest evaluates the streamed part only when the expectation fails, so error() is not
            // called on a result that holds a value.
            EXPECT_TRUE(r.has_value()) << r.error();
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

TEST(ArchiveDescription, ParsingIsStrictButTheCheckpointIsOptional) {
    // The required fields without their braces, so that a case can append a checkpoint, repeat a
    // key or add text after the end. Values such as "s" for the checksum are no use as they stand,
    // but parse() takes them: it judges form and type, and check() judges the content.
    const std::string base =
        R"("network":"mainnet","height":5,"tip":"t","genesis":"g","archive":"a","archive_bytes":2000,"blocks_bin_sha256":"s")";
    std::vector<std::string> warnings;
    auto warn = [&](std::string w) { warnings.push_back(std::move(w)); };
    struct Case {
        std::string text;
        bool ok;
        bool has_checkpoint;
        std::size_t warnings;
    };
    // A checkpoint of the wrong shape costs one warning and is dropped, while null counts as
    // absent and warns of nothing. Text that is not JSON at all, as in {"file":}, fails the whole
    // description even though the error lies inside the optional part. An array in field order is
    // accepted in place of an object, for the description and for the checkpoint. A repeated key,
    // trailing text, a missing field and a negative height are each refused.
    const std::vector<Case> cases = {
        {"{" + base + "}", true, false, 0},
        {"{" + base + ",\"checkpoint\":null}", true, false, 0},
        {"{" + base + ",\"checkpoint\":{}}", true, false, 1},
        {"{" + base + ",\"checkpoint\":\"x\"}", true, false, 1},
        {"{" + base + R"(,"checkpoint":{"file":"f","height":540000,"bytes":9,"sha256":"s"}})", true, true, 0},
        {"{" + base + R"(,"checkpoint":[540000,"f",9,"s"]})", true, true, 0},
        {"{" + base + ",\"checkpoint\":{\"file\":}}", false, false, 0},
        {R"(["mainnet",5,"t","g","a",2000,"s"])", true, false, 0},
        {"{" + base + ",\"network\":\"mainnet\"}", false, false, 0},
        {"{" + base + "} x", false, false, 0},
        {R"({"network":"mainnet"})", false, false, 0},
        {"{" + base.substr(0, base.find("\"height\"")) + "\"height\":-1" + base.substr(base.find(",\"tip\"")) + "}",
         false, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The callback appends to one list for all the cases, so it is emptied before each parse
        // or the counts would add up.
        warnings.clear();
        auto m = Manifest::parse(c.text, warn);
        ASSERT_EQ(m.has_value(), c.ok) << (m ? "" : m.error());
        if (!m) {
            EXPECT_TRUE(m.error().starts_with("the archive description is not valid: ")) << m.error();
            continue;
        }
        EXPECT_EQ(m->checkpoint.has_value(), c.has_checkpoint);
        EXPECT_EQ(warnings.size(), c.warnings);
        for (const auto& w : warnings)
            EXPECT_TRUE(w.starts_with("ignoring malformed optional checkpoint descriptor: "));
    }

    // The checkpoint route: only a valid descriptor at 540,000, and never
    // with assume-valid switched off.
    auto m = Manifest::parse(
        "{" + base + R"(,"checkpoint":{"file":"corvantis-checkpoint-540000.bin","height":540000,"bytes":9,"sha256":")" +
        kSha + "\"}}");
    ASSERT_TRUE(m.has_value());
    // The first argument looks up environment variables, and returning null stands for none being
    // set. The result has two layers: the outer one carries an error, the inner one is empty when
    // there is simply no checkpoint to use. The file name from the descriptor is appended to the
    // base URL, and its byte count becomes the archive size of the new request.
    auto route = m->checkpoint_request([](const char*) -> const char* { return nullptr; }, "https://h/");
    ASSERT_TRUE(route.has_value() && route->has_value());
    EXPECT_EQ((*route)->first, "https://h/corvantis-checkpoint-540000.bin");
    EXPECT_EQ((*route)->second.archive_bytes, 9u);
    // Any non-null answer for this variable switches the route off. That is not an error: the
    // outer result still holds a value.
    auto off = m->checkpoint_request(
        [](const char* k) -> const char* { return std::string_view(k) == "CORVANTIS_NO_ASSUME_VALID" ? "" : nullptr; });
    ASSERT_TRUE(off.has_value());
    EXPECT_FALSE(off->has_value());
    // Only the height changes, so the otherwise valid descriptor now yields no route, again
    // without an error.
    m->checkpoint->height = 25'000;
    auto low = m->checkpoint_request([](const char*) -> const char* { return nullptr; });
    ASSERT_TRUE(low.has_value());
    EXPECT_FALSE(low->has_value());
}

std::string sha256_hex(const std::string& bytes) {
    std::array<std::uint8_t, crypto_hash_sha256_BYTES> d{};
    crypto_hash_sha256(d.data(), reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    return types::to_hex(d.data(), d.size());
}

// A served archive: the block file of a devnet chain of `blocks` blocks.
struct Served {
    // Heights 0 to 3, so the next height is 4. The log line and the refusal message expected in
    // the adoption test spell this number out and have to change with it.
    static constexpr std::size_t kBlocks = 4;
    HttpsServer server;
    TempDir tmp;
    std::string bytes;
    Manifest request;
    // Set before a download starts to have it cancelled.
    std::atomic<bool> cancel{false};
    // Progress reports as (bytes done, bytes in total), in the order they came. They pile up over
    // downloads, so a test clears them before looking at the first one.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;

    // Size and digest are taken from the very bytes served, so an unchanged request matches the
    // server. Tests bring about a mismatch by altering the request and leaving the served file
    // alone.
    Served() {
        const fs::path src = tmp / "src";
        node_test::save_chain(src, kBlocks);
        bytes = storage_test::read_text(src / "blocks.bin");
        server.put("archive.bin", bytes);
        request.archive_bytes = bytes.size();
        request.blocks_bin_sha256 = sha256_hex(bytes);
    }
    // The node's own download options, with only the certificate authority replaced so that the
    // local server's certificate is accepted.
    node::https::Options http() const {
        auto o = node::bootstrap::agent();
        o.ca_file = server.ca_file().string();
        return o;
    }
    fs::path dir() const { return tmp / "chain-archive"; }
    // The path changes the URL only. Request and target directory stay the same, which is how a
    // later call finds the finished or partial file that an earlier one, or the test itself, left
    // there.
    auto download(const std::string& path = "/archive.bin") {
        return node::bootstrap::download_from(
            server.url(path), request, dir(), cancel,
            [this](std::uint64_t d, std::uint64_t t) { seen.emplace_back(d, t); }, http());
    }
};

TEST(ArchiveDownload, FetchesResumesAndVerifies) {
    Served s;
    ASSERT_TRUE(s.server.running());
    auto first = s.download();
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_EQ(storage_test::read_text(*first), s.bytes);
    EXPECT_EQ(s.seen.back(), std::make_pair(s.request.archive_bytes, s.request.archive_bytes));
    EXPECT_FALSE(fs::exists(s.dir() / "blocks.bin.part"));

    // A verified file is reused without any request (the URL would fail).
    s.seen.clear();
    auto reused = s.download("/missing");
    ASSERT_TRUE(reused.has_value()) << reused.error();
    // One report, already complete, in place of a series of growing ones.
    EXPECT_EQ(s.seen, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{s.bytes.size(), s.bytes.size()}}));

    // A half part file is resumed with a range request.
    fs::remove(s.dir() / "blocks.bin");
    // The finished file had to be removed first, or it would be reused as above. The temporary
    // stream closes at the end of the statement, so the half is on disk before the download looks
    // for it.
    std::ofstream(s.dir() / "blocks.bin.part", std::ios::binary) << s.bytes.substr(0, s.bytes.size() / 2);
    s.seen.clear();
    auto resumed = s.download();
    ASSERT_TRUE(resumed.has_value()) << resumed.error();
    EXPECT_EQ(storage_test::read_text(*resumed), s.bytes);
    EXPECT_EQ(s.seen.front().first, s.bytes.size() / 2) << "progress starts at the resume offset";

    // A part file of the full size is not trusted: the download restarts.
    fs::remove(s.dir() / "blocks.bin");
    std::ofstream(s.dir() / "blocks.bin.part", std::ios::binary) << std::string(s.bytes.size(), 'z');
    s.seen.clear();
    auto restarted = s.download();
    ASSERT_TRUE(restarted.has_value()) << restarted.error();
    // Resuming would have made the first report start at the full size instead.
    EXPECT_EQ(s.seen.front().first, 0u);
}

TEST(ArchiveDownload, HostileOrBrokenAnswers) {
    struct Case {
        const char* name;
        std::function<void(Served&)> change;
        std::string error;
        // A download that stopped early keeps its part file, since the bytes so far can be
        // continued. Too many bytes or a wrong digest leave nothing to build on, and the cancelled
        // case is cancelled before it begins.
        bool part_kept;
    };
    // For N served bytes, a request for N - 1 meets one byte too many and a request for N + 1 sees
    // the stream end early.
    const std::vector<Case> cases = {
        {"one byte too many", [](Served& s) { s.request.archive_bytes -= 1; },
         "the server sent more than the archive is supposed to hold", false},
        {"one byte short", [](Served& s) { s.request.archive_bytes += 1; }, "the download stopped early (", true},
        {"wrong digest", [](Served& s) { s.request.blocks_bin_sha256 = kSha; },
         "the downloaded archive does not match its checksum", false},
        {"cancelled", [](Served& s) { s.cancel = true; }, "download cancelled", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Served s;
        ASSERT_TRUE(s.server.running());
        c.change(s);
        auto r = s.download();
        ASSERT_FALSE(r.has_value());
        // Only the start is compared, because the message for a short download goes on after the
        // bracket.
        EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
        EXPECT_EQ(fs::exists(s.dir() / "blocks.bin.part"), c.part_kept);
        // Whatever the failure, no file may appear under the final name, where the next call would
        // look for a finished archive.
        EXPECT_FALSE(fs::exists(s.dir() / "blocks.bin"));
    }
    Served s;
    ASSERT_TRUE(s.server.running());
    auto missing = s.download("/status/404");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "could not download the chain archive: HTTP status 404");
}

TEST(ArchiveAdoption, ReplaysTheDownloadAndTakesOnlyItsBlockFile) {
    Served s;
    ASSERT_TRUE(s.server.running());
    auto file = s.download();
    ASSERT_TRUE(file.has_value()) << file.error();
    // Files a hostile archive directory might hold beside the blocks.
    std::ofstream(s.dir() / "install-id") << "forged";
    std::ofstream(s.dir() / "chain-meta.json") << "{}";

    TempDir data;
    node::ManualClock clock;
    node_test::LogCapture log;
    auto h =
        node::NodeHandle::start(node_test::devnet_config(data / "d"), node_test::quiet_options(clock.clocks(), log));
    ASSERT_TRUE(h.has_value()) << h.error().message();
    // Written after the node has started, so it is the adoption that has to remove it, not the
    // start.
    std::ofstream(data / "d" / "checkpoint-wallet-v3.bin") << "stale";
    std::vector<std::pair<std::uint64_t, std::uint64_t>> verified;
    auto adopted =
        h->adopt_chain_archive(s.dir(), [&](std::uint64_t d, std::uint64_t t) { verified.emplace_back(d, t); });
    ASSERT_TRUE(adopted.has_value()) << adopted.error();
    auto st = h->status_snapshot();
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->blocks, Served::kBlocks);
    EXPECT_FALSE(verified.empty()) << "the archive was replayed, not trusted";
    EXPECT_FALSE(fs::exists(s.dir() / "install-id"));
    EXPECT_FALSE(fs::exists(s.dir() / "chain-meta.json"));
    EXPECT_FALSE(fs::exists(data / "d" / "checkpoint-wallet-v3.bin")) << "a chain from genesis drops the stale archive";
    EXPECT_EQ(log.count("continuing from a chain archive: 4 blocks, next height 4"), 1u);

    // The same archive again is not ahead.
    auto again = h->adopt_chain_archive(s.dir(), {});
    // Equal length is refused: an archive must be longer than the node's chain. The message still
    // counts 4 blocks in the archive, so the first adoption left its block file in place.
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(),
              "the archive is not ahead of the chain this node already has (4 blocks here, 4 in the archive)");
    EXPECT_TRUE(h->shutdown().has_value());
    node::bootstrap::discard(s.dir());
    EXPECT_FALSE(fs::exists(s.dir()));
}

}  // namespace

namespace {

TEST(ArchiveDescription, FetchedOverHttpsAndCapped) {
    HttpsServer server;
    ASSERT_TRUE(server.running());
    server.put(
        "bootstrap.json",
        R"({"network":"mainnet","height":5,"tip":"t","genesis":"g","archive":"a","archive_bytes":2000,"blocks_bin_sha256":"s"})");
    // These two files sit on either side of the limit. One byte over is refused for its size,
    // while a file of exactly the limit is read whole and fails only in the parser, because blanks
    // alone are not JSON. The different messages tell the two apart.
    server.put("huge.json", std::string(node::bootstrap::kMaxDescriptionBytes + 1, ' '));
    server.put("edge.json", std::string(node::bootstrap::kMaxDescriptionBytes, ' '));
    auto o = node::bootstrap::agent();
    o.ca_file = server.ca_file().string();
    // Fetching parses but does not apply the rules of check(): the checksum "s" gets through here.
    auto m = Manifest::fetch_from(server.url("/bootstrap.json"), o);
    ASSERT_TRUE(m.has_value()) << m.error();
    EXPECT_EQ(m->archive_bytes, 2000u);
    auto huge = Manifest::fetch_from(server.url("/huge.json"), o);
    ASSERT_FALSE(huge.has_value());
    EXPECT_EQ(huge.error(), "the archive description is implausibly large");
    auto edge = Manifest::fetch_from(server.url("/edge.json"), o);
    ASSERT_FALSE(edge.has_value());
    EXPECT_TRUE(edge.error().starts_with("the archive description is not valid: ")) << edge.error();
    auto gone = Manifest::fetch_from(server.url("/status/503"), o);
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error(), "could not read the archive description: HTTP status 503");
}

}  // namespace
