// A second launch with a folder reaches the running program, which announces
// it; the interface (the real socket.io client here) opens a shell there.
#include <gtest/gtest.h>

#include "process_fixture.hpp"
#include "support/node_client.hpp"

namespace velmora::test {
namespace open_here_process_test {

TEST_F(ProcessTest, SecondLaunchFolderOpensALocalShellThere) {
    if (!NodeClient::available()) GTEST_SKIP() << "socket.io-client is not installed: run npm install in tests/peers";
    auto folder = root / "project x";
    fs::create_directories(folder);
    auto& first = launch();
    ASSERT_TRUE(ready(first)) << first.output();
    ASSERT_TRUE(eventually([&] { return log().find("[web] bind tcp listener: 127.0.0.1:18790") != std::string::npos; }));

    NodeClient client(18790);
    ASSERT_TRUE(client.wait([](const nlohmann::json& l) { return l.contains("connected"); }));
    auto& second = launch({"--open-here", folder.string()});
    EXPECT_EQ(second.wait(10s), std::optional<int>(0)) << second.output();

    auto announced = client.wait_msg(96, "main");
    ASSERT_TRUE(announced) << first.output();
    auto path = (*announced)["msg"]["payload"]["path"].get<std::string>();
    EXPECT_EQ(path, fs::canonical(folder).string());
    EXPECT_GE((*announced)["msg"]["payload"]["seq"].get<int>(), 1);

    nlohmann::json size = {{"dpi", 96}, {"cols", 80}, {"rows", 24}, {"pixel_width", 0}, {"pixel_height", 0}};
    client.emit({{"type", 0}, {"session_id", "here"},
                 {"payload", {{"data", {{"shellId", "linux.bash"}, {"size", size}, {"cwd", path}}}}}});
    ASSERT_TRUE(client.wait_msg(0, "here")) << first.output();
    client.emit({{"type", 2}, {"session_id", "here"}, {"payload", {{"data", "pwd\r"}}}});
    EXPECT_TRUE(client.wait_bytes(3, "here", path + "\r\n"));
    client.emit({{"type", 1}, {"session_id", "here"}});
    // Closed, or the exit when the killed shell's exit came first.
    EXPECT_TRUE(client.wait([](const nlohmann::json& l) {
        return l.contains("msg") && l["msg"]["session_id"] == "here" && (l["msg"]["type"] == 1 || l["msg"]["type"] == 4);
    }));
}

}  // namespace
}  // namespace velmora::test
