#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "core/json/codec.hpp"
#include "core/temp_dir.hpp"
#include "platform/module/shell/shell_discover.hpp"

namespace velmora::test {
namespace shell_discover_test {

namespace fs = std::filesystem;

struct ShellDiscoverTest : testing::Test {
    TempDir tmp;
    fs::path bin = tmp / "bin";
    fs::path make_exe(const std::string& name, const fs::path& dir) {
        fs::create_directories(dir);
        auto p = dir / name;
        std::ofstream(p) << "#!/bin/sh\n";
        ::chmod(p.c_str(), 0755);
        return p;
    }
    std::vector<std::string> ids(const std::vector<ShellDescr>& list) {
        std::vector<std::string> out;
        for (const auto& d : list) out.push_back(d.shell_id + "=" + d.exe.value_or(""));
        return out;
    }
};

TEST_F(ShellDiscoverTest, user_shell_first_then_etc_shells_then_fish_from_path) {
    auto zsh = make_exe("zsh", bin);
    auto bash = make_exe("bash", bin);
    auto sh = make_exe("sh", bin);
    auto fish = make_exe("fish", tmp / "opt");
    fs::create_directories(tmp / "adir");
    std::ofstream(tmp / "shells") << "# comment\r\n\n   " << bash.string() << "  \r\n"
                                  << (bin / "." / "zsh").string() << "\n"  // same path as $SHELL
                                  << (tmp / "adir").string() << "\n"       // a directory
                                  << (tmp / "missing").string() << "\n"
                                  << sh.string() << "\n";
    ScopedEnv shell("SHELL", zsh.c_str());
    ScopedEnv path("PATH", (tmp / "opt").c_str());
    auto list = ShellDiscoverLinux(tmp / "shells").discover();
    EXPECT_EQ(ids(list), (std::vector<std::string>{"linux.zsh=" + zsh.string(), "linux.bash=" + bash.string(),
                                                    "linux.sh=" + sh.string(), "linux.fish=" + fish.string()}));
    EXPECT_EQ(list[3].description, "Fish shell");
}

TEST_F(ShellDiscoverTest, one_entry_per_file_on_a_merged_usr) {
    // /bin links to usr/bin, and sh is dash under another name.
    auto usr_bin = tmp / "usr" / "bin";
    auto bash = make_exe("bash", usr_bin);
    auto dash = make_exe("dash", usr_bin);
    fs::create_symlink("dash", usr_bin / "sh");
    fs::create_directory_symlink(usr_bin, bin);
    std::ofstream(tmp / "shells") << (bin / "sh").string() << "\n"
                                  << (usr_bin / "sh").string() << "\n"
                                  << (bin / "bash").string() << "\n"
                                  << (usr_bin / "bash").string() << "\n"
                                  << (bin / "dash").string() << "\n"
                                  << (usr_bin / "dash").string() << "\n";
    ScopedEnv shell("SHELL", (usr_bin / "bash").c_str());
    ScopedEnv path("PATH", nullptr);
    auto list = ShellDiscoverLinux(tmp / "shells").discover();
    EXPECT_EQ(ids(list), (std::vector<std::string>{"linux.bash=" + bash.string(), "linux.sh=" + (bin / "sh").string(),
                                                    "linux.dash=" + (bin / "dash").string()}));
}

TEST_F(ShellDiscoverTest, unusable_sources_only_shorten_the_list) {
    ScopedEnv shell("SHELL", (tmp / "nope").c_str());
    ScopedEnv path("PATH", nullptr);
    EXPECT_TRUE(ShellDiscoverLinux(tmp / "no-such-file").discover().empty());
}

// The quick answer matches the full discovery whichever single source finds a
// shell, and when none does; a directory or a missing file finds none.
TEST_F(ShellDiscoverTest, any_agrees_with_a_full_discovery) {
    auto sh = make_exe("sh", bin);
    auto fish = make_exe("fish", tmp / "opt");
    fs::create_directories(tmp / "adir");
    std::ofstream(tmp / "listed") << "# only\n" << (tmp / "adir").string() << "\n" << sh.string() << "\n";
    std::ofstream(tmp / "unlisted") << (tmp / "adir").string() << "\n" << (tmp / "missing").string() << "\n";
    struct Case {
        const char* name;
        const char* shell;
        const char* path;
        const char* shells;
        bool found;
    };
    const std::string sh_text = sh.string(), opt = (tmp / "opt").string(), missing = (tmp / "missing").string();
    const Case cases[] = {
        {"user shell", sh_text.c_str(), nullptr, "unlisted", true},
        {"etc shells", missing.c_str(), nullptr, "listed", true},
        {"fish on PATH", nullptr, opt.c_str(), "unlisted", true},
        {"none", missing.c_str(), bin.c_str(), "unlisted", false},
        {"no list", nullptr, nullptr, "no-such-file", false},
    };
    for (const auto& c : cases) {
        ScopedEnv shell("SHELL", c.shell);
        ScopedEnv path("PATH", c.path);
        const ShellDiscoverLinux discover(tmp / c.shells);
        EXPECT_EQ(discover.any(), c.found) << c.name;
        EXPECT_EQ(discover.any(), !discover.discover().empty()) << c.name;
    }
}

TEST_F(ShellDiscoverTest, descriptor_json_and_descriptions) {
    auto d = ShellDiscoverLinux::shell_descriptor("/bin/zsh");
    EXPECT_EQ(json::to_text(d),
              R"x({"shell_id":"linux.zsh","args":[],"description":"Z shell (zsh)","exe":"/bin/zsh",)x"
              R"x("supports_osc633":true,"env":[]})x");
    d.env = {{"A", "1"}};
    d.exe.reset();
    EXPECT_EQ(json::from_text<ShellDescr>(json::to_text(d)), d);
    EXPECT_NE(json::to_text(d).find(R"("exe":null)"), std::string::npos);
    EXPECT_NE(json::to_text(d).find(R"("env":[["A","1"]])"), std::string::npos);

    const std::pair<const char*, const char*> names[] = {
        {"sh", "POSIX sh"}, {"bash", "GNU Bash"}, {"dash", "Debian Almquist shell (dash)"},
        {"ksh93", "KornShell (ksh)"}, {"tcsh", "TENEX C shell (tcsh)"}, {"xonsh", "Unix shell (xonsh)"},
        {"Bash", "Unix shell (Bash)"},
    };
    for (auto [name, text] : names) EXPECT_EQ(ShellDiscoverLinux::resolve_shell_description(name), text);
}

TEST_F(ShellDiscoverTest, exec_arguments_by_shell) {
    auto platform = native_shell_platform();
    ShellDescr fish = ShellDiscoverLinux::shell_descriptor("/usr/bin/fish");
    ShellDescr bash = ShellDiscoverLinux::shell_descriptor("/bin/bash");
    bash.args = {"--norc"};  // not part of a one-command run
    EXPECT_EQ(platform->build_exec_args(fish, "ls"), (std::vector<std::string>{"-c", "ls"}));
    EXPECT_EQ(platform->build_exec_args(bash, "ls"), (std::vector<std::string>{"-lc", "ls"}));
    bash.exe.reset();
    EXPECT_THROW(platform->build_exec_args(bash, "ls"), Error);
}

TEST_F(ShellDiscoverTest, the_catalogue_is_discovered_once_and_indexed_by_id) {
    auto platform = native_shell_platform();
    auto first = platform->discover_cached();
    EXPECT_EQ(platform->discover_cached(), first);
    ASSERT_FALSE(first.empty()) << "no shell found on this machine";
    EXPECT_EQ(platform->find_by_shell_id(first.front().shell_id), first.front());
    EXPECT_FALSE(platform->find_by_shell_id("LINUX.bash"));
}

}  // namespace
}  // namespace velmora::test
