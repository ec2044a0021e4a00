/*
 * Asks a network service for its description of the chain and compares the tip it reports with the
 * local one. App::start_chain_check copies the settings and local status into a request, and a
 * detached thread runs the fetch and the parsing on that copy. The record returns through a
 * mutex-guarded slot that App::take_chain_check polls without waiting, while a shared busy flag
 * turns away further starts until the record is stored. Failures travel in the record's error
 * field, next to the local tip.
 */
#include "core/app/chain_check.h"

#include <spdlog/spdlog.h>

#include <thread>
#include <utility>

#include "codec/json/read.h"
#include "core/app/app.h"
#include "p2p/address.h"
#include "p2p/dial.h"
#include "types/utf8.h"

namespace core::app {

namespace {

char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// Trailing slashes go because a path is appended later: "host//" becomes "host". A value that is
// unset, not UTF-8, or empty after trimming, such as "///", gives the default.
std::string network_url(const EnvLookup& env) {
    if (std::optional<std::string> v = env ? env("CORVANTIS_NETWORK_URL") : std::nullopt;
        v && types::is_valid_utf8(*v)) {
        std::string_view url = types::trim_white_space(*v);
        while (!url.empty() && url.back() == '/') url.remove_suffix(1);
        if (!url.empty()) return std::string(url);
    }
    return std::string(DEFAULT_NETWORK_URL);
}

// The order of the cuts matters. The path goes first, so an '@' inside it is not taken for the end
// of the user part; the user part goes before the port, so a colon in a password does not end the
// host. "u:p@node:80/x" gives "node", and "[a:b]:80" keeps its brackets as "[a:b]".
std::string url_host(std::string_view url) {
    if (const std::size_t scheme = url.find("://"); scheme != std::string_view::npos) url.remove_prefix(scheme + 3);
    url = url.substr(0, url.find_first_of("/?#"));
    if (const std::size_t at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
    if (url.starts_with('[')) {
        const std::size_t close = url.find(']');
        return std::string(close == std::string_view::npos ? url : url.substr(0, close + 1));
    }
    return std::string(url.substr(0, url.find(':')));
}

// Ignores ASCII case, so "AB" matches "ab". An empty local tip matches nothing, not even another
// empty one.
bool same_tip(std::string_view local, std::string_view seed) {
    if (local.empty() || local.size() != seed.size()) return false;
    for (std::size_t i = 0; i < local.size(); ++i) {
        if (fold(local[i]) != fold(seed[i])) return false;
    }
    return true;
}

// Only a non-empty string tip is required. A height or genesis of another kind is skipped and
// leaves the field as it came in `base`.
ChainCheck read_description(ChainCheck base, std::string_view host, std::string_view body) {
    auto value = codec::json::parse_value(body);
    if (!value) {
        base.error = "Failed to read JSON: " + value.error().message();
        return base;
    }
    using codec::json::Kind;
    const auto* tip = value->is_object() ? value->find("tip") : nullptr;
    if (tip == nullptr || tip->kind() != Kind::string || tip->as_string().empty()) {
        base.error = std::string(host) + " returned no tip";
        return base;
    }
    base.seed_tip = tip->as_string();
    if (const auto* h = value->find("tip_height"); h != nullptr && h->kind() == Kind::u64) {
        base.seed_height = h->as_u64();
    }
    if (const auto* g = value->find("genesis"); g != nullptr && g->kind() == Kind::string) {
        base.seed_genesis = g->as_string();
    }
    base.same_tip = same_tip(base.local_tip, base.seed_tip);
    return base;
}

ChainCheck run_chain_check(const ChainCheckRequest& request, bool lockdown, const Fetch& fetch) {
    ChainCheck out;
    out.local_tip = request.local_tip;
    out.local_height = request.local_height;
    const std::string host = url_host(request.base_url);
    // Tested before the fetch, so under lockdown no request is made and the record holds only the
    // local values and the error.
    if (lockdown) {
        out.error = "privacy lockdown is on: Core does not contact " + host + " directly";
        return out;
    }
    node::https::Options options;
    options.connect_timeout_ms = CHAIN_CHECK_LIMIT_MS;
    options.deadline_ms = CHAIN_CHECK_LIMIT_MS;
    options.ca_file = request.ca_file;
    options.proxy = request.proxy;
    auto got = fetch(request.base_url + std::string(NETWORK_PATH), options);
    if (!got) {
        out.error = std::move(got.error());
        return out;
    }
    return read_description(std::move(out), host, got->body);
}

}  // namespace core::app

namespace core {

void App::start_chain_check() {
    // The exchange tests and sets in one step, so of two starts only one goes on. The thread
    // clears the flag.
    if (chain_check_busy->exchange(true)) return;
    app::ChainCheckRequest request;
    request.base_url = app::network_url(env);
    request.ca_file = network_ca;
    if (status) {
        request.local_tip = status->tip_hash;
        request.local_height = status->tip_height;
    }
    request.proxy = proxy_in_force();
    auto slot = std::make_shared<app::ChainCheckSlot>();
    chain_check_slot = slot;
    std::thread([request = std::move(request), slot, busy = chain_check_busy, wake = waker] {
        app::ChainCheck record = app::run_chain_check(request, p2p::privacy_lockdown_enabled());
        if (record.error) spdlog::info("chain check: {}", *record.error);
        {
            const std::lock_guard<std::mutex> g(slot->mu);
            slot->result = std::move(record);
        }
        // Cleared after the result is stored and before the wake, so the woken frame finds the
        // result and can already start another check.
        busy->store(false);
        wake->wake();
    }).detach();
}

void App::take_chain_check() {
    if (!chain_check_slot) return;
    std::unique_lock<std::mutex> g(chain_check_slot->mu, std::try_to_lock);
    std::optional<app::ChainCheck>& cell = chain_check_slot->result;
    if (!g.owns_lock() || !cell) return;
    chain_check = std::move(*cell);
    // Released before the reset, which may destroy the slot together with its mutex.
    g.unlock();
    chain_check_slot.reset();
}

std::optional<std::string> App::proxy_in_force() const {
    // The proxy of the last peer view; before one arrived (or without a
    // node) the one the node would start with. A text that does not parse
    // counts as the default, so the answer is never "direct" by mistake.
    if (peers) {
        // A peer view without a proxy means a direct connection, so it returns nothing instead of
        // falling through to the configured text.
        if (peers->proxy) return peers->proxy->endpoint;
        return std::nullopt;
    }
    const std::optional<std::string> text = app::node_proxy(env, proxy_text);
    auto parsed = p2p::parse_proxy_cfg(text ? std::optional<std::string_view>(*text) : std::nullopt);
    if (!parsed) return std::string(p2p::kDefaultProxy);
    const std::optional<p2p::SocksProxy>& proxy = *parsed;
    if (proxy) return proxy->endpoint;
    return std::nullopt;
}

}  // namespace core
