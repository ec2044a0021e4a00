// The start-up's reading of the command line: the data directory, every
// value of a node option, and the log line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/app/window.h"
#include "core/main/start.h"
#include "storage/datadir.h"

namespace {

using namespace core;
using types::NetworkId;

std::string joined(const std::vector<std::string>& args) {
    std::string s;
    for (const auto& a : args) s += "[" + a + "]";
    return s;
}

TEST(StartUp, DataDirectoryFromArguments) {
    const struct {
        std::vector<std::string> args;
        std::string dir;  // empty: the network's default
    } cases[] = {
        {{"corvantis-core"}, ""},
        {{"corvantis-core", "--datadir", "/d/a"}, "/d/a"},
        {{"corvantis-core", "--datadir=/d/b"}, "/d/b"},
        {{"corvantis-core", "--datadir", "-odd"}, "-odd"},  // taken whatever it begins with
        {{"corvantis-core", "--datadir="}, "."},             // the working directory
        {{"corvantis-core", "--datadir=/first", "--datadir", "/second"}, "/first"},
        {{"corvantis-core", "--datadir"}, ""},               // last argument: ignored
        {{"corvantis-core", "--datadir", "--datadir=/x"}, "--datadir=/x"},
        {{"corvantis-core", "--datadirs=/x"}, ""},
    };
    for (const auto& c : cases) {
        const std::string want = c.dir.empty() ? storage::default_data_dir(NetworkId::Devnet).string() : c.dir;
        EXPECT_EQ(data_dir_from_args(c.args, NetworkId::Devnet).string(), want) << joined(c.args);
    }
}

TEST(StartUp, EveryValueOfAnOption) {
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> values;
    } cases[] = {
        {{"corvantis-core"}, {}},
        {{"corvantis-core", "--connect", "a:1", "--connect=b:2"}, {"a:1", "b:2"}},
        {{"corvantis-core", "--connect=", "--connect", ""}, {"", ""}},
        {{"corvantis-core", "--connect", "-x"}, {}},  // a dash-led next argument is no value
        {{"corvantis-core", "--connect"}, {}},
        // A value taken from the next argument is examined as an argument too.
        {{"corvantis-core", "--connect", "--connect=c:3"}, {"c:3"}},
        {{"corvantis-core", "--connect", "--connect", "d:4"}, {"d:4"}},
        {{"corvantis-core", "--connecting=e:5", "--listen", "f:6"}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(app::args_all(c.args, "--connect"), c.values) << joined(c.args);
    EXPECT_EQ(app::args_all({"x", "--listen", "127.0.0.1:0", "--listen=[::1]:0"}, "--listen"),
              (std::vector<std::string>{"127.0.0.1:0", "[::1]:0"}));
}

TEST(StartUp, LogLineCarriesNetworkAndDirectoryButNoVersion) {
    EXPECT_EQ(start_line(NetworkId::Devnet, "/tmp/cv"), "CORVANTISCOIN Core — devnet — /tmp/cv");
    EXPECT_EQ(start_line(NetworkId::Mainnet, "."), "CORVANTISCOIN Core — mainnet — .");
}

}  // namespace
