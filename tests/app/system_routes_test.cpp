// The desktop routes on a running server: addresses and local paths handed to
// a recording xdg-open, notifications, haptic checks, the window routes during
// warm-up; and the desktop service's tray over the Linux shell's model.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "account_fixture.hpp"
#include "platform/desktop/service_impl_system_util.hpp"
#include "support/fake_opener.hpp"

namespace velmora::test {
namespace {

constexpr const char* kOk = R"({"code":200,"message":"OK","data":null})";

std::string code(int c) { return R"({"code":)" + std::to_string(c) + R"(,"message":null})"; }

class SystemRoutes : public AccountRoutes {
protected:
    HttpReply post(const std::string& target, const json& body) { return call("POST", target, body.dump()); }
    FakeOpener opener;
    TempDir files;
};

TEST_F(SystemRoutes, OpenUrlOpensOnlyWebAddressesInTheirWrittenForm) {
    struct Case {
        std::string url;
        std::string answer;
        std::optional<std::string> opened;
    };
    const std::vector<Case> cases = {
        {" HTTPS://Example.COM ", kOk, "https://example.com/"},
        {"http://Ex.test:80/a b?q=1#f", kOk, "http://ex.test/a%20b?q=1#f"},
        {"https://site.test/?next=a&b=1", kOk, "https://site.test/?next=a&b=1"},
        {"https://ex.test:8443", kOk, "https://ex.test:8443/"},
        {"example.com", code(40022), std::nullopt},
        {"ftp://x.test/", code(40023), std::nullopt},
        {"velmora://x", code(40023), std::nullopt},
        {"file:///etc/passwd", code(40023), std::nullopt},
        {"   ", code(40021), std::nullopt},
    };
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        EXPECT_EQ(post("/system/open_url", {{"url", c.url}}).body, c.answer) << c.url;
        // The opener runs detached: each opening is awaited before the next.
        if (c.opened) expected.push_back(*c.opened);
        ASSERT_TRUE(opener.opened_count(expected.size()));
    }
    EXPECT_EQ(opener.opened(), expected);
}

TEST_F(SystemRoutes, LocalPathsAreOpenedOrRevealedOnlyWhenTheyExist) {
    auto folder = files.path() / "a folder";
    std::filesystem::create_directories(folder);
    auto file = folder / "notes.txt";
    std::ofstream(file) << "x";
    EXPECT_EQ(post("/system/open_path", {{"path", "  " + file.string() + "\t"}}).body, kOk);
    ASSERT_TRUE(opener.opened_count(1));
    EXPECT_EQ(post("/system/reveal_path", {{"path", " " + file.string()}}).body, kOk);
    ASSERT_TRUE(opener.opened_count(2));
    EXPECT_EQ(post("/system/reveal_path", {{"path", folder.string()}}).body, kOk);
    ASSERT_TRUE(opener.opened_count(3));
    EXPECT_EQ(opener.opened(), (std::vector<std::string>{file.string(), folder.string(), files.path().string()}));

    for (const auto* route : {"/system/open_path", "/system/reveal_path"}) {
        EXPECT_EQ(post(route, {{"path", (folder / "missing").string()}}).body, code(40090)) << route;
        EXPECT_EQ(post(route, {{"path", "   "}}).body, code(40090)) << route;
    }
    EXPECT_EQ(opener.opened().size(), 3u);
}

TEST_F(SystemRoutes, NotifyShowsTrimmedTextsAndHapticChecksItsTable) {
    EXPECT_EQ(post("/system/notify", {{"title", "  "}, {"body", "b"}}).body, code(40039));
    EXPECT_EQ(post("/system/notify", {{"title", " Done "}, {"body", ""}}).body, kOk);
    EXPECT_EQ(post("/system/notify", {{"title", "T"}, {"body", "  two words "}}).body, kOk);
    EXPECT_EQ(log.count("[shell] notification Done: "), 1u);
    EXPECT_EQ(log.count("[shell] notification T: two words"), 1u);

    const std::vector<std::pair<json, std::string>> haptics = {
        {{{"kind", "selection"}}, kOk},
        {{{"kind", "selection"}, {"style", "bogus"}}, kOk},
        {{{"kind", "vibrate"}, {"duration", 0}}, kOk},
        {{{"kind", "impact"}, {"style", "rigid"}}, kOk},
        {{{"kind", "notification"}, {"notificationType", "error"}}, kOk},
        {{{"kind", "impact"}}, code(40072)},
        {{{"kind", "impact"}, {"style", "Light"}}, code(40072)},
        {{{"kind", "notification"}, {"notificationType", "info"}}, code(40072)},
        {{{"kind", "vibrate"}, {"duration", nullptr}}, code(40072)},
        {{{"kind", "tap"}}, code(40072)},
    };
    for (const auto& [body, answer] : haptics) EXPECT_EQ(post("/system/haptic", body).body, answer) << body;
}

TEST_F(SystemRoutes, BodiesThatDoNotDecodeStartNothing) {
    const std::vector<std::tuple<std::string, std::string, std::string, unsigned>> cases = {
        {"/system/haptic", R"({"kind":"vibrate","duration":-1})", "application/json", 422},
        {"/system/haptic", R"({"kind":"vibrate","duration":1.5})", "application/json", 422},
        {"/system/haptic", R"({"style":"soft"})", "application/json", 422},
        {"/system/notify", R"({"title":"t"})", "application/json", 422},
        {"/system/open_url", R"({"url":"https://a.test","url":"https://b.test"})", "application/json", 422},
        {"/system/open_url", R"({"url":"https://a.test"})", "text/plain", 415},
        {"/system/open_path", R"({"path":"/"})", "text/plain", 415},
        {"/system/reveal_path", R"({"path":7})", "application/json", 422},
        {"/system/open_url", "{", "application/json", 400},
    };
    for (const auto& [path, body, type, status] : cases) {
        EXPECT_EQ(call("POST", path, body, {{"Content-Type", type}}).status, status) << path << " " << body;
    }
    EXPECT_EQ(log.count("[shell] notification t: "), 0u);
    EXPECT_TRUE(opener.opened().empty());
}

TEST_F(SystemRoutes, TheWindowRoutesOfTheWarmUpListAnswerBeforeStartUpCompletes) {
    server.warmup->ready = false;
    EXPECT_EQ(call("POST", "/system/window/minimize").body, kOk);
    EXPECT_EQ(call("GET", "/system/window/maximized").body, R"({"code":200,"message":"OK","data":false})");
    EXPECT_EQ(call("POST", "/system/window/toggle_maximize").body, kOk);
    EXPECT_EQ(post("/system/window/fullscreen", {{"fullscreen", true}}).body, kOk);
    EXPECT_EQ(call("GET", "/system/window/fullscreen").body, R"({"code":200,"message":"OK","data":true})");
    EXPECT_EQ(post("/system/window/close", {{"action", 2}}).body, kOk);
    auto state = shell->window_state(kMainWindow);
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->minimized && state->maximized && state->fullscreen);
    EXPECT_FALSE(state->visible);
    // Not on the list: refused until start-up completes.
    EXPECT_EQ(call("POST", "/system/window/request_attention", R"({"active":true})").body,
              R"({"code":503,"message":"system warming up"})");
    EXPECT_EQ(post("/system/open_url", {{"url", "https://a.test"}}).body, R"({"code":503,"message":"system warming up"})");
    EXPECT_EQ(state->attention_requests, 0);
}

// The desktop service's start over the shell's model, with no settings row:
// the tray speaks the system's language, and start fails at the open-here step.
class DesktopService : public DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        start_database();
        app.add(started_app_config());
        started<ConfigDao>();
        if (const char* lang = std::getenv("LANG")) old_lang = lang;
        for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES"}) {
            if (const char* v = std::getenv(name)) saved.emplace_back(name, v);
            ::unsetenv(name);
        }
        ::setenv("LANG", "de_DE.UTF-8", 1);
    }
    void TearDown() override {
        if (old_lang) ::setenv("LANG", old_lang->c_str(), 1);
        else ::unsetenv("LANG");
        for (const auto& [name, value] : saved) ::setenv(name.c_str(), value.c_str(), 1);
        DbTest::TearDown();
    }
    std::optional<std::string> old_lang;
    std::vector<std::pair<std::string, std::string>> saved;
    LogCapture log;
};

TEST_F(DesktopService, AnUnreadableRowGivesTheTrayTheSystemLanguage) {
    auto shell = std::make_shared<LinkShell>();
    std::jthread main_thread([shell](std::stop_token stop) { shell->serve_main_tasks(stop); });
    auto service = std::make_shared<SystemUtilServiceImpl>(shell, std::make_shared<WsManager>(),
                                                           app.require<ConfigService>());
    try {
        run(service->start());
        ADD_FAILURE() << "start succeeded without a settings row";
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), "default config is not found");
    }
    EXPECT_EQ(log.count("[shell] tray main menu: Velmora anzeigen | Startseite öffnen | Neuer Chat | Beenden"), 1u);
}

}  // namespace
}  // namespace velmora::test
