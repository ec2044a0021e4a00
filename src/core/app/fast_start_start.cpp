#include <thread>

#include "core/app/app.h"
#include "core/app/fast_start_job.h"

namespace core {

void App::start_fast_start_job() {
    FastStartJob job;
    job.node = node;
    job.network = network;
    job.hosts = fast_start_hosts(env);
    job.staging = data_dir / FAST_START_DIR;
    job.http = fast_start_http;
    // The proxy as last polled; before the first poll the node holds its
    // built-in default, and a download never goes direct unless told to.
    job.route = peers ? fast_start_route(peers->proxy) : FastStartRoute{std::string(app::DEFAULT_PROXY), true};
    job.pin = consensus::anchor_pin(network);
    // Read from the published view without the session lock; the job asks
    // the session itself again before it adopts a checkpoint.
    job.checkpoint_safe = view()->fast_start_safe;
    const bool no_assume_valid = env("CORVANTIS_NO_ASSUME_VALID").has_value();
    job.getenv = [no_assume_valid](const char* key) -> const char* {
        return no_assume_valid && std::string_view(key) == "CORVANTIS_NO_ASSUME_VALID" ? "" : nullptr;
    };
    job.cell = fast_start;
    job.cancel = fast_start_cancel;
    job.scan_lock = scan_lock;
    job.scan_held = scan_held;
    job.wallet = wallet;
    job.waker = waker;
    std::thread([job = std::move(job), running = fast_start_running]() mutable {
        running->store(true);
        run_fast_start(std::move(job));
        running->store(false);
    }).detach();
}

}  // namespace core
