// The Linux desktop layer against a real desktop: Xvnc, a private session bus
// with the accessibility bus, and the GTK test window.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <algorithm>
#include <functional>
#include <memory>
#include <regex>
#include <string>

#include "desktop/linux/desktop_linux.hpp"
#include "platform/service/service_desktop.hpp"
#include "support/async.hpp"
#include "support/desktop_session.hpp"
#include "support/log_capture.hpp"

namespace velmora {
namespace desktop_linux_test {

using test::DesktopApp;
using test::DesktopSession;
using test::run_async;
using namespace std::chrono_literals;

const DesktopNode* find_node(const DesktopNode& n, const std::function<bool(const DesktopNode&)>& pred) {
    if (pred(n)) return &n;
    for (const auto& c : n.children) {
        if (auto* hit = find_node(c, pred)) return hit;
    }
    return nullptr;
}
const DesktopNode* named(const DesktopNode& root, const std::string& role, const std::string& name) {
    return find_node(root, [&](const DesktopNode& n) { return n.role == role && n.name == name; });
}
std::size_t count_role(const DesktopNode& n, const std::string& role) {
    std::size_t c = n.role == role ? 1 : 0;
    for (const auto& k : n.children) c += count_role(k, role);
    return c;
}

template <class T>
std::string failure_of(boost::asio::awaitable<T> task) {
    try {
        run_async(std::move(task));
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

std::vector<std::string> matching(const std::vector<std::string>& lines, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& l : lines) {
        if (l.rfind(prefix, 0) == 0) out.push_back(l);
    }
    return out;
}

bool has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::string run_text(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[512];
        while (auto n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        ::pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

class DesktopLinux : public testing::Test {
protected:
    static void SetUpTestSuite() {
        session_ = new DesktopSession();
        if (session_->ok()) session_->enter();
    }
    static void TearDownTestSuite() {
        delete session_;
        session_ = nullptr;
    }
    void SetUp() override {
        if (!session_->ok()) GTEST_SKIP() << "no test desktop here: " << session_->why();
        app_ = std::make_unique<DesktopApp>(session_->env());
        auto geometry = app_->wait_for("geometry");
        ASSERT_TRUE(geometry) << "the test window never mapped";
        geometry_ = *geometry;
        id_ = window_id_of(app_->pid());
        ASSERT_FALSE(id_.empty()) << "the test window never reached the accessibility bus";
    }
    void TearDown() override { app_.reset(); }

    // The window's "{pid}:{xid}" once its application shows "Press me" on the bus.
    std::string window_id_of(int pid) {
        const auto until = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < until) {
            try {
                for (const auto& w : desktop_linux::list_windows()) {
                    if (!w.id.starts_with(std::to_string(pid) + ":")) continue;
                    auto snap = desktop_linux::snapshot(w.id, {24, 900, false});
                    if (named(snap.root, "Button", "Press me")) return w.id;
                }
            } catch (const DesktopError&) {
            }
            std::this_thread::sleep_for(100ms);
        }
        return "";
    }
    int at(const char* what, int i) const { return geometry_[what][i].get<int>(); }
    std::string seen() { return nlohmann::json(app_->events()).dump(); }
    std::string xdotool(const std::string& args) {
        return run_text("DISPLAY=" + session_->display() + " xdotool " + args + " 2>/dev/null");
    }

    static DesktopSession* session_;
    DesktopService service_;
    std::unique_ptr<DesktopApp> app_;
    nlohmann::json geometry_;
    std::string id_;
};
DesktopSession* DesktopLinux::session_ = nullptr;

TEST_F(DesktopLinux, ListsTheWindowAndResolvesItsIds) {
    const auto xid = xdotool("search --name \"^Velmora Desktop Test$\"");
    ASSERT_FALSE(xid.empty());
    auto windows = desktop_linux::list_windows();
    ASSERT_FALSE(windows.empty());
    const std::string pid = std::to_string(app_->pid());
    EXPECT_EQ(windows[0].id, pid + ":" + xid);
    EXPECT_EQ(windows[0].title, "Velmora Desktop Test");
    EXPECT_EQ(windows[0].app, "Velmora-desktop-test");
    EXPECT_TRUE(windows[0].front);
    for (const std::string raw : {pid, " " + pid + ":0 ", pid + ":xyz", pid + ":" + xid}) {
        auto snap = desktop_linux::snapshot(raw, {24, 900, false});
        EXPECT_EQ(snap.window.title, "Velmora Desktop Test") << raw;
        EXPECT_EQ(snap.window.id, raw == pid + ":" + xid ? raw : raw) << raw;
    }
    try {
        desktop_linux::snapshot(std::string("abc:5"), {});
        ADD_FAILURE();
    } catch (const DesktopError& e) {
        EXPECT_STREQ(e.what(), "window not found: invalid window id: abc:5");
    }
}

TEST_F(DesktopLinux, SnapshotShowsTheWindowsElements) {
    auto snap = desktop_linux::snapshot(id_, {24, 900, true});
    EXPECT_EQ(snap.root.eid, 0u);
    EXPECT_EQ(snap.root.role, "Application");
    auto* press = named(snap.root, "Button", "Press me");
    ASSERT_NE(press, nullptr);
    EXPECT_TRUE(press->clickable);
    EXPECT_EQ(press->line(), fmt::format("[{}] Button \"Press me\" 可点 @({},{})", press->eid, geometry_["press"][0].get<int>(),
                                         geometry_["press"][1].get<int>()));
    auto* entry = named(snap.root, "TextField", "User name");
    ASSERT_NE(entry, nullptr);
    auto* disabled = named(snap.root, "Button", "Disabled action");
    ASSERT_NE(disabled, nullptr);
    EXPECT_NE(disabled->line().find(" disabled"), std::string::npos);
    auto* bar = find_node(snap.root, [](const DesktopNode& n) { return n.role == "MenuBar"; });
    ASSERT_NE(bar, nullptr);
    EXPECT_TRUE(bar->children.empty());
    EXPECT_EQ(count_role(snap.root, "ListItem"), 128u);
    EXPECT_TRUE(snap.truncated);
    auto* first = named(snap.root, "ListItem", "Row 0");
    auto* far = named(snap.root, "ListItem", "Row 100");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(far, nullptr);
    EXPECT_TRUE(first->in_viewport);
    EXPECT_FALSE(far->in_viewport);
    // Numbered in pre-order: each child after its parent.
    std::function<void(const DesktopNode&)> check = [&](const DesktopNode& n) {
        for (const auto& c : n.children) {
            EXPECT_GT(c.eid, n.eid);
            check(c);
        }
    };
    check(snap.root);

    app_->send("dialog");
    ASSERT_TRUE(app_->wait_for("dialog"));
    bool narrowed = false;
    for (int i = 0; i < 100 && !narrowed; ++i) {
        auto with_dialog = desktop_linux::snapshot(id_, {24, 900, false});
        auto* p = named(with_dialog.root, "Button", "Press me");
        narrowed = p && !p->in_viewport && named(with_dialog.root, "Button", "OK") && named(with_dialog.root, "Button", "OK")->in_viewport;
        if (!narrowed) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(narrowed) << "the dialog's frame never became the viewport";
}

TEST_F(DesktopLinux, ElementActionsReachTheApplication) {
    auto snap = desktop_linux::snapshot(id_, {24, 900, false});
    auto* press = named(snap.root, "Button", "Press me");
    auto* entry = named(snap.root, "TextField", "User name");
    auto* label = named(snap.root, "StaticText", "pressed 0");
    ASSERT_TRUE(press && entry && label);
    const auto press_eid = press->eid, entry_eid = entry->eid, label_eid = label->eid;
    EXPECT_EQ(desktop_linux::press_element(press_eid), "click");
    EXPECT_TRUE(app_->wait_for("pressed"));
    desktop_linux::set_element_text(entry_eid, "bob");
    EXPECT_TRUE(app_->wait_until([](const nlohmann::json& e) { return e.value("entry", "") == "bob"; }));
    desktop_linux::focus_element(entry_eid);

    auto box = desktop_linux::element_box(press_eid);
    EXPECT_EQ(box.rect.cx(), geometry_["press"][0].get<int>());
    EXPECT_TRUE(box.in_window);
    try {
        desktop_linux::set_element_text(label_eid, "x");
        ADD_FAILURE();
    } catch (const DesktopError& e) {
        EXPECT_EQ(e.what(), fmt::format("desktop automation failed: eid {} 的 AXValue 不可写", label_eid));
    }

    // A newer snapshot shows the new label; an eid past it is refused.
    std::string seen;
    for (int i = 0; i < 100; ++i) {
        auto again = desktop_linux::snapshot(id_, {24, 900, false});
        if (named(again.root, "StaticText", "pressed 1")) {
            seen = "pressed 1";
            break;
        }
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(seen, "pressed 1");
    try {
        desktop_linux::element_box(100000);
        ADD_FAILURE();
    } catch (const DesktopError& e) {
        EXPECT_STREQ(e.what(), "element not found: eid 100000 不在最近一次快照里，先重新读一次 desktop_snapshot");
    }
}

TEST_F(DesktopLinux, AClosedWindowIsNotFoundAndTheCacheStays) {
    auto snap = desktop_linux::snapshot(id_, {24, 900, false});
    auto* press = named(snap.root, "Button", "Press me");
    ASSERT_NE(press, nullptr);
    const auto eid = press->eid;
    const std::string gone = id_;
    app_.reset();
    bool refused = false;
    for (int i = 0; i < 100 && !refused; ++i) {
        try {
            desktop_linux::snapshot(gone, {24, 900, false});
            std::this_thread::sleep_for(100ms);
        } catch (const DesktopError& e) {
            refused = true;
            EXPECT_EQ(e.kind(), DesktopError::Kind::WindowNotFound);
            EXPECT_TRUE(std::string(e.what()).starts_with("window not found: ")) << e.what();
        }
    }
    EXPECT_TRUE(refused);
    // The handle of the closed window's element is still the cache's; using it fails cleanly.
    EXPECT_THROW(desktop_linux::press_element(eid), DesktopError);
}

TEST_F(DesktopLinux, WithoutADisplayTheTreeIsUnsupported) {
    const std::string display = session_->display();
    ::unsetenv("DISPLAY");
    try {
        desktop_linux::list_windows();
        ADD_FAILURE();
    } catch (const DesktopError& e) {
        EXPECT_EQ(e.kind(), DesktopError::Kind::Unsupported);
        EXPECT_STREQ(e.what(), "desktop element tree is not supported on this platform: cannot open display ");
    }
    ::setenv("DISPLAY", display.c_str(), 1);
    EXPECT_FALSE(desktop_linux::list_windows().empty());
}

TEST_F(DesktopLinux, TheServicesInputReachesTheWindowAndIsLogged) {
    test::LogCapture logs;
    const int px = at("pad", 0), py = at("pad", 1);
    run_async(service_.click(px, py, "  ", true));
    auto twice = app_->wait_until([](const nlohmann::json& e) { return e.contains("click") && e["click"][1] == 2; });
    ASSERT_TRUE(twice) << "no double click arrived: " << seen();
    EXPECT_EQ((*twice)["click"][0], 1);
    run_async(service_.click(px, py, "RIGHT", false));
    EXPECT_TRUE(app_->wait_until([](const nlohmann::json& e) { return e.contains("click") && e["click"][0] == 3; })) << seen();

    run_async(service_.move_mouse(7, 9));
    EXPECT_NE(xdotool("getmouselocation --shell").find("X=7\nY=9\n"), std::string::npos) << xdotool("getmouselocation --shell");
    // The button name is read after the connection opens, before the pointer moves.
    EXPECT_EQ(failure_of(service_.click(300, 300, "primary", false)), "unknown mouse button: primary");
    EXPECT_NE(xdotool("getmouselocation --shell").find("X=7\nY=9\n"), std::string::npos) << xdotool("getmouselocation --shell");
    EXPECT_EQ(failure_of(service_.key_combo("cmd+F13")), "unknown key: f13");
    EXPECT_EQ(failure_of(service_.key_combo(" + ")), "empty key combo:  + ");

    run_async(service_.click(at("entry_at", 0), at("entry_at", 1), "", false));
    ASSERT_TRUE(app_->wait_for("press_at")) << seen();
    run_async(service_.type_text("bob 42"));
    run_async(service_.key_combo("Return"));
    EXPECT_TRUE(app_->wait_until([](const nlohmann::json& e) { return e.value("submit", "") == "bob 42"; })) << seen();
    run_async(service_.scroll(0, false));

    const auto lines = logs.lines();
    for (const std::string want :
         {fmt::format("[desktop] click x={} y={} button=   double=true", px, py), std::string("[desktop] move_mouse x=7 y=9"),
          std::string("[desktop] click x=300 y=300 button=primary double=false"), std::string("[desktop] inject failed: unknown mouse button: primary"),
          std::string("[desktop] key_combo combo=cmd+F13"), std::string("[desktop] type_text len=6"), std::string("[desktop] scroll amount=0 horizontal=false")}) {
        EXPECT_TRUE(has(lines, want)) << want;
    }
    // One "ok" for each body that went through: two clicks, the move, the click into the entry, the text, Return, the scroll.
    EXPECT_EQ(matching(lines, "[desktop] inject ok").size(), 7u);
    EXPECT_EQ(matching(lines, "[desktop] inject failed: ").size(), 3u);
}

TEST_F(DesktopLinux, TheServiceScrollsAnElementIntoItsWindowOrGivesUp) {
    const auto snap = run_async(service_.snapshot(id_));
    auto* row = named(snap.root, "ListItem", "Row 100");
    auto* below = named(snap.root, "StaticText", "Below the window");
    auto* press = named(snap.root, "Button", "Press me");
    ASSERT_TRUE(row && below && press);
    const auto row_eid = row->eid, below_eid = below->eid, press_eid = press->eid;

    test::LogCapture logs;
    const ElementBox inside = run_async(service_.scroll_into_view(press_eid));
    EXPECT_TRUE(inside.in_window);
    EXPECT_EQ(inside.rect.cx(), at("press", 0));
    EXPECT_TRUE(matching(logs.lines(), "[desktop] scroll ").empty()) << "nothing scrolls for an element in view";

    const ElementBox box = run_async(service_.scroll_into_view(row_eid));
    EXPECT_TRUE(box.in_window);
    ASSERT_TRUE(box.window_rect);
    EXPECT_TRUE(box.window_rect->contains(box.rect.cx(), box.rect.cy()));
    const auto scrolls = matching(logs.lines(), "[desktop] scroll amount=");
    ASSERT_FALSE(scrolls.empty());
    // Far below at first: three lines a step; each step one of 1, 2 or 3 lines.
    EXPECT_EQ(scrolls.front(), "[desktop] scroll amount=3 horizontal=false");
    for (const auto& s : scrolls) EXPECT_TRUE(std::regex_match(s, std::regex(R"(\[desktop\] scroll amount=-?[123] horizontal=false)"))) << s;
    const auto moves = matching(logs.lines(), "[desktop] move_mouse ");
    ASSERT_EQ(moves.size(), scrolls.size());
    EXPECT_EQ(moves.front(), fmt::format("[desktop] move_mouse x={} y={}", box.window_rect->cx(), box.window_rect->cy()));
    EXPECT_TRUE(has(logs.lines(), fmt::format("[desktop] scroll_into_view eid={} steps={} visible=true", row_eid, scrolls.size())));

    const ElementBox never = run_async(service_.scroll_into_view(below_eid));
    EXPECT_FALSE(never.in_window);
    EXPECT_TRUE(has(logs.lines(), fmt::format("[desktop] scroll_into_view eid={} steps=30 visible=false", below_eid)));

    EXPECT_EQ(failure_of(service_.scroll_into_view(100000)),
              "element not found: eid 100000 不在最近一次快照里，先重新读一次 desktop_snapshot");
}

}  // namespace
}  // namespace velmora
