#include "core/path_util.hpp"

#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/clipboard_file_util.hpp"
#include "core/error.hpp"
#include "core/file_open_util.hpp"
#include "core/temp_dir.hpp"

namespace velmora {
namespace path_util_test {

using std::nullopt;
using Opt = std::optional<std::string>;

TEST(PathUtil, normalises_backslashes_only) {
    EXPECT_EQ(path_util::normalize_frontend_path("C:\\Users\\me\\file.txt"), "C:/Users/me/file.txt");
    EXPECT_EQ(path_util::normalize_frontend_path("/a//b/"), "/a//b/");
    EXPECT_EQ(path_util::normalize_to_slash("a\\b"), "a/b");
    EXPECT_EQ(path_util::normalize_pathbuf_lossy(std::filesystem::path("/tmp/a\xff\\b")), "/tmp/a\uFFFD/b");
}

TEST(PathUtil, parent_of_front_end_paths) {
    const std::pair<const char*, Opt> cases[] = {
        {"/", nullopt},         {"/home", "/"},       {"/home/me/", "/home"}, {"/home/me/x", "/home/me"},
        {"C:/Users", "C:"},     {"C:\\Users", "C:"},  {"C:", "/"},            {"c:/", "/"},
        {"name", nullopt},      {"", nullopt},        {"a/b", "a"},           {"/Volumes/Disk", "/Volumes"},
    };
    for (const auto& [path, parent] : cases) EXPECT_EQ(path_util::parent_frontend_path(path), parent) << path;
}

TEST(PathUtil, recognises_roots) {
    EXPECT_TRUE(path_util::is_computer_root("/"));
    EXPECT_TRUE(path_util::is_computer_root("\\"));
    EXPECT_FALSE(path_util::is_computer_root("//"));
    EXPECT_FALSE(path_util::is_computer_root(""));
    EXPECT_TRUE(path_util::is_unix_volume_root("/Volumes"));
    EXPECT_TRUE(path_util::is_unix_volume_root("/Volumes/"));
    EXPECT_FALSE(path_util::is_unix_volume_root("/Volumes/Disk"));
    EXPECT_TRUE(path_util::is_windows_drive_root("D:"));
    EXPECT_TRUE(path_util::is_windows_drive_root("d:\\"));
    EXPECT_FALSE(path_util::is_windows_drive_root("1:"));
    EXPECT_FALSE(path_util::is_windows_drive_root("D:/x"));
}

TEST(PathUtil, joins_with_exactly_one_slash) {
    EXPECT_EQ(path_util::join_frontend_path("/home/", "/file"), "/home/file");
    EXPECT_EQ(path_util::join_frontend_path("/", "file"), "/file");
    EXPECT_EQ(path_util::join_frontend_path("a", "b/../c"), "a/b/../c");
}

TEST(PathUtil, resolves_link_targets) {
    EXPECT_EQ(path_util::resolve_link_target_path("/usr/lib", "../share/x"), "/usr/lib/../share/x");
    EXPECT_EQ(path_util::resolve_link_target_path("/usr/lib/", "/etc/x"), "/etc/x");
    EXPECT_EQ(path_util::resolve_link_target_path("/usr", "C:\\x"), "C:/x");
    EXPECT_EQ(path_util::resolve_link_target_path("/usr", "x", "/base/"), "/base/x");
}

TEST(PathUtil, cross_device_is_error_18) {
    EXPECT_TRUE(path_util::is_cross_device(std::error_code(EXDEV, std::system_category())));
    EXPECT_TRUE(path_util::is_cross_device(std::make_error_code(std::errc::cross_device_link)));
    EXPECT_FALSE(path_util::is_cross_device(std::error_code(ENOENT, std::system_category())));
}

TEST(ClipboardFileUtil, strips_file_scheme_and_white_space) {
    EXPECT_EQ(clipboard_file_util::strip_file_uri("  file:///tmp/a%20b\n"), "/tmp/a%20b");
    EXPECT_EQ(clipboard_file_util::strip_file_uri("FILE:///tmp"), "FILE:///tmp");
    EXPECT_EQ(clipboard_file_util::strip_file_uri("C:\\x"), "C:/x");
}

TEST(ClipboardFileUtil, names_need_one_common_parent) {
    using Paths = std::vector<std::string>;
    auto r = clipboard_file_util::resolve_names_and_parent({"file:///data/a.txt", " /data/b dir/ "});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->names, (Paths{"a.txt", "b dir"}));
    EXPECT_EQ(r->parent, "/data");

    for (const Paths& bad : {Paths{}, Paths{"/data/a", "/other/b"}, Paths{"bare"}, Paths{"/"}, Paths{"/data/.."},
                             Paths{"/data/a", ""}}) {
        EXPECT_FALSE(clipboard_file_util::resolve_names_and_parent(bad)) << bad.size();
    }
    EXPECT_EQ(clipboard_file_util::resolve_names_and_parent({"/x\xff"})->names, Paths{"x\uFFFD"});

    const auto copy = clipboard_file_util::resolve_file_copy({"C:\\dir\\f"});
    ASSERT_TRUE(copy);
    RespSftpFileCopy expected;
    expected.names = {"f"};
    expected.source_path = "C:/dir";
    EXPECT_EQ(*copy, expected);
    EXPECT_FALSE(clipboard_file_util::resolve_file_copy({"a"}));
}

// A directory of stand-in desktop tools put first in PATH: there is no
// display here, so the tools are scripts that record their arguments.
class DesktopTools : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(bin());
        path_env.emplace("PATH", (bin().string() + ":/usr/bin:/bin").c_str());
        display.emplace("DISPLAY", nullptr);
        wayland.emplace("WAYLAND_DISPLAY", nullptr);
    }
    std::filesystem::path bin() const { return dir.path() / "bin"; }
    std::filesystem::path record() const { return dir.path() / "args"; }

    // A tool that writes one argument per line to `record()` and prints `output`.
    void tool(const std::string& name, const std::string& output, int status = 0) {
        const auto p = bin() / name;
        std::ofstream(p) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << record().string()
                         << ".tmp' && mv '" << record().string() << ".tmp' '" << record().string() << "'\n"
                         << "printf '%s' '" << output << "'\nexit " << status << "\n";
        ::chmod(p.c_str(), 0755);
    }
    // The recorded arguments, waiting for a tool that was not waited for.
    std::string recorded() const {
        for (int i = 0; i < 500 && !std::filesystem::exists(record()); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        std::ifstream in(record());
        return {std::istreambuf_iterator<char>(in), {}};
    }

    test::TempDir dir;
    std::optional<test::ScopedEnv> path_env, display, wayland;
};

TEST_F(DesktopTools, clipboard_reads_file_uris_from_xclip) {
    tool("xclip", "# copied\r\nfile:///home/me/a%20b.txt\r\nhttps://example.com/x\r\nfile://localhost/tmp/c\r\n"
                  "file://otherhost/d\r\nfile:///tmp/%E4%B8%AD\r\n");
    EXPECT_TRUE(clipboard_file_util::read_clipboard_local_paths().empty());  // no display: not asked

    test::ScopedEnv d("DISPLAY", ":99");
    EXPECT_EQ(clipboard_file_util::read_clipboard_local_paths(),
              (std::vector<std::string>{"/home/me/a b.txt", "/tmp/c", "/tmp/\u4e2d"}));
    EXPECT_EQ(recorded(), "-selection\nclipboard\n-o\n-t\ntext/uri-list\n");
}

TEST_F(DesktopTools, clipboard_prefers_wl_paste_under_wayland) {
    tool("wl-paste", "file:///w");
    tool("xclip", "file:///x");
    test::ScopedEnv d("DISPLAY", ":99"), w("WAYLAND_DISPLAY", "wayland-0");
    EXPECT_EQ(clipboard_file_util::read_clipboard_local_paths(), std::vector<std::string>{"/w"});
}

TEST_F(DesktopTools, clipboard_is_empty_when_the_tool_is_missing_or_fails) {
    test::ScopedEnv d("DISPLAY", ":99");
    EXPECT_TRUE(clipboard_file_util::read_clipboard_local_paths().empty());
    tool("xclip", "file:///x", 1);
    EXPECT_TRUE(clipboard_file_util::read_clipboard_local_paths().empty());
}

TEST_F(DesktopTools, open_passes_the_absolute_path_as_one_argument) {
    tool("xdg-open", "");
    const auto file = dir.path() / "-rf; echo $(id) 'x'.txt";
    std::ofstream(file) << "x";
    file_open_util::open_local_file(file.string(), false);
    EXPECT_EQ(recorded(), file.string() + "\n");
}

TEST_F(DesktopTools, open_of_a_missing_file_fails_without_asking_the_desktop) {
    tool("xdg-open", "");
    const auto missing = (dir.path() / "missing").string();
    try {
        file_open_util::open_local_file(missing, false);
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.detailed(), "open_path: cannot access " + missing + ": No such file or directory");
    }
    try {
        file_open_util::open_local_file(missing, true);
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_TRUE(e.detailed().starts_with("open_path fallback: ")) << e.detailed();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(std::filesystem::exists(record()));
}

TEST_F(DesktopTools, open_without_an_opener_is_an_error) {
    path_env.emplace("PATH", bin().c_str());
    const auto file = dir.path() / "f";
    std::ofstream(file) << "x";
    try {
        file_open_util::open_local_file(file.string(), false);
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_EQ(e.detailed(), "open_path: cannot start xdg-open: No such file or directory");
    }
}

TEST_F(DesktopTools, reveal_opens_the_containing_folder) {
    tool("xdg-open", "");
    std::filesystem::create_directories(dir.path() / "sub");
    std::ofstream(dir.path() / "sub" / "f.txt") << "x";
    file_open_util::reveal_local_file((dir.path() / "sub" / ".." / "sub" / "f.txt").string());
    EXPECT_EQ(recorded(), std::filesystem::canonical(dir.path() / "sub").string() + "\n");
    try {
        file_open_util::reveal_local_file((dir.path() / "nope").string());
        FAIL() << "no error";
    } catch (const Error& e) {
        EXPECT_TRUE(e.detailed().starts_with("reveal_item_in_dir: ")) << e.detailed();
    }
}

}  // namespace
}  // namespace velmora
