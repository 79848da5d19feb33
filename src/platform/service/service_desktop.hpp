// The one component through which the assistant's desktop tools act on the
// local desktop: accessibility reads and element actions of the desktop
// layer, and synthetic input, all run off the asynchronous workers, with their
// log lines.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/base_app.hpp"
#include "desktop/core/desktop_model.hpp"

namespace velmora {

class DesktopService : public BaseApp {
public:
    // The limits of a plain snapshot.
    static constexpr std::uint64_t kMaxNodes = 900;
    static constexpr std::uint64_t kMaxDepth = 24;
    // Lets the window take in the input before the next step looks at it.
    static constexpr std::chrono::milliseconds kInjectPause{80};
    static constexpr std::uint32_t kMaxScrollSteps = 30;
    static constexpr std::chrono::milliseconds kScrollSettle{120};

    std::string_view name() const override { return "DesktopService"; }
    // Closes the input thread's X connection.
    boost::asio::awaitable<void> on_exit() override;

    boost::asio::awaitable<std::vector<DesktopWindow>> list_windows() const;
    boost::asio::awaitable<DesktopSnapshot> snapshot(std::optional<std::string> window_id) const;
    boost::asio::awaitable<DesktopSnapshot> snapshot_with(std::optional<std::string> window_id, std::uint64_t max_nodes,
                                                          std::uint64_t max_depth, bool probe_hidden) const;
    boost::asio::awaitable<void> focus_window(std::string window_id) const;
    boost::asio::awaitable<void> activate_window(std::optional<std::string> window_id) const;
    boost::asio::awaitable<ElementBox> element_box(std::uint64_t eid) const;
    boost::asio::awaitable<std::string> press_element(std::uint64_t eid) const;
    boost::asio::awaitable<void> focus_element(std::uint64_t eid) const;
    boost::asio::awaitable<void> set_element_text(std::uint64_t eid, std::string text) const;

    boost::asio::awaitable<void> move_mouse(std::int32_t x, std::int32_t y) const;
    boost::asio::awaitable<void> click(std::int32_t x, std::int32_t y, std::string button, bool double_click) const;
    boost::asio::awaitable<void> scroll(std::int32_t amount, bool horizontal) const;
    boost::asio::awaitable<void> key_combo(std::string combo) const;
    boost::asio::awaitable<void> type_text(std::string text) const;
    // Scrolls the element's window until the element's centre is inside it, at
    // most 30 steps; the last box, `in_window` false when it never got there.
    boost::asio::awaitable<ElementBox> scroll_into_view(std::uint64_t eid) const;

    // One input body on the input thread, then `pause` on a blocking thread,
    // between the injection marker's set and clear.
    static boost::asio::awaitable<void> run_injected(std::function<void()> body, std::chrono::milliseconds pause = kInjectPause);
    // The lines scrolled for a distance of `d` points: 1, 2 or 3 with its sign.
    static std::int32_t scroll_amount(std::int64_t d);
};

}  // namespace velmora
