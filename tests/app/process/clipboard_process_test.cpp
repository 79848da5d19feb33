// The clipboard watcher of the real program on an X server of the test's own:
// copies reach the file manager's copy service and the text route, and a lost
// server ends the watch, not the program.
#include <gtest/gtest.h>

#include <fstream>

#include "http_client.hpp"
#include "process_fixture.hpp"
#include "support/x_server.hpp"

namespace velmora::test {
namespace clipboard_process_test {

namespace http = boost::beast::http;

class ClipboardProcess : public ProcessTest {};

TEST_F(ClipboardProcess, CopiedFilesReachTheCopyServiceAndALostServerOnlyEndsTheWatch) {
    XServer x;
    if (!x.ok()) GTEST_SKIP() << x.why();
    fs::create_directories(root / "home");
    env_overrides = {"HOME=" + (root / "home").string(), "DISPLAY=" + x.display()};
    auto& p = launch();
    ASSERT_TRUE(ready(p)) << p.output();

    const auto folder = root / "copied";
    fs::create_directories(folder);
    std::ofstream(folder / "a b.txt") << "a";
    std::ofstream(folder / "c.txt") << "c";
    x.copy("file://" + (folder / "a%20b.txt").string() + "\r\nfile://" + (folder / "c.txt").string() + "\r\n",
           "text/uri-list");
    const std::string expected = "[sftp] set names=[\"a b.txt\", \"c.txt\"] source_path=" + folder.string() + " ";
    EXPECT_TRUE(eventually([&] { return log().find(expected) != std::string::npos; }, 30s)) << log();

    x.copy("plain words");
    EXPECT_TRUE(eventually([&] {
        return http_call(http::verb::get, "/system/clipboard/text").body ==
               R"({"code":200,"message":"OK","data":"plain words"})";
    }));

    x.kill();
    EXPECT_TRUE(eventually([&] { return log().find("[clipboard]") != std::string::npos; }, 30s)) << log();
    EXPECT_EQ(http_call(http::verb::get, "/system/clipboard/text").body, R"({"code":40086,"message":null})");
    EXPECT_EQ(http_call(http::verb::post, "/system/clipboard/text", R"({"text":"x"})").body,
              R"({"code":40071,"message":null})");
    EXPECT_EQ(http_call(http::verb::get, "/system/platform/info").status, 200u);
    EXPECT_FALSE(p.wait(std::chrono::seconds(1)).has_value()) << p.output();
}

}  // namespace
}  // namespace velmora::test
