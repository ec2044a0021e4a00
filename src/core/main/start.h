// Start-up of corvantis-core: logging, the network and data directory from
// the command line, the data directory's single-instance lock, then the
// main window. Another process holding the directory gets the small
// "already running" window instead, and no wallet, setting or chain file
// is opened.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/app/settings.h"
#include "core/ui/context.h"
#include "types/network.h"

namespace core {

// The data directory of the first "--datadir VALUE" (a following argument,
// whatever it begins with) or "--datadir=VALUE"; "--datadir=" is the
// working directory; without one, the network's default.
std::filesystem::path data_dir_from_args(const std::vector<std::string>& args, types::NetworkId network);

// "CORVANTISCOIN Core — devnet — /path", the start-up's log line.
std::string start_line(types::NetworkId network, const std::filesystem::path& data_dir);

// The global logger: standard output, colour unless NO_COLOR is set and
// not empty, filtered by CORVANTIS_LOG (default info).
void install_logging(const app::EnvLookup& env);

// One frame of the "already running" window: heading, `text` and "  Close  ";
// whether Close was clicked.
bool already_running_panel(ui::Ctx& ctx, std::string_view text);
// Shows the "already running" window with `text` until it is closed (the
// button or the window's own close).
void already_running_dialog(std::string_view text);

// The whole program; the process's exit status.
int main(const std::vector<std::string>& args);

}  // namespace core
