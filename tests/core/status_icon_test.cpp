// The status-bar icon: its 32 × 32 image; under a display with no session
// bus (as under Xvfb) an indicator that builds, reports no tray, yields no
// events and leaves no file behind; and on a session bus a tray only while
// a host's watcher holds the icon. The display parts are skipped without
// one (CTest runs them under scripts/gallery.sh as core_status_icon, and
// under dbus-run-session as core_status_icon_host).
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <thread>

#include "core/app/status_icon.h"
#include "storage/temp_dir.h"

namespace {

using namespace core;
namespace fs = std::filesystem;

widgets::Image filled(int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
    widgets::Image img;
    img.width = w;
    img.height = h;
    for (int i = 0; i < w * h; ++i) img.rgba.insert(img.rgba.end(), {r, g, b, a});
    return img;
}

std::array<std::uint8_t, 4> pixel(const widgets::Image& img, int x, int y) {
    const auto at =
        (static_cast<std::size_t>(y) * static_cast<std::size_t>(img.width) + static_cast<std::size_t>(x)) * 4;
    return {img.rgba[at], img.rgba[at + 1], img.rgba[at + 2], img.rgba[at + 3]};
}

TEST(StatusIconImage, ScaledTo32) {
    const widgets::Image logo = app::status_icon_image(widgets::logo_image());
    EXPECT_EQ(logo.width, 32);
    EXPECT_EQ(logo.height, 32);
    ASSERT_EQ(logo.rgba.size(), 32u * 32u * 4u);
    // The logo's transparent corner stays transparent; its middle is drawn.
    EXPECT_EQ(pixel(logo, 0, 0)[3], pixel(widgets::logo_image(), 0, 0)[3]);
    EXPECT_GT(pixel(logo, 16, 16)[3], 0);

    // A flat colour stays that colour, transparent parts do not darken it.
    const widgets::Image flat = app::status_icon_image(filled(256, 256, 200, 100, 50, 255));
    for (const auto& [x, y] : {std::pair{0, 0}, std::pair{31, 31}, std::pair{16, 5}}) {
        const auto p = pixel(flat, x, y);
        EXPECT_EQ(p[0], 200);
        EXPECT_EQ(p[1], 100);
        EXPECT_EQ(p[2], 50);
        EXPECT_EQ(p[3], 255);
    }
    const widgets::Image same = filled(32, 32, 1, 2, 3, 4);
    EXPECT_EQ(app::status_icon_image(same).rgba, same.rgba);
    // A broken image gives a blank icon rather than reading past its end.
    widgets::Image broken = filled(8, 8, 9, 9, 9, 9);
    broken.width = 64;
    const widgets::Image blank = app::status_icon_image(broken);
    ASSERT_EQ(blank.rgba.size(), 32u * 32u * 4u);
    for (const std::uint8_t b : blank.rgba) ASSERT_EQ(b, 0);
}

TEST(StatusIcon, NoSessionBusMeansNoTray) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "a session bus is present";
    storage_test::TempDir tmp;
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    {
        auto waker = std::make_shared<app::Waker>([] {});
        std::unique_ptr<app::StatusIcon> icon = app::StatusIcon::build(waker);
        ASSERT_NE(icon, nullptr);
        // Its icon file waits in a directory of its own.
        std::size_t entries = 0;
        for (const auto& e : fs::directory_iterator(tmp.path())) {
            EXPECT_TRUE(fs::exists(e.path() / "corvantis-core.png")) << e.path();
            ++entries;
        }
        EXPECT_EQ(entries, 1u);
        shell::TrayBackend backend = icon->backend();
        for (int i = 0; i < 20; ++i) {
            icon->pump();
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        EXPECT_FALSE(icon->connected());
        EXPECT_FALSE(backend.available());
        EXPECT_FALSE(backend.next_menu());
        EXPECT_FALSE(backend.next_click);
        // With no tray, a close with close-to-tray on still closes.
        bool quitting = false;
        EXPECT_TRUE(shell::tray_step(backend, true, quitting, true).close);
    }
    ::unsetenv("TMPDIR");
    EXPECT_TRUE(fs::is_empty(tmp.path()));
}

// A status-notifier watcher on the test's session bus, as a desktop's tray
// host provides one: it accepts every item and reports a host.
class FakeWatcher {
public:
    FakeWatcher() {
        const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        if (address == nullptr) return;
        conn_ = g_dbus_connection_new_for_address_sync(
            address,
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        if (conn_ == nullptr) return;
        info_ = g_dbus_node_info_new_for_xml(XML, nullptr);
        if (info_ == nullptr) return;
        static const GDBusInterfaceVTable vtable = {&FakeWatcher::call, &FakeWatcher::get, nullptr, {}};
        object_ = g_dbus_connection_register_object(conn_, "/StatusNotifierWatcher", info_->interfaces[0], &vtable,
                                                    this, nullptr, nullptr);
        owner_ = g_bus_own_name_on_connection(conn_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
                                              &FakeWatcher::acquired, nullptr, this, nullptr);
    }
    ~FakeWatcher() {
        leave();
        if (object_ != 0) g_dbus_connection_unregister_object(conn_, object_);
        if (info_ != nullptr) g_dbus_node_info_unref(info_);
        if (conn_ != nullptr) g_object_unref(conn_);
    }
    FakeWatcher(const FakeWatcher&) = delete;
    FakeWatcher& operator=(const FakeWatcher&) = delete;

    void leave() {
        if (owner_ != 0) g_bus_unown_name(owner_);
        owner_ = 0;
    }
    bool owned = false;
    int registered = 0;

private:
    static constexpr const char* XML =
        "<node><interface name='org.kde.StatusNotifierWatcher'>"
        "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
        "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
        "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
        "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
        "<property name='ProtocolVersion' type='i' access='read'/>"
        "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
        "</interface></node>";

    static void acquired(GDBusConnection*, const gchar*, gpointer self) {
        static_cast<FakeWatcher*>(self)->owned = true;
    }
    static void call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                     GDBusMethodInvocation* invocation, gpointer self) {
        if (std::string_view(method) == "RegisterStatusNotifierItem") ++static_cast<FakeWatcher*>(self)->registered;
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
    static GVariant* get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                         gpointer) {
        const std::string_view p(property);
        if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
        if (p == "ProtocolVersion") return g_variant_new_int32(0);
        return g_variant_new_strv(nullptr, 0);
    }

    GDBusConnection* conn_ = nullptr;
    GDBusNodeInfo* info_ = nullptr;
    guint object_ = 0;
    guint owner_ = 0;
};

// Pumps the icon until `done`, for at most five seconds.
template <class F>
bool pump_until(app::StatusIcon& icon, F done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done() && std::chrono::steady_clock::now() < end) {
        icon.pump();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

// Run under dbus-run-session: the icon becomes a tray only once a watcher
// with a host takes it, and stops being one when the watcher goes.
TEST(StatusIcon, ATrayOnlyWhileAHostIsConnected) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "no session bus";
    auto waker = std::make_shared<app::Waker>([] {});
    FakeWatcher watcher;
    std::unique_ptr<app::StatusIcon> icon = app::StatusIcon::build(waker);
    ASSERT_NE(icon, nullptr);
    ASSERT_TRUE(pump_until(*icon, [&] { return watcher.owned; })) << "the watcher did not get its name";
    shell::TrayBackend backend = icon->backend();
    ASSERT_TRUE(pump_until(*icon, [&] { return backend.available(); })) << "never connected";
    EXPECT_GE(watcher.registered, 1);
    bool quitting = false;
    EXPECT_TRUE(shell::tray_step(backend, true, quitting, true).minimise);

    watcher.leave();
    ASSERT_TRUE(pump_until(*icon, [&] { return !backend.available(); })) << "still a tray without a host";
    EXPECT_TRUE(shell::tray_step(backend, true, quitting, true).close);
}

}  // namespace
