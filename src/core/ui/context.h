// The adapter between the widget kit and Dear ImGui: one `Ctx` per GUI
// context holds what ImGui does not keep for us — the baked fonts, the
// per-widget records (id → record), the earliest repaint the frame asked for
// and, in tests, the recorder of what was drawn.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include <imgui.h>
#include <imgui_internal.h>

#include "core/theme/color.h"

namespace core::ui {

// Spring state of one animated value.
struct SpringState {
    float position = 0.0f;
    float velocity = 0.0f;
};

// The balance odometer's roll.
struct OdometerState {
    double from = 0.0;
    std::uint64_t target = 0;
    double start = 0.0;
    double duration = 0.0;
};

// Tallest card of a pair, measured at a width (width × 4, rounded).
struct PairRecord {
    std::int32_t width_key = 0;
    float height = 0.0f;
};

// The dashboard hero: when it was first drawn, its sky texture, and the
// inputs the texture was last built from while motion is reduced (so a
// still sky is built once, not every frame).
struct HeroRecord {
    std::optional<double> first_drawn;  // none until drawn with motion on
    ImTextureID texture = nullptr;
    bool still = false;  // the texture holds a reduced-motion build of `key`
    std::array<float, 4> key{};
};

using Record = std::variant<std::monostate, SpringState, OdometerState, PairRecord, std::uint32_t, HeroRecord>;

// Per-widget memory for the run: survives frames, never restarts.
struct Memory {
    std::unordered_map<ImGuiID, Record> records;

    template <class T>
    T* get(ImGuiID id) {
        auto it = records.find(id);
        return it == records.end() ? nullptr : std::get_if<T>(&it->second);
    }
    template <class T>
    void put(ImGuiID id, const T& value) {
        records[id] = value;
    }
};

// Identifier of a (prefix, key) pair, independent of where it is drawn.
ImGuiID make_id(std::string_view prefix, std::string_view key);
// A stable identifier derived from another one.
ImGuiID derive_id(ImGuiID base, std::string_view salt);

// Figures: the proportional face baked at the balance odometer's two sizes
// with only its digits, "," and "." (crisp at those sizes, a few glyphs in
// the atlas); any other text takes the proportional face.
enum class Family : std::uint8_t { Proportional, Monospace, Figures };

// What a test sees of a frame.
struct DrawnRect {
    ImRect rect;
    float rounding = 0.0f;
    Color fill;
    Color stroke;
    float stroke_width = 0.0f;
    float blur = 0.0f;
};
struct DrawnText {
    std::string text;
    ImVec2 pos;  // top-left of the laid-out text
    ImVec2 size;
    float font_size = 0.0f;
    Color colour;
};
struct DrawnCircle {
    ImVec2 centre;
    float radius = 0.0f;
    Color fill;
};
struct DrawnMesh {
    std::vector<ImVec2> points;
    std::vector<Color> colours;
};
struct WidgetInfo {
    ImGuiID id = 0;
    std::string kind;   // "button", "checkbox", "selectable", "text_edit", "label"…
    std::string label;
    ImRect rect;
    bool hovered = false;  // hot
    bool held = false;     // active
    bool clicked = false;
    bool focused = false;
    bool selected = false;
};

// A texture upload: a new texture, or a replacement of one's whole image.
struct TextureWrite {
    ImTextureID texture = nullptr;
    bool replaced = false;
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;
};

struct Recorder {
    std::vector<DrawnRect> rects;
    std::vector<DrawnText> texts;
    std::vector<DrawnCircle> circles;
    std::vector<DrawnMesh> meshes;
    std::vector<WidgetInfo> widgets;
    std::vector<TextureWrite> textures;

    void clear();
    const DrawnText* find_text(std::string_view text) const;
    std::size_t count_text(std::string_view text) const;
    const WidgetInfo* find_widget(std::string_view label) const;
};

struct Fonts {
    // Baked sizes by family; a request draws the nearest bake scaled to size.
    struct Bake {
        float size = 0.0f;
        ImFont* font = nullptr;
    };
    std::vector<Bake> regular;
    std::vector<Bake> strong;
    std::vector<Bake> mono;
    std::vector<Bake> mono_strong;
    std::vector<Bake> figures;

    ImFont* pick(Family family, bool strong_face, float size) const;
};

// Uploads RGBA pixels as a texture of the renderer in use; the harness
// hands out placeholder handles.
using TextureLoader = std::function<ImTextureID(const std::uint8_t* rgba, int width, int height)>;
// Replaces the whole image of a texture the loader made, at its size; an
// image rebuilt every frame goes through this rather than a new texture
// each time.
using TextureUpdater = std::function<void(ImTextureID texture, const std::uint8_t* rgba, int width, int height)>;

struct Ctx {
    ImGuiContext* imgui = nullptr;
    TextureLoader load_texture;
    TextureUpdater update_texture;
    // The logo texture, created on first use and kept for the run.
    ImTextureID logo_texture = nullptr;
    // The window's background wash, generated on first use and kept.
    ImTextureID wash_texture = nullptr;
    Fonts fonts;
    Memory memory;
    Recorder* recorder = nullptr;
    // The secret fields drawn so far: their edit state is wiped with them.
    std::unordered_set<ImGuiID> secret_fields;
    // Input time at which the next frame is wanted; +inf: none asked.
    double repaint_at = std::numeric_limits<double>::infinity();

    double now() const { return imgui->Time; }
    // The frame's time step, as the toolkit reports it.
    float dt() const { return imgui->IO.DeltaTime; }
    void request_repaint() { repaint_after(0.0); }
    void repaint_after(double seconds) {
        const double at = now() + seconds;
        if (at < repaint_at) repaint_at = at;
    }
    ImVec2 screen_size() const { return imgui->IO.DisplaySize; }
    ImVec2 pointer() const { return imgui->IO.MousePos; }
    bool pointer_down() const { return imgui->IO.MouseDown[0]; }
};

// The input time and clears the repaint request; call before ImGui::NewFrame.
void begin_frame(Ctx& ctx);

}  // namespace core::ui
