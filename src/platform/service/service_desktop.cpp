#include "platform/service/service_desktop.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "base/runtime.hpp"
#include "base/system/app_registry.hpp"
#include "core/error.hpp"
#include "core/utf8_util.hpp"
#include "desktop/linux/desktop_linux.hpp"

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

VELMORA_COMPONENT(DesktopService, 200, [](AppRegistry&) { return std::make_shared<DesktopService>(); });

}  // namespace velmora
