#include "core/app/fast_start_job.h"

#include <spdlog/spdlog.h>

#include "core/app/scan_hold.h"
#include "p2p/address.h"
#include "p2p/dial.h"
#include "types/utf8.h"

namespace core {

namespace fs = std::filesystem;
using node::bootstrap::Manifest;

namespace {

// Long enough for a local Tor client that is up, short enough that a
// failed download is explained at once.
constexpr std::uint64_t PROXY_PROBE_MS = 3'000;

// A failed request under the built-in Tor default: when that proxy does
// not even take a connection, the client's text would only puzzle.
std::string explain(const FastStartJob& job, std::string error) {
    if (!job.route.tor_default || !job.route.proxy) return error;
    if (!p2p::connect_direct(*job.route.proxy, PROXY_PROBE_MS)) return TOR_NOT_ANSWERING;
    return error;
}

node::https::Options options_of(const FastStartJob& job) {
    node::https::Options o = job.http;
    o.proxy = job.route.proxy;
    return o;
}

node::bootstrap::Progress downloading(const FastStartJob& job) {
    return [&job](std::uint64_t done, std::uint64_t total) {
        fast_start_report(job, FastStartDownloading{done, total});
    };
}

// Why the checkpoint road cannot be taken, or the snapshot's URL and
// request; none with no error: the archive road, without a warning.
struct CheckpointPlan {
    std::optional<std::pair<std::string, Manifest>> request;
    consensus::Checkpoint pin;  // with a request: what the snapshot must match
    std::optional<std::string> unavailable;
};

CheckpointPlan plan_checkpoint(const FastStartJob& job, const Manifest& m) {
    auto route = m.checkpoint_request(job.getenv, job.hosts.releases, job.checkpoint_height);
    if (!route) return {std::nullopt, {}, route.error()};
    if (!route->has_value()) return {};
    // The node authenticates a snapshot against a pin of this build, never
    // against a digest served by the same host as the snapshot.
    if (!job.pin)
        return {std::nullopt, {}, std::string("this build carries no checkpoint to check a snapshot against")};
    return {std::move(*route), *job.pin, std::nullopt};
}

bool still_safe(const FastStartJob& job) {
    if (!job.wallet) return false;
    auto g = job.wallet->lock();
    return g->checkpoint_fast_start_safe();
}

// The checkpoint road: a count when adopted (or its error, with no archive
// fallback); none to go on with the archive road.
std::optional<types::Result<std::uint64_t, std::string>> checkpoint_road(const FastStartJob& job, const Manifest& m) {
    CheckpointPlan plan = plan_checkpoint(job, m);
    const fs::path dir = job.staging / FAST_START_CHECKPOINT_DIR;
    if (plan.request) {
        auto file = node::bootstrap::download_from(plan.request->first, plan.request->second, dir, *job.cancel,
                                                   downloading(job), options_of(job));
        if (file) {
            const ScanHold hold(*job.scan_lock, *job.scan_held);
            if (job.cancel->load()) return types::fail(std::string("download cancelled"));
            if (still_safe(job) && job.node->can_adopt_checkpoint_snapshot()) {
                fast_start_report(job, FastStartChecking{0, job.checkpoint_height});
                auto adopted = job.node->adopt_checkpoint_snapshot_with_pin(*file, plan.pin);
                node::bootstrap::discard(job.staging);
                if (!adopted) return types::fail(adopted.error().message());
                return types::Result<std::uint64_t, std::string>(*adopted);
            }
            spdlog::info("wallet or node advanced during snapshot download; archive fallback");
            node::bootstrap::discard(dir);
            return std::nullopt;
        }
        plan.unavailable = explain(job, file.error());
    }
    if (plan.unavailable) {
        if (job.cancel->load()) return types::fail(*plan.unavailable);
        spdlog::warn("snapshot unavailable; archive fallback: {}", *plan.unavailable);
    }
    return std::nullopt;
}

types::Result<std::uint64_t, std::string> archive_road(const FastStartJob& job, const Manifest& m) {
    auto url = m.archive_url(job.genesis, job.hosts.releases);
    if (!url) return types::fail(url.error());
    auto file = node::bootstrap::download_from(*url, m, job.staging, *job.cancel, downloading(job), options_of(job));
    // A failed or cancelled download keeps its part file for the next run.
    if (!file) return types::fail(explain(job, file.error()));
    fast_start_report(job, FastStartChecking{0, m.height});
    const ScanHold hold(*job.scan_lock, *job.scan_held);
    auto adopted = job.node->adopt_chain_archive(job.staging, [&job](std::uint64_t done, std::uint64_t total) {
        fast_start_report(job, FastStartChecking{done, total});
    });
    node::bootstrap::discard(job.staging);
    if (!adopted) return types::fail(adopted.error());
    // The adoption gives no count; the node's next snapshot holds it.
    auto status = job.node->status_snapshot();
    if (!status) return types::fail(status.error().message());
    return status->blocks;
}

// A host setting from the environment, trimmed; none when unset, blank or
// not valid UTF-8.
std::optional<std::string> host_setting(const app::EnvLookup& env, const char* key) {
    std::optional<std::string> v = env(key);
    if (!v || !types::is_valid_utf8(*v)) return std::nullopt;
    std::string trimmed(types::trim_white_space(*v));
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

}  // namespace

FastStartHosts fast_start_hosts(const app::EnvLookup& env) {
    FastStartHosts h;
    if (std::optional<std::string> root = host_setting(env, "CORVANTIS_BOOTSTRAP_URL")) {
        while (!root->empty() && root->back() == '/') root->pop_back();
        h.description = *root + DESCRIPTION_PATH;
    }
    if (std::optional<std::string> base = host_setting(env, "CORVANTIS_RELEASES_URL")) {
        h.releases = *base;
        if (!h.releases.ends_with('/')) h.releases += '/';
    }
    return h;
}

bool fast_start_offer_allowed(types::NetworkId network, bool lockdown, const std::optional<p2p::SocksProxy>& proxy) {
    return network == types::NetworkId::Mainnet && !lockdown && !(proxy && proxy->explicit_setting);
}

FastStartRoute fast_start_route(const std::optional<p2p::SocksProxy>& proxy) {
    if (!proxy) return {};
    return {proxy->endpoint, !proxy->explicit_setting};
}

void fast_start_report(const FastStartJob& job, FastStart state) {
    {
        const std::lock_guard<std::mutex> g(job.cell->mu);
        job.cell->state = std::move(state);
    }
    if (job.waker) job.waker->wake();
}

types::Result<std::uint64_t, std::string> fast_start_roads(FastStartJob& job) {
    if (job.genesis.empty()) job.genesis = job.node->genesis_hex();
    auto m = Manifest::fetch_from(job.hosts.description, options_of(job),
                                  [](const std::string& w) { spdlog::warn("{}", w); });
    if (!m) return types::fail(explain(job, m.error()));
    if (auto c = m->check(job.genesis); !c) return types::fail(c.error());
    if (job.checkpoint_safe && job.node->can_adopt_checkpoint_snapshot()) {
        if (auto done = checkpoint_road(job, *m)) return std::move(*done);
    }
    return archive_road(job, *m);
}

void run_fast_start(FastStartJob job) {
    auto r = fast_start_roads(job);
    if (r) {
        spdlog::info("fast start: continuing from {} blocks", *r);
        fast_start_report(job, FastStartFinished{*r});
    } else if (job.cancel->load()) {
        fast_start_report(job, FastStartIdle{});
    } else {
        spdlog::warn("fast start failed: {}", r.error());
        fast_start_report(job, FastStartFailed{r.error()});
    }
}

}  // namespace core
