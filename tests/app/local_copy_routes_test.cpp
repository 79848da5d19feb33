// Copying picked files into a local folder through "/system/copy_local_into"
// on the running server: paths and file addresses, modes, and the order in
// which the checks refuse.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "account_fixture.hpp"
#include "core/temp_dir.hpp"

namespace velmora::test {
namespace local_copy_routes_test {

namespace fs = std::filesystem;

// Posts copy requests to the running server and then looks at the destination folder directly,
// comparing names, contents and permission bits. Each test works in a temporary directory with one
// folder to copy from and one to copy into, which the server reaches by absolute path. The
// answer's JSON says whether a request was refused, and the folder shows what was copied before
// that, since a request that fails midway keeps its earlier files.
class LocalCopyRoutes : public AccountRoutes {
protected:
    void SetUp() override {
        AccountRoutes::SetUp();
        src = files.path() / "s";
        dest = files.path() / "d";
        fs::create_directories(src);
        fs::create_directories(dest);
    }
    // Returns the parsed body and drops the HTTP status, because these refusals are told apart by
    // the code inside the envelope. A test that needs the status uses call() itself.
    json copy(const json& body) { return json::parse(call("POST", "/system/copy_local_into", body.dump()).body); }
    // The mode is set by chmod after writing, because the mode of a newly created file is cut down
    // by the umask. The stream is a temporary, so the file is already closed by then.
    static void put(const fs::path& p, const std::string& text, mode_t mode = 0644) {
        std::ofstream(p, std::ios::binary) << text;
        ::chmod(p.c_str(), mode);
    }
    static std::string text_of(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    std::vector<std::string> copied() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dest)) out.push_back(e.path().filename().string());
        // A directory iterator gives entries in no set order, so the names are sorted to compare
        // with a fixed list.
        std::sort(out.begin(), out.end());
        return out;
    }
    TempDir files;
    fs::path src, dest;
};

TEST_F(LocalCopyRoutes, paths_and_file_addresses_land_under_their_names_with_their_modes) {
    // Neither mode is the helper's default 0644, so a copy that lost the source's mode would show.
    put(src / "a.txt", "alpha", 0750);
    put(src / "b c.txt", "beta", 0600);
    // One source is a plain path with blanks around it, which are trimmed; the other is a file
    // address, whose %20 must be decoded to reach "b c.txt".
    auto got = copy({{"destDir", dest.string()},
                     {"sources", {" " + (src / "a.txt").string() + " ", "file://" + src.string() + "/b%20c.txt"}}});
    EXPECT_EQ(got, (json{{"code", 200}, {"message", "OK"}, {"data", nullptr}}));
    EXPECT_EQ(copied(), (std::vector<std::string>{"a.txt", "b c.txt"}));
    EXPECT_EQ(text_of(dest / "a.txt"), "alpha");
    EXPECT_EQ(text_of(dest / "b c.txt"), "beta");
    struct stat st {};
    ::stat((dest / "a.txt").c_str(), &st);
    // The mask drops the file type bits that st_mode also holds, leaving the permissions to
    // compare.
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    ::stat((dest / "b c.txt").c_str(), &st);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // localhost is this machine too.
    put(src / "c.txt", "gamma");
    EXPECT_EQ(copy({{"destDir", dest.string()}, {"sources", {"file://localhost" + src.string() + "/c.txt"}}})["code"], 200);
    EXPECT_EQ(text_of(dest / "c.txt"), "gamma");
}

TEST_F(LocalCopyRoutes, refusals_come_in_order_and_keep_what_was_copied_before) {
    put(src / "one.txt", "1");
    put(src / "two.txt", "2");
    put(src / "three.txt", "3");
    // Its text differs from the source's "2", so an overwrite could not pass unnoticed.
    put(dest / "two.txt", "already");
    put(files.path() / "plain", "x");
    // The blanks stay in the expected message: the lookup trims the source, but the refusal quotes
    // it as it was sent.
    const auto missing = " " + (src / "nope.txt").string() + " ";
    struct Case {
        json body;
        json answer;
    };
    const auto fail = [](const std::string& message) { return json{{"code", 500}, {"message", message}}; };
    // The first two bodies are wrong twice, with a bad destination and an empty source list, and
    // the destination is what gets answered. A missing destination has its own code, 40090, with a
    // null message; the other refusals here are code 500 with a text.
    const std::vector<Case> cases = {
        {{{"destDir", (files.path() / "none").string()}, {"sources", json::array()}}, {{"code", 40090}, {"message", nullptr}}},
        {{{"destDir", (files.path() / "plain").string()}, {"sources", json::array()}},
         fail("copy destination is not a directory: " + (files.path() / "plain").string())},
        {{{"destDir", dest.string()}, {"sources", json::array()}}, fail("copy sources is empty")},
        {{{"destDir", dest.string()}, {"sources", {"   "}}}, fail("copy source path is empty")},
        {{{"destDir", dest.string()}, {"sources", {src.string()}}}, fail("directory import is not supported: " + src.string())},
        {{{"destDir", dest.string()}, {"sources", {missing}}}, fail("copy source not found: " + missing)},
        {{{"destDir", dest.string()}, {"sources", {"file://other/x"}}}, fail("source file url is not a local path: file://other/x")},
        {{{"destDir", dest.string()}, {"sources", {(src / "two.txt").string()}}},
         fail("target already exists: " + (dest / "two.txt").string())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body.dump());
        EXPECT_EQ(copy(c.body), c.answer);
    }
    // Eight refusals later the folder still holds just the file put there by the test.
    EXPECT_EQ(copied(), std::vector<std::string>{"two.txt"});
    EXPECT_EQ(text_of(dest / "two.txt"), "already");

    // The second of three exists: the first stays copied, the third is not tried.
    auto got = copy({{"destDir", dest.string()},
                     {"sources", {(src / "one.txt").string(), (src / "two.txt").string(), (src / "three.txt").string()}}});
    EXPECT_EQ(got["message"], "target already exists: " + (dest / "two.txt").string());
    EXPECT_EQ(copied(), (std::vector<std::string>{"one.txt", "two.txt"}));
    // The same name twice in one request.
    fs::remove(dest / "one.txt");
    // The earlier copy of one.txt was removed, so the first source succeeds and creates the very
    // target that the second one then runs into.
    got = copy({{"destDir", dest.string()}, {"sources", {(src / "one.txt").string(), (src / "one.txt").string()}}});
    EXPECT_EQ(got["message"], "target already exists: " + (dest / "one.txt").string());
    EXPECT_EQ(text_of(dest / "one.txt"), "1");
    // With "sources" left out the body does not decode, so this is refused with HTTP 422 and not
    // through the envelope.
    EXPECT_EQ(call("POST", "/system/copy_local_into", R"({"destDir":"/tmp/d"})").status, 422u);
}

}  // namespace
}  // namespace velmora::test
