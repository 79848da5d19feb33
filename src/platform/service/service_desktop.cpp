#include "platform/service/service_desktop.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <thread>

#include "base/run_handed.hpp"
#include "base/runtime.hpp"
#include "base/system/app_registry.hpp"
#include "core/clipboard_file_util.hpp"
#include "core/error.hpp"
#include "core/utf8_util.hpp"
#include "desktop/linux/desktop_linux.hpp"
#include "desktop/linux/x_input.hpp"

namespace velmora {

using boost::asio::awaitable;

namespace {

std::string shown(const std::optional<std::string>& id) { return id ? fmt::format("Some(\"{}\")", *id) : std::string("None"); }

std::size_t chars(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); i += utf8_util::decode_at(text, i).len) ++n;
    return n;
}

// Runs `fn` on the blocking pool; a failure is logged as "[desktop] {what} failed: {chain}" and rethrown.
template <class Fn>
auto logged(std::string_view what, Fn fn) -> awaitable<std::invoke_result_t<Fn&>> {
    std::optional<std::string> failure;
    try {
        co_return co_await runtime::blocking(std::move(fn));
    } catch (const std::exception& e) {
        failure = detailed(e);
        if (!what.empty()) spdlog::warn("[desktop] {} failed: {}", what, *failure);
        throw;
    }
}

}  // namespace

awaitable<std::vector<DesktopWindow>> DesktopService::list_windows() const {
    spdlog::info("[desktop] list_windows");
    auto list = [] { return desktop_linux::list_windows(); };
    auto windows = co_await logged("list_windows", list);
    spdlog::info("[desktop] list_windows ok count={}", windows.size());
    co_return windows;
}

awaitable<DesktopSnapshot> DesktopService::snapshot(std::optional<std::string> window_id) const {
    co_return co_await snapshot_with(std::move(window_id), kMaxNodes, kMaxDepth, true);
}

awaitable<DesktopSnapshot> DesktopService::snapshot_with(std::optional<std::string> window_id, std::uint64_t max_nodes,
                                                         std::uint64_t max_depth, bool probe_hidden) const {
    spdlog::info("[desktop] snapshot window_id={} max_nodes={} max_depth={} probe_hidden={}", shown(window_id), max_nodes, max_depth,
                 probe_hidden);
    auto read = [id = std::move(window_id), max_nodes, max_depth, probe_hidden] {
        return desktop_linux::snapshot(id, {max_depth, max_nodes, probe_hidden});
    };
    auto snap = co_await logged("snapshot", read);
    spdlog::info("[desktop] snapshot ok id={} title={} truncated={}", snap.window.id, snap.window.title, snap.truncated);
    co_return snap;
}

awaitable<void> DesktopService::focus_window(std::string window_id) const {
    spdlog::info("[desktop] focus_window window_id={}", window_id);
    auto focus = [id = std::move(window_id)] { desktop_linux::focus_window(id); };
    co_await logged("focus_window", focus);
    spdlog::info("[desktop] focus_window ok");
}

awaitable<void> DesktopService::activate_window(std::optional<std::string> window_id) const {
    spdlog::info("[desktop] activate_window window_id={}", shown(window_id));
    auto activate = [id = std::move(window_id)] { desktop_linux::activate_window(id); };
    co_await logged("", activate);
}

awaitable<ElementBox> DesktopService::element_box(std::uint64_t eid) const {
    auto box = [eid] { return desktop_linux::element_box(eid); };
    co_return co_await logged("", box);
}

awaitable<std::string> DesktopService::press_element(std::uint64_t eid) const {
    spdlog::info("[desktop] press_element eid={}", eid);
    auto press = [eid] { return desktop_linux::press_element(eid); };
    co_return co_await logged("", press);
}

awaitable<void> DesktopService::focus_element(std::uint64_t eid) const {
    spdlog::info("[desktop] focus_element eid={}", eid);
    auto focus = [eid] { desktop_linux::focus_element(eid); };
    co_await logged("", focus);
}

awaitable<void> DesktopService::set_element_text(std::uint64_t eid, std::string text) const {
    spdlog::info("[desktop] set_element_text eid={} len={}", eid, chars(text));
    auto write = [eid, text = std::move(text)] { desktop_linux::set_element_text(eid, text); };
    co_await logged("", write);
}

awaitable<void> DesktopService::run_injected(std::function<void()> body, std::chrono::milliseconds pause) {
    clipboard_file_util::set_input_injection(true);
    std::exception_ptr failure;
    try {
        // Straight to the input thread, awaited without a blocking thread waiting for it.
        co_await runtime::run_handed(x_input::post_to_input_thread, std::move(body));
    } catch (...) {
        failure = std::current_exception();
    }
    if (pause.count() > 0) {
        // On a blocking thread: the pause runs to its end even when the caller stops awaiting.
        std::function<void()> settle = [pause] { std::this_thread::sleep_for(pause); };
        co_await runtime::blocking_void(std::move(settle));
    }
    clipboard_file_util::set_input_injection(false);
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            spdlog::warn("[desktop] inject failed: {}", detailed(e));
        } catch (...) {
        }
        std::rethrow_exception(failure);
    }
    spdlog::info("[desktop] inject ok");
}

awaitable<void> DesktopService::on_exit() {
    std::function<void()> close = [] { x_input::disconnect(); };
    co_await runtime::blocking_void(std::move(close));
}

awaitable<void> DesktopService::move_mouse(std::int32_t x, std::int32_t y) const {
    spdlog::info("[desktop] move_mouse x={} y={}", x, y);
    std::function<void()> body = [x, y] { x_input::move_mouse(x, y); };
    co_await run_injected(std::move(body));
}

awaitable<void> DesktopService::click(std::int32_t x, std::int32_t y, std::string button, bool double_click) const {
    spdlog::info("[desktop] click x={} y={} button={} double={}", x, y, button, double_click);
    std::function<void()> body = [x, y, button = std::move(button), double_click] { x_input::click(x, y, button, double_click); };
    co_await run_injected(std::move(body));
}

awaitable<void> DesktopService::scroll(std::int32_t amount, bool horizontal) const {
    spdlog::info("[desktop] scroll amount={} horizontal={}", amount, horizontal);
    std::function<void()> body = [amount, horizontal] { x_input::scroll(amount, horizontal); };
    co_await run_injected(std::move(body));
}

awaitable<void> DesktopService::key_combo(std::string combo) const {
    spdlog::info("[desktop] key_combo combo={}", combo);
    std::function<void()> body = [combo = std::move(combo)] { x_input::key_combo(combo); };
    co_await run_injected(std::move(body));
}

awaitable<void> DesktopService::type_text(std::string text) const {
    spdlog::info("[desktop] type_text len={}", chars(text));
    std::function<void()> body = [text = std::move(text)] { x_input::type_text(text); };
    co_await run_injected(std::move(body));
}

std::int32_t DesktopService::scroll_amount(std::int64_t d) {
    const std::int64_t size = d < 0 ? -d : d;
    const std::int32_t lines = size < 80 ? 1 : size < 250 ? 2 : 3;
    return d < 0 ? -lines : lines;
}

awaitable<ElementBox> DesktopService::scroll_into_view(std::uint64_t eid) const {
    ElementBox box = co_await element_box(eid);
    std::uint32_t steps = 0;
    while (steps < kMaxScrollSteps && !box.in_window && box.window_rect) {
        const ScreenRect& w = *box.window_rect;
        const std::int64_t cy = box.rect.cy();
        const std::int64_t top = w.y, bottom = std::int64_t{w.y} + w.height;
        std::int64_t d = 0;
        if (cy > bottom) {
            d = cy - bottom;
        } else if (cy < top) {
            d = cy - top;
        } else {
            break;  // level with the window, only off to a side: scrolling up or down cannot help
        }
        const std::int32_t mx = w.cx(), my = w.cy(), lines = scroll_amount(d);
        co_await move_mouse(mx, my);
        co_await scroll(lines, false);
        boost::asio::steady_timer settle(co_await boost::asio::this_coro::executor, kScrollSettle);
        co_await settle.async_wait(boost::asio::use_awaitable);
        box = co_await element_box(eid);
        ++steps;
    }
    spdlog::info("[desktop] scroll_into_view eid={} steps={} visible={}", eid, steps, box.in_window);
    co_return box;
}

VELMORA_COMPONENT(DesktopService, 200, [](AppRegistry&) { return std::make_shared<DesktopService>(); });

}  // namespace velmora
