#include "ai/tools/desktop/tool_desktop_snapshot.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "ai/tools/tool_manager.hpp"
#include "ai/tools/tool_out_wrap.hpp"
#include "base/system/app_registry.hpp"
#include "core/json/codec_impl.hpp"
#include "core/json/record.hpp"
#include "core/utf8_util.hpp"
#include "platform/service/service_desktop.hpp"

namespace velmora {
VELMORA_JSON(ToolDesktopSnapshotArgs, (window_id, list_windows, offset, limit, query))
VELMORA_JSON_OPTIONS(ToolDesktopSnapshotArgs, o) { o.defaults({"list_windows"}); }
}  // namespace velmora
VELMORA_JSON_IMPL(velmora::ToolDesktopSnapshotArgs);

namespace velmora {

using boost::asio::awaitable;
using njson = nlohmann::json;

std::string ToolDesktopSnapshot::description() const {
    return "读取本机图形桌面当前**屏幕上看得见**的界面结构（无障碍元素树），是 desktop_action 操作前的『看屏』步骤。"
           "list_windows=true 只返回顶层窗口清单（含 window_id）；否则返回指定窗口（或当前前台窗口）里视口内的控件，"
           "每行 [eid] role \"name\" =value 和点击中心 @(x,y)，带『可点』标记的是无障碍层面确认可以按下的。"
           "**拿到 eid 后优先用 desktop_action 的 press/fill 按 eid 操作，比按坐标点可靠得多**。"
           "屏幕外的元素默认不列；要找当前没显示出来的东西（比如某首歌、某个列表项）传 query 关键字，会在整棵树里检索并标出 offscreen，"
           "再用 press 即可（会自动滚到可见再点）。元素多时按页返回，续读传 offset，禁止同参数重复读同一页。仅本机桌面有效，远程设备走 SSH/RDP。";
}

kiln_agent::Value ToolDesktopSnapshot::parameters() const {
    return kiln_agent::Value(njson{
        {"type", "object"},
        {"properties",
         {{"window_id", {{"type", "string"}, {"description", "目标窗口 id(来自 list_windows 结果)；省略则读取当前前台窗口"}}},
          {"list_windows", {{"type", "boolean"}, {"description", "为 true 时只返回顶层窗口清单，不展开元素树"}}},
          {"offset", {{"type", "integer"}, {"description", "可操作元素列表的起始序号，省略为 0；返回里会给出总个数和下一页 offset"}}},
          {"limit", {{"type", "integer"}, {"description", "本次返回的元素条数，省略按默认页大小"}}},
          {"query",
           {{"type", "string"},
            {"description", "关键字检索整棵树（含屏幕外元素），用于找当前没显示出来的目标；命中行会标 offscreen"}}}}}});
}

void ToolDesktopSnapshot::render_viewport(const DesktopSnapshot& snapshot, std::optional<std::uint64_t> offset,
                                          std::optional<std::uint64_t> limit, std::string& out) {
    std::string rendered;
    DesktopNode::Counters counters;
    snapshot.root.render_visible(rendered, {kInteractiveCap, kTextCap}, counters);
    std::vector<std::string_view> lines;
    for (std::size_t at = 0; at < rendered.size();) {
        const auto nl = rendered.find('\n', at);
        lines.push_back(std::string_view(rendered).substr(at, nl - at));
        at = nl + 1;
    }
    const std::uint64_t n = lines.size();
    const std::uint64_t start = std::min(offset.value_or(0), n);
    const std::uint64_t page = !limit ? kPage : (*limit == 0 ? 1 : std::min(*limit, kPage));
    const std::uint64_t end = std::min(n, start + page);
    fmt::format_to(std::back_inserter(out), "视口内元素 共{}个，本页第{}-{}个（[eid] role \"name\" =value @(点击中心x,y)）：\n", n, start, end);
    for (auto i = start; i < end; ++i) {
        out += lines[i];
        out += '\n';
    }
    if (n == 0) {
        out += "（这个窗口在视口内读不到任何控件：先用 desktop_action 的 focus 把它切到前台再读一次；仍为空就用 list_windows 换 window_id，不要凭猜测点坐标。）\n";
    } else if (end < n) {
        fmt::format_to(std::back_inserter(out), "（还有 {} 个没列出，续读把 offset 传 {}，不要改其他参数重复读同一页）\n", n - end, end);
    }
    if (counters.omitted > 0) {
        fmt::format_to(std::back_inserter(out), "（另有 {} 个同类控件超出上限没统计，要找具体目标用 query 关键字检索）\n", counters.omitted);
    }
    if (snapshot.truncated) out += "（元素树到节点上限，深层控件可能没读全；要找具体目标用 query 检索）\n";
}

void ToolDesktopSnapshot::render_query(const DesktopNode& root, std::string_view query, std::string& out) {
    std::vector<std::string> hits;
    root.collect_query(utf8_util::to_lower(query), hits);
    if (hits.empty()) {
        fmt::format_to(std::back_inserter(out),
                       "检索 \"{}\"：整棵树里没有匹配的元素。可能还没加载出来，先滚动或触发搜索再查；也可以去掉 query 看看当前视口有什么。\n", query);
        return;
    }
    const auto shown = std::min(hits.size(), kMaxHits);
    fmt::format_to(std::back_inserter(out), "检索 \"{}\"：命中 {} 个，列出前 {} 个（带 offscreen 的在屏幕外，press 它会自动滚到可见再点）：\n", query,
                   hits.size(), shown);
    for (std::size_t i = 0; i < shown; ++i) {
        out += hits[i];
        out += '\n';
    }
}

std::string ToolDesktopSnapshot::render_windows(const std::vector<DesktopWindow>& windows) {
    if (windows.empty()) return "no visible top-level windows found";
    std::string out = "顶层窗口（window_id | 标题 | 应用 | 是否前台）：\n";
    for (const auto& w : windows) fmt::format_to(std::back_inserter(out), "{} | {} | {} | {}\n", w.id, w.title, w.app, w.front ? "前台" : "");
    return out;
}

std::string ToolDesktopSnapshot::render_snapshot(const DesktopSnapshot& snapshot, const Args& args) {
    std::string out = fmt::format("窗口: {} (应用={} id={})\n", snapshot.window.title, snapshot.window.app, snapshot.window.id);
    if (const auto& b = snapshot.root.bounds) fmt::format_to(std::back_inserter(out), "窗口区域: rect=({},{},{},{})\n", b->x, b->y, b->width, b->height);
    const std::string_view query = args.query ? utf8_util::trim(*args.query) : std::string_view();
    if (!query.empty()) {
        render_query(snapshot.root, query, out);
    } else {
        render_viewport(snapshot, args.offset, args.limit, out);
    }
    return out;
}

awaitable<std::string> ToolDesktopSnapshot::call(Args args, kiln_agent::ToolContext& ctx) const {
    std::string text;
    std::optional<std::string> failure;
    try {
        if (args.list_windows) {
            auto windows = co_await desktop_->list_windows();
            text = render_windows(windows);
        } else {
            auto snapshot = co_await desktop_->snapshot(args.window_id);
            text = render_snapshot(snapshot, args);
        }
    } catch (const std::exception& e) {
        failure = e.what();  // the outermost message, without its causes
    }
    if (failure) throw AiToolError::execution(std::move(*failure));
    publish_items(ctx, {WrapItem::wrap_item(std::nullopt, text)});
    co_return text;
}

kiln_agent::DynamicTool ToolDesktopSnapshot::as_kiln_tool(DonePushRef done) const {
    return wrap_builtin(*this, *this, std::move(done));
}

awaitable<void> ToolDesktopSnapshot::start() {
    manager_->register_tool(std::make_shared<ToolDesktopSnapshot>(*this));
    co_return;
}

VELMORA_COMPONENT(ToolDesktopSnapshot, 200, [](AppRegistry& app) {
    return std::make_shared<ToolDesktopSnapshot>(app.require<ToolManager>(), app.require<DesktopService>());
});

}  // namespace velmora
