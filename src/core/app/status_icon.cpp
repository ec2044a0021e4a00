/*
 * Puts an icon in the tray and turns its menu choices into a queue that the application reads.
 * build() writes the icon to a temporary directory, makes the menu and indicator, and starts a
 * watcher thread. Each pump() dispatches pending GTK work, whose callbacks fill the queue and the
 * connected flag, then lends the watcher the descriptors GTK would wait on. The watcher polls them
 * once, wakes the frame loop and sleeps until the next pump() arms it again. The queue and the
 * connected flag have no lock, so pump() and the backend's readers must stay on one thread.
 */
#include "core/app/status_icon.h"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <poll.h>
#include <stb_image_resize.h>
#include <stb_image_write.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "core/feedback/sound.h"

namespace core::app {

namespace {

constexpr int ICON_SIZE = 32;
// Events dispatched per pump at most: a flood cannot stall a frame.
constexpr int PUMP_LIMIT = 64;

// GTK starts once per process; its answer is kept for the run.
bool gtk_ready() {
    static const bool ok = [] {
        // Otherwise GTK switches the whole process to the user's locale, and
        // with it the decimal separator of every number the program prints.
        gtk_disable_setlocale();
        return gtk_init_check(nullptr, nullptr) == TRUE;
    }();
    return ok;
}

}  // namespace

widgets::Image status_icon_image(const widgets::Image& logo) {
    widgets::Image out;
    out.width = ICON_SIZE;
    out.height = ICON_SIZE;
    // Starts fully transparent: 32 × 32 × 4 = 4096 zero bytes, which is also the answer for a logo
    // that fails the checks below.
    out.rgba.assign(static_cast<std::size_t>(ICON_SIZE) * ICON_SIZE * 4, 0);
    if (logo.width == ICON_SIZE && logo.height == ICON_SIZE) {
        out.rgba = logo.rgba;
        return out;
    }
    // The resize reads width × height × 4 bytes from the logo, so a buffer of another length must
    // not reach it. The size_t casts keep the product out of int arithmetic.
    if (logo.width <= 0 || logo.height <= 0 ||
        logo.rgba.size() != static_cast<std::size_t>(logo.width) * static_cast<std::size_t>(logo.height) * 4)
        return out;
    // Alpha-weighted, so the transparent surround does not darken the rim.
    stbir_resize_uint8_generic(logo.rgba.data(), logo.width, logo.height, 0, out.rgba.data(), ICON_SIZE, ICON_SIZE, 0,
                               4, 3, 0, STBIR_EDGE_CLAMP, STBIR_FILTER_TRIANGLE, STBIR_COLORSPACE_LINEAR, nullptr);
    return out;
}

struct StatusIcon::Impl {
    // Null until build() gets that far; the destructor tests each resource, so a half-built Impl
    // can be dropped at any early return.
    AppIndicator* indicator = nullptr;
    GtkWidget* menu = nullptr;
    std::filesystem::path icon_dir;
    bool connected = false;
    std::deque<shell::TrayMenu> events;

    // The watcher: polls the descriptors GTK's main context waits on,
    // handed over by each pump, and wakes the frame loop when one is ready.
    std::shared_ptr<Waker> waker;
    // Guards fds, armed and stop, the state that pump(), the destructor and the watcher share.
    std::mutex mu;
    std::condition_variable armed_cv;
    std::vector<pollfd> fds;
    bool armed = false;
    bool stop = false;
    // The destructor writes to [1]; the watcher polls [0] beside GTK's descriptors, because a
    // condition variable cannot interrupt poll().
    std::array<int, 2> stop_pipe{-1, -1};
    std::thread watcher;

    // The watcher is joined first, since it uses the pipe, the mutex and the waker until it
    // returns.
    ~Impl() {
        if (watcher.joinable()) {
            {
                const std::lock_guard<std::mutex> g(mu);
                stop = true;
            }
            // The watcher may be asleep in either of two places: the notify ends its wait for
            // arming, the pipe byte ends its poll().
            armed_cv.notify_all();
            const char byte = 0;
            [[maybe_unused]] const ssize_t n = ::write(stop_pipe[1], &byte, 1);
            watcher.join();
        }
        for (const int fd : stop_pipe)
            if (fd >= 0) ::close(fd);
        if (indicator) g_object_unref(indicator);
        if (menu) {
            gtk_widget_destroy(menu);
            g_object_unref(menu);
        }
        // Errors go into ec and are dropped, as a destructor must not throw.
        if (!icon_dir.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(icon_dir, ec);
        }
    }

    void watch() {
        for (;;) {
            std::vector<pollfd> set;
            {
                std::unique_lock<std::mutex> g(mu);
                armed_cv.wait(g, [&] { return armed || stop; });
                if (stop) return;
                // Copied so that poll() runs without mu; otherwise pump() would block on the GUI
                // thread for as long as nothing happens.
                set = fds;
                armed = false;
            }
            // Kept last, so that set.back() below is the stop pipe however many descriptors GTK
            // supplied.
            set.push_back(pollfd{stop_pipe[0], POLLIN, 0});
            int n = -1;
            do {
                n = ::poll(set.data(), static_cast<nfds_t>(set.size()), -1);
            } while (n < 0 && errno == EINTR);
            if (set.back().revents != 0) return;
            // Once woken, wait for the next pump to re-arm: a descriptor that
            // stays readable until GTK dispatches must not spin this thread.
            if (n > 0) waker->wake();
        }
    }

    static void on_show(GtkMenuItem*, gpointer self) {
        static_cast<Impl*>(self)->events.push_back(shell::TrayMenu::Show);
    }
    static void on_quit(GtkMenuItem*, gpointer self) {
        static_cast<Impl*>(self)->events.push_back(shell::TrayMenu::Quit);
    }
    static void on_connection(AppIndicator*, gboolean connected, gpointer self) {
        static_cast<Impl*>(self)->connected = connected == TRUE;
    }
};

std::unique_ptr<StatusIcon> StatusIcon::build(std::shared_ptr<Waker> waker) {
    if (!gtk_ready()) return nullptr;
    std::unique_ptr<StatusIcon> self(new StatusIcon());
    self->impl_ = std::make_unique<Impl>();
    Impl& impl = *self->impl_;
    impl.waker = std::move(waker);

    // The icon goes to the host as a file in a directory of our own.
    std::string dir_template = (feedback::temp_dir({}) / "corvantis-tray-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so afterwards the string holds the real
    // directory name. Storing it in icon_dir at once lets the destructor remove the directory if a
    // later step fails.
    if (::mkdtemp(dir_template.data()) == nullptr) return nullptr;
    impl.icon_dir = dir_template;
    const widgets::Image icon = status_icon_image(widgets::logo_image());
    // The file's stem must equal the icon name given to app_indicator_new(), which is looked up in
    // the theme path set below.
    const std::string icon_path = (impl.icon_dir / "corvantis-core.png").string();
    if (!stbi_write_png(icon_path.c_str(), icon.width, icon.height, 4, icon.rgba.data(), icon.width * 4))
        return nullptr;

    impl.menu = gtk_menu_new();
    if (impl.menu == nullptr) return nullptr;
    // A new menu carries a floating reference; sinking it makes this reference ours, matched by
    // the unref in the destructor.
    g_object_ref_sink(impl.menu);
    GtkWidget* show = gtk_menu_item_new_with_label("Show CORVANTIS Core");
    GtkWidget* quit = gtk_menu_item_new_with_label("Quit");
    if (show == nullptr || quit == nullptr) return nullptr;
    // The callbacks keep a raw pointer to Impl. It stays valid when the StatusIcon pointer is
    // moved, because Impl has its own heap allocation.
    g_signal_connect(show, "activate", G_CALLBACK(&Impl::on_show), &impl);
    g_signal_connect(quit, "activate", G_CALLBACK(&Impl::on_quit), &impl);
    gtk_menu_shell_append(GTK_MENU_SHELL(impl.menu), show);
    gtk_menu_shell_append(GTK_MENU_SHELL(impl.menu), gtk_separator_menu_item_new());
    gtk_menu_shell_append(GTK_MENU_SHELL(impl.menu), quit);
    gtk_widget_show_all(impl.menu);

    impl.indicator = app_indicator_new("corvantis-core", "corvantis-core", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (impl.indicator == nullptr) return nullptr;
    g_signal_connect(impl.indicator, "connection-changed", G_CALLBACK(&Impl::on_connection), &impl);
    app_indicator_set_icon_theme_path(impl.indicator, impl.icon_dir.c_str());
    app_indicator_set_title(impl.indicator, "CORVANTISCOIN Core");
    app_indicator_set_menu(impl.indicator, GTK_MENU(impl.menu));
    app_indicator_set_status(impl.indicator, APP_INDICATOR_STATUS_ACTIVE);

    if (::pipe2(impl.stop_pipe.data(), O_CLOEXEC) != 0) return nullptr;
    // Started after every step that can fail, so the early returns above never have a thread to
    // stop.
    impl.watcher = std::thread([&impl] { impl.watch(); });
    // Arms the watcher for the first time; until then it sleeps on the condition variable.
    self->pump();
    return self;
}

StatusIcon::~StatusIcon() = default;

bool StatusIcon::connected() const { return impl_->connected; }

void StatusIcon::pump() {
    // With work for 100 iterations pending, 64 run now and the check further down asks for another
    // frame for the rest.
    for (int i = 0; i < PUMP_LIMIT && gtk_events_pending() == TRUE; ++i) gtk_main_iteration_do(FALSE);
    // Hand the watcher what GTK would wait on now.
    GMainContext* c = g_main_context_default();
    if (g_main_context_acquire(c) == FALSE) return;
    gint priority = 0;
    // GLib requires prepare, query and check in this order, by the thread that has acquired the
    // context.
    g_main_context_prepare(c, &priority);
    gint timeout = -1;
    std::vector<GPollFD> g(16);
    gint n = g_main_context_query(c, priority, &timeout, g.data(), static_cast<gint>(g.size()));
    // The query returns how many entries it needs, even beyond the room given: for 20 descriptors
    // the first call fills 16 and returns 20, and the second gets them all.
    if (n > static_cast<gint>(g.size())) {
        g.resize(static_cast<std::size_t>(n));
        n = g_main_context_query(c, priority, &timeout, g.data(), n);
    }
    g.resize(static_cast<std::size_t>(std::max(n, 0)));
    const bool ready = g_main_context_check(c, priority, g.data(), static_cast<gint>(g.size())) == TRUE;
    g_main_context_release(c);
    // Something is already due (the bound above cut it off): next frame.
    if (ready || gtk_events_pending() == TRUE) impl_->waker->wake();
    {
        const std::lock_guard<std::mutex> lock(impl_->mu);
        impl_->fds.clear();
        for (const GPollFD& p : g) impl_->fds.push_back(pollfd{p.fd, static_cast<short>(p.events), 0});
        impl_->armed = true;
    }
    impl_->armed_cv.notify_all();
}

shell::TrayBackend StatusIcon::backend() {
    shell::TrayBackend b;
    // The closures hold this raw pointer, so the backend must not be used after the StatusIcon is
    // destroyed.
    Impl* impl = impl_.get();
    b.available = [impl] { return impl->connected; };
    b.next_menu = [impl]() -> std::optional<shell::TrayMenu> {
        // Choices come out oldest first, one a call, and an empty queue gives nullopt.
        if (impl->events.empty()) return std::nullopt;
        const shell::TrayMenu m = impl->events.front();
        impl->events.pop_front();
        return m;
    };
    return b;
}

}  // namespace core::app
