// The desktop tools in a chat turn of the real program, on a desktop of the
// test's own (Xvnc, a private accessibility bus and the GTK test window).
#include <gtest/gtest.h>

#include <regex>

#include "agent_process.hpp"
#include "support/desktop_session.hpp"

namespace velmora::test {
namespace {

// The newest tool result a request carries (older snapshots are superseded in the run).
std::string newest_result(const std::string& body) {
    std::string found;
    const json request = json::parse(body);
    for (const auto& m : request["messages"]) {
        if (m["role"] == "tool") found = m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
    }
    return found;
}

std::size_t count_lines(const std::string& text, const std::string& prefix) {
    std::size_t n = 0;
    for (std::size_t at = 0; at < text.size();) {
        auto nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        n += text.compare(at, prefix.size(), prefix) == 0 ? 1 : 0;
        at = nl + 1;
    }
    return n;
}

class DesktopProcess : public AgentProcess {
protected:
    void SetUp() override {
        AgentProcess::SetUp();
        if (IsSkipped()) return;
        session_ = std::make_unique<DesktopSession>();
        if (!session_->ok()) GTEST_SKIP() << "no test desktop here: " << session_->why();
    }
    void TearDown() override {
        AgentProcess::TearDown();
        app_.reset();
        session_.reset();
    }
    // The test window up and on the accessibility bus; its X window id.
    std::string open_window() {
        app_ = std::make_unique<DesktopApp>(session_->env());
        if (!app_->wait_for("geometry")) return "";
        const std::string cmd = "DISPLAY=" + session_->display() + " xdotool search --name '^Velmora Desktop Test$' 2>/dev/null";
        std::string xid;
        if (FILE* p = ::popen(cmd.c_str(), "r")) {
            char buf[64];
            while (auto n = std::fread(buf, 1, sizeof buf, p)) xid.append(buf, n);
            ::pclose(p);
        }
        while (!xid.empty() && xid.back() == '\n') xid.pop_back();
        return xid;
    }

    std::unique_ptr<DesktopSession> session_;
    std::unique_ptr<DesktopApp> app_;
};

TEST_F(DesktopProcess, SnapshotListsPagesAndSearchesTheWindow) {
    const std::string xid = open_window();
    ASSERT_FALSE(xid.empty()) << "the test window did not open";
    const std::string id = std::to_string(app_->pid()) + ":" + xid;
    for (const auto& e : session_->env()) env_overrides.push_back(e);
    ASSERT_NO_FATAL_FAILURE(start());

    // The window reaches the accessibility bus a little after it maps: read until "Press me" shows.
    const json search = {{"query", "desktop_snapshot"}, {"limit", 1}};
    const std::vector<json> calls = {
        {{"list_windows", true}, {"query", "ignored"}},
        {{"window_id", id}},
        {{"window_id", id}, {"offset", 10}, {"limit", 5}},
        {{"window_id", id}, {"limit", 0}},
        {{"window_id", id}, {"limit", 500}},
        {{"window_id", id}, {"offset", 1000000000}},
        {{"window_id", id}, {"query", " PRESS "}},
        {{"window_id", id}, {"query", "row 100"}},
        {{"window_id", id}, {"query", "   "}},
        {{"window_id", id}, {"query", "no such thing"}},
        {{"window_id", "abc:5"}},
        {{"window_id", "12ab:3"}},
        {{"limit", -1}},
        {{"list_windows", nullptr}},
    };
    bool ready = false;
    for (int attempt = 0; attempt < 30 && !ready; ++attempt) {
        keyed({tool_call_answer("tool_search", search, "call_s"), tool_call_answer("desktop_snapshot", {{"window_id", id}}, "call_w"),
               streamed_answer({"seen"})});
        send(60, chat_message("look"));
        ASSERT_TRUE(wait_event(63, attempt + 1, 60s)) << log();
        const auto mains = main_requests();
        ready = newest_result(mains.back().body).find("Button \"Press me\"") != std::string::npos;
        if (!ready) std::this_thread::sleep_for(200ms);
    }
    ASSERT_TRUE(ready) << "the window never showed its button\n" << log();

    std::vector<Transcript> script = {tool_call_answer("tool_search", search, "call_s")};
    for (std::size_t i = 0; i < calls.size(); ++i) script.push_back(tool_call_answer("desktop_snapshot", calls[i], "call_" + std::to_string(i)));
    script.push_back(streamed_answer({"read"}));
    keyed(script);
    const auto before = main_requests().size();
    const auto turns = events_of(63).size();
    send(60, chat_message("read the window"));
    ASSERT_TRUE(wait_event(63, turns + 1, 120s)) << log();
    const auto mains = main_requests();
    ASSERT_EQ(mains.size(), before + calls.size() + 2) << log();
    // Call i's result is the newest one of the request after it.
    auto result = [&](std::size_t i) { return newest_result(mains[before + i + 2].body); };

    EXPECT_EQ(result(0), "顶层窗口（window_id | 标题 | 应用 | 是否前台）：\n" + id + " | Velmora Desktop Test | Velmora-desktop-test | 前台\n");

    const std::string page = result(1);
    const std::string head = "窗口: Velmora Desktop Test (应用=Velmora-desktop-test id=" + id + ")\n视口内元素 共";
    ASSERT_EQ(page.rfind(head, 0), 0u) << page;
    const std::size_t n = std::stoul(page.substr(head.size()));
    ASSERT_GT(n, 5u) << page;
    ASSERT_LT(n, 120u) << page;
    EXPECT_NE(page.find(fmt::format("共{}个，本页第0-{}个（", n, n)), std::string::npos) << page;
    EXPECT_EQ(count_lines(page, "["), n);
    std::smatch press;
    ASSERT_TRUE(std::regex_search(page, press, std::regex(R"(\n\[(\d+)\] Button "Press me" 可点 @\((\d+),(\d+)\)\n)"))) << page;
    const auto geometry = *app_->wait_for("geometry");
    EXPECT_EQ(std::stoi(press[2]), geometry["press"][0].get<int>());
    EXPECT_EQ(std::stoi(press[3]), geometry["press"][1].get<int>());
    EXPECT_NE(page.find("] TextField \"User name\""), std::string::npos) << page;
    EXPECT_NE(page.find("] Button \"Disabled action\" disabled "), std::string::npos) << page;
    EXPECT_NE(page.find("] ListItem \"Row 0\""), std::string::npos) << page;
    EXPECT_EQ(page.find("\"Row 100\""), std::string::npos) << page;  // scrolled out of the window
    EXPECT_NE(page.find("（元素树到节点上限，深层控件可能没读全；要找具体目标用 query 检索）\n"), std::string::npos) << page;

    const std::string second = result(2);
    EXPECT_NE(second.find(fmt::format("共{}个，本页第10-15个（", n)), std::string::npos) << second;
    EXPECT_EQ(count_lines(second, "["), 5u);
    EXPECT_NE(second.find(fmt::format("（还有 {} 个没列出，续读把 offset 传 15，不要改其他参数重复读同一页）\n", n - 15)), std::string::npos) << second;
    EXPECT_EQ(count_lines(result(3), "["), 1u);
    EXPECT_NE(result(3).find(fmt::format("本页第0-1个（")), std::string::npos);
    EXPECT_EQ(count_lines(result(4), "["), n);
    const std::string beyond = result(5);
    EXPECT_NE(beyond.find(fmt::format("共{}个，本页第{}-{}个（", n, n, n)), std::string::npos) << beyond;
    EXPECT_EQ(count_lines(beyond, "["), 0u);
    EXPECT_EQ(beyond.find("（还有"), std::string::npos);

    const std::string found = result(6);
    // The button and the label counting its presses.
    EXPECT_NE(found.find("检索 \"PRESS\"：命中 2 个，列出前 2 个（带 offscreen 的在屏幕外，press 它会自动滚到可见再点）：\n[" + std::string(press[1]) +
                         "] Button \"Press me\" 可点 @("),
              std::string::npos)
        << found;
    EXPECT_NE(found.find("] StaticText \"pressed 0\" @("), std::string::npos) << found;
    EXPECT_EQ(found.find("视口内元素"), std::string::npos);
    const std::string far = result(7);
    EXPECT_TRUE(std::regex_search(far, std::regex(R"(\] ListItem "Row 100"[^\n]* @\(-?\d+,-?\d+\) offscreen\n$)"))) << far;
    EXPECT_NE(result(8).find("视口内元素 共"), std::string::npos) << result(8);
    EXPECT_NE(result(9).find("检索 \"no such thing\"：整棵树里没有匹配的元素。"), std::string::npos) << result(9);
    EXPECT_EQ(result(10), "the tool failed: window not found: invalid window id: abc:5");
    EXPECT_EQ(result(11), "the tool failed: window not found: invalid window id: 12ab:3");
    EXPECT_EQ(result(12).rfind("failed to parse tool arguments: ", 0), 0u) << result(12);
    EXPECT_EQ(result(13).rfind("failed to parse tool arguments: ", 0), 0u) << result(13);
}

TEST_F(DesktopProcess, WithoutADisplayTheToolSaysSoAndTheProgramServesOn) {
    env_overrides.push_back("DISPLAY=");
    ASSERT_NO_FATAL_FAILURE(start());
    keyed({tool_call_answer("tool_search", {{"query", "desktop_snapshot"}, {"limit", 1}}, "call_s"),
           tool_call_answer("desktop_snapshot", {{"list_windows", true}}, "call_1"), tool_call_answer("desktop_snapshot", json::object(), "call_2"),
           streamed_answer({"none"})});
    send(60, chat_message("look"));
    ASSERT_TRUE(wait_event(63)) << log();
    const auto mains = main_requests();
    ASSERT_GE(mains.size(), 3u) << log();
    const std::string unsupported = "the tool failed: desktop element tree is not supported on this platform: cannot open display ";
    EXPECT_EQ(newest_result(mains[mains.size() - 2].body), unsupported);
    EXPECT_EQ(newest_result(mains.back().body), unsupported);
    EXPECT_TRUE(wait_log("[desktop] snapshot failed: desktop element tree is not supported on this platform")) << log();
    auto answer = http_call(verb::post, "/ai_chat/insert", R"({"id":"","sort":0,"title":"","timestamp":0,"type":1})");
    EXPECT_EQ(json::parse(answer.body)["code"], 200) << answer.body;
}

}  // namespace
}  // namespace velmora::test
