// Windows of the shell's chrome that stay in front of the page panels,
// which never come forward themselves.
#pragma once

#include <imgui.h>
#include <imgui_internal.h>

namespace core::shell {

// Begins a fixed, undecorated, unpadded window at `pos` (size 0 on an axis:
// fitted to the content) and brings it in front; the caller ends it.
ImGuiWindow* begin_front(const char* name, ImVec2 pos, ImVec2 size, ImGuiWindowFlags extra = 0);

}  // namespace core::shell
