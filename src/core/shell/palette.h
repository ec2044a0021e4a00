// The command palette: a keyboard-first overlay that jumps to a page or
// runs one of three quick actions from a few typed letters. Ctrl+K opens
// and closes it; App::palette_window draws it each frame while it is open.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/app/app.h"

namespace core::shell {

enum class Quick : std::uint8_t { None, ToggleMining, Lock, ToggleMotion };

struct Command {
    std::string label;
    std::optional<Page> page;  // a page command; else `quick`
    Quick quick = Quick::None;
};

// Full Unicode lower-casing (ICU, root locale), the same for every user's
// language settings; invalid UTF-8 becomes U+FFFD.
std::string lower_case(std::string_view utf8);

// The ten commands in palette order; `mining` is the node's mining switch
// as read at the start of the frame.
std::vector<Command> palette_commands(const App& app, bool mining);

// The commands whose lower-cased label holds the lower-cased query; all of
// them for an empty query. The order stays.
std::vector<Command> filter_commands(std::vector<Command> commands, std::string_view query);

// The hint beside a page command: "Ctrl+1" … "Ctrl+7".
std::string page_hint(Page page);

}  // namespace core::shell
