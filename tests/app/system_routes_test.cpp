// The desktop routes on a running server: addresses and local paths handed to
// a recording xdg-open, notifications, haptic checks, the window routes during
// warm-up; and the desktop service's tray over the Linux shell's model.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "account_fixture.hpp"
#include "core/crypto_util.hpp"
#include "core/key_store.hpp"
#include "platform/desktop/service_impl_system_util.hpp"
#include "support/fake_opener.hpp"

namespace velmora::test {
namespace system_routes_test {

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

// Start at login, the open-here switch and the recovery phrase, with a home
// and a configuration folder of the test's own.
class SystemSettingsRoutes : public SystemRoutes {
protected:
    void SetUp() override {
        SystemRoutes::SetUp();
        for (const char* name : {"HOME", "XDG_CONFIG_HOME"})
            if (const char* v = std::getenv(name)) saved.emplace_back(name, v);
        ::setenv("HOME", (files.path() / "home").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (files.path() / "config").c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("XDG_CONFIG_HOME");
        for (const auto& [name, value] : saved) ::setenv(name.c_str(), value.c_str(), 1);
        SystemRoutes::TearDown();
    }
    std::string row() { return call("GET", "/config/select/000000").body; }
    std::filesystem::path entry() { return files.path() / "config" / "autostart" / "velmora.desktop"; }
    std::filesystem::path actions() { return files.path() / "home" / ".local" / "share" / "file-manager" / "actions"; }
    std::vector<std::pair<std::string, std::string>> saved;
};

constexpr const char* kFalse = R"({"code":200,"message":"OK","data":false})";
constexpr const char* kTrue = R"({"code":200,"message":"OK","data":true})";

TEST_F(SystemSettingsRoutes, StartAtLoginIsTheAutostartEntryAndLeavesTheRowAlone) {
    const auto before = row();
    EXPECT_EQ(call("GET", "/system/auto_start").body, kFalse);
    EXPECT_EQ(post("/system/auto_start", {{"enabled", false}}).body, kOk);
    EXPECT_EQ(post("/system/auto_start", {{"enabled", true}}).body, kOk);
    std::ifstream in(entry());
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "[Desktop Entry]\nType=Application\nName=Velmora\nExec=\"" +
                        std::filesystem::canonical("/proc/self/exe").string() + "\"\n");
    EXPECT_EQ(call("GET", "/system/auto_start").body, kTrue);
    EXPECT_EQ(post("/system/auto_start", {{"enabled", false}}).body, kOk);
    EXPECT_FALSE(std::filesystem::exists(entry()));
    EXPECT_EQ(call("GET", "/system/auto_start").body, kFalse);
    EXPECT_EQ(row(), before);

    for (const auto& [body, type, status] : std::vector<std::tuple<std::string, std::string, unsigned>>{
             {R"({"enabled":"yes"})", "application/json", 422},
             {"{}", "application/json", 422},
             {R"({"enabled":true})", "text/plain", 415}}) {
        EXPECT_EQ(call("POST", "/system/auto_start", body, {{"Content-Type", type}}).status, status) << body;
        EXPECT_EQ(call("POST", "/system/open_here", body, {{"Content-Type", type}}).status, status) << body;
    }
    EXPECT_FALSE(std::filesystem::exists(entry()));
    EXPECT_FALSE(std::filesystem::exists(actions()));
    EXPECT_EQ(row(), before);

    // An autostart "folder" that is a file.
    std::filesystem::remove_all(files.path() / "config" / "autostart");
    std::ofstream(files.path() / "config" / "autostart") << "x";
    auto refused = envelope(post("/system/auto_start", {{"enabled", true}}));
    EXPECT_EQ(refused["code"], 500);
    EXPECT_TRUE(refused["message"].get<std::string>().starts_with("failed to enable auto-start: ")) << refused;
}

TEST_F(SystemSettingsRoutes, OpenHereSavesTheSwitchAndFollowsTheRowsLanguage) {
    run(app.require<ConfigService>()->mutate([](ConfigService::Model& r) {
        r.system_language = 40;
        r.open_here_enabled = false;
    }));
    EXPECT_EQ(post("/system/open_here", {{"enabled", true}}).body, kOk);
    EXPECT_TRUE(std::filesystem::exists(actions() / "Open in Velmora.desktop"));
    EXPECT_EQ(envelope(call("GET", "/config/select/000000"))["data"]["open_here_enabled"], true);

    run(app.require<ConfigService>()->mutate([](ConfigService::Model& r) { r.system_language = 4; }));
    EXPECT_EQ(post("/system/open_here", {{"enabled", true}}).body, kOk);
    EXPECT_TRUE(std::filesystem::exists(actions() / "In Velmora öffnen.desktop"));
    EXPECT_FALSE(std::filesystem::exists(actions() / "Open in Velmora.desktop"));

    EXPECT_EQ(post("/system/open_here", {{"enabled", false}}).body, kOk);
    EXPECT_TRUE(std::filesystem::is_empty(actions()));
    EXPECT_EQ(envelope(call("GET", "/config/select/000000"))["data"]["open_here_enabled"], false);

    // Without a settings row: 40024, no entry written.
    run(app.require<ConfigDao>()->delete_by_id("000000"));
    EXPECT_EQ(post("/system/open_here", {{"enabled", true}}).body, code(40024));
    EXPECT_TRUE(std::filesystem::is_empty(actions()));
}

TEST_F(SystemSettingsRoutes, TheRecoveryPhraseIsTheKeyInGroupsOfEight) {
    // The key of bytes 0 to 31, stored as its base64 text.
    crypto_util::set_key_store(std::make_shared<MemoryKeyStore>("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="));
    auto first = envelope(call("GET", "/system/master_key/phrase"));
    EXPECT_EQ(first["data"], "00010203-04050607-08090A0B-0C0D0E0F-10111213-14151617-18191A1B-1C1D1E1F");
    EXPECT_EQ(envelope(call("GET", "/system/master_key/phrase")), first);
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
