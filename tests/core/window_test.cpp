// The main window's options and the start-up's reading of the command line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/app/window.h"

namespace {

using namespace core;
using types::NetworkId;

// Pins the user-visible window options exactly, so a version change has to be made here too. The
// title is compared byte for byte, including the em dash.
TEST(MainWindow, TitleSizeAndIcon) {
    EXPECT_EQ(app::main_window_title(NetworkId::Mainnet), "CORVANTISCOIN Core 2.0.1 — mainnet");
    EXPECT_EQ(app::main_window_title(NetworkId::Devnet), "CORVANTISCOIN Core 2.0.1 — devnet");
    const app::WindowOptions o = app::main_window_options(NetworkId::Testnet);
    EXPECT_EQ(o.app_id, "corvantis-core");
    EXPECT_EQ(o.title, "CORVANTISCOIN Core 2.0.1 — testnet");
    EXPECT_EQ(o.width, 1280);
    EXPECT_EQ(o.height, 820);
    EXPECT_EQ(o.min_width, 1160);
    // The minimum height equals the opening height of 820, so the user can narrow the window from
    // 1280 to 1160 but not make it shorter.
    EXPECT_EQ(o.min_height, 820);
    EXPECT_TRUE(o.resizable);
    EXPECT_TRUE(o.transparent);
    // Fatal on purpose: the lines below dereference the icon.
    ASSERT_NE(o.icon, nullptr);
    EXPECT_EQ(o.icon->width, 256);
    EXPECT_EQ(o.icon->height, 256);
    // Four bytes per pixel with no row padding: 256 × 256 × 4 = 262,144.
    EXPECT_EQ(o.icon->rgba.size(), 256u * 256u * 4u);
}

// Without the option the network is Mainnet, but a value that is not an exact lower-case name
// gives Devnet: "Mainnet" and the empty value both end there. When the option is repeated the
// first one counts.
TEST(StartUp, NetworkFromArguments) {
    const struct {
        std::vector<std::string> args;
        NetworkId network;
    } cases[] = {
        {{"corvantis-core"}, NetworkId::Mainnet},
        {{"corvantis-core", "--network", "devnet"}, NetworkId::Devnet},
        {{"corvantis-core", "--network=devnet"}, NetworkId::Devnet},
        {{"corvantis-core", "--network", "testnet"}, NetworkId::Testnet},
        {{"corvantis-core", "--network=Mainnet"}, NetworkId::Devnet},
        {{"corvantis-core", "--network="}, NetworkId::Devnet},
        {{"corvantis-core", "--network=testnet", "--network=mainnet"}, NetworkId::Testnet},
        {{"corvantis-core", "--network"}, NetworkId::Mainnet},  // last argument: ignored
        {{"corvantis-core", "--network", "--network=testnet"}, NetworkId::Devnet},  // takes the next, whatever it is
        {{"corvantis-core", "--networks=testnet"}, NetworkId::Mainnet},
    };
    for (const auto& c : cases) {
        std::string joined;
        for (const auto& a : c.args) joined += a + " ";
        EXPECT_EQ(app::network_from_args(c.args), c.network) << joined;
    }
}

// An option given with an empty value yields an empty string, while one with no argument after it
// yields nullopt, so callers can tell the two apart. A following argument is taken as the value
// even when it starts with a dash.
TEST(StartUp, OptionValueForms) {
    EXPECT_EQ(app::option_value({"x", "--datadir", "-odd"}, "datadir"), "-odd");
    EXPECT_EQ(app::option_value({"x", "--datadir="}, "datadir"), "");
    EXPECT_EQ(app::option_value({"x", "--datadir"}, "datadir"), std::nullopt);
    EXPECT_EQ(app::option_value({"x", "--gallery", "/tmp/shots"}, "gallery"), "/tmp/shots");
}

}  // namespace
