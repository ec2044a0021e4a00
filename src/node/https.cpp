/*
 * Runs one blocking HTTPS download on a curl handle made for that call. get_streamed sets the
 * limits and callbacks, and a Transfer on its stack carries the options, the sink and the outcome
 * flags into the callbacks. The body callback enforces the size cap and feeds the sink; the
 * progress callback asks about cancellation. After the transfer the flags are looked at as well as
 * curl's code, because a refusal by the body callback reaches curl as a mere write error. get
 * takes the same path with a sink that gathers the body.
 */
#include "node/https.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace node::https {

namespace {

struct Transfer {
    const Options* options = nullptr;
    const std::function<bool(long, std::string_view)>* sink = nullptr;
    CURL* curl = nullptr;
    std::size_t received = 0;
    bool too_large = false;
    bool stopped = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    // The cap is compared by subtraction: received never passes max_body_bytes, so the difference
    // cannot wrap. With a cap of 65536 and 60000 received, a piece of 6000 exceeds the 5536 left
    // and is refused whole.
    if (n > t->options->max_body_bytes - t->received) {
        t->too_large = true;
        return 0;  // curl ends the transfer with a write error
    }
    t->received += n;
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    // The body of an error status is consumed but kept from the sink, so the transfer can end
    // normally and the caller gets the HTTP status as the failure.
    if (status >= 400) return n;
    if (!(*t->sink)(status, std::string_view(data, n))) {
        t->stopped = true;
        return 0;
    }
    return n;
}

// Without a `cancelled` function the transfer runs on; a result of 1 makes curl end with
// CURLE_ABORTED_BY_CALLBACK.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* t = static_cast<Transfer*>(user);
    return t->options->cancelled && t->options->cancelled() ? 1 : 0;
}

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

types::Result<long, std::string> get_streamed(const std::string& url, const Options& options,
                                              const std::function<bool(long, std::string_view)>& sink) {
    global_init();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) return types::fail(std::string("could not start an HTTP client"));
    CURL* c = curl.get();
    Transfer t;
    t.options = &options;
    t.sink = &sink;
    t.curl = c;
    char error[CURL_ERROR_SIZE] = {0};

    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(kMaxRedirects));
    // The environment's http_proxy and friends are never read: an empty
    // proxy and no-proxy "*" switch them off, and the only proxy is the one
    // the caller names (socks5h: the proxy resolves the host name).
    const std::string proxy = options.proxy ? "socks5h://" + *options.proxy : std::string();
    curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
    if (!options.proxy) curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_TCP_NODELAY, 1L);
    // Signals belong to the whole process, so in a program with threads curl must keep its
    // time-outs without them.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, options.connect_timeout_ms);
    if (options.deadline_ms > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, options.deadline_ms);
    if (options.read_timeout_ms > 0) {
        // Less than one byte a second for the whole period counts as a stall.
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
        // Rounded up to whole seconds: 1500 ms becomes 2 and 1 ms becomes 1. Rounding down would
        // turn the latter into 0, which switches the stall test off.
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, (options.read_timeout_ms + 999) / 1000);
    }
    if (options.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, options.ca_file->c_str());
    if (options.range) curl_easy_setopt(c, CURLOPT_RANGE, options.range->c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    // Without this curl does not call the progress function, and a cancellation would go unseen.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);

    const CURLcode rc = curl_easy_perform(c);
    if (t.too_large) return types::fail("response body exceeds " + std::to_string(options.max_body_bytes) + " bytes");
    if (rc == CURLE_ABORTED_BY_CALLBACK) return types::fail(std::string("download cancelled"));
    if (t.stopped) return types::fail(std::string("download stopped"));
    if (rc != CURLE_OK) return types::fail(std::string(error[0] != 0 ? error : curl_easy_strerror(rc)));
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 400) return types::fail("HTTP status " + std::to_string(status));
    return status;
}

types::Result<Response, std::string> get(const std::string& url, const Options& options) {
    Response r;
    auto status = get_streamed(url, options, [&r](long, std::string_view piece) {
        r.body.append(piece);
        return true;
    });
    if (!status) return types::fail(std::move(status).error());
    r.status = *status;
    return r;
}

}  // namespace node::https
