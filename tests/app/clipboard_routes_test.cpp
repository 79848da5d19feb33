// The clipboard routes and the platform record on a running server, with an X
// server of the test's own and xclip as the other application.
#include <gtest/gtest.h>

#include "account_fixture.hpp"
#include "platform/module/shell/shell_discover.hpp"
#include "support/x_server.hpp"

namespace velmora::test {
namespace clipboard_routes_test {

// Drives the clipboard and platform routes over HTTP and compares whole reply bodies as text, so
// key order and null fields count as well as values. Each clipboard test starts an X server,
// points DISPLAY at it and then plays the other application by copying and pasting on it directly.
// DISPLAY is set after the fixture's setup has run, so these tests rely on the routes following
// the variable's present value.
constexpr const char* kOk = R"({"code":200,"message":"OK","data":null})";

class ClipboardRoutes : public AccountRoutes {
protected:
    void SetUp() override {
        // Taken before the base setup; the optional tells an unset DISPLAY from an empty one, so
        // teardown can restore either.
        if (const char* d = std::getenv("DISPLAY")) saved = d;
        AccountRoutes::SetUp();
    }
    void TearDown() override {
        AccountRoutes::TearDown();
        if (saved) ::setenv("DISPLAY", saved->c_str(), 1);
        else ::unsetenv("DISPLAY");
    }
    void on(const XServer& x) { ::setenv("DISPLAY", x.display().c_str(), 1); }
    HttpReply post_text(const json& body) { return call("POST", "/system/clipboard/text", body.dump()); }
    std::optional<std::string> saved;
};

TEST_F(ClipboardRoutes, TextIsReadExactlyAndWrittenForOtherApplications) {
    XServer x;
    if (!x.ok()) GTEST_SKIP() << x.why();
    on(x);
    // Blanks and line breaks at both ends would show any trimming on the way through the route.
    x.copy(" a\n b \n");
    EXPECT_EQ(call("GET", "/system/clipboard/text").body, R"({"code":200,"message":"OK","data":" a\n b \n"})");

    EXPECT_EQ(post_text({{"text", "héllo"}}).body, kOk);
    EXPECT_EQ(x.paste(), "héllo");
    EXPECT_EQ(call("GET", "/system/clipboard/text").body, R"({"code":200,"message":"OK","data":"héllo"})");
    // Empty text is a valid write that empties the clipboard, not a refused body.
    EXPECT_EQ(post_text({{"text", ""}}).body, kOk);
    EXPECT_EQ(x.paste(), "");

    // Refused bodies leave the clipboard as it was.
    x.copy("kept");
    struct Case {
        std::string body, type;
        unsigned status;
    };
    // The last body carries 3 << 20 = 3145728 letters, enough to pass the size limit and get 413.
    // Pasting after each case ties a lost clipboard to the body that caused it.
    for (const auto& c : std::vector<Case>{{R"({"text":5})", "application/json", 422},
                                           {"{}", "application/json", 422},
                                           {R"({"text":"x"})", "text/plain", 415},
                                           {json{{"text", std::string(3 << 20, 'a')}}.dump(), "application/json", 413}}) {
        EXPECT_EQ(call("POST", "/system/clipboard/text", c.body, {{"Content-Type", c.type}}).status, c.status) << c.status;
        EXPECT_EQ(x.paste(), "kept");
    }
}

TEST_F(ClipboardRoutes, LocalPathsAreTheCopiedFilesDecoded) {
    XServer x;
    if (!x.ok()) GTEST_SKIP() << x.why();
    on(x);
    // The %20 must come back as a blank, and the final CRLF must not add an empty third path.
    x.copy("file:///tmp/t/a%20b.txt\r\nfile:///tmp/t/c.txt\r\n", "text/uri-list");
    EXPECT_EQ(call("GET", "/system/clipboard/local-paths").body,
              R"({"code":200,"message":"OK","data":["/tmp/t/a b.txt","/tmp/t/c.txt"]})");
    x.copy("only text");
    EXPECT_EQ(call("GET", "/system/clipboard/local-paths").body, R"({"code":200,"message":"OK","data":[]})");
}

TEST_F(ClipboardRoutes, WithoutAnXServerReadsAndWritesFailWithTheirCodes) {
    // The first pass has no DISPLAY at all; the second has one that worked for a write and then
    // lost its server.
    for (bool killed : {false, true}) {
        XServer x;
        if (killed) {
            if (!x.ok()) GTEST_SKIP() << x.why();
            on(x);
            EXPECT_EQ(post_text({{"text", "before"}}).body, kOk);
            x.kill();
        } else {
            ::unsetenv("DISPLAY");
        }
        EXPECT_EQ(call("GET", "/system/clipboard/text").body, R"({"code":40086,"message":null})") << killed;
        EXPECT_EQ(post_text({{"text", "x"}}).body, R"({"code":40071,"message":null})") << killed;
        // Unlike the text routes, this one answers with an empty list when the clipboard can't be
        // reached.
        EXPECT_EQ(call("GET", "/system/clipboard/local-paths").body, R"({"code":200,"message":"OK","data":[]})");
    }
}

TEST_F(ClipboardRoutes, ThePlatformRecordNamesLinuxAndTheShellsFound) {
    // The expected flag comes from this machine's own shells, so the test holds with or without
    // any installed.
    const bool shells = !native_shell_platform()->discover().empty();
    EXPECT_EQ(call("GET", "/system/platform/info").body,
              std::string(R"({"code":200,"message":"OK","data":{"os":"linux","mobile":false,"has_serial":true,)"
                          R"("has_web_login":true,"has_local_shell":)") +
                  (shells ? "true" : "false") + "}}");
}

}  // namespace
}  // namespace velmora::test
