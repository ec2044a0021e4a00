/*
 * Opens a GLFW window with an OpenGL 3.2 core context and Dear ImGui, and draws frames only when
 * there is a reason to. The callbacks and the waker raise flags; wait_for_frame weighs them with
 * the repaint deadline and returns when a frame is due, and draw uses the flags up and presents
 * the frame. run alternates the two until the window is closing. The window's methods belong on
 * the thread that opened it, and other threads get its attention through the waker. The functions
 * at the end read options from an argument list.
 */
#include "core/app/window.h"

#include <GL/gl.h>
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <stb_image_write.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/theme/theme.h"

namespace core::app {

std::string main_window_title(types::NetworkId network) {
    return std::string(COIN_NAME) + " Core " + std::string(VERSION) + " — " + std::string(types::fmt(network));
}

WindowOptions main_window_options(types::NetworkId network) {
    WindowOptions o;
    o.app_id = "corvantis-core";
    o.title = main_window_title(network);
    // Only borrowed: open passes the pixels to GLFW, which copies them, so the image must live
    // until that call is done.
    o.icon = &widgets::logo_image();
    return o;
}

// GLFW callbacks that note that something happened. They are installed
// before ImGui's backend, which keeps them and calls them from its own;
// installed after it they would replace its handlers (and its focus
// tracking).
struct WindowCallbacks {
    // Null until open has stored the pointer, so the handlers test it before use.
    static Window* of(GLFWwindow* w) { return static_cast<Window*>(glfwGetWindowUserPointer(w)); }
    // Only raises a flag. GLFW runs callbacks inside its own calls, such as the poll and the
    // waits, and wait_for_frame looks at the flag once those return.
    static void mark(GLFWwindow* w) {
        if (Window* self = of(w)) self->input_ = true;
    }
    static void cursor(GLFWwindow* w, double, double) { mark(w); }
    static void button(GLFWwindow* w, int, int, int) { mark(w); }
    static void scroll(GLFWwindow* w, double, double) { mark(w); }
    static void key(GLFWwindow* w, int, int, int, int) { mark(w); }
    static void character(GLFWwindow* w, unsigned int) { mark(w); }
    static void enter(GLFWwindow* w, int) { mark(w); }
    static void focus(GLFWwindow* w, int focused) {
        if (Window* self = of(w)) self->focused_ = focused == GLFW_TRUE;
        mark(w);
    }
    static void iconify(GLFWwindow* w, int iconified) {
        if (Window* self = of(w)) self->minimised_ = iconified == GLFW_TRUE;
        mark(w);
    }
    static void size(GLFWwindow* w, int, int) { mark(w); }
    static void refresh(GLFWwindow* w) { mark(w); }
    static void close(GLFWwindow* w) {
        if (Window* self = of(w)) {
            self->close_requested_ = true;
            // GLFW sets its close flag before it calls this. Taking the flag back keeps closing()
            // false, so run goes on and the request is left for take_close_request.
            if (self->hold_closes_) glfwSetWindowShouldClose(w, GLFW_FALSE);
        }
        mark(w);
    }
};

types::Result<std::unique_ptr<Window>, UiError> Window::open(const WindowOptions& options) {
    glfwSetErrorCallback(nullptr);
    if (!glfwInit()) {
        const char* why = nullptr;
        glfwGetError(&why);
        return types::fail(UiError{UiErrorKind::NoDisplay, why ? why : "no display"});
    }
    // Hints apply to windows created after them, and glfwInit resets them, so they belong between
    // the two calls.
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 2);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
    glfwWindowHint(GLFW_RESIZABLE, options.resizable ? GLFW_TRUE : GLFW_FALSE);
    glfwWindowHint(GLFW_TRANSPARENT_FRAMEBUFFER, options.transparent ? GLFW_TRUE : GLFW_FALSE);
    glfwWindowHintString(GLFW_X11_CLASS_NAME, options.app_id.c_str());
    glfwWindowHintString(GLFW_X11_INSTANCE_NAME, options.app_id.c_str());
    GLFWwindow* w = glfwCreateWindow(options.width, options.height, options.title.c_str(), nullptr, nullptr);
    if (!w) {
        const char* why = nullptr;
        glfwGetError(&why);
        glfwTerminate();
        return types::fail(UiError{UiErrorKind::WindowFailed, why ? why : "no OpenGL 3.2 context"});
    }
    std::unique_ptr<Window> self(new Window());
    self->window_ = w;
    self->fixed_step_ = options.fixed_step;
    // glfwPostEmptyEvent may be called from any thread and ends a glfwWaitEvents, which is what
    // lets a job wake a sleeping window.
    self->waker_ = std::make_shared<Waker>([] { glfwPostEmptyEvent(); });
    self->focused_ = glfwGetWindowAttrib(w, GLFW_FOCUSED) == GLFW_TRUE;
    self->clear_ = options.clear;
    // The callbacks and the texture loader keep this raw address. Moving the unique_ptr is fine,
    // but the Window object itself must stay where it is.
    glfwSetWindowUserPointer(w, self.get());
    if (options.resizable)
        glfwSetWindowSizeLimits(w, options.min_width, options.min_height, GLFW_DONT_CARE, GLFW_DONT_CARE);
    if (options.icon && options.icon->width > 0) {
        GLFWimage icon{options.icon->width, options.icon->height,
                       const_cast<unsigned char*>(options.icon->rgba.data())};
        glfwSetWindowIcon(w, 1, &icon);
    }
    // The swap interval, the OpenGL backend and the texture calls all act on the current context,
    // so this comes before them. An interval of 1 makes each swap wait for the display's refresh.
    glfwMakeContextCurrent(w);
    glfwSwapInterval(1);

    glfwSetCursorPosCallback(w, &WindowCallbacks::cursor);
    glfwSetMouseButtonCallback(w, &WindowCallbacks::button);
    glfwSetScrollCallback(w, &WindowCallbacks::scroll);
    glfwSetKeyCallback(w, &WindowCallbacks::key);
    glfwSetCharCallback(w, &WindowCallbacks::character);
    glfwSetCursorEnterCallback(w, &WindowCallbacks::enter);
    glfwSetWindowFocusCallback(w, &WindowCallbacks::focus);
    glfwSetWindowIconifyCallback(w, &WindowCallbacks::iconify);
    glfwSetFramebufferSizeCallback(w, &WindowCallbacks::size);
    glfwSetWindowRefreshCallback(w, &WindowCallbacks::refresh);
    glfwSetWindowCloseCallback(w, &WindowCallbacks::close);

    self->ctx_.imgui = ImGui::CreateContext();
    ImGui::SetCurrentContext(self->ctx_.imgui);
    if (auto fonts = theme::install_fonts(self->ctx_); !fonts) return types::fail(fonts.error());
    theme::apply(self->ctx_);
    ImGui_ImplGlfw_InitForOpenGL(w, true);
    // GLSL 1.50 is the shading language of OpenGL 3.2, the context version asked for above; change
    // the two together.
    ImGui_ImplOpenGL3_Init("#version 150");
    Window* raw = self.get();
    // Reads width * height * 4 bytes during the call, so the caller may drop the pixels
    // afterwards. The texture's name goes into textures_, from which the destructor deletes it.
    self->ctx_.load_texture = [raw](const std::uint8_t* rgba, int width, int height) {
        GLuint tex = 0;
        glGenTextures(1, &tex);
        glBindTexture(GL_TEXTURE_2D, tex);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        // Stretched images must not bleed in from their opposite edge.
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        // Rows are packed without gaps. The alignment is context state that other code may have
        // changed: under 8, a row of 3 pixels, 12 bytes long, would be read as 16.
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, width, height, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
        raw->textures_.push_back(tex);
        // NOLINTNEXTLINE(performance-no-int-to-ptr) Dear ImGui carries a GL texture name in its opaque pointer handle.
        return reinterpret_cast<ImTextureID>(static_cast<std::uintptr_t>(tex));
    };
    // The same texture, its storage kept: no new texture per frame.
    self->ctx_.update_texture = [](ImTextureID texture, const std::uint8_t* rgba, int width, int height) {
        // NOLINTNEXTLINE(performance-no-int-to-ptr) the GL texture name the loader put in the handle.
        const auto tex = static_cast<GLuint>(reinterpret_cast<std::uintptr_t>(texture));
        glBindTexture(GL_TEXTURE_2D, tex);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        // Writes into the storage made at load time, so the width and height must not exceed the
        // loaded size; OpenGL rejects a larger area.
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
    };
    self->last_frame_ = glfwGetTime();
    return self;
}

Window::~Window() {
    // Comes first because jobs may still hold the waker, and posting an event needs GLFW to be
    // running.
    if (waker_) waker_->disarm();
    if (!window_) return;
    // Deleting the textures and shutting down the OpenGL backend need this context to be current.
    // Both backends go before the ImGui context they are attached to, and the window goes after
    // them because the OpenGL context dies with it.
    glfwMakeContextCurrent(window_);
    if (!textures_.empty()) glDeleteTextures(static_cast<GLsizei>(textures_.size()), textures_.data());
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext(ctx_.imgui);
    glfwDestroyWindow(window_);
    glfwTerminate();
}

bool Window::closing() const { return glfwWindowShouldClose(window_) != 0; }

// Setting the flag from code does not run the close callback, so hold_closes_ has no say in this.
void Window::close() { glfwSetWindowShouldClose(window_, GLFW_TRUE); }

// Reads and clears in one step, so several requests made before the call are reported as one.
bool Window::take_close_request() { return std::exchange(close_requested_, false); }

void Window::minimise() { glfwIconifyWindow(window_); }

void Window::bring_forward() {
    // Restoring a window that is not minimised would undo a maximise.
    if (glfwGetWindowAttrib(window_, GLFW_ICONIFIED) == GLFW_TRUE) glfwRestoreWindow(window_);
    glfwShowWindow(window_);
    glfwFocusWindow(window_);
}

// Returns when a frame is due or the window is closing. Each turn of the loop takes one of three
// ways: input or a settling frame, a repaint deadline, or sleep without a limit.
void Window::wait_for_frame() {
    for (;;) {
        // A result posted from another thread is drawn as input is.
        if (waker_->take()) input_ = true;
        if (input_ || settle_) {
            // Input: draw now, but no faster than the frame cap.
            const double wait = last_frame_ + MIN_FRAME_INTERVAL - glfwGetTime();
            if (wait > 0.0)
                glfwWaitEventsTimeout(wait);
            else
                glfwPollEvents();
            return;
        }
        // close() posts no event, so a flag set that way must be noticed before the loop goes to
        // sleep.
        if (closing()) return;
        // An infinite repaint_at means that no repaint is asked for, and the loop falls through to
        // the idle wait.
        if (std::isfinite(ctx_.repaint_at)) {
            // The repaint deadline is in input time; the last frame ran at
            // input time ctx_.now() and at glfw time last_frame_.
            const double delay = std::max(ctx_.repaint_at - ctx_.now(), MIN_FRAME_INTERVAL);
            // If ctx_.now() is 5.0 and repaint_at 5.5, the delay is 0.5, and with last_frame_ at
            // 20.0 the frame is due at 20.5 in glfw time. A deadline already past still gives the
            // minimum interval.
            const double wait = last_frame_ + delay - glfwGetTime();
            if (wait > 0.0)
                glfwWaitEventsTimeout(wait);
            else
                glfwPollEvents();
            if (waker_->take()) input_ = true;
            if (input_ || glfwGetTime() >= last_frame_ + delay) return;
            // The wait can end early for an event that raised no flag. The next turn works out
            // what is left of it.
            continue;
        }
        glfwWaitEvents();  // idle: no CPU until something happens
        if (waker_->take()) input_ = true;
        if (input_ || closing()) return;
    }
}

void Window::draw(const std::function<void(ui::Ctx&)>& body, const std::function<void()>& after_draw) {
    ImGui::SetCurrentContext(ctx_.imgui);
    // Each input frame is followed by one more, so that effects ImGui shows a frame late are
    // drawn. Input sets settle_ here, the next frame clears it, and then the window may rest.
    // Clearing input_ before the body runs keeps input raised during the frame for the next one.
    settle_ = input_;
    input_ = false;
    ui::begin_frame(ctx_);
    theme::apply(ctx_);
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    // The GLFW backend has just written the measured DeltaTime and ImGui::NewFrame is about to
    // read it, so the fixed step can only replace it between the two.
    if (fixed_step_) ctx_.imgui->IO.DeltaTime = static_cast<float>(*fixed_step_);
    ImGui::NewFrame();
    body(ctx_);
    ImGui::Render();
    int fb_w = 0, fb_h = 0;
    // The viewport is in pixels, which can differ from the window size on a scaled display.
    glfwGetFramebufferSize(window_, &fb_w, &fb_h);
    glViewport(0, 0, fb_w, fb_h);
    // The clear colour is premultiplied, as the transparent framebuffer wants.
    glClearColor(static_cast<float>(clear_.r) / 255.0f, static_cast<float>(clear_.g) / 255.0f,
                 static_cast<float>(clear_.b) / 255.0f, static_cast<float>(clear_.a) / 255.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    // The finished frame is still in the back buffer, where capture reads it. After the swap that
    // buffer's contents are undefined, so a screenshot has to be taken in this callback.
    if (after_draw) after_draw();
    glfwSwapBuffers(window_);
    // Taken after the swap, which may block for the display, so the next wait counts from the end
    // of this frame.
    last_frame_ = glfwGetTime();
    ++frames_;
}

types::Result<widgets::Image, UiError> Window::capture() const {
    int w = 0, h = 0;
    glfwGetFramebufferSize(window_, &w, &h);
    if (w <= 0 || h <= 0) return types::fail(UiError{UiErrorKind::ImageWriteFailed, "empty framebuffer"});
    const auto row = static_cast<std::size_t>(w) * 4;
    std::vector<unsigned char> pixels(row * static_cast<std::size_t>(h));
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadBuffer(GL_BACK);
    glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    // OpenGL rows run bottom-up.
    widgets::Image image;
    image.width = w;
    image.height = h;
    image.rgba.resize(pixels.size());
    // Copies the rows in reverse order: with h = 3, image row 0 comes from source row 2 and image
    // row 2 from source row 0.
    for (std::size_t y = 0; y < static_cast<std::size_t>(h); ++y)
        std::copy_n(pixels.begin() + static_cast<std::ptrdiff_t>((static_cast<std::size_t>(h) - 1 - y) * row), row,
                    image.rgba.begin() + static_cast<std::ptrdiff_t>(y * row));
    return image;
}

types::Result<void, UiError> Window::screenshot(const std::string& path) const {
    auto image = capture();
    // The error carries the path in both cases, so an empty framebuffer reads the same as a failed
    // write.
    if (!image) return types::fail(UiError{UiErrorKind::ImageWriteFailed, path});
    if (!stbi_write_png(path.c_str(), image->width, image->height, 4, image->rgba.data(), image->width * 4))
        return types::fail(UiError{UiErrorKind::ImageWriteFailed, path});
    return {};
}

void run(Window& window, const std::function<void(ui::Ctx&)>& body, const std::function<void()>& after_draw) {
    while (!window.closing()) {
        window.wait_for_frame();
        // wait_for_frame also returns for a close, and this second test keeps a last frame from
        // being drawn then.
        if (window.closing()) break;
        window.draw(body, after_draw);
    }
}

// Takes both "--name value" and "--name=value", and the first match wins. The argument after a
// bare flag is its value even if it starts with a dash; a bare flag at the very end has none and
// is passed over. "--name=" gives an empty string, not nullopt.
std::optional<std::string> option_value(const std::vector<std::string>& args, std::string_view name) {
    const std::string flag = "--" + std::string(name);
    const std::string prefix = flag + "=";
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == flag && i + 1 < args.size()) return args[i + 1];
        if (args[i].starts_with(prefix)) return args[i].substr(prefix.size());
    }
    return std::nullopt;
}

// Unlike option_value, the name is given with its dashes, and a following argument that starts
// with a dash is not taken as a value. For "--x", the arguments --x a --x=b --x -c give a and b,
// while --x=-c would give -c. An empty following argument is kept.
std::vector<std::string> args_all(const std::vector<std::string>& args, std::string_view name) {
    const std::string prefix = std::string(name) + "=";
    std::vector<std::string> values;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == name) {
            if (i + 1 < args.size() && (args[i + 1].empty() || args[i + 1].front() != '-'))
                values.push_back(args[i + 1]);
        } else if (args[i].starts_with(prefix)) {
            values.push_back(args[i].substr(prefix.size()));
        }
    }
    return values;
}

// No option means Mainnet, but an unknown or empty value means Devnet, so a misspelt network name
// never ends up on Mainnet.
types::NetworkId network_from_args(const std::vector<std::string>& args) {
    const std::optional<std::string> v = option_value(args, "network");
    if (!v) return types::NetworkId::Mainnet;
    if (*v == "mainnet") return types::NetworkId::Mainnet;
    if (*v == "testnet") return types::NetworkId::Testnet;
    return types::NetworkId::Devnet;
}

}  // namespace core::app
