// The desktop model's renderings and comparisons over hand-built trees.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/core/desktop_model.hpp"

namespace velmora {
namespace desktop_model_test {

DesktopNode node(std::uint64_t eid, std::string role, std::string name = "", std::optional<ScreenRect> bounds = ScreenRect{0, 0, 10, 10}) {
    DesktopNode n;
    n.eid = eid;
    n.role = std::move(role);
    n.name = std::move(name);
    n.bounds = bounds;
    n.in_viewport = true;
    return n;
}

TEST(DesktopModel, LineRendersEachFieldInOrder) {
    struct Case {
        DesktopNode node;
        std::string line;
    };
    auto full = node(3, "TextField", "User name", ScreenRect{10, 20, 5, 7});
    full.value = "bob";
    full.enabled = false;
    full.focused = true;
    full.clickable = true;
    auto bare = node(0, "Application", "", std::nullopt);
    auto empty_value = node(1, "Button", "");
    empty_value.value = "";
    auto negative = node(2, "Cell", "", ScreenRect{-11, -3, 5, 3});
    auto long_value = node(4, "StaticText", std::string(61, 'n'), ScreenRect{0, 0, 2, 2});
    long_value.value = std::string(41, 'v');
    auto exact = node(5, "StaticText", "", ScreenRect{0, 0, 2, 2});
    exact.value = std::string(40, 'v');
    auto chinese = node(6, "StaticText", "", ScreenRect{0, 0, 2, 2});
    std::string han;
    for (int i = 0; i < 41; ++i) han += "界";
    chinese.value = han;
    std::string han40;
    for (int i = 0; i < 40; ++i) han40 += "界";
    auto quoted = node(7, "Link", "a \"b\"\nc", std::nullopt);
    const std::vector<Case> cases = {
        {full, "[3] TextField \"User name\" =bob disabled focused 可点 @(12,23)"},
        {bare, "[0] Application"},
        {empty_value, "[1] Button @(5,5)"},
        {negative, "[2] Cell @(-9,-2)"},
        {long_value, "[4] StaticText \"" + std::string(60, 'n') + "…\" =" + std::string(40, 'v') + "… @(1,1)"},
        {exact, "[5] StaticText =" + std::string(40, 'v') + " @(1,1)"},
        {chinese, "[6] StaticText =" + han40 + "… @(1,1)"},
        {quoted, "[7] Link \"a \"b\"\nc\""},
    };
    for (const auto& c : cases) EXPECT_EQ(c.node.line(), c.line);
}

TEST(DesktopModel, ListableNodesNeedViewportBoundsAndSomethingToShow) {
    auto unnamed_button = node(1, "Button");
    auto group = node(2, "Group");
    auto named_group = node(3, "Group", "Panel");
    auto no_bounds = node(4, "Button", "Gone", std::nullopt);
    auto clickable_group = node(5, "Group");
    clickable_group.clickable = true;
    auto out_of_view = node(6, "Button", "Hidden");
    out_of_view.in_viewport = false;
    EXPECT_TRUE(unnamed_button.listable());
    EXPECT_TRUE(unnamed_button.interactive());
    EXPECT_FALSE(group.listable());
    EXPECT_TRUE(named_group.listable());
    EXPECT_FALSE(named_group.interactive());
    EXPECT_FALSE(no_bounds.listable());
    EXPECT_TRUE(clickable_group.interactive());
    EXPECT_FALSE(out_of_view.listable());
    EXPECT_FALSE(node(7, "button").is_interactive_role());

    // A node without bounds is skipped, its children still visited.
    no_bounds.children = {unnamed_button, named_group, group};
    EXPECT_EQ(no_bounds.interactive_count(), 2u);
}

TEST(DesktopModel, RenderVisibleSharesItsCapsAcrossTheWalk) {
    // 100 buttons and 70 labels spread over two subtrees: 90 + 60 listed, 20 omitted.
    DesktopNode root = node(0, "Application", "", std::nullopt);
    std::uint64_t eid = 1;
    for (int branch = 0; branch < 2; ++branch) {
        DesktopNode group = node(eid++, "Group", "", std::nullopt);
        for (int i = 0; i < 50; ++i) group.children.push_back(node(eid++, "Button", "b"));
        for (int i = 0; i < 35; ++i) group.children.push_back(node(eid++, "StaticText", "t"));
        root.children.push_back(std::move(group));
    }
    std::string out;
    DesktopNode::Counters counters;
    root.render_visible(out, {90, 60}, counters);
    EXPECT_EQ(counters.interactive, 90u);
    EXPECT_EQ(counters.text, 60u);
    EXPECT_EQ(counters.omitted, 20u);
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 150);
    // Pre-order: the second branch (eid 87) lists its buttons 88 to 127.
    EXPECT_TRUE(out.starts_with("[2] Button \"b\" @(5,5)\n"));
    EXPECT_NE(out.find("[127] Button"), std::string::npos);  // the 90th button
    EXPECT_EQ(out.find("[128] Button"), std::string::npos);
}

TEST(DesktopModel, QueryMatchesLowerCasedNameOrValueAndMarksOffscreen) {
    DesktopNode root = node(0, "Application", "", std::nullopt);
    auto play = node(1, "Button", "Play");
    auto playlist = node(2, "Row", "");
    playlist.value = "My PLAYLIST";
    playlist.in_viewport = false;
    auto unbounded = node(3, "Button", "play later", std::nullopt);
    auto cyrillic = node(4, "StaticText", "ИГРАТЬ");
    auto other = node(5, "Button", "Stop");
    root.children = {play, playlist, unbounded, cyrillic, other};
    struct Case {
        std::string query;
        std::vector<std::string> hits;
    };
    const std::vector<Case> cases = {
        {"play", {"[1] Button \"Play\" @(5,5)", "[2] Row =My PLAYLIST @(5,5) offscreen"}},
        {"играть", {"[4] StaticText \"ИГРАТЬ\" @(5,5)"}},
        {"PLAY", {}},  // callers lower-case the query
        {"", {"[1] Button \"Play\" @(5,5)", "[2] Row =My PLAYLIST @(5,5) offscreen", "[4] StaticText \"ИГРАТЬ\" @(5,5)",
              "[5] Button \"Stop\" @(5,5)"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> hits;
        root.collect_query(c.query, hits);
        EXPECT_EQ(hits, c.hits) << c.query;
    }
}

// A snapshot of listable labels with these names (a value when given after '=').
DesktopSnapshot snapshot_of(const std::vector<std::string>& names) {
    DesktopSnapshot s;
    s.root = node(0, "Application", "", std::nullopt);
    std::uint64_t eid = 1;
    for (const auto& text : names) {
        auto n = node(eid, "StaticText", text, ScreenRect{0, static_cast<std::int32_t>(eid) * 10, 10, 10});
        if (auto eq = text.find('='); eq != std::string::npos) {
            n.name = text.substr(0, eq);
            n.value = text.substr(eq + 1);
        }
        s.root.children.push_back(std::move(n));
        ++eid;
    }
    return s;
}

TEST(DesktopModel, DiffIsAMultisetDifferenceOnRoleNameAndValue) {
    struct Case {
        std::vector<std::string> before;
        std::vector<std::string> after;
        std::vector<std::string> added;    // names of the added lines
        std::vector<std::string> removed;
        std::string summary;
    };
    const std::vector<Case> cases = {
        {{"a", "a", "a"}, {"a", "a"}, {}, {"a"}, "新增0 消失1"},
        {{"x", "y"}, {"x", "y"}, {}, {}, "新增0 消失0"},
        {{"count=1"}, {"count=2"}, {"count"}, {"count"}, "新增1 消失1"},
        {{"a"}, {"b", "a", "c", "d"}, {"b", "c", "d"}, {}, "新增3 消失0"},
    };
    for (const auto& c : cases) {
        auto before = snapshot_of(c.before).action_signal();
        auto after = snapshot_of(c.after).action_signal();
        EXPECT_EQ(after.count, c.after.size());
        auto diff = after.diff_since(before);
        EXPECT_EQ(diff.summary(), c.summary);
        ASSERT_EQ(diff.added.size(), c.added.size());
        ASSERT_EQ(diff.removed.size(), c.removed.size());
        for (std::size_t i = 0; i < c.added.size(); ++i) EXPECT_NE(diff.added[i].find("\"" + c.added[i] + "\""), std::string::npos);
        for (std::size_t i = 0; i < c.removed.size(); ++i) EXPECT_NE(diff.removed[i].find("\"" + c.removed[i] + "\""), std::string::npos);
    }
    // The changed value shows its new and old text.
    auto diff = snapshot_of({"count=2"}).action_signal().diff_since(snapshot_of({"count=1"}).action_signal());
    EXPECT_EQ(diff.added[0], "[1] StaticText \"count\" =2 @(5,15)");
    EXPECT_EQ(diff.removed[0], "[1] StaticText \"count\" =1 @(5,15)");
}

TEST(DesktopModel, DiffIgnoresPositionFocusEnabledAndClickability) {
    auto before = snapshot_of({"a", "b"});
    auto after = before;
    auto& moved = after.root.children[0];
    moved.bounds = ScreenRect{300, 300, 40, 40};
    moved.focused = true;
    moved.enabled = false;
    moved.clickable = true;
    moved.eid = 9;
    std::swap(after.root.children[0], after.root.children[1]);
    auto diff = after.action_signal().diff_since(before.action_signal());
    EXPECT_TRUE(diff.added.empty());
    EXPECT_TRUE(diff.removed.empty());
}

TEST(DesktopModel, ErrorTextsNameTheirKind) {
    EXPECT_STREQ(DesktopError::unsupported("no display").what(), "desktop element tree is not supported on this platform: no display");
    EXPECT_STREQ(DesktopError::window_not_found("invalid window id: abc:5").what(), "window not found: invalid window id: abc:5");
    EXPECT_STREQ(DesktopError::element_not_found("eid 7 x").what(), "element not found: eid 7 x");
    EXPECT_STREQ(DesktopError::failed("boom").what(), "desktop automation failed: boom");
    EXPECT_EQ(DesktopError::failed("boom").kind(), DesktopError::Kind::Failed);
}

}  // namespace
}  // namespace velmora
