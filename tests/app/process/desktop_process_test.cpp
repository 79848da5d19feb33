// The desktop tools in a chat turn of the real program, on a desktop of the
// test's own (Xvnc, a private accessibility bus and the GTK test window).
#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "agent_process.hpp"
#include "support/desktop_session.hpp"

namespace velmora::test {
namespace desktop_process_test {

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

    // Reads the window in chat turns until its button shows; the page, empty when it never did.
    std::string first_page(const std::string& id) {
        const json search = {{"query", "desktop_snapshot"}, {"limit", 1}};
        for (int attempt = 0; attempt < 30; ++attempt) {
            keyed({tool_call_answer("tool_search", search, "call_s"), tool_call_answer("desktop_snapshot", {{"window_id", id}}, "call_w"),
                   streamed_answer({"seen"})});
            send(60, chat_message("look"));
            if (!wait_event(63, ++turns_, 60s)) return "";
            const std::string page = newest_result(main_requests().back().body);
            if (page.find("Button \"Press me\"") != std::string::npos) return page;
            std::this_thread::sleep_for(200ms);
        }
        return "";
    }
    // One chat turn of these calls; the results by call id once it ended.
    std::map<std::string, std::string> turn(const std::vector<Transcript>& calls, json message) {
        std::vector<Transcript> script = calls;
        script.push_back(streamed_answer({"done"}));
        keyed(script);
        send(60, message);
        if (!wait_event(63, ++turns_, 120s)) return {};
        return tool_results(main_requests().back().body);
    }
    json silent(const std::string& text) {
        json m = chat_message(text);
        m["confirmMode"] = 2;
        return m;
    }
    std::vector<json> questions() {
        std::vector<json> out;
        for (auto& e : events_of(62))
            if (!row_of(e)["context"]["autoAllowed"].get<bool>()) out.push_back(row_of(e)["context"]);
        return out;
    }
    std::size_t app_events(const std::string& key) {
        std::size_t n = 0;
        for (const auto& e : app_->events()) n += e.contains(key) ? 1 : 0;
        return n;
    }

    std::unique_ptr<DesktopSession> session_;
    std::unique_ptr<DesktopApp> app_;
    std::size_t turns_ = 0;
};

std::string eid_of(const std::string& page, const std::string& role_and_name) {
    const auto at = page.find("] " + role_and_name);
    if (at == std::string::npos) return "";
    const auto open = page.rfind('[', at);
    return page.substr(open + 1, at - open - 1);
}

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

TEST_F(DesktopProcess, ActionsAreApprovedOnceRunInOrderAndReportWhatChanged) {
    const std::string xid = open_window();
    ASSERT_FALSE(xid.empty()) << "the test window did not open";
    const std::string id = std::to_string(app_->pid()) + ":" + xid;
    for (const auto& e : session_->env()) env_overrides.push_back(e);
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string page = first_page(id);
    ASSERT_FALSE(page.empty()) << "the window never showed its button\n" << log();
    const std::string press = eid_of(page, "Button \"Press me\""), entry = eid_of(page, "TextField \"User name\""),
                      label = eid_of(page, "StaticText \"pressed 0\""), pad = eid_of(page, "StaticText \"Click pad\"");
    ASSERT_TRUE(!press.empty() && !entry.empty() && !label.empty() && !pad.empty()) << page;
    const auto geometry = *app_->wait_for("geometry");
    const int px = geometry["pad"][0].get<int>(), py = geometry["pad"][1].get<int>();
    const Transcript find = tool_call_answer("tool_search", {{"query", "desktop_action"}, {"limit", 1}}, "call_find");
    const auto n = [](const std::string& eid) { return std::stoi(eid); };

    // One question for the whole batch, showing the normalized plan; nothing happens before the answer.
    const json batch = {{"window_id", id},
                        {"actions",
                         {{{"action", "press"}, {"eid", n(press)}},
                          {{"action", "fill"}, {"eid", n(entry)}, {"text", "bob"}, {"submit", true}},
                          {{"action", " Press "}, {"eid", n(press)}}}}};
    keyed({find, tool_call_answer("desktop_action", batch, "call_batch"), streamed_answer({"done"})});
    send(60, chat_message("press and fill"));
    ASSERT_TRUE(eventually([&] { return !questions().empty(); }, 60s)) << log();
    const json asked = questions().at(0);
    EXPECT_EQ(asked["toolId"], "desktop_action");
    EXPECT_EQ(asked["args"]["window_id"], id);
    ASSERT_EQ(asked["args"]["actions"].size(), 3u) << asked.dump();
    EXPECT_EQ(asked["args"]["actions"][2]["action"], "press");
    EXPECT_EQ(asked["args"]["actions"][2]["window_id"], id);
    EXPECT_EQ(asked["args"]["actions"][1]["text"], "bob");
    EXPECT_EQ(app_events("pressed"), 0u) << "nothing runs before the answer";
    send(62, {{"code", 1}, {"callId", asked["callId"]}});
    ASSERT_TRUE(wait_event(63, ++turns_, 120s)) << log();
    const std::string done = tool_results(main_requests().back().body)["call_batch"];
    EXPECT_NE(done.find("===== 1/3 press =====\n已按下 eid=" + press + "（click）"), std::string::npos) << done;
    EXPECT_NE(done.find("===== 2/3 fill =====\neid=" + entry + " 已直接写入 3 个字符并回车"), std::string::npos) << done;
    EXPECT_NE(done.find("===== 3/3 press =====\n已按下 eid=" + press + "（click）"), std::string::npos) << done;
    EXPECT_EQ(questions().size(), 1u);
    ASSERT_TRUE(app_->wait_until([](const json& e) { return e.value("pressed", 0) == 2; })) << log();
    EXPECT_TRUE(app_->wait_until([](const json& e) { return e.value("submit", "") == "bob"; }));

    // A press that waits: the label's new text is the one new element, its old text the one gone.
    auto r = turn({find, tool_call_answer("desktop_action", {{"window_id", id}, {"action", "press"}, {"eid", n(press)}, {"wait_ms", 2000}}, "call_wait")},
                  silent("press and watch"));
    ASSERT_TRUE(app_->wait_until([](const json& e) { return e.value("pressed", 0) == 3; })) << log();
    EXPECT_TRUE(std::regex_search(r["call_wait"], std::regex("===== 1/1 press =====\n已按下 eid=" + press + "（click）; 等待 \\d+ms 轮询[1-5]次：界面已变化（新增1 消失1）\n新出现的元素（共1个，列前1个）：\n\\[" + label +
                                                         "\\] StaticText \"pressed 3\"[^\n]*\n消失了 1 个元素\n")))
        << r["call_wait"];

    // A click on the pad changes nothing the tree shows: at most five polls, then the no-change text.
    r = turn({find, tool_call_answer("desktop_action", {{"window_id", id}, {"action", "click"}, {"x", px}, {"y", py}, {"wait_ms", 2000}}, "call_still")},
             silent("click the pad"));
    EXPECT_TRUE(std::regex_search(r["call_still"], std::regex(fmt::format("===== 1/1 click =====\n已点击 \\({},{}\\); 等待 \\d+ms 轮询[1-5]次：界面没有任何变化。这一步很可能没生效——[^\n]*", px, py))))
        << r["call_still"] << "\n" << log();
    const auto clicks = app_events("click");
    EXPECT_GE(clicks, 1u);

    // Refused: the window sees nothing.
    keyed({find, tool_call_answer("desktop_action", {{"action", "click"}, {"x", px}, {"y", py}}, "call_refused"), streamed_answer({"ok"})});
    send(60, chat_message("click again"));
    ASSERT_TRUE(eventually([&] { return questions().size() == 2; }, 60s)) << log();
    send(62, {{"code", 2}, {"callId", questions().at(1)["callId"]}});
    ASSERT_TRUE(wait_event(63, ++turns_, 120s)) << log();
    EXPECT_EQ(tool_results(main_requests().back().body)["call_refused"], "tool denied: user rejected this operation");

    // A step without its element stops the batch; the steps before it stay done, the ones after never run.
    r = turn({find, tool_call_answer("desktop_action",
                                     {{"actions", {{{"action", "move"}, {"x", 5}, {"y", 6}}, {{"action", "press"}}, {{"action", "click"}, {"x", px}, {"y", py}}}}},
                                     "call_stop"),
              tool_call_answer("desktop_action", {{"action", "press"}, {"eid", 100000}}, "call_stale"),
              tool_call_answer("desktop_action", {{"actions", {{{"action", "drag"}}}}}, "call_drag"),
              tool_call_answer("desktop_action", {{"actions", json::array()}, {"action", "wait"}, {"wait_ms", 0}}, "call_range"),
              tool_call_answer("desktop_action", {{"action", "click"}, {"double", nullptr}}, "call_null")},
             silent("more"));
    EXPECT_EQ(r["call_stop"], "the tool failed: stopped at step 2/3 press: press 需要 eid，先用 desktop_snapshot 拿到目标元素\ncompleted:\n已移动到 (5,6)");
    EXPECT_EQ(r["call_stale"],
              "the tool failed: stopped at step 1/1 press: element not found: eid 100000 不在最近一次快照里，先重新读一次 desktop_snapshot\ncompleted:\n");
    EXPECT_EQ(r["call_drag"], "the tool failed: stopped at step 1/1 drag: unknown action: drag\ncompleted:\n");
    EXPECT_EQ(r["call_range"], "the tool failed: wait_ms must be 1–8000: 0");
    EXPECT_EQ(r["call_null"].rfind("failed to parse tool arguments: ", 0), 0u) << r["call_null"];
    EXPECT_EQ(app_events("click"), clicks) << "no click after the refusal or the stopped step";
    EXPECT_NE(DesktopSession::env_of(*session_, "xdotool getmouselocation --shell").find("X=5\nY=6\n"), std::string::npos);

    // Elements without accessible press or value: the centre is clicked instead.
    r = turn({find, tool_call_answer("desktop_action",
                                     {{"window_id", id}, {"actions", {{{"action", "press"}, {"eid", n(label)}}, {{"action", "fill"}, {"eid", n(pad)}, {"text", "xy"}}}}},
                                     "call_fallback")},
             silent("fallbacks"));
    std::smatch centre;
    const std::string& fallback = r["call_fallback"];
    ASSERT_TRUE(std::regex_search(fallback, centre, std::regex("===== 1/2 press =====\neid=" + label + " 不支持无障碍按下，已改点它的中心 \\((\\d+),(\\d+)\\)")))
        << fallback;
    const json point = {std::stoi(centre[1]), std::stoi(centre[2])};
    EXPECT_TRUE(app_->wait_until([&](const json& e) { return e.contains("press_at") && e["press_at"] == point; })) << point;
    EXPECT_TRUE(std::regex_search(fallback, std::regex("===== 2/2 fill =====\neid=" + pad + " 不可直接写值，已点 \\(\\d+,\\d+\\) 全选后键入 2 个字符")))
        << fallback;

    // A cancel of the chat during a wait ends the call: the window is polled no more.
    keyed({find, tool_call_answer("desktop_action", {{"window_id", id}, {"action", "click"}, {"x", px}, {"y", py}, {"wait_ms", 8000}}, "call_cancel"),
           streamed_answer({"never"})});
    const std::string poll = fmt::format("[desktop] snapshot window_id=Some(\"{}\") max_nodes=400", id);
    const auto polls_before = log_count(poll);
    send(60, silent("click and wait"));
    ASSERT_TRUE(eventually([&] { return log_count(poll) >= polls_before + 2; }, 60s)) << log();  // the signal before and the first poll
    send(61, {{"reqId", row_of(events_of(60).back())["context"]["reqId"]}});
    ASSERT_TRUE(wait_event(63, ++turns_, 60s)) << log();
    const auto polls_at_cancel = log_count(poll);

    // A window without a listable element: no polling, a fixed sleep and its note.
    DesktopApp bare(session_->env(), {"empty"});
    ASSERT_TRUE(bare.wait_for("empty")) << "the bare window did not open";
    std::string bare_xid = DesktopSession::env_of(*session_, "xdotool search --onlyvisible --pid " + std::to_string(bare.pid()));
    while (!bare_xid.empty() && bare_xid.back() == '\n') bare_xid.pop_back();
    ASSERT_FALSE(bare_xid.empty());
    const std::string bare_id = std::to_string(bare.pid()) + ":" + bare_xid;
    std::string waited;
    for (int attempt = 0; attempt < 30; ++attempt) {  // until the window is on the accessibility bus
        r = turn({find, tool_call_answer("desktop_action", {{"action", "wait"}, {"wait_ms", 5000}, {"window_id", bare_id}}, "call_bare")}, silent("wait"));
        waited = r["call_bare"];
        if (waited.find("window not found") == std::string::npos) break;
        std::this_thread::sleep_for(200ms);
    }
    // The cancelled wait would have polled again 1.2 s after it began, well before now.
    EXPECT_EQ(log_count(poll), polls_at_cancel) << log();
    EXPECT_EQ(waited, "===== 1/1 wait =====\n等待 1200ms：这个窗口读不到任何可观测控件，轮询无意义已直接放行；先用 focus 把窗口切到前台再 desktop_snapshot");
}

TEST_F(DesktopProcess, WithoutADisplayActionsSaySoAndTheProgramServesOn) {
    env_overrides.push_back("DISPLAY=");
    ASSERT_NO_FATAL_FAILURE(start());
    const auto r = turn({tool_call_answer("tool_search", {{"query", "desktop_action"}, {"limit", 1}}, "call_s"),
                         tool_call_answer("desktop_action", {{"action", "key"}, {"keys", "enter"}}, "call_key"),
                         tool_call_answer("desktop_action", {{"action", "move"}, {"x", 1}, {"y", 1}}, "call_move")},
                        silent("act"));
    EXPECT_EQ(r.at("call_key"),
              "the tool failed: stopped at step 1/1 key: desktop element tree is not supported on this platform: cannot open display \ncompleted:\n");
    EXPECT_EQ(r.at("call_move"), "the tool failed: stopped at step 1/1 move: failed to initialize input simulation: cannot open display \ncompleted:\n");
    EXPECT_TRUE(wait_log("[desktop] inject failed: failed to initialize input simulation: cannot open display")) << log();
    auto answer = http_call(verb::post, "/ai_chat/insert", R"({"id":"","sort":0,"title":"","timestamp":0,"type":1})");
    EXPECT_EQ(json::parse(answer.body)["code"], 200) << answer.body;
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

// The display names an accessibility bus nobody listens on (a crashed bus, a
// forwarded display): the tool says the tree is unsupported and the program
// serves on; once the display names none, the tree is read.
TEST_F(DesktopProcess, AnUnreachableAccessibilityBusIsUnsupportedAndTheProgramServesOn) {
    const std::string dead = "unix:path=" + (session_->dir() / "no-bus").string();
    const std::string set = "DISPLAY=" + session_->display() + " xprop -root -f AT_SPI_BUS 8s -set AT_SPI_BUS '" + dead + "'";
    ASSERT_EQ(std::system(set.c_str()), 0);
    for (const auto& e : session_->env()) env_overrides.push_back(e);
    ASSERT_NO_FATAL_FAILURE(start());
    const auto r = turn({tool_call_answer("tool_search", {{"query", "desktop_snapshot"}, {"limit", 1}}, "call_s"),
                         tool_call_answer("desktop_snapshot", {{"list_windows", true}}, "call_1"),
                         tool_call_answer("desktop_snapshot", json::object(), "call_2")},
                        chat_message("look"));
    const std::string unsupported = "the tool failed: desktop element tree is not supported on this platform: the accessibility bus at " +
                                    dead + " is unreachable (";
    EXPECT_EQ(r.count("call_1") ? r.at("call_1").rfind(unsupported, 0) : 1, 0u) << log();
    EXPECT_EQ(r.count("call_2") ? r.at("call_2").rfind(unsupported, 0) : 1, 0u) << log();
    auto answer = http_call(verb::post, "/ai_chat/insert", R"({"id":"","sort":0,"title":"","timestamp":0,"type":1})");
    EXPECT_EQ(json::parse(answer.body)["code"], 200) << answer.body;

    const std::string remove = "DISPLAY=" + session_->display() + " xprop -root -remove AT_SPI_BUS";
    ASSERT_EQ(std::system(remove.c_str()), 0);
    const std::string xid = open_window();
    ASSERT_FALSE(xid.empty()) << "the test window did not open";
    EXPECT_FALSE(first_page(std::to_string(app_->pid()) + ":" + xid).empty()) << log();
}

}  // namespace
}  // namespace velmora::test
