#include "core/main/start.h"

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <utility>

#include "core/app/app.h"
#include "core/app/status_icon.h"
#include "core/app/window.h"
#include "core/shell/shots.h"
#include "core/shell/tray.h"
#include "core/theme/palette.h"
#include "core/ui/panel.h"
#include "core/widgets/buttons.h"
#include "stop_signals/stop_signals.h"
#include "storage/datadir.h"
#include "storage/dirlock.h"
#include "types/utf8.h"

namespace core {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view HELP =
    "Usage: corvantis-core [OPTIONS]\n"
    "\n"
    "The CORVANTISCOIN desktop wallet with its own node.\n"
    "\n"
    "Options:\n"
    "  -h,--help             Print this help message and exit\n"
    "  -V,--version          Print the program version and exit\n"
    "  --network NETWORK     mainnet (the default), testnet or devnet\n"
    "  --datadir DIR         The data directory (default: the network's own)\n"
    "  --listen HOST:PORT    The node's peer address\n"
    "  --rpc-listen HOST:PORT\n"
    "                        The node's RPC address\n"
    "  --connect HOST:PORT   A peer to dial (may be repeated)\n"
    "  --gallery DIR         Write the widget gallery's screenshots into DIR and exit\n";

// The last level word of the filter's comma-separated directives wins; a
// directive's "target=" part does not narrow it, the desktop logs through
// one logger, and words that are no level are skipped.
void apply_log_filter(std::string_view filter) {
    std::size_t start = 0;
    while (start <= filter.size()) {
        const std::size_t comma = std::min(filter.find(',', start), filter.size());
        std::string_view word = filter.substr(start, comma - start);
        start = comma + 1;
        if (const std::size_t eq = word.rfind('='); eq != std::string_view::npos) word.remove_prefix(eq + 1);
        const std::string name(types::trim_white_space(word));
        // from_str answers "off" for any word it does not know.
        const spdlog::level::level_enum level = spdlog::level::from_str(name);
        if (level != spdlog::level::off || name == "off") spdlog::set_level(level);
    }
}

bool has_flag(const std::vector<std::string>& args, std::string_view a, std::string_view b) {
    for (std::size_t i = 1; i < args.size(); ++i) {
        if (args[i] == a || args[i] == b) return true;
    }
    return false;
}

void print(std::string_view text) {
    // NOLINTNEXTLINE(cert-err33-c) the exit status tells the outcome; a failed write to stdout has nowhere to go.
    std::fwrite(text.data(), 1, text.size(), stdout);
}

}  // namespace

fs::path data_dir_from_args(const std::vector<std::string>& args, types::NetworkId network) {
    const std::optional<std::string> v = app::option_value(args, "datadir");
    if (!v) return storage::default_data_dir(network);
    // An empty path means the working directory, where the lock then lies.
    if (v->empty()) return fs::path(".");
    return fs::path(*v);
}

std::string start_line(types::NetworkId network, const fs::path& data_dir) {
    return std::string(app::COIN_NAME) + " Core — " + std::string(types::fmt(network)) + " — " + data_dir.string();
}

void install_logging(const app::EnvLookup& env) {
    auto sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>();
    if (const std::optional<std::string> no_color = env("NO_COLOR"); no_color && !no_color->empty()) {
        sink->set_color_mode(spdlog::color_mode::never);
    }
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("corvantis-core", std::move(sink)));
    spdlog::set_level(spdlog::level::info);
    if (const std::optional<std::string> filter = env("CORVANTIS_LOG"); filter && types::is_valid_utf8(*filter)) {
        apply_log_filter(*filter);
    }
}

bool already_running_panel(ui::Ctx& ctx, std::string_view text) {
    ui::Panel panel(ctx, "##already-running", ImRect(ImVec2(0, 0), ctx.screen_size()), 8.0f);
    ui::Ui& u = panel.ui();
    u.space(18.0f);
    ui::label(u, "Already running", ui::Text{20.0f, Palette::TEXT, ui::Family::Proportional, true});
    u.space(10.0f);
    ui::label(u, text, ui::Text{13.0f, Palette::TEXT}, true);
    u.space(16.0f);
    return widgets::ghost_button(u, "  Close  ").clicked;
}

void already_running_dialog(std::string_view text) {
    app::WindowOptions options;
    options.app_id = "corvantis-core-busy";
    options.title = std::string(app::COIN_NAME) + " Core — already running";
    options.width = 520;
    options.height = 260;
    options.resizable = false;
    options.transparent = false;
    options.icon = &widgets::logo_image();
    options.clear = Palette::SURFACE;
    auto window = app::Window::open(options);
    if (!window) {
        spdlog::error("cannot show the already-running window: {}", window.error().message());
        return;
    }
    app::Window& w = **window;
    app::run(w, [&](ui::Ctx& ctx) {
        if (already_running_panel(ctx, text)) w.close();
    });
}

int main(const std::vector<std::string>& args) {
    // Information asked for: printed, and no window, lock or file touched.
    if (has_flag(args, "--help", "-h")) {
        print(HELP);
        return 0;
    }
    if (has_flag(args, "--version", "-V")) {
        print("corvantis-core " + std::string(app::VERSION) + "\n");
        return 0;
    }

    install_logging(app::process_env());
    const types::NetworkId network = app::network_from_args(args);
    const fs::path data_dir = data_dir_from_args(args, network);
    spdlog::info("{}", start_line(network, data_dir));

    auto lock = storage::dirlock::acquire(data_dir);
    if (!lock) {
        const std::string message = lock.error().message();
        spdlog::error("{}", message);
        already_running_dialog(message);
        return 1;
    }
    auto held = std::make_shared<const storage::DirLock>(std::move(*lock));

    app::WindowOptions options = app::main_window_options(network);
    auto window = app::Window::open(options);
    if (!window) {
        // NOLINTNEXTLINE(cert-err33-c) the exit status tells the failure; a failed write to stderr has nowhere to go.
        std::fprintf(stderr, "Error: %s\n", window.error().message().c_str());
        return 1;
    }
    // SIGINT and SIGTERM become a close, so the drop below stops and saves
    // the node. The handler only sets a flag; a watcher wakes the window so
    // a sleeping frame loop sees it.
    if (auto installed = stop_signals::install(); !installed) spdlog::warn("{}", installed.error());
    std::atomic<bool> done{false};
    std::thread watcher([&done, waker = (*window)->waker()] {
        while (!done.load()) {
            if (stop_signals::STOP_REQUESTED.load()) waker->wake();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });

    AppEnv env;
    env.args = args;
    env.launch = app::embedded_node();
    env.env = app::process_env();
    std::unique_ptr<App> application = App::construct((*window)->ctx(), std::move(held), network, env);
    application->waker = (*window)->waker();
    application->ui_shots = ui_shots::install(env.env);
    // Without a wallet the frame loop draws only the first-run panel.
    if (std::optional<ui_shots::UiShots>& shots = application->ui_shots; shots && application->onboarding)
        shots->plan = ui_shots::first_run_plan();
    app::Window& w = **window;
    // The status-bar icon: built on the first frame that can, then kept.
    std::unique_ptr<app::StatusIcon> tray;
    const shell::TrayBackend no_tray;
    // The screenshot run's image is read from the frame after its request,
    // which is drawn with every step's wipes already in force.
    bool shoot = false;
    const auto frame = [&](ui::Ctx& ctx) {
        if (stop_signals::STOP_REQUESTED.load()) {
            // As "Quit" does: close-to-tray never turns this into a minimise.
            application->quitting = true;
            w.close();
        }
        shoot = application->ui_shots && application->ui_shots->requested && !application->ui_shots->arrived;
        if (!tray) tray = app::StatusIcon::build(w.waker());
        if (tray) tray->pump();
        application->update(ctx, FrameInput{std::chrono::steady_clock::now(), w.focused(), w.minimised()});
        ui_shots::step(*application, ctx);
        if (application->shots_done) w.close();
        shell::tray_frame(w, tray ? tray->backend() : no_tray, application->close_to_tray, application->quitting);
    };
    const auto after_draw = [&] {
        if (!shoot || !application->ui_shots) return;
        auto image = w.capture();
        // A failed read arrives empty and is logged as not fitting its size.
        application->ui_shots->arrived = image ? std::move(*image) : widgets::Image{};
    };
    app::run(w, frame, after_draw);
    tray.reset();
    application.reset();
    done.store(true);
    watcher.join();
    return 0;
}

}  // namespace core
