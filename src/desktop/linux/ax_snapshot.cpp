#include "desktop/linux/ax_snapshot.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <thread>

#include "core/utf8_util.hpp"

namespace velmora::ax {

namespace {

using Clock = std::chrono::steady_clock;

std::string debug_id(const std::optional<std::string>& id) {
    return id ? fmt::format("Some(\"{}\")", *id) : std::string("None");
}

std::int64_t distance(const ScreenRect& a, const ScreenRect& b) {
    return std::llabs(std::int64_t{a.x} - b.x) + std::llabs(std::int64_t{a.y} - b.y) +
           std::llabs(std::int64_t{a.width} - b.width) + std::llabs(std::int64_t{a.height} - b.height);
}

template <class T>
std::optional<T> parse_signed(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    T v{};
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

std::string title_of(Element& window) { return element_string(window, "AXTitle").value_or(""); }

// The application's name: the list entry's owner, else its title.
std::string app_name(const CgWindow* entry, Element& application) {
    if (entry && !entry->owner.empty()) return entry->owner;
    return element_string(application, "AXTitle").value_or("");
}

std::vector<CgWindow> window_list_or_empty(Platform& platform) { return platform.window_list().value_or(std::vector<CgWindow>{}); }

struct Walk {
    Platform& platform;
    SnapshotOptions options;
    std::vector<ScreenRect> viewport{};
    std::uint64_t counter = 0;
    bool truncated = false;
    std::map<std::uint64_t, ElementRef> handles{};
    std::size_t action_queries = 0;
    std::size_t pruned = 0;

    bool in_view(const std::optional<ScreenRect>& frame) const {
        if (viewport.empty()) return true;
        if (!frame) return false;
        return std::any_of(viewport.begin(), viewport.end(), [&](const ScreenRect& r) { return r.contains(frame->cx(), frame->cy()); });
    }
    bool overlaps_view(const ScreenRect& frame) const {
        return std::any_of(viewport.begin(), viewport.end(), [&](const ScreenRect& r) { return r.overlaps(frame); });
    }

    std::string role_of(Element& e) {
        std::string role = element_string(e, "AXRole").value_or("");
        while (role.starts_with("AX")) role.erase(0, 2);
        if (!role.empty() && role != "Unknown") return role;
        auto description = element_string(e, "AXRoleDescription");
        return description && !description->empty() ? *description : std::string("Unknown");
    }

    std::string name_of(Element& e) {
        for (std::string_view attribute : {"AXTitle", "AXDescription", "AXHelp", "AXPlaceholderValue"}) {
            // Single reads keep an empty string; the title element names only an element without any.
            if (auto s = element_string(e, attribute)) return std::move(*s);
        }
        return title_element_name(e);
    }

    std::string title_element_name(Element& e) {
        auto title = element_ref(e, "AXTitleUIElement");
        if (!title) return {};
        auto text = element_string(*title, "AXValue");
        if (!text || text->empty()) text = element_string(*title, "AXTitle");
        return text.value_or("");
    }

    DesktopNode build(const ElementRef& element, std::uint64_t depth) {
        DesktopNode node;
        node.eid = counter++;
        Element& e = *element;
        node.role = role_of(e);
        node.name = name_of(e);
        if (auto v = element_string(e, "AXValue"); v && !v->empty()) node.value = std::move(*v);
        node.bounds = element_rect(e);
        node.enabled = element_bool(e, "AXEnabled").value_or(true);
        node.focused = element_bool(e, "AXFocused").value_or(false);
        node.in_viewport = in_view(node.bounds);
        if (node.in_viewport && node.bounds && action_queries < kMaxActionQueries) {
            ++action_queries;
            std::vector<std::string> names;
            if (e.action_names(names) == kSuccess) node.clickable = std::find(names.begin(), names.end(), "AXPress") != names.end();
        }
        handles.emplace(node.eid, element);

        if (node.role == "MenuBar" || depth >= options.max_depth) return node;
        if (counter >= options.max_nodes) {
            truncated = true;
            return node;
        }
        if (depth >= 2 && node.bounds && !viewport.empty() && !overlaps_view(*node.bounds)) {
            ++pruned;
            return node;
        }
        const auto children = element_list(e, "AXChildren");
        for (std::size_t i = 0; i < children.size(); ++i) {
            if (i >= kMaxChildren || counter >= options.max_nodes) {
                truncated = true;
                break;
            }
            if (!children[i]) continue;
            node.children.push_back(build(children[i], depth + 1));
        }
        return node;
    }
};

struct Probe {
    Walk& walk;
    ElementRef application;
    std::vector<ScreenRect> known;
    Clock::time_point deadline;
    std::size_t probed = 0;
    std::size_t added = 0;

    void visit(DesktopNode& node, std::uint64_t depth) {
        if (!node.children.empty()) {
            for (auto& child : node.children) visit(child, depth + 1);
            return;
        }
        if (!node.bounds || walk.viewport.empty() || !walk.overlaps_view(*node.bounds)) return;
        const ScreenRect leaf = *node.bounds;
        if (std::int64_t{leaf.width} * leaf.height < kProbeArea) return;
        if (probed >= kMaxProbedLeaves) {
            walk.truncated = true;
            return;
        }
        ++probed;
        const std::int32_t sx = std::max(1, leaf.width / 5);
        const std::int32_t sy = std::max(1, leaf.height / 7);
        for (int u = 1; u <= 6; ++u) {
            for (int i = 1; i <= 4; ++i) {
                if (Clock::now() >= deadline || walk.counter >= walk.options.max_nodes) {
                    walk.truncated = true;
                    return;
                }
                probe_point(node, leaf, depth, leaf.x + i * sx, leaf.y + u * sy);
            }
        }
    }

    void probe_point(DesktopNode& node, const ScreenRect& leaf, std::uint64_t depth, std::int32_t px, std::int32_t py) {
        ElementRef hit;
        if (application->element_at(px, py, hit) != kSuccess || !hit) return;
        ElementRef candidate = hit;
        for (int climbed = 0; climbed < 8; ++climbed) {
            auto parent = element_ref(*candidate, "AXParent");
            if (!parent) break;
            auto frame = element_rect(*parent);
            if (!frame || *frame == leaf || !leaf.contains(*frame)) break;
            candidate = std::move(parent);
        }
        auto frame = element_rect(*candidate);
        if (!frame || !leaf.contains(*frame)) return;
        if (std::find(known.begin(), known.end(), *frame) != known.end()) return;
        known.push_back(*frame);
        node.children.push_back(walk.build(candidate, depth + 1));
        ++added;
    }
};

ElementRef require_handle(std::uint64_t eid) {
    auto& cache = handle_cache();
    auto it = cache.handles.find(eid);
    if (it == cache.handles.end()) {
        throw DesktopError::element_not_found(fmt::format("eid {} 不在最近一次快照里，先重新读一次 desktop_snapshot", eid));
    }
    return it->second;
}

void raise_window(Platform& platform, const ResolvedWindow& resolved, std::string_view line_head, std::string_view label) {
    const std::string& id = resolved.window.id;
    const auto pid = parse_signed<std::int32_t>(std::string_view(id).substr(0, id.find(':'))).value_or(0);
    auto application = platform.application(pid);
    const auto frontmost = application ? application->set("AXFrontmost", true) : kInvalidUIElement;
    const auto raise = resolved.element->perform("AXRaise");
    diag(fmt::format("{} pid={} {}={} AXFrontmost={} AXRaise={}", line_head, pid, label,
                     label == "title" ? resolved.window.title : resolved.window.app, ax_error_name(frontmost), ax_error_name(raise)));
}

}  // namespace

std::vector<CgWindow> list_cg_windows(Platform& platform) {
    auto list = platform.window_list();
    if (!list) {
        diag("CGWindowListCopyWindowInfo 返回空");
        throw DesktopError::failed("CGWindowListCopyWindowInfo returned null");
    }
    return std::move(*list);
}

std::vector<DesktopWindow> list_windows(Platform& platform) {
    log_process_trust(platform, "list_windows");
    std::vector<DesktopWindow> out;
    for (const auto& w : list_cg_windows(platform)) {
        out.push_back({fmt::format("{}:{}", w.pid, w.number), w.name.empty() ? w.owner : w.name, w.owner, out.empty()});
    }
    diag(fmt::format("list_windows 可见={}", out.size()));
    return out;
}

ResolvedWindow resolve_window_by_id(Platform& platform, const std::string& raw) {
    const std::string_view trimmed = utf8_util::trim(raw);
    const auto colon = trimmed.find(':');
    const auto pid = parse_signed<std::int32_t>(trimmed.substr(0, colon));
    if (!pid) throw DesktopError::window_not_found(fmt::format("invalid window id: {}", raw));
    std::int64_t number = 0;
    if (colon != std::string_view::npos) {
        auto rest = trimmed.substr(colon + 1);
        number = parse_signed<std::int64_t>(rest.substr(0, rest.find(':'))).value_or(0);
    }
    diag(fmt::format("resolve_window 按id pid={} token={} raw={}", *pid, number, raw));
    auto application = platform.application(*pid);
    if (!application) {
        diag(fmt::format("resolve_window 没有 AXWindows/AXFocusedWindow/AXMainWindow raw={}", raw));
        throw DesktopError::window_not_found(fmt::format("application has no accessible windows: {}", raw));
    }
    ensure_accessibility_awake(platform, *application, *pid);
    const auto list = window_list_or_empty(platform);
    const CgWindow* entry = nullptr;
    for (const auto& w : list) {
        if (w.pid == *pid && w.number == number) {
            entry = &w;
            break;
        }
    }
    auto windows = copy_attribute(*application, "AXWindows", true);
    if (auto* all = std::get_if<ElementList>(&windows.value)) {
        diag(fmt::format("resolve_window 应用 {} AXWindows 数量={}", *pid, all->size()));
        ElementRef chosen;
        if (entry && entry->bounds) {
            std::int64_t best = std::numeric_limits<std::int64_t>::max();
            for (const auto& w : *all) {
                auto frame = element_rect(*w);
                if (!frame) continue;
                const auto d = distance(*frame, *entry->bounds);
                if (d < best) {
                    best = d;
                    chosen = w;
                }
            }
        }
        if (!chosen) {
            if (all->empty()) {
                diag(fmt::format("resolve_window 未匹配到窗口 raw={} len={}", raw, all->size()));
                throw DesktopError::window_not_found(raw);
            }
            std::int64_t best_area = -1;
            for (const auto& w : *all) {
                auto frame = element_rect(*w);
                const std::int64_t area = frame ? std::int64_t{frame->width} * frame->height : 0;
                if (area > best_area) {
                    best_area = area;
                    chosen = w;
                }
            }
        }
        DesktopWindow window{entry ? fmt::format("{}:{}", entry->pid, entry->number) : raw, title_of(*chosen),
                             app_name(entry, *application), false};
        return {chosen, std::move(window)};
    }
    auto focused = element_ref(*application, "AXFocusedWindow");
    if (!focused) focused = element_ref(*application, "AXMainWindow");
    if (!focused) {
        diag(fmt::format("resolve_window 没有 AXWindows/AXFocusedWindow/AXMainWindow raw={}", raw));
        throw DesktopError::window_not_found(fmt::format("application has no accessible windows: {}", raw));
    }
    DesktopWindow window{raw, title_of(*focused), app_name(entry, *application), true};
    return {focused, std::move(window)};
}

ResolvedWindow resolve_window(Platform& platform, const std::optional<std::string>& id) {
    if (id) return resolve_window_by_id(platform, *id);
    diag("resolve_window 使用前台窗口");
    auto system = platform.system_wide();
    ElementRef application = system ? element_ref(*system, "AXFocusedApplication", true) : nullptr;
    if (!application) {
        diag("AXFocusedApplication 为空，改用 CG 前台窗口");
    } else {
        const auto app_pid = element_pid(*application).value_or(0);
        ensure_accessibility_awake(platform, *application, app_pid);
        auto window = element_ref(*application, "AXFocusedWindow", true);
        if (!window) window = element_ref(*application, "AXMainWindow");
        if (!window) {
            diag("前台应用没有 AXFocusedWindow/AXMainWindow，改用 CG 前台窗口");
        } else {
            const auto pid = element_pid(*window).value_or(app_pid);
            std::string title = title_of(*window);
            const auto frame = element_rect(*window);
            const auto list = window_list_or_empty(platform);
            const CgWindow* match = nullptr;
            std::int64_t best = std::numeric_limits<std::int64_t>::max();
            for (const auto& w : list) {
                if (w.pid != pid) continue;
                if (!frame) {
                    match = &w;
                    break;
                }
                if (!w.bounds) {
                    if (!match) match = &w;
                    continue;
                }
                const auto d = distance(*frame, *w.bounds);
                if (d < best) {
                    best = d;
                    match = &w;
                }
            }
            DesktopWindow out{match ? fmt::format("{}:{}", match->pid, match->number) : fmt::format("{}:0", pid), std::move(title),
                              app_name(match, *application), true};
            diag(fmt::format("resolve_window AX 前台窗口 id={} title={} app={}", out.id, out.title, out.app));
            return {window, std::move(out)};
        }
    }
    const auto list = list_cg_windows(platform);
    if (list.empty()) throw DesktopError::window_not_found("no focused application");
    diag(fmt::format("resolve_window AX 系统前台不可用，改用 CG 窗口 pid={} number={}", list[0].pid, list[0].number));
    return resolve_window_by_id(platform, fmt::format("{}:{}", list[0].pid, list[0].number));
}

void focus_window(Platform& platform, const std::string& id) {
    log_process_trust(platform, "focus_window");
    diag(fmt::format("focus_window 开始 window_id={}", id));
    ResolvedWindow resolved;
    try {
        resolved = resolve_window_by_id(platform, id);
    } catch (const DesktopError& e) {
        diag(fmt::format("focus_window 解析窗口失败 window_id={} err={}", id, e.what()));
        throw;
    }
    raise_window(platform, resolved, "focus_window", "title");
}

void activate_window(Platform& platform, const std::optional<std::string>& id) {
    auto resolved = resolve_window(platform, id);
    raise_window(platform, resolved, "激活窗口", "app");
    if (id || !resolved.window.front) platform.pause_ms(300);
}

DesktopSnapshot snapshot(Platform& platform, const std::optional<std::string>& id, SnapshotOptions options) {
    log_process_trust(platform, "snapshot");
    diag(fmt::format("snapshot 开始 window_id={} max_depth={} max_nodes={}", debug_id(id), options.max_depth, options.max_nodes));
    ResolvedWindow resolved;
    try {
        resolved = resolve_window(platform, id);
    } catch (const DesktopError& e) {
        diag(fmt::format("snapshot 解析窗口失败 window_id={} err={}", debug_id(id), e.what()));
        throw;
    }
    diag(fmt::format("snapshot 窗口 id={} title={} app={}", resolved.window.id, resolved.window.title, resolved.window.app));

    Walk walk{platform, options};
    const auto window_frame = element_rect(*resolved.element);
    auto sheets = collect_child_rects(*resolved.element, "AXSheets");
    const auto pid = element_pid(*resolved.element);
    if (!sheets.empty()) {
        walk.viewport = std::move(sheets);
        diag(fmt::format("视口 收敛到 AXSheet 数量={}", walk.viewport.size()));
    } else if (!pid) {
        if (window_frame) walk.viewport.push_back(*window_frame);
    } else {
        if (auto application = platform.application(*pid)) walk.viewport = collect_child_rects(*application, "AXWindows");
        if (window_frame && std::find(walk.viewport.begin(), walk.viewport.end(), *window_frame) == walk.viewport.end()) {
            walk.viewport.push_back(*window_frame);
        }
    }

    DesktopSnapshot out;
    out.window = resolved.window;
    auto application = platform.application(pid.value_or(0));
    if (!application) throw DesktopError::window_not_found(resolved.window.id);
    out.root = walk.build(application, 0);
    const auto app_pid = element_pid(*application);
    if (options.probe_hidden && app_pid) {
        const auto started = Clock::now();
        Probe probe{walk, platform.application(*app_pid), {}, started + kProbeBudget};
        std::vector<std::pair<std::uint64_t, ScreenRect>> rects;
        out.root.collect_rects(rects);
        for (const auto& [eid, rect] : rects) probe.known.push_back(rect);
        if (probe.application) probe.visit(out.root, 0);
        const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
        diag(fmt::format("hit 探测 pid={} 区域={} 新增子树={} nodes={} 耗时={}ms", *app_pid, probe.probed, probe.added, walk.counter, elapsed));
    }
    replace_handles(std::move(walk.handles));
    out.truncated = walk.truncated;
    diag(fmt::format("snapshot 完成 pid={} nodes={} 可见可用={} 视口={} 裁剪={} 可点查询={} truncated={}", pid.value_or(0), walk.counter,
                     out.root.interactive_count(), walk.viewport.size(), walk.pruned, walk.action_queries, out.truncated));
    return out;
}

ElementBox element_box(std::uint64_t eid) {
    std::lock_guard lock(handle_cache().mutex);
    auto element = require_handle(eid);
    auto rect = element_rect(*element);
    if (!rect) throw DesktopError::failed(fmt::format("eid {} 没有坐标", eid));
    ElementBox box{*rect, std::nullopt, false};
    if (auto window = element_ref(*element, "AXWindow")) box.window_rect = element_rect(*window);
    box.in_window = box.window_rect && box.window_rect->contains(rect->cx(), rect->cy());
    return box;
}

std::string press_element(Platform& platform, std::uint64_t eid) {
    std::lock_guard lock(handle_cache().mutex);
    auto element = require_handle(eid);
    for (const auto& action : platform.press_actions()) {
        const auto code = element->perform(action);
        diag(fmt::format("元素动作 eid={} {}={}", eid, action, ax_error_name(code)));
        if (code == kSuccess) return action;
    }
    throw DesktopError::failed(fmt::format("eid {} 不支持 AX 动作", eid));
}

void focus_element(std::uint64_t eid) {
    std::lock_guard lock(handle_cache().mutex);
    auto element = require_handle(eid);
    const auto code = element->set("AXFocused", true);
    diag(fmt::format("元素聚焦 eid={} AXFocused={}", eid, ax_error_name(code)));
    if (code != kSuccess) throw DesktopError::failed(fmt::format("eid {} 无法聚焦: {}", eid, ax_error_name(code)));
}

void set_element_text(std::uint64_t eid, const std::string& text) {
    std::lock_guard lock(handle_cache().mutex);
    auto element = require_handle(eid);
    bool settable = false;
    const auto check = element->settable("AXValue", settable);
    if (check != kSuccess || !settable) {
        diag(fmt::format("元素写值 eid={} AXValue 不可写 check={}", eid, ax_error_name(check)));
        throw DesktopError::failed(fmt::format("eid {} 的 AXValue 不可写", eid));
    }
    const auto code = element->set("AXValue", text);
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); i += utf8_util::decode_at(text, i).len) ++chars;
    diag(fmt::format("元素写值 eid={} len={} AXValue={}", eid, chars, ax_error_name(code)));
    if (code != kSuccess) throw DesktopError::failed(fmt::format("eid {} 写入失败: {}", eid, ax_error_name(code)));
}

}  // namespace velmora::ax
