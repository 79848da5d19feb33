/*
 * Runs mouse, keyboard and accessibility actions on the local desktop as one ordered batch. call()
 * turns the arguments into a normalised plan, passes the whole plan to the gate once, then sends
 * the steps one at a time through run_step(). For a step with wait_ms, the window is read before
 * execute_one() and polled afterwards by wait_gate() until something differs or a limit is
 * reached. The first failing step ends the batch; earlier steps are not undone, so the error text
 * lists their results.
 */
#include "ai/tools/desktop/tool_desktop_action.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "ai/agent/role_output.hpp"
#include "ai/dto/ai_run_context.hpp"
#include "ai/tools/support/gated_call.hpp"
#include "ai/tools/tool_manager.hpp"
#include "ai/tools/tool_out_wrap.hpp"
#include "base/system/app_registry.hpp"
#include "core/json/codec_impl.hpp"
#include "core/json/record.hpp"
#include "core/utf8_util.hpp"
#include "platform/service/service_desktop.hpp"

namespace velmora {
VELMORA_JSON(DesktopActionSpec, (action, x, y, button, double_click, text, keys, amount, horizontal, window_id, wait_ms, eid, submit))
VELMORA_JSON_OPTIONS(DesktopActionSpec, o) {
    // Giving action a default lets a call that passes just actions parse without a top-level
    // action; normalize_spec() refuses an empty one where a step is needed. The JSON key is
    // "double", which C++ reserves and so cannot name the field.
    o.rename("double_click", "double").defaults({"action", "double_click", "horizontal", "submit"}).omit_empty({"action"});
}
// Flattening spec puts a single step's fields at the top level, as in {"action": "click", "x": 5,
// "y": 6}, beside the actions array of a batch.
VELMORA_JSON(ToolDesktopActionArgs, (spec, actions, internal_call_id))
VELMORA_JSON_OPTIONS(ToolDesktopActionArgs, o) { o.flatten("spec").rename("internal_call_id", "__internal_call_id"); }
}  // namespace velmora
VELMORA_JSON_IMPL(velmora::DesktopActionSpec);
VELMORA_JSON_IMPL(velmora::ToolDesktopActionArgs);

namespace velmora {

using boost::asio::awaitable;
using njson = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// Feeds both enums in parameters(). A kind added here also needs a branch in execute_one(), or its
// step ends in "unknown action". "wait" has no branch there because run_step() handles it.
const char* const kKinds[] = {"press", "fill", "click", "move", "scroll", "type", "key", "focus", "wait"};

// Changes A to Z and nothing else, so the bytes of multi-byte UTF-8 characters stay intact and the
// locale plays no part.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Builds the error without throwing it, so callers have to write `throw fail(...)`.
AiToolError fail(std::string text) { return AiToolError::execution(std::move(text)); }

// Tests presence and not value, so (0, 0) is accepted.
std::pair<std::int32_t, std::int32_t> require_xy(const DesktopActionSpec& s) {
    if (!s.x || !s.y) throw fail("this action requires x and y coordinates");
    return {*s.x, *s.y};
}

std::uint64_t require_eid(const DesktopActionSpec& s) {
    if (!s.eid) throw fail(fmt::format("{} 需要 eid，先用 desktop_snapshot 拿到目标元素", s.action));
    return *s.eid;
}

// Returns a reference into the spec, which must outlive its use. In execute_one() that is the step
// held in call()'s plan, which lasts for the whole batch.
const std::string& require(const std::optional<std::string>& field, std::string_view message) {
    if (!field) throw fail(std::string(message));
    return *field;
}

// Suspends the coroutine on a timer instead of blocking the thread that runs it.
awaitable<void> sleep_for(std::chrono::milliseconds ms) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, ms);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

std::uint64_t elapsed_ms(Clock::time_point since) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

}  // namespace

// The limits of 20 steps and 8000 ms are written out by hand here, while the code enforces
// kMaxActions and kMaxWaitMs; keep them in step.
std::string ToolDesktopAction::description() const {
    return "在本机图形桌面执行鼠标/键盘动作，是 desktop_snapshot『看屏』之后的『动手』步骤。**优先用 eid 而不是坐标**：press(eid) "
           "走无障碍层直接按下控件，fill(eid,text) 直接把文本写进输入框（可带 submit=true 顺带回车），两者都会先把窗口激活、必要时自动滚到可见，"
           "比点坐标可靠得多，也不会因为窗口没在前台而点空。eid 来自 desktop_snapshot。**连续多步一次传 actions 数组**：最多 20 "
           "步顺序执行，整批只确认一次；某步失败即停止，已执行的不回滚。步上带 wait_ms（1–8000）时，做完会轮询无障碍树并把**界面变化（新增/"
           "消失了哪些元素）直接回给你**，不用再单独看屏。action：press(eid)、fill(eid,text,submit)、click(x,y，可 "
           "button/double，已含移动)、move、scroll(amount，horizontal)、type(text)、key(keys，如 ctrl+c / enter)、focus(window_id)、"
           "wait(只过闸门，必须带 wait_ms)。顶层 window_id 作为各项缺省。仅本机桌面，远程用 SSH/RDP。";
}

kiln_agent::Value ToolDesktopAction::parameters() const {
    const njson kinds = njson(std::vector<std::string>(std::begin(kKinds), std::end(kKinds)));
    const njson integer = {{"type", "integer"}}, text = {{"type", "string"}}, flag = {{"type", "boolean"}};
    const njson item = {
        {"type", "object"},
        {"required", {"action"}},
        {"properties",
         {{"action", {{"type", "string"}, {"enum", kinds}}},
          {"eid", {{"type", "integer"}, {"description", "desktop_snapshot 给出的元素 eid，press/fill 必填"}}},
          {"x", integer},
          {"y", integer},
          {"amount", integer},
          {"button", text},
          {"text", text},
          {"keys", text},
          {"window_id", text},
          {"double", flag},
          {"horizontal", flag},
          {"submit", {{"type", "boolean"}, {"description", "fill 写完后回车提交"}}},
          {"wait_ms", {{"type", "integer"}, {"description", "1–8000。做完后等到 UI 变或超时，并返回界面变化"}}}}},
    };
    // The top level has no "required" list, since a call gives either action or actions; an item
    // inside actions does require its action.
    return kiln_agent::Value(njson{
        {"type", "object"},
        {"properties",
         {{"window_id", {{"type", "string"}, {"description", "缺省窗口 id；各项不传则用它"}}},
          {"actions", {{"type", "array"}, {"description", "顺序多步，最多 20。能预知的连续操作优先用它"}, {"maxItems", kMaxActions}, {"items", item}}},
          {"action", {{"type", "string"}, {"enum", kinds}, {"description", "单步动作。与 actions 二选一"}}},
          {"eid", integer},
          {"x", integer},
          {"y", integer},
          {"button", text},
          {"double", flag},
          {"text", text},
          {"submit", flag},
          {"keys", text},
          {"amount", integer},
          {"horizontal", flag},
          {"wait_ms", integer}}},
    });
}

// Returns a cleaned copy of one step: " Click " becomes "click", and a missing or blank window_id
// takes the default, which may itself be unset. The fields a particular kind needs, such as x or
// eid, are not checked until execute_one() reaches the step.
DesktopActionSpec ToolDesktopAction::normalize_spec(const DesktopActionSpec& spec, const std::optional<std::string>& default_window) {
    const auto kind = utf8_util::trim(spec.action);
    if (kind.empty()) throw fail("action is empty, or pass actions=[...] for batch");
    DesktopActionSpec out = spec;
    out.action = ascii_lower(kind);
    const auto range = [](std::uint64_t ms) { return fmt::format("wait_ms must be 1–{}: {}", kMaxWaitMs, ms); };
    if (out.action == "wait" && !spec.wait_ms) throw fail("wait requires wait_ms");
    // An explicit 0 is an error and does not mean "no wait"; leaving wait_ms out does.
    if (spec.wait_ms && (*spec.wait_ms == 0 || *spec.wait_ms > kMaxWaitMs)) throw fail(range(*spec.wait_ms));
    const auto own = spec.window_id ? utf8_util::trim(*spec.window_id) : std::string_view();
    if (!own.empty()) {
        out.window_id = std::string(own);
    } else {
        out.window_id = default_window;
    }
    return out;
}

// A non-empty actions array wins, and of the top-level step fields just window_id is then used, as
// the default. An empty array falls back to the single step. The whole plan is normalised before
// any step runs, so a bad wait_ms in step 3 stops the call before step 1.
std::vector<DesktopActionSpec> ToolDesktopAction::resolve_actions(const Args& args) {
    std::optional<std::string> default_window;
    if (args.spec.window_id) {
        const auto trimmed = utf8_util::trim(*args.spec.window_id);
        if (!trimmed.empty()) default_window = std::string(trimmed);
    }
    std::vector<DesktopActionSpec> plan;
    if (args.actions && !args.actions->empty()) {
        if (args.actions->size() > kMaxActions) throw fail(fmt::format("too many actions: {} exceeds {}", args.actions->size(), kMaxActions));
        for (const auto& spec : *args.actions) plan.push_back(normalize_spec(spec, default_window));
    } else {
        plan.push_back(normalize_spec(args.spec, default_window));
    }
    return plan;
}

// With no change the text advises against repeating the same action. Otherwise it gives full
// counts but lists no more than kListedAdded new elements, and removed elements are just counted.
std::string ToolDesktopAction::render_diff(const SnapshotDiff& diff, std::uint64_t elapsed_ms, std::uint32_t polls) {
    if (diff.added.empty() && diff.removed.empty()) {
        return fmt::format("等待 {}ms 轮询{}次：界面没有任何变化。这一步很可能没生效——不要原样重试，改用 press(eid) 走无障碍层，或先 desktop_snapshot 确认当前状态",
                           elapsed_ms, polls);
    }
    std::string out = fmt::format("等待 {}ms 轮询{}次：界面已变化（{}）\n", elapsed_ms, polls, diff.summary());
    if (!diff.added.empty()) {
        const auto listed = std::min(diff.added.size(), kListedAdded);
        fmt::format_to(std::back_inserter(out), "新出现的元素（共{}个，列前{}个）：\n", diff.added.size(), listed);
        for (std::size_t i = 0; i < listed; ++i) {
            out += diff.added[i];
            out += '\n';
        }
    }
    if (!diff.removed.empty()) fmt::format_to(std::back_inserter(out), "消失了 {} 个元素\n", diff.removed.size());
    return out;
}

awaitable<void> ToolDesktopAction::activate(const DesktopActionSpec& spec) const {
    std::optional<std::string> window = spec.window_id;
    co_await desktop_->activate_window(std::move(window));
}

// The reading before an action and those after it both come through here with the same node and
// depth limits, so a difference between them is not caused by different limits.
awaitable<ActionSignal> ToolDesktopAction::signal(const std::optional<std::string>& window_id) const {
    std::optional<std::string> window = window_id;
    auto snapshot = co_await desktop_->snapshot_with(std::move(window), kSignalNodes, kSignalDepth, false);
    co_return snapshot.action_signal();
}

awaitable<std::string> ToolDesktopAction::execute_one(const DesktopActionSpec& s) const {
    const std::string& kind = s.action;
    if (kind == "press") {
        const auto eid = require_eid(s);
        co_await activate(s);
        // The box comes from the scroll, after the window was activated, so its centre is the
        // place to click if the accessible press does not work.
        const ElementBox box = co_await desktop_->scroll_into_view(eid);
        // Stays empty both when press_element() throws and when it returns nothing, and either way
        // leads to the click below. That click cannot sit in the handler, because C++ does not
        // allow co_await inside a catch block.
        std::optional<std::string> pressed;
        try {
            pressed = co_await desktop_->press_element(eid);
        } catch (const std::exception&) {
            // no accessible press: the element's centre is clicked instead
        }
        if (pressed) co_return fmt::format("已按下 eid={}（{}）", eid, *pressed);
        const std::int32_t cx = box.rect.cx(), cy = box.rect.cy();
        std::string button = s.button.value_or("");
        co_await desktop_->click(cx, cy, std::move(button), s.double_click);
        co_return fmt::format("eid={} 不支持无障碍按下，已改点它的中心 ({},{})", eid, cx, cy);
    }
    if (kind == "fill") {
        const auto eid = require_eid(s);
        const std::string& text = require(s.text, "fill requires text");
        co_await activate(s);
        const ElementBox box = co_await desktop_->scroll_into_view(eid);
        try {
            co_await desktop_->focus_element(eid);
        } catch (const std::exception&) {
            // writing the value does not need the focus
        }
        // Carries the outcome out of the catch block, where the awaits of the typing route would
        // not be allowed.
        bool written = true;
        try {
            std::string value = text;
            co_await desktop_->set_element_text(eid, std::move(value));
        } catch (const std::exception&) {
            written = false;
        }
        std::string method = "已直接写入";
        if (!written) {
            const std::int32_t cx = box.rect.cx(), cy = box.rect.cy();
            std::string left, select_all = "ctrl+a", typed = text;
            co_await desktop_->click(cx, cy, std::move(left), false);
            // Selects the existing content, so that the typed text replaces it instead of being
            // added to it.
            co_await desktop_->key_combo(std::move(select_all));
            co_await desktop_->type_text(std::move(typed));
            method = fmt::format("不可直接写值，已点 ({},{}) 全选后键入", cx, cy);
        }
        if (s.submit) {
            std::string enter = "enter";
            co_await desktop_->key_combo(std::move(enter));
        }
        // Counts from the spec's own text, as the copies made above have been moved from.
        co_return fmt::format("eid={} {} {} 个字符{}", eid, method, char_count(text), s.submit ? "并回车" : "");
    }
    if (kind == "click") {
        // The coordinates are checked first, so a step without them fails before a window is
        // activated.
        const auto [x, y] = require_xy(s);
        co_await activate(s);
        std::string button = s.button.value_or("");
        co_await desktop_->click(x, y, std::move(button), s.double_click);
        co_return fmt::format("已点击 ({},{})", x, y);
    }
    // Neither move nor scroll activates a window; for them window_id matters just for the readings
    // around a wait.
    if (kind == "move") {
        const auto [x, y] = require_xy(s);
        co_await desktop_->move_mouse(x, y);
        co_return fmt::format("已移动到 ({},{})", x, y);
    }
    if (kind == "scroll") {
        if (!s.amount) throw fail("scroll requires amount");
        co_await desktop_->scroll(*s.amount, s.horizontal);
        co_return fmt::format("已滚动 {}", *s.amount);
    }
    if (kind == "type") {
        const std::string& text = require(s.text, "type requires text");
        co_await activate(s);
        std::string typed = text;
        co_await desktop_->type_text(std::move(typed));
        co_return fmt::format("已输入 {} 个字符", char_count(text));
    }
    if (kind == "key") {
        const std::string& keys = require(s.keys, "key requires keys");
        co_await activate(s);
        std::string combo = keys;
        co_await desktop_->key_combo(std::move(combo));
        co_return fmt::format("已按下 {}", keys);
    }
    if (kind == "focus") {
        // window_id may have come from the call's top-level default, filled in by
        // normalize_spec().
        const std::string& window = require(s.window_id, "focus requires window_id");
        std::string target = window;
        co_await desktop_->focus_window(std::move(target));
        co_return fmt::format("已置前窗口 {}", window);
    }
    throw fail(fmt::format("unknown action: {}", kind));
}

// Needs s.wait_ms to be set, which run_step() ensures by calling this only when it took a first
// reading.
awaitable<std::string> ToolDesktopAction::wait_gate(const AiRunContext& run, const DesktopActionSpec& s, std::string action_text,
                                                    const ActionSignal& before) const {
    const std::chrono::milliseconds ms(*s.wait_ms);
    std::string wait_text;
    // With no entries to compare against, polling is skipped for one short sleep, capped by both
    // wait_ms and kEmptyWindowSleep.
    if (before.entries.empty()) {
        const auto slept = std::min(ms, kEmptyWindowSleep);
        co_await sleep_for(slept);
        wait_text = fmt::format("等待 {}ms：这个窗口读不到任何可观测控件，轮询无意义已直接放行；先用 focus 把窗口切到前台再 desktop_snapshot",
                                slept.count());
    } else {
        const auto start = Clock::now();
        auto interval = kFirstPoll;
        std::uint32_t polls = 0;
        SnapshotDiff diff;
        for (;;) {
            if (run.cancel.is_cancelled()) throw AiToolError::cancelled("desktop_action wait cancelled");
            const auto poll_start = Clock::now();
            const ActionSignal after = co_await signal(s.window_id);
            ++polls;
            diff = after.diff_since(before);
            const bool unchanged = diff.added.empty() && diff.removed.empty();
            // Tested after a reading, so there is at least one, and the last reading may finish
            // later than wait_ms.
            if (!unchanged || polls >= kMaxPolls || Clock::now() - start >= ms) break;
            const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - poll_start);
                // The time spent reading counts towards the interval: with an interval of 300 ms,
                // a reading of 120 ms leaves 180 ms to sleep, and one of 400 ms leaves 0 instead
                // of a negative time.
                const auto rest = std::max(interval - took, std::chrono::milliseconds(0));
            co_await sleep_for(rest);
            // The gap doubles up to kMaxPoll, so a quick change is seen early and a slow one costs
            // fewer readings.
            interval = std::min(interval * 2, kMaxPoll);
        }
        // Taken before the settling pause, so the reported time leaves that pause out.
        const auto elapsed = elapsed_ms(start);
        co_await sleep_for(kSettle);
        wait_text = render_diff(diff, elapsed, polls);
    }
    // Empty for a pure "wait" step, which has no action result to put in front.
    if (action_text.empty()) co_return wait_text;
    co_return fmt::format("{}; {}", action_text, wait_text);
}

awaitable<std::string> ToolDesktopAction::run_step(const AiRunContext& run, const DesktopActionSpec& s) const {
    if (run.cancel.is_cancelled()) throw AiToolError::cancelled("desktop_action batch cancelled");
    std::optional<ActionSignal> before;
    // Has to be read before the action; taken later, it would already contain the change that
    // wait_gate() looks for.
    if (s.wait_ms) before = co_await signal(s.window_id);
    std::string text;
    if (s.action != "wait") text = co_await execute_one(s);
    if (!before) co_return text;
    co_return co_await wait_gate(run, s, std::move(text), *before);
}

awaitable<std::string> ToolDesktopAction::call(Args args, kiln_agent::ToolContext& ctx) const {
    const AiRunContext& run = require_run_context(ctx);
    const std::string call_id = gated_call::call_id_of(args.internal_call_id);
    // Runs before the gate, so a malformed plan fails without asking for confirmation.
    auto plan = resolve_actions(args);
    // The gate is shown the normalised plan that will run, with a single step appearing as a batch
    // of one.
    Args shown;
    shown.spec.window_id = args.spec.window_id;
    shown.actions = plan;
    std::string tool(kName);
    co_await gate_->confirm_before_execute(run, call_id, std::move(tool), shown);

    WrapItems items;
    std::vector<std::string> done;
    const std::size_t n = plan.size();
    for (std::size_t i = 0; i < n; ++i) {
        const auto& step = plan[i];
        std::optional<std::string> text;
        std::optional<std::string> failure;
        try {
            text = co_await run_step(run, step);
        } catch (const AiToolError& e) {
            // Rethrown as it is, so that a cancellation keeps its kind instead of becoming an
            // ordinary "stopped at step" failure.
            if (e.kind() == AiToolError::Kind::Cancelled) throw;
            failure = e.text();
        } catch (const std::exception& e) {
            failure = e.what();  // the outermost message, without its causes
        }
        if (failure) {
            // Items are published after the loop, so on a failure this text is what carries the
            // finished steps' results. A failure in the second of three steps begins "stopped at
            // step 2/3".
            throw fail(fmt::format("stopped at step {}/{} {}: {}\ncompleted:\n{}", i + 1, n, step.action, *failure, fmt::join(done, "\n")));
        }
        // The item is built first, because the next line moves the text into done.
        items.push_back(WrapItem::wrap_item(fmt::format("===== {}/{} {} =====", i + 1, n, step.action), *text));
        done.push_back(std::move(*text));
    }
    publish_items(ctx, std::move(items));
    co_return std::string();
}

kiln_agent::DynamicTool ToolDesktopAction::as_kiln_tool(DonePushRef done) const { return wrap_builtin(*this, *this, std::move(done)); }

awaitable<void> ToolDesktopAction::start() {
    // Registers a copy made at this moment, so later changes to this object would not show in it.
    manager_->register_tool(std::make_shared<ToolDesktopAction>(*this));
    co_return;
}

VELMORA_COMPONENT(ToolDesktopAction, 200, [](AppRegistry& app) {
    return std::make_shared<ToolDesktopAction>(app.require<ToolManager>(), app.require<DesktopService>(), app.require<ToolConflictManager>());
});

}  // namespace velmora
