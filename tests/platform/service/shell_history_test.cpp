#include <gtest/gtest.h>

#include <fstream>

#include "core/temp_dir.hpp"
#include "platform/service/service_shell_history.hpp"

namespace velmora::test {
namespace shell_history_test {

namespace fs = std::filesystem;

struct ShellHistoryTest : testing::Test {
    TempDir home;
    ScopedEnv env{"HOME", home.path().c_str()};
    ShellHistoryService service;
    void write(const fs::path& rel, const std::string& text) {
        fs::create_directories((home.path() / rel).parent_path());
        std::ofstream(home.path() / rel, std::ios::binary) << text;
    }
    using List = std::vector<std::string>;
};

TEST_F(ShellHistoryTest, reads_each_shells_format) {
    write(".zsh_history", ": 1700000000:0; git status \n: 1700000001:0;ls\\\nfollow-up line\n: 17000:0\nx\n");
    write(".bash_history", "ls\r\nls\n\n  pwd  \nls\n");
    write(".local/share/fish/fish_history", "- cmd: make test\n  when: 1700000000\n- cmd: \n- cmd: ls\n");
    const std::pair<std::string, List> cases[] = {
        {"linux.zsh", {"git status", "ls\\", "follow-up line", "x"}},
        {"zsh", {": 1700000000:0; git status", ": 1700000001:0;ls\\", "follow-up line", ": 17000:0", "x"}},
        {"linux.bash", {"ls", "pwd", "ls"}},
        {"linux.sh", {"ls", "pwd", "ls"}},
        {"linux.fish", {"make test", "ls"}},
        {"linux.dash", {}},
        {"linux.pwsh", {}},  // no APPDATA here
    };
    for (const auto& [id, expected] : cases) EXPECT_EQ(service.get_cmd_history(id), expected) << id;
}

TEST_F(ShellHistoryTest, keeps_the_last_hundred_of_the_last_three_hundred_lines) {
    std::string text;
    for (int i = 0; i < 1000; ++i) text += "cmd" + std::to_string(i) + "\n";
    write(".bash_history", text);
    auto list = service.get_cmd_history("linux.bash");
    ASSERT_EQ(list.size(), 100u);
    EXPECT_EQ(list.front(), "cmd900");
    EXPECT_EQ(list.back(), "cmd999");
}

TEST_F(ShellHistoryTest, missing_pieces_give_an_empty_list) {
    EXPECT_TRUE(service.get_cmd_history("linux.bash").empty());  // no file
    ScopedEnv no_home("HOME", nullptr);
    EXPECT_TRUE(service.get_cmd_history("linux.bash").empty());
}

}  // namespace
}  // namespace velmora::test
