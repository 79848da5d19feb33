#include "desktop/core/desktop_model.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <unordered_map>

#include "core/utf8_util.hpp"

namespace velmora {

namespace {

constexpr std::array<std::string_view, 23> kInteractiveRoles = {
    "Button",     "CheckBox",   "Cell",         "ComboBox",  "Edit",        "Hyperlink",   "Link",         "ListItem",
    "MenuButton", "MenuItem",   "PopUpButton",  "RadioButton", "Row",       "SearchField", "Slider",       "Spinner",
    "SplitButton", "Tab",       "TabItem",      "TextArea",  "TextField",   "ToggleButton", "TreeItem"};

// Visits the node and then its children, in order.
template <class F>
void pre_order(const DesktopNode& node, F& visit) {
    visit(node);
    for (const auto& child : node.children) pre_order(child, visit);
}

}  // namespace

bool ScreenRect::contains(std::int32_t px, std::int32_t py) const {
    const std::int64_t right = std::int64_t{x} + width;
    const std::int64_t bottom = std::int64_t{y} + height;
    return px >= x && py >= y && px <= right && py <= bottom;
}

bool ScreenRect::contains(const ScreenRect& inner) const {
    return inner.x >= x && inner.y >= y && std::int64_t{inner.x} + inner.width <= std::int64_t{x} + width &&
           std::int64_t{inner.y} + inner.height <= std::int64_t{y} + height;
}

bool ScreenRect::overlaps(const ScreenRect& o) const {
    return std::int64_t{x} < std::int64_t{o.x} + o.width && std::int64_t{o.x} < std::int64_t{x} + width &&
           std::int64_t{y} < std::int64_t{o.y} + o.height && std::int64_t{o.y} < std::int64_t{y} + height;
}

std::string DesktopNode::truncate_chars(std::string_view text, std::size_t limit) {
    std::size_t pos = 0;
    std::size_t count = 0;
    while (pos < text.size() && count < limit) {
        pos += utf8_util::decode_at(text, pos).len;
        ++count;
    }
    if (pos >= text.size()) return std::string(text);
    return fmt::format("{}…", text.substr(0, pos));
}

std::string DesktopNode::line() const {
    std::string out = fmt::format("[{}] {}", eid, role);
    if (!name.empty()) fmt::format_to(std::back_inserter(out), " \"{}\"", truncate_chars(name, 60));
    if (value && !value->empty()) fmt::format_to(std::back_inserter(out), " ={}", truncate_chars(*value, 40));
    if (!enabled) out += " disabled";
    if (focused) out += " focused";
    if (clickable) out += " 可点";
    if (bounds) fmt::format_to(std::back_inserter(out), " @({},{})", bounds->cx(), bounds->cy());
    return out;
}

bool DesktopNode::is_interactive_role() const {
    return std::find(kInteractiveRoles.begin(), kInteractiveRoles.end(), role) != kInteractiveRoles.end();
}

bool DesktopNode::listable() const {
    if (!in_viewport || !bounds) return false;
    return !name.empty() || (value && !value->empty()) || clickable || is_interactive_role();
}

std::size_t DesktopNode::interactive_count() const {
    std::size_t n = 0;
    auto visit = [&](const DesktopNode& node) { n += node.listable() ? 1 : 0; };
    pre_order(*this, visit);
    return n;
}

void DesktopNode::render_visible(std::string& out, const Caps& caps, Counters& counters) const {
    auto visit = [&](const DesktopNode& node) {
        if (!node.listable()) return;
        auto& listed = node.interactive() ? counters.interactive : counters.text;
        const std::size_t cap = node.interactive() ? caps.interactive : caps.text;
        if (listed >= cap) {
            ++counters.omitted;
            return;
        }
        ++listed;
        out += node.line();
        out += '\n';
    };
    pre_order(*this, visit);
}

void DesktopNode::collect_query(std::string_view query, std::vector<std::string>& out) const {
    auto visit = [&](const DesktopNode& node) {
        if (!node.bounds) return;
        const bool hit = utf8_util::to_lower(node.name).find(query) != std::string::npos ||
                         utf8_util::to_lower(node.value.value_or("")).find(query) != std::string::npos;
        if (!hit) return;
        out.push_back(node.in_viewport ? node.line() : node.line() + " offscreen");
    };
    pre_order(*this, visit);
}

void DesktopNode::collect_rects(std::vector<std::pair<std::uint64_t, ScreenRect>>& out) const {
    auto visit = [&](const DesktopNode& node) {
        if (node.bounds) out.emplace_back(node.eid, *node.bounds);
    };
    pre_order(*this, visit);
}

void DesktopNode::collect_entries(std::vector<DiffEntry>& out) const {
    auto visit = [&](const DesktopNode& node) {
        if (!node.listable()) return;
        out.push_back({fmt::format("{}\t{}\t{}", node.role, node.name, node.value.value_or("")), node.line()});
    };
    pre_order(*this, visit);
}

DesktopError DesktopError::unsupported(std::string_view reason) {
    return {Kind::Unsupported, std::string(reason),
            fmt::format("desktop element tree is not supported on this platform: {}", reason)};
}
DesktopError DesktopError::window_not_found(std::string_view detail) {
    return {Kind::WindowNotFound, std::string(detail), fmt::format("window not found: {}", detail)};
}
DesktopError DesktopError::element_not_found(std::string_view detail) {
    return {Kind::ElementNotFound, std::string(detail), fmt::format("element not found: {}", detail)};
}
DesktopError DesktopError::failed(std::string_view detail) {
    return {Kind::Failed, std::string(detail), fmt::format("desktop automation failed: {}", detail)};
}

std::vector<std::string> missing_lines(const std::vector<DiffEntry>& a, const std::vector<DiffEntry>& b) {
    std::unordered_map<std::string_view, std::size_t> pool;
    for (const auto& e : b) ++pool[e.key];
    std::vector<std::string> out;
    for (const auto& e : a) {
        auto it = pool.find(e.key);
        if (it != pool.end() && it->second > 0) {
            --it->second;
            continue;
        }
        out.push_back(e.line);
    }
    return out;
}

ActionSignal DesktopSnapshot::action_signal() const {
    ActionSignal signal;
    root.collect_entries(signal.entries);
    signal.count = signal.entries.size();
    return signal;
}

SnapshotDiff ActionSignal::diff_since(const ActionSignal& older) const {
    return {missing_lines(entries, older.entries), missing_lines(older.entries, entries)};
}

std::string SnapshotDiff::summary() const { return fmt::format("新增{} 消失{}", added.size(), removed.size()); }

}  // namespace velmora
