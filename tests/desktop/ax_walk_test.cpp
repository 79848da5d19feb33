// The snapshot walk, window resolution, element actions and attribute reads
// over a scripted element tree, where limits and odd platform answers can be set up.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "desktop/linux/ax_access.hpp"
#include "desktop/linux/ax_snapshot.hpp"

namespace velmora::ax {
namespace ax_walk_test {

class Scripted : public Element, public std::enable_shared_from_this<Scripted> {
public:
    std::map<std::string, Value, std::less<>> attrs;
    std::map<std::string, std::int32_t, std::less<>> errors;  // attribute -> code
    std::vector<std::string> actions;
    std::vector<std::shared_ptr<Scripted>> kids;
    std::weak_ptr<Scripted> up;
    std::int32_t pid_value = 42;
    std::vector<std::string> performed;
    std::vector<std::pair<std::string, Value>> writes;
    std::function<ElementRef(double, double)> hit;
    std::int32_t settable_code = kSuccess;
    bool value_settable = true;
    int action_queries = 0;

    Read copy(std::string_view attribute) override {
        if (auto e = errors.find(attribute); e != errors.end()) return {e->second, {}};
        if (attribute == "AXChildren") {
            if (kids.empty() && !attrs.contains("AXChildren")) return {kNoValue, {}};
            return {kSuccess, ElementList(kids.begin(), kids.end())};
        }
        if (attribute == "AXParent") {
            if (auto p = up.lock()) return {kSuccess, ElementRef(p)};
            return {kNoValue, {}};
        }
        auto it = attrs.find(attribute);
        if (it == attrs.end()) return {kNoValue, {}};
        return {kSuccess, it->second};
    }
    std::int32_t set(std::string_view attribute, const Value& v) override {
        writes.emplace_back(std::string(attribute), v);
        if (auto e = errors.find("set:" + std::string(attribute)); e != errors.end()) return e->second;
        return kSuccess;
    }
    std::int32_t settable(std::string_view, bool& out) override {
        out = value_settable;
        return settable_code;
    }
    std::int32_t action_names(std::vector<std::string>& out) override {
        ++action_queries;
        out = actions;
        return kSuccess;
    }
    std::int32_t perform(std::string_view action) override {
        performed.emplace_back(action);
        return std::find(actions.begin(), actions.end(), action) != actions.end() ? kSuccess : kActionUnsupported;
    }
    std::int32_t element_at(double x, double y, ElementRef& out) override {
        if (!hit) return kNoValue;
        out = hit(x, y);
        return out ? kSuccess : kNoValue;
    }
    std::int32_t pid(std::int32_t& out) override {
        out = pid_value;
        return kSuccess;
    }

    std::shared_ptr<Scripted> add(std::shared_ptr<Scripted> child) {
        child->up = shared_from_this();
        kids.push_back(child);
        return child;
    }
};
using ScriptedRef = std::shared_ptr<Scripted>;

ScriptedRef make(std::string role, std::string title = "", std::optional<ScreenRect> frame = std::nullopt) {
    auto e = std::make_shared<Scripted>();
    e->attrs["AXRole"] = "AX" + role;
    if (!title.empty()) e->attrs["AXTitle"] = title;
    if (frame) {
        e->attrs["AXPosition"] = Point{double(frame->x), double(frame->y)};
        e->attrs["AXSize"] = Size{double(frame->width), double(frame->height)};
    }
    return e;
}

class ScriptedPlatform : public Platform {
public:
    std::map<std::int32_t, ScriptedRef> apps;
    std::optional<std::vector<CgWindow>> windows = std::vector<CgWindow>{};
    std::vector<int> pauses;

    ElementRef application(std::int32_t pid) override {
        auto it = apps.find(pid);
        return it == apps.end() ? nullptr : it->second;
    }
    ElementRef system_wide() override { return nullptr; }
    std::optional<std::vector<CgWindow>> window_list() override { return windows; }
    std::string trust_checks() override { return "scripted"; }
    std::vector<std::string> press_actions() const override { return {"AXPress", "AXPick", "AXConfirm"}; }
    void pause_ms(int ms) override { pauses.push_back(ms); }
};

// An application (pid 42) with one 400 x 300 window at (100, 100).
struct Desk {
    ScriptedPlatform platform;
    ScriptedRef app = make("Application", "demo");
    ScriptedRef window = make("Window", "Main", ScreenRect{100, 100, 400, 300});

    Desk() {
        platform.apps[42] = app;
        app->add(window);
        app->attrs["AXWindows"] = ElementList{window};
        window->pid_value = 42;
        platform.windows = std::vector<CgWindow>{{"demo", "Main", 42, 7, ScreenRect{100, 100, 400, 300}}};
    }
    DesktopSnapshot read(SnapshotOptions options = {24, 900, false}) { return snapshot(platform, std::string("42:7"), options); }
};

std::size_t count_nodes(const DesktopNode& n) {
    std::size_t c = 1;
    for (const auto& k : n.children) c += count_nodes(k);
    return c;
}

TEST(AxWalk, NodeAndDepthLimits) {
    struct Case {
        SnapshotOptions options;
        std::size_t nodes;
        bool truncated;
    };
    // app -> window -> 3 buttons.
    const std::vector<Case> cases = {
        {{24, 1, false}, 1, true},    // the application alone, cut by the node limit
        {{0, 900, false}, 1, false},  // the depth limit alone does not truncate
        {{24, 5, false}, 5, true},    // exactly max_nodes read: the last one finds the limit
        {{24, 6, false}, 5, false},
        {{1, 900, false}, 2, false},
    };
    for (const auto& c : cases) {
        Desk desk;
        for (int i = 0; i < 3; ++i) desk.window->add(make("Button", "b" + std::to_string(i), ScreenRect{110 + i * 50, 110, 40, 20}));
        auto snap = desk.read(c.options);
        EXPECT_EQ(count_nodes(snap.root), c.nodes) << c.options.max_nodes << "/" << c.options.max_depth;
        EXPECT_EQ(snap.truncated, c.truncated) << c.options.max_nodes << "/" << c.options.max_depth;
        EXPECT_EQ(snap.root.role, "Application");
        EXPECT_EQ(snap.root.eid, 0u);
    }
}

TEST(AxWalk, ChildCapMenuBarsAndPreOrderNumbering) {
    Desk desk;
    auto list = desk.window->add(make("List", "", ScreenRect{100, 100, 400, 300}));
    for (int i = 0; i < 200; ++i) list->add(make("Row", "r" + std::to_string(i), ScreenRect{100, 100 + i, 400, 1}));
    auto bar = desk.window->add(make("MenuBar", "", ScreenRect{100, 100, 400, 20}));
    bar->add(make("MenuItem", "File", ScreenRect{100, 100, 40, 20}));
    auto snap = desk.read();
    ASSERT_EQ(snap.root.children.size(), 1u);
    const auto& window = snap.root.children[0];
    ASSERT_EQ(window.children.size(), 2u);
    EXPECT_EQ(window.children[0].children.size(), 128u);
    EXPECT_TRUE(snap.truncated);
    EXPECT_EQ(window.children[0].children[0].eid, 3u);
    EXPECT_EQ(window.children[1].role, "MenuBar");
    EXPECT_EQ(window.children[1].eid, 131u);
    EXPECT_TRUE(window.children[1].children.empty());
}

TEST(AxWalk, RolesNamesValuesAndStates) {
    Desk desk;
    auto unknown = desk.window->add(make("Unknown", "", ScreenRect{110, 110, 10, 10}));
    unknown->attrs["AXRoleDescription"] = "gauge";
    desk.window->add(make("Unknown", "", ScreenRect{120, 110, 10, 10}));
    auto label = desk.window->add(make("StaticText", "", ScreenRect{130, 110, 10, 10}));
    label->attrs["AXValue"] = "User name";
    auto field = desk.window->add(make("TextField", "", ScreenRect{140, 110, 10, 10}));
    field->attrs["AXTitleUIElement"] = ElementRef(label);
    field->attrs["AXValue"] = "bob";
    field->attrs["AXFocused"] = true;
    auto empty_title = desk.window->add(make("Button", "", ScreenRect{150, 110, 10, 10}));
    empty_title->attrs["AXTitle"] = "";
    empty_title->attrs["AXDescription"] = "not reached";
    auto described = desk.window->add(make("Button", "", ScreenRect{160, 110, 10, 10}));
    described->attrs["AXDescription"] = "Close";
    described->attrs["AXEnabled"] = false;
    auto check = desk.window->add(make("CheckBox", "Remember", ScreenRect{170, 110, 10, 10}));
    check->attrs["AXValue"] = 1.0;  // a number gives no value
    auto flat = desk.window->add(make("Button", "Flat", ScreenRect{180, 110, 0, 10}));
    auto snap = desk.read();
    const auto& k = snap.root.children[0].children;
    ASSERT_EQ(k.size(), 8u);
    EXPECT_EQ(k[0].role, "gauge");
    EXPECT_EQ(k[1].role, "Unknown");
    EXPECT_EQ(k[3].name, "User name");
    EXPECT_EQ(k[3].value, std::optional<std::string>("bob"));
    EXPECT_TRUE(k[3].focused);
    EXPECT_EQ(k[4].name, "");  // a single read keeps the empty title
    EXPECT_EQ(k[5].name, "Close");
    EXPECT_FALSE(k[5].enabled);
    EXPECT_EQ(k[5].line(), "[7] Button \"Close\" disabled @(165,115)");
    EXPECT_FALSE(k[6].value.has_value());
    EXPECT_FALSE(k[7].bounds.has_value());
    EXPECT_FALSE(k[7].in_viewport);
}

TEST(AxWalk, SheetsNarrowTheViewportAndPruneSubtrees) {
    Desk desk;
    auto sheet = make("Sheet", "Confirm", ScreenRect{150, 150, 100, 100});
    desk.window->attrs["AXSheets"] = ElementList{sheet};
    auto inside = desk.window->add(make("Button", "OK", ScreenRect{160, 160, 40, 20}));
    auto outside = desk.window->add(make("Group", "", ScreenRect{400, 300, 50, 50}));
    outside->add(make("Button", "Hidden", ScreenRect{410, 310, 20, 20}));
    auto overlapping = desk.window->add(make("Group", "", ScreenRect{140, 140, 30, 30}));
    overlapping->add(make("Button", "Edge", ScreenRect{141, 141, 10, 10}));
    inside->actions = {"AXPress"};
    auto snap = desk.read();
    const auto& k = snap.root.children[0].children;
    ASSERT_EQ(k.size(), 3u);
    EXPECT_TRUE(k[0].in_viewport);
    EXPECT_TRUE(k[0].clickable);
    EXPECT_FALSE(k[1].in_viewport);
    EXPECT_TRUE(k[1].children.empty());  // depth 2, no overlap with the sheet
    ASSERT_EQ(k[2].children.size(), 1u);
    EXPECT_TRUE(k[2].in_viewport);               // centre (155,155) on the sheet
    EXPECT_FALSE(k[2].children[0].in_viewport);  // centre (146,146) just outside it
}

TEST(AxWalk, ViewportIsTheApplicationsWindowsWithoutASheet) {
    Desk desk;
    auto other = make("Window", "Palette", ScreenRect{600, 100, 100, 100});
    desk.app->attrs["AXWindows"] = ElementList{desk.window, other};
    auto on_palette = desk.window->add(make("Button", "Tool", ScreenRect{620, 120, 10, 10}));
    auto nowhere = desk.window->add(make("Button", "Off", ScreenRect{900, 900, 10, 10}));
    auto snap = desk.read();
    EXPECT_TRUE(snap.root.children[0].children[0].in_viewport);
    EXPECT_FALSE(snap.root.children[0].children[1].in_viewport);
}

TEST(AxWalk, ActionQueriesStopAfterFiveHundred) {
    Desk desk;
    auto group = desk.window->add(make("Group", "", ScreenRect{100, 100, 400, 300}));
    std::vector<ScriptedRef> buttons;
    for (int g = 0; g < 5; ++g) {
        auto inner = group->add(make("Group", "", ScreenRect{100, 100, 400, 300}));
        for (int i = 0; i < 110; ++i) {
            auto b = inner->add(make("Button", "b", ScreenRect{100 + i, 100 + g, 1, 1}));
            b->actions = {"AXPress"};
            buttons.push_back(b);
        }
    }
    auto snap = desk.read();
    int clickable = 0;
    std::function<void(const DesktopNode&)> walk = [&](const DesktopNode& n) {
        clickable += n.clickable ? 1 : 0;
        for (const auto& c : n.children) walk(c);
    };
    walk(snap.root);
    int queried = 0;
    for (auto& b : buttons) queried += b->action_queries;
    // The window and groups in view take 7 queries; the buttons get the rest.
    EXPECT_EQ(queried, 500 - 7);
    EXPECT_EQ(clickable, 500 - 7);
    EXPECT_EQ(buttons.back()->action_queries, 0);
}

TEST(AxWalk, ProbeAddsHiddenElementsOnce) {
    Desk desk;
    auto canvas = desk.window->add(make("Group", "", ScreenRect{100, 100, 300, 300}));
    auto known = desk.window->add(make("Button", "Known", ScreenRect{100, 100, 50, 50}));
    auto hidden = make("Button", "Hidden", ScreenRect{160, 160, 60, 60});
    auto hidden_inner = make("StaticText", "deep", ScreenRect{170, 170, 10, 10});
    hidden->add(hidden_inner);
    hidden->up = canvas;  // reached by hit-testing only
    int points = 0;
    desk.app->hit = [&](double x, double y) -> ElementRef {
        ++points;
        if (x < 200) return known;
        if (x < 250 && y < 230) return hidden_inner;
        return nullptr;
    };
    auto snap = desk.read({24, 900, true});
    EXPECT_EQ(points, 24);  // one leaf of 300 x 300: 4 columns by 6 rows
    const auto& probed = snap.root.children[0].children[0];
    ASSERT_EQ(probed.children.size(), 1u);  // "Known" was in the tree already
    EXPECT_EQ(probed.children[0].name, "Hidden");
    EXPECT_EQ(probed.children[0].eid, 4u);
    ASSERT_EQ(probed.children[0].children.size(), 1u);
    EXPECT_FALSE(snap.truncated);
}

TEST(AxWalk, ProbeStopsAtThreeLeavesAndAtItsTimeBudget) {
    {
        Desk desk;
        for (int i = 0; i < 4; ++i) desk.window->add(make("Group", "", ScreenRect{100, 100, 200, 200}));
        int points = 0;
        desk.app->hit = [&](double, double) -> ElementRef {
            ++points;
            return nullptr;
        };
        auto snap = desk.read({24, 900, true});
        EXPECT_EQ(points, 3 * 24);
        EXPECT_TRUE(snap.truncated);
    }
    {
        Desk desk;
        desk.window->add(make("Group", "", ScreenRect{100, 100, 200, 200}));
        int points = 0;
        // Each hit takes longer than a twelfth of the budget: the leaf cannot finish.
        desk.app->hit = [&](double, double) -> ElementRef {
            ++points;
            std::this_thread::sleep_for(std::chrono::milliseconds(220));
            return nullptr;
        };
        auto snap = desk.read({24, 900, true});
        EXPECT_LT(points, 24);
        EXPECT_TRUE(snap.truncated);
    }
}

TEST(AxWindows, IdsResolveToPidAndNumber) {
    struct Case {
        std::string raw;
        std::string id;   // of the resolved window, or the error
        std::string title;
    };
    const std::vector<Case> cases = {
        {"42", "42", "Big"},              // no list entry: the largest window, the raw id
        {" 42:0 ", " 42:0 ", "Big"},
        {"42:xyz", "42:xyz", "Big"},
        {"42:7", "42:7", "Main"},         // the entry's bounds pick the nearest window
        {"+42:7:9", "42:7", "Main"},
        {"abc:5", "window not found: invalid window id: abc:5", ""},
        {"", "window not found: invalid window id: ", ""},
        {":", "window not found: invalid window id: :", ""},
        {"99999999999:1", "window not found: invalid window id: 99999999999:1", ""},
        {"12ab:3", "window not found: invalid window id: 12ab:3", ""},
        {"43:1", "window not found: application has no accessible windows: 43:1", ""},  // no such application
    };
    for (const auto& c : cases) {
        Desk desk;
        auto big = make("Window", "Big", ScreenRect{0, 0, 800, 600});
        desk.app->attrs["AXWindows"] = ElementList{desk.window, big};
        try {
            auto r = resolve_window_by_id(desk.platform, c.raw);
            EXPECT_EQ(r.window.id, c.id) << c.raw;
            EXPECT_EQ(r.window.title, c.title) << c.raw;
            EXPECT_EQ(r.window.app, "demo") << c.raw;
            EXPECT_FALSE(r.window.front);
        } catch (const DesktopError& e) {
            EXPECT_EQ(e.what(), c.id) << c.raw;
        }
    }
}

TEST(AxWindows, NearestWindowTiesGoToTheFirstAndNoWindowsFail) {
    Desk desk;
    auto left = make("Window", "Left", ScreenRect{90, 100, 400, 300});
    auto right = make("Window", "Right", ScreenRect{110, 100, 400, 300});
    desk.app->attrs["AXWindows"] = ElementList{left, right};
    EXPECT_EQ(resolve_window_by_id(desk.platform, "42:7").window.title, "Left");
    desk.app->attrs["AXWindows"] = ElementList{};
    try {
        resolve_window_by_id(desk.platform, "42:7");
        ADD_FAILURE() << "resolved without windows";
    } catch (const DesktopError& e) {
        EXPECT_STREQ(e.what(), "window not found: 42:7");
    }
    desk.app->attrs.erase("AXWindows");
    desk.app->attrs["AXMainWindow"] = ElementRef(desk.window);
    auto main = resolve_window_by_id(desk.platform, "42:7");
    EXPECT_EQ(main.window.title, "Main");
    EXPECT_TRUE(main.window.front);
    desk.app->attrs.erase("AXMainWindow");
    try {
        resolve_window_by_id(desk.platform, "42:7");
        ADD_FAILURE();
    } catch (const DesktopError& e) {
        EXPECT_STREQ(e.what(), "window not found: application has no accessible windows: 42:7");
    }
}

TEST(AxWindows, ListAndFrontFallback) {
    Desk desk;
    desk.platform.windows = std::vector<CgWindow>{{"demo", "", 42, 7, ScreenRect{100, 100, 400, 300}}, {"other", "Notes", 43, 9, std::nullopt}};
    auto list = list_windows(desk.platform);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, "42:7");
    EXPECT_EQ(list[0].title, "demo");  // no name: the owner
    EXPECT_TRUE(list[0].front);
    EXPECT_FALSE(list[1].front);
    // No focused application: the front entry of the list.
    auto front = resolve_window(desk.platform, std::nullopt);
    EXPECT_EQ(front.window.id, "42:7");
    desk.platform.windows = std::vector<CgWindow>{};
    EXPECT_THROW(resolve_window(desk.platform, std::nullopt), DesktopError);
    desk.platform.windows = std::nullopt;
    try {
        list_windows(desk.platform);
        ADD_FAILURE();
    } catch (const DesktopError& e) {
        EXPECT_STREQ(e.what(), "desktop automation failed: CGWindowListCopyWindowInfo returned null");
    }
}

TEST(AxElements, ActionsGoThroughTheLatestSnapshot) {
    Desk desk;
    auto pick = desk.window->add(make("Button", "Pick", ScreenRect{110, 110, 20, 20}));
    pick->actions = {"AXPick"};
    auto field = desk.window->add(make("TextField", "", ScreenRect{140, 110, 20, 20}));
    auto inert = desk.window->add(make("StaticText", "x", ScreenRect{170, 110, 20, 20}));
    inert->value_settable = false;
    inert->errors["set:AXFocused"] = kAttributeUnsupported;
    inert->attrs["AXWindow"] = ElementRef(desk.window);
    desk.read();
    EXPECT_EQ(press_element(desk.platform, 2), "AXPick");
    EXPECT_EQ(pick->performed, (std::vector<std::string>{"AXPress", "AXPick"}));
    set_element_text(3, "");
    ASSERT_EQ(field->writes.size(), 1u);
    EXPECT_EQ(std::get<std::string>(field->writes[0].second), "");
    auto box = element_box(4);
    EXPECT_EQ(box.rect, (ScreenRect{170, 110, 20, 20}));
    EXPECT_TRUE(box.in_window);
    struct Case {
        std::function<void()> act;
        std::string error;
    };
    const std::vector<Case> cases = {
        {[&] { press_element(desk.platform, 4); }, "desktop automation failed: eid 4 不支持 AX 动作"},
        {[&] { set_element_text(4, "a"); }, "desktop automation failed: eid 4 的 AXValue 不可写"},
        {[&] { focus_element(4); }, "desktop automation failed: eid 4 无法聚焦: AttributeUnsupported"},
        {[&] { element_box(0); }, "desktop automation failed: eid 0 没有坐标"},
        {[&] { press_element(desk.platform, 5); }, "element not found: eid 5 不在最近一次快照里，先重新读一次 desktop_snapshot"},
    };
    for (const auto& c : cases) {
        try {
            c.act();
            ADD_FAILURE() << c.error;
        } catch (const DesktopError& e) {
            EXPECT_EQ(e.what(), c.error);
        }
    }
    // A newer, smaller snapshot renumbers: eid 2 is now the field, 3 is gone.
    desk.window->kids.erase(desk.window->kids.begin());
    desk.read();
    set_element_text(2, "bob");
    EXPECT_EQ(std::get<std::string>(field->writes.back().second), "bob");
    EXPECT_THROW(element_box(4), DesktopError);
    // A failed snapshot keeps the cache.
    EXPECT_THROW(snapshot(desk.platform, std::string("abc"), {}), DesktopError);
    EXPECT_NO_THROW(element_box(3));
}

TEST(AxAccess, ReadsConversionsAndNames) {
    struct RectCase {
        Point p;
        Size s;
        std::optional<ScreenRect> rect;
    };
    const std::vector<RectCase> rects = {
        {{10.9, -10.9}, {5, 7}, ScreenRect{10, -10, 5, 7}},
        {{0, 0}, {0, 7}, std::nullopt},
        {{0, 0}, {5, -1}, std::nullopt},
        {{1e12, std::nan("")}, {3e9, 2}, ScreenRect{INT32_MAX, 0, INT32_MAX, 2}},
    };
    for (const auto& c : rects) {
        auto e = make("Group");
        e->attrs["AXPosition"] = c.p;
        e->attrs["AXSize"] = c.s;
        EXPECT_EQ(element_rect(*e), c.rect);
    }
    EXPECT_EQ(ax_error_name(-25209), "-25209");
    EXPECT_EQ(ax_error_name(-25211), "APIDisabled");
    EXPECT_EQ(ax_error_name(0), "Success");

    auto e = make("Group");
    testing::internal::CaptureStderr();
    copy_attribute(*e, "AXTitle", true);
    copy_attribute(*e, "AXHelp", false);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[desktop] AX 读取 AXTitle 失败 err=NoValue\n");
    // An empty value counts as a value; a success without one does not.
    e->attrs["AXTitle"] = std::string();
    EXPECT_EQ(element_string(*e, "AXTitle"), std::optional<std::string>(""));
    e->attrs["AXValue"] = std::monostate{};
    e->errors.clear();
    testing::internal::CaptureStderr();
    EXPECT_EQ(copy_attribute(*e, "AXValue", true).code, kNoValue);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[desktop] AX 属性 AXValue 成功但值为空\n");

    // The disabled notice once per process, verbose or not.
    e->errors["AXRole"] = kAPIDisabled;
    testing::internal::CaptureStderr();
    copy_attribute(*e, "AXRole", false);
    copy_attribute(*e, "AXRole", true);
    const auto notice = testing::internal::GetCapturedStderr();
    EXPECT_EQ(notice, "[desktop] 辅助功能 API 被禁用(TCC)，当前进程未授权。first_attr=AXRole\n");
    EXPECT_TRUE(api_disabled_logged());
}

TEST(AxAccess, WakesEachApplicationOnce) {
    ScriptedPlatform platform;
    auto app = make("Application");
    ensure_accessibility_awake(platform, *app, 1001);
    ensure_accessibility_awake(platform, *app, 1001);
    EXPECT_EQ(app->writes.size(), 1u);
    EXPECT_EQ(platform.pauses, std::vector<int>{150});
    auto stubborn = make("Application");
    stubborn->errors["set:AXManualAccessibility"] = kAttributeUnsupported;
    stubborn->errors["set:AXEnhancedUserInterface"] = kFailure;
    testing::internal::CaptureStderr();
    ensure_accessibility_awake(platform, *stubborn, 1002);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[desktop] 辅助功能唤醒 pid=1002 AXManualAccessibility=AttributeUnsupported AXEnhancedUserInterface=Failure\n");
    EXPECT_EQ(stubborn->writes.size(), 2u);
    EXPECT_EQ(platform.pauses.size(), 1u);
}

}  // namespace
}  // namespace velmora::ax
