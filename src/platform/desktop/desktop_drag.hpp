// The desktop shell's main thread and native drags out of a window. On Linux
// there is no window to drag from: main-thread work runs at once on the
// caller, and every drag finds no window.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

// How a drag of one promised file ended.
struct PromiseDragOutcome {
    std::uint64_t operation = 0;             // 0: cancelled, or dropped inside the application
    std::optional<std::string> destination;  // folder of the first promise the receiver asked for
};

class DesktopDrag {
public:
    virtual ~DesktopDrag() = default;
    // Runs `task` on the shell's main thread without waiting for it.
    virtual void run_on_main(std::function<void()> task) = 0;
    virtual bool is_main_thread() const = 0;
    // Whether the window has a native view that drags can start from.
    virtual bool has_drag_window(std::string_view label) const = 0;
    // A plain drag of local files out of the window, with an empty image;
    // throws Error when the drag facility refuses it.
    virtual void start_local_drag(std::string_view label, const std::vector<std::string>& paths) = 0;
    // A drag of one promised file from the window's view at the screen
    // point; returns once the dragging session has ended.
    virtual PromiseDragOutcome run_promise_drag(std::string_view label, double screen_x, double screen_y) = 0;
};

class LinuxDesktopDrag : public DesktopDrag {
public:
    void run_on_main(std::function<void()> task) override { task(); }
    bool is_main_thread() const override { return true; }
    bool has_drag_window(std::string_view) const override { return false; }
    void start_local_drag(std::string_view label, const std::vector<std::string>& paths) override;
    PromiseDragOutcome run_promise_drag(std::string_view label, double screen_x, double screen_y) override;
};

}  // namespace velmora
