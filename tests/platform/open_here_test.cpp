#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/temp_dir.hpp"
#include "platform/open_here/open_here.hpp"

namespace velmora {
namespace {

namespace fs = std::filesystem;

struct OpenHereTest : testing::Test {
    test::TempDir tmp;
    fs::path root = tmp.path();
    void SetUp() override {
        fs::create_directories(root / "a b");
        std::ofstream(root / "a b" / "note.txt") << "x";
        OpenHere::take_pending();
    }
};

TEST_F(OpenHereTest, PicksFolderRequestsOutOfArgumentLists) {
    auto dir = (root / "a b").string();
    auto file = (root / "a b" / "note.txt").string();
    auto exe = fs::read_symlink("/proc/self/exe").string();
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> queued;
    };
    const Case cases[] = {
        {{"--open-here", dir}, {dir}},                       // explicit, once
        {{"--open-here=" + dir}, {dir}},                     // explicit with "="
        {{dir}, {dir}},                                      // a folder
        {{file}, {dir}},                                     // a file stands for its folder
        {{"file://" + root.string() + "/a%20b"}, {dir}},     // a file URL
        {{exe}, {}},                                         // never the program itself
        {{"--verbose", "velmora://login?token=t", (root / "missing").string()}, {}},
        {{"--open-here"}, {}},                               // bare flag at the end: ignored
        {{exe, "--open-here", dir, file}, {dir, dir}},       // a second launch's whole list
    };
    for (auto& c : cases) {
        OpenHere::ingest_open_args(c.args);
        std::vector<std::string> got;
        for (auto& p : OpenHere::take_pending()) got.push_back(p.string());
        EXPECT_EQ(got, c.queued) << c.args.front();
    }
}

}  // namespace
}  // namespace velmora
