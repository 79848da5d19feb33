#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/temp_dir.hpp"
#include "platform/open_here/open_here.hpp"
#include "support/log_capture.hpp"

namespace velmora {
namespace open_here_test {

namespace fs = std::filesystem;

struct OpenHereTest : testing::Test {
    test::TempDir tmp;
    fs::path root = fs::canonical(tmp.path());
    void SetUp() override {
        fs::create_directories(root / "a b");
        std::ofstream(root / "a b" / "note.txt") << "x";
    }
    // What `args` adds to the queue.
    std::vector<std::string> queued_by(const std::vector<std::string>& args) {
        auto before = OpenHere::snapshot().size();
        OpenHere::ingest_open_args(args);
        auto after = OpenHere::snapshot();
        std::vector<std::string> out;
        for (auto i = before; i < after.size(); ++i) out.push_back(after[i].first);
        return out;
    }
};

TEST_F(OpenHereTest, picks_folder_requests_out_of_argument_lists) {
    auto dir = (root / "a b").string();
    auto file = (root / "a b" / "note.txt").string();
    auto exe = fs::canonical("/proc/self/exe").string();
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> queued;
    };
    const Case cases[] = {
        {{"--open-here", dir}, {dir}},                       // explicit
        {{"--open-here=" + file}, {dir}},                    // explicit with "=", a file stands for its folder
        {{dir}, {dir}},                                      // a bare folder
        {{(root / "a b" / ".." / "a b").string()}, {dir}},   // canonical form
        {{"file://" + root.string() + "/a%20b"}, {dir}},     // a file URL
        {{"file://elsewhere" + root.string()}, {}},          // another host
        {{exe}, {}},                                         // never the program itself
        {{"--verbose", "velmora://login?token=t", (root / "missing").string()}, {}},
        {{"--open-here", "--verbose"}, {}},                  // the flag takes the next argument, which is no folder
        {{"--open-here"}, {}},                               // bare flag at the end
        {{exe, "--open-here", dir, file}, {dir, dir}},       // a second launch's whole list
    };
    for (const auto& c : cases) EXPECT_EQ(queued_by(c.args), c.queued) << c.args.front();
}

TEST_F(OpenHereTest, a_link_given_as_the_folder_is_logged_without_its_query) {
    test::LogCapture log;
    EXPECT_TRUE(queued_by({"--open-here", "velmora://login?token=s3cret-token#x"}).empty());
    EXPECT_TRUE(queued_by({"--open-here=VELMORA://login?token=s3cret-token"}).empty());
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("s3cret-token"), std::string::npos) << line;
    EXPECT_EQ(log.count("[open-here] path is not a directory: velmora://login"), 1u);
    EXPECT_EQ(log.count("[open-here] path is not a directory: VELMORA://login"), 1u);
}

TEST_F(OpenHereTest, sequence_numbers_grow_and_the_queue_keeps_its_history) {
    OpenHere::push("/x");
    OpenHere::push("/y");
    auto all = OpenHere::snapshot();
    ASSERT_GE(all.size(), 2u);
    auto a = all[all.size() - 2], b = all.back();
    EXPECT_EQ(a.first, "/x");
    EXPECT_EQ(b.first, "/y");
    EXPECT_EQ(b.second, a.second + 1);
    EXPECT_EQ(OpenHere::snapshot().size(), all.size());
}

TEST_F(OpenHereTest, menu_entry_of_one_language_at_a_time) {
    test::ScopedEnv home("HOME", root.c_str());
    OpenHere::register_menu(OpenHere::label_for(1));
    auto english = OpenHere::entry_path(root, "Open in Velmora");
    ASSERT_TRUE(fs::exists(english));
    std::ifstream in(english);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(text.find("Name=Open in Velmora\n"), std::string::npos);
    EXPECT_NE(text.find("\" --open-here %f\n"), std::string::npos);

    OpenHere::sync_menu(true, 2);
    EXPECT_FALSE(fs::exists(english));
    EXPECT_TRUE(fs::exists(OpenHere::entry_path(root, "Velmora で開く")));
    EXPECT_EQ(OpenHere::label_for(12), "Open in Velmora");
    OpenHere::sync_menu(false, 2);
    EXPECT_FALSE(fs::exists(OpenHere::entry_path(root, "Velmora で開く")));

    test::ScopedEnv no_home("HOME", nullptr);
    try {
        OpenHere::unregister_os();
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "HOME is not set");
    }
}

}  // namespace
}  // namespace velmora
