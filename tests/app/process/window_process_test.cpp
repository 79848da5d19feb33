// The main window, the tray and the close action of the real program. The
// desktop's own actions (a click on the close button or the tray, a maximise
// by the window manager) arrive as second launches with --desktop-event; the
// interface is the real socket.io client.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "http_client.hpp"
#include "process_fixture.hpp"
#include "support/node_client.hpp"

namespace velmora::test {
namespace window_process_test {

namespace http = boost::beast::http;
using nlohmann::json;

// Launches the real program with a home folder of its own, drives its window, tray and close
// handling through HTTP routes and second launches, and reads the effects in three places: the
// HTTP answer, the log and the socket.io messages. Each test goes through start() before its first
// request, since requests and the client need the listener. Effects that cross a process are
// polled with logged() and seen(), which accept more than the asked number; count() and events()
// take one snapshot for exact checks. Hence a check that nothing happened follows a wait for a
// later effect.
constexpr const char* kExitStart = "[system] 开始退出收尾, 按启动相反顺序调用 on_exit.";
constexpr const char* kExitDone = "[system] 退出收尾完成.";

class WindowProcess : public ProcessTest {
protected:
    // The initialiser reads `root` from the base class, so the base must give it its value on
    // construction; SetUp, which fills this folder, runs later.
    fs::path home = root / "home";

    void SetUp() override {
        if (!NodeClient::available()) GTEST_SKIP() << "socket.io-client is not installed: run npm install in tests/peers";
        fs::create_directories(home);
        // The tests compare English tray labels, so the locale is pinned. Empty LC_ALL and
        // LC_MESSAGES count as not set and leave LANG to decide, whatever the host exports. The
        // list is assigned whole: additions must come after SetUp and before start().
        env_overrides = {"HOME=" + home.string(), "LANG=en_US.UTF-8", "LANGUAGE=", "LC_ALL=", "LC_MESSAGES="};
    }

    Proc& start() {
        auto& p = launch();
        EXPECT_TRUE(ready(p)) << p.output();
        // A listener line left by an earlier run would satisfy this wait at once, so tests that
        // start the program twice delete the old log first. EXPECT is used because ASSERT cannot
        // return from a function with a result.
        EXPECT_TRUE(eventually([&] { return log().find("[web] bind tcp listener: 127.0.0.1:18790") != std::string::npos; }));
        return p;
    }
    // A second launch carrying one desktop event; it hands over and ends.
    void desktop(const std::string& event) {
        auto& second = launch({"--desktop-event=" + event});
        // Status 0 shows that the event was handed over, not that the running program has acted on
        // it, so callers still poll for the effect.
        EXPECT_EQ(second.wait(10s), std::optional<int>(0)) << second.output();
    }
    static std::string get(const std::string& path) { return http_call(http::verb::get, path).body; }
    static HttpAnswer post(const std::string& path, const std::string& body = {}) {
        return http_call(http::verb::post, path, body);
    }
    std::size_t count(const std::string& line) {
        auto text = log();
        std::size_t n = 0;
        for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
        return n;
    }
    bool logged(const std::string& line, std::size_t times = 1) {
        return eventually([&] { return count(line) >= times; });
    }
    // Payloads of the window events of `type` seen so far.
    static std::vector<json> events(NodeClient& client, int type) {
        std::vector<json> out;
        // Lines without "msg", such as the one reporting the connection, are passed over before
        // their members are read. An event without a payload is kept as null, so it still counts.
        for (const auto& l : client.lines())
            if (l.contains("msg") && l["msg"]["type"] == type && l["msg"]["session_id"] == "main")
                out.push_back(l["msg"].value("payload", json()));
        return out;
    }
    static bool seen(NodeClient& client, int type, std::size_t n) {
        return test::eventually([&] { return events(client, type).size() >= n; }, 10s);
    }
    void expect_quit(Proc& p) {
        ASSERT_EQ(p.wait(15s), std::optional<int>(0)) << p.output();
        // The log is read after the process has ended, when no more lines can follow. The closing
        // line is searched from the opening line onwards, so the order is checked as well as the
        // presence.
        auto text = log();
        auto begin = text.find(kExitStart);
        EXPECT_NE(begin, std::string::npos);
        EXPECT_NE(text.find(kExitDone, begin), std::string::npos);
    }
    // The row's members set through the generic update.
    static void set_row(const json& members) {
        // The update route gets the whole row, so the current one is read first and only the given
        // members are replaced. The program must be running for both requests.
        auto row = json::parse(get("/config/select/000000"))["data"];
        row.update(members);
        EXPECT_EQ(post("/config/update", row.dump()).status, 200u);
    }
};

constexpr const char* kOk = R"({"code":200,"message":"OK","data":null})";

TEST_F(WindowProcess, WindowRoutesAndDesktopEventsReachTheWindowAndTheInterface) {
    auto& p = start();
    EXPECT_NE(log().find(R"([shell] window main built: "Velmora" 1280x800, at least 1024x720, background #0D1117, page index.html)"),
              std::string::npos);
    EXPECT_NE(log().find("[shell] tray main menu: Show Velmora | Open Home | New Chat | Quit"), std::string::npos);
    EXPECT_LT(log().find("[shell] tray main menu:"), log().find("[system] system ready"));
    NodeClient client(18790);
    ASSERT_TRUE(client.wait([](const json& l) { return l.contains("connected"); }));

    // Maximised state: each change pushes 93 once; a maximise of a maximised window pushes nothing.
    EXPECT_EQ(get("/system/window/maximized"), R"({"code":200,"message":"OK","data":false})");
    EXPECT_EQ(post("/system/window/toggle_maximize").body, kOk);
    ASSERT_TRUE(seen(client, 93, 1)) << p.output();
    EXPECT_EQ(get("/system/window/maximized"), R"({"code":200,"message":"OK","data":true})");
    desktop("window:maximize");
    ASSERT_TRUE(logged("[shell] window main maximize", 2));
    EXPECT_EQ(post("/system/window/toggle_maximize").body, kOk);
    ASSERT_TRUE(seen(client, 93, 2));
    desktop("window:maximize");
    ASSERT_TRUE(seen(client, 93, 3));
    // The list proves that the maximise of the maximised window pushed nothing: an extra push
    // would stand as a second true before the false. seen() alone would not notice it.
    EXPECT_EQ(events(client, 93), (std::vector<json>{true, false, true}));

    EXPECT_EQ(post("/system/window/fullscreen", R"({"fullscreen":true})").body, kOk);
    EXPECT_EQ(get("/system/window/fullscreen"), R"({"code":200,"message":"OK","data":true})");
    EXPECT_EQ(post("/system/window/minimize").body, kOk);
    EXPECT_EQ(post("/system/window/request_attention", R"({"active":true})").body, kOk);
    EXPECT_EQ(post("/system/window/request_attention", R"({"active":false})").body, kOk);
    EXPECT_TRUE(logged("[shell] window main request_attention none"));

    // Bodies that do not decode change nothing and push nothing.
    for (auto [path, body] : std::vector<std::pair<std::string, std::string>>{
             {"/system/window/fullscreen", R"({"fullscreen":"yes"})"},
             {"/system/window/fullscreen", "{}"},
             {"/system/window/request_attention", R"({"active":1})"},
             {"/system/window/close", R"({"action":"2"})"},
             {"/system/window/close", R"({"action":70000})"}}) {
        // Types are strict: "yes" and 1 are no booleans, and "2" is no number. An empty body is
        // refused for fullscreen, yet the close route accepts one further down, where a missing
        // action means the stored setting decides.
        EXPECT_EQ(post(path, body).status, 422u) << path << " " << body;
    }
    desktop("tray-menu:nope");
    desktop("tray-menu:");
    desktop("tray-icon:left:sideways");
    EXPECT_TRUE(logged("[shell] the tray has no menu item \"nope\""));
    EXPECT_TRUE(logged("[shell] the tray has no menu item \"\""));
    EXPECT_TRUE(logged("[shell] unknown desktop event: tray-icon:left:sideways"));
    EXPECT_EQ(get("/system/window/fullscreen"), R"({"code":200,"message":"OK","data":true})");
    EXPECT_EQ(get("/system/window/maximized"), R"({"code":200,"message":"OK","data":true})");
    EXPECT_EQ(events(client, 93).size(), 3u);
    EXPECT_EQ(count("[shell] window main hide"), 0u);

    // close_action 0: the interface is asked (94), the window stays.
    EXPECT_EQ(post("/system/window/close", "{}").body, kOk);
    EXPECT_EQ(post("/system/window/close", R"({"action":null})").body, kOk);
    desktop("close-requested");
    // Three requests without an action were made: an empty body, a null action and the desktop's
    // close request. Each asks the interface once.
    ASSERT_TRUE(seen(client, 94, 3)) << p.output();
    EXPECT_EQ(events(client, 94), (std::vector<json>{nullptr, nullptr, nullptr}));
    EXPECT_EQ(get("/system/window/maximized"), R"({"code":200,"message":"OK","data":true})");
    EXPECT_EQ(count("[shell] window main closed"), 0u);

    // Hidden, then back through the tray; home and new chat navigate.
    EXPECT_EQ(post("/system/window/close", R"({"action":2})").body, kOk);
    EXPECT_TRUE(logged("[shell] window main hide"));
    const auto shows = count("[shell] window main show");
    desktop("tray-menu:tray_show");
    ASSERT_TRUE(logged("[shell] window main focus", 1));
    auto text = log();
    // Each search starts where the one before ended, so the four lines must stand in the order
    // hide, show, unminimize, focus. A missing line gives npos, which carries through to the later
    // searches and fails them.
    auto hide = text.rfind("[shell] window main hide");
    auto show = text.find("[shell] window main show", hide);
    auto unminimize = text.find("[shell] window main unminimize", show);
    EXPECT_NE(show, std::string::npos);
    EXPECT_NE(unminimize, std::string::npos);
    EXPECT_NE(text.find("[shell] window main focus", unminimize), std::string::npos);
    desktop("tray-menu:tray_home");
    desktop("tray-menu:tray_new_chat");
    ASSERT_TRUE(seen(client, 95, 2));
    EXPECT_EQ(events(client, 95), (std::vector<json>{0, 1}));
    // One show each for tray_show, tray_home and tray_new_chat. The count is relative to `shows`,
    // as the window may have been shown before.
    EXPECT_EQ(count("[shell] window main show"), shows + 3);
    desktop("tray-icon:left:up");
    ASSERT_TRUE(logged("[shell] window main show", shows + 4));
    desktop("tray-icon:right:up");
    desktop("tray-icon:left:down");
    // Waiting for the last event sent makes the next check meaningful: the right button and the
    // press of the left one have arrived by then and added no show to the left release.
    ASSERT_TRUE(logged("[shell] tray main icon left:down"));
    EXPECT_EQ(count("[shell] window main show"), shows + 4);
    EXPECT_EQ(events(client, 94).size(), 3u);

    desktop("tray-menu:tray_quit");
    expect_quit(p);
}

// Each way of quitting runs the exit sequence and ends with status 0.
TEST_F(WindowProcess, EveryQuitRunsTheExitSequenceAndEndsWithStatusZero) {
    struct Case {
        const char* name;
        std::function<void()> quit;
    };
    // An explicit action 0 or 7 quits, while action 2 in the test above only hides. The last case
    // sends no action and relies on the saved setting 1, where the default asked the interface.
    const std::vector<Case> cases = {
        {"action 0", [] { post("/system/window/close", R"({"action":0})"); }},
        {"action 7", [] { post("/system/window/close", R"({"action":7})"); }},
        {"tray quit", [this] { desktop("tray-menu:tray_quit"); }},
        {"close request with close_action 1",
         [this] {
             EXPECT_EQ(post("/config/save_close_action", R"({"closeAction":1})").body, kOk);
             desktop("close-requested");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the saved close action and the log of the case before. Old lines would otherwise
        // satisfy start() and expect_quit() without the new process having written them.
        fs::remove_all(data);
        auto& p = start();
        try {
            c.quit();
        } catch (const std::exception&) {
            // The answer may not arrive: the process ends under it.
        }
        expect_quit(p);
    }
}

TEST_F(WindowProcess, TrayLabelsAndTheOpenHereEntryFollowTheRowAtTheNextStart) {
    auto actions = home / ".local" / "share" / "file-manager" / "actions";
    auto restart = [&](const json& members) {
        set_row(members);
        // The newest process is the program itself here, because this test sends no desktop
        // events, which would add second launches to `started`.
        auto& p = *std::prev(started.end());
        p.signal(SIGTERM);
        ASSERT_EQ(p.wait(15s), std::optional<int>(0)) << p.output();
        // Only the logs go. The row just written lies elsewhere under `data` and must survive, as
        // the next start reads it.
        fs::remove_all(data / "logs");
        start();
    };
    start();
    EXPECT_TRUE(fs::exists(actions / "Open in Velmora.desktop"));

    restart({{"system_language", 4}});
    EXPECT_NE(log().find("[shell] tray main menu: Velmora anzeigen | Startseite öffnen | Neuer Chat | Beenden"),
              std::string::npos) << log();
    EXPECT_TRUE(fs::exists(actions / "In Velmora öffnen.desktop"));
    EXPECT_FALSE(fs::exists(actions / "Open in Velmora.desktop"));

    restart({{"system_language", 15}, {"open_here_enabled", false}});
    EXPECT_NE(log().find("[shell] tray main menu: Show Velmora | Open Home | New Chat | Quit"), std::string::npos);
    // Both names are checked: the entry written under the former language must be removed, and no
    // new one may appear under the current one.
    EXPECT_FALSE(fs::exists(actions / "In Velmora öffnen.desktop"));
    EXPECT_FALSE(fs::exists(actions / "Open in Velmora.desktop"));

    restart({{"open_here_enabled", true}});
    EXPECT_TRUE(fs::exists(actions / "Open in Velmora.desktop"));
}

TEST_F(WindowProcess, WithoutAWindowStartUpCompletesAndTheWindowRoutesAnswerNotFound) {
    env_overrides.push_back("VELMORA_SHELL_NO_WINDOW=1");
    auto& p = start();
    auto out = p.output();
    EXPECT_NE(out.find("WindowService start failed: cannot create window main: windows are turned off"),
              std::string::npos) << out;
    EXPECT_NE(log().find("[shell] tray main menu: Show Velmora | Open Home | New Chat | Quit"), std::string::npos);
    constexpr const char* kMissing = R"({"code":40075,"message":null})";
    EXPECT_EQ(get("/system/window/maximized"), kMissing);
    EXPECT_EQ(get("/system/window/fullscreen"), kMissing);
    EXPECT_EQ(post("/system/window/fullscreen", R"({"fullscreen":true})").body, kMissing);
    EXPECT_EQ(post("/system/window/minimize").body, kMissing);
    EXPECT_EQ(post("/system/window/toggle_maximize").body, kMissing);
    EXPECT_EQ(post("/system/window/request_attention", R"({"active":true})").body, kMissing);
    EXPECT_EQ(post("/system/window/close", R"({"action":2})").body, kMissing);
    desktop("close-requested");
    EXPECT_TRUE(logged("[shell] close requested, but there is no window main"));
    try {
        // Hiding needs a window and was answered with 40075 above, but quitting works without one.
        // The answer may be cut off by the exit, so a failed request is accepted and expect_quit()
        // decides.
        post("/system/window/close", R"({"action":1})");
    } catch (const std::exception&) {
    }
    expect_quit(p);
}

}  // namespace
}  // namespace velmora::test
