// The local text editor's routes on the running server: real files in a
// temporary folder, their modes, links and sizes at the limit.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "api_fixture.hpp"

namespace velmora::test {
namespace file_edit_routes_test {

using nlohmann::json;
namespace fs = std::filesystem;

// Tests act through the HTTP routes but check the result on disk with their own helpers, so a
// fault in the read route cannot hide one in the write route. Everything a test makes lives under
// root, inside the fixture's own folder.
class FileEditRoutes : public ApiServerTest {
protected:
    void SetUp() override {
        ApiServerTest::SetUp();
        ready();
        root = dir / "files";
        fs::create_directories(root);
    }
    // Gives the JSON envelope, where a refused request shows as a code inside the body. Tests that
    // need the HTTP status itself use call instead.
    json post(const std::string& route, const json& body) { return envelope("POST", "/file_edit/" + route, body.dump()); }
    // The stream is a temporary, so the file is flushed and closed at the end of the statement and
    // the server can read it at once.
    static void put(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
    static std::string text_of(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    static mode_t mode_of(const fs::path& p) {
        struct stat st {};
        ::stat(p.c_str(), &st);
        // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits:
        // 0100640 becomes 0640.
        return st.st_mode & 07777;
    }
    // The folder's entries, so that a left-over temporary file shows.
    std::vector<std::string> entries() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(root)) out.push_back(e.path().filename().string());
        // Directory iteration has no fixed order, so the names are sorted before they are
        // compared. Names that start with a dot are listed as well.
        std::sort(out.begin(), out.end());
        return out;
    }
    fs::path root;
};

TEST_F(FileEditRoutes, reads_give_the_path_as_sent_and_refuse_what_the_editor_cannot_open) {
    // The trailing space belongs to the name. Were the path trimmed, the route would look for
    // "notes.txt", which does not exist.
    const auto spaced = root / "notes.txt ";
    put(spaced, "héllo\n");
    auto got = post("read", {{"path", spaced.string()}});
    ASSERT_EQ(got["code"], 200) << got;
    EXPECT_EQ(got["data"], (json{{"path", spaced.string()}, {"name", "notes.txt "}, {"content", "héllo\n"}}));

    const std::size_t limit = 2 * 1024 * 1024;
    put(root / "full.txt", std::string(limit, 'a'));
    // One byte over the 2097152 that full.txt has, so the two files pin the limit as inclusive.
    put(root / "over.txt", std::string(limit + 1, 'a'));
    put(root / "bin.txt", "ok \xff\xfe");
    fs::create_symlink(root / "notes.txt ", root / "link.txt");
    fs::create_directory(root / "folder");
    got = post("read", {{"path", (root / "full.txt").string()}});
    EXPECT_EQ(got["data"]["content"].get<std::string>().size(), limit);
    got = post("read", {{"path", (root / "link.txt").string()}});
    // A link is read through to its target's content but keeps its own name in the answer.
    EXPECT_EQ(got["data"]["name"], "link.txt");
    EXPECT_EQ(got["data"]["content"], "héllo\n");

    struct Case {
        std::string path, message;
    };
    const std::vector<Case> cases = {
        {(root / "over.txt").string(), "file exceeds 2 MB and cannot be opened: " + (root / "over.txt").string()},
        {(root / "bin.txt").string(), "file is not UTF-8 text and cannot be opened: " + (root / "bin.txt").string()},
        {(root / "folder").string(), "not a file: " + (root / "folder").string()},
        {(root / "missing.txt").string(), "file not found: " + (root / "missing.txt").string()},
        {"  ", "file path is empty"},
        {"notes.txt", "path must be absolute: notes.txt"},
        {" " + (root / "full.txt").string(), "path must be absolute:  " + (root / "full.txt").string()},
    };
    // The last case has a space before the slash, so the path counts as relative. Its message
    // holds two spaces in a row, one from the message and one from the path.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        got = post("read", {{"path", c.path}});
        EXPECT_EQ(got["code"], 500);
        EXPECT_EQ(got["message"], c.message);
    }
    // A path of the wrong JSON type is refused by HTTP status 422, not by a code 500 in the
    // envelope.
    EXPECT_EQ(call("POST", "/file_edit/read", R"({"path":5})").status, 422u);
    // The whole limit cannot come back: its JSON body is over the body limit.
    auto back = call("POST", "/file_edit/write", json{{"path", (root / "full.txt").string()}, {"content", std::string(limit, 'a')}}.dump());
    EXPECT_EQ(back.status, 413u);
}

TEST_F(FileEditRoutes, writes_replace_the_file_in_one_step_and_keep_its_mode) {
    const auto notes = root / "notes.txt";
    put(notes, "old");
    ::chmod(notes.c_str(), 0640);
    const json ok{{"code", 200}, {"message", "OK"}, {"data", nullptr}};
    EXPECT_EQ(post("write", {{"path", notes.string()}, {"content", "new text"}}), ok);
    EXPECT_EQ(text_of(notes), "new text");
    // The content comes in through a new file, so the old mode has to be carried over to it.
    EXPECT_EQ(mode_of(notes), 0640u);
    EXPECT_EQ(entries(), std::vector<std::string>{"notes.txt"});
    // "create" on a file that exists still replaces it, and empty content is valid.
    EXPECT_EQ(post("write", {{"path", notes.string()}, {"content", ""}, {"create", true}}), ok);
    EXPECT_EQ(text_of(notes), "");
    EXPECT_EQ(mode_of(notes), 0640u);

    // Missing without "create": nothing made. With it: the folders too.
    const auto deep = root / "a" / "b" / "new.txt";
    auto got = post("write", {{"path", deep.string()}, {"content", "x"}});
    EXPECT_EQ(got["message"], "file not found: " + deep.string());
    // Looks at the topmost folder, so that a parent made before the refusal would show too.
    EXPECT_FALSE(fs::exists(root / "a"));
    EXPECT_EQ(post("write", {{"path", deep.string()}, {"content", "x"}, {"create", true}}), ok);
    EXPECT_EQ(text_of(deep), "x");
    got = post("write", {{"path", (root / "a").string()}, {"content", "x"}, {"create", true}});
    EXPECT_EQ(got["message"], "not a file: " + (root / "a").string());
    EXPECT_EQ(call("POST", "/file_edit/write", R"({"path":"/x"})").status, 422u);

    // A link is replaced by a file; its target stays as it was.
    put(root / "target.txt", "kept");
    fs::create_symlink(root / "target.txt", root / "via.txt");
    EXPECT_EQ(post("write", {{"path", (root / "via.txt").string()}, {"content", "mine"}}), ok);
    EXPECT_FALSE(fs::is_symlink(root / "via.txt"));
    EXPECT_EQ(text_of(root / "target.txt"), "kept");
}

TEST_F(FileEditRoutes, writes_at_once_leave_one_whole_text) {
    const auto notes = root / "notes.txt";
    put(notes, "start");
    const std::string a(300000, 'a'), b(300000, 'b');
    std::vector<std::thread> writers;
    // Sized before the threads start: each writes its own element, so no lock is needed and
    // nothing reallocates under them.
    std::vector<json> answers(8);
    for (int i = 0; i < 8; ++i) {
        writers.emplace_back([&, i] {
            answers[static_cast<std::size_t>(i)] = json::parse(
                call("POST", "/file_edit/write", json{{"path", notes.string()}, {"content", i % 2 ? a : b}}.dump()).body);
        });
    }
    for (auto& t : writers) t.join();
    for (const auto& got : answers) EXPECT_EQ(got["code"], 200) << got;
    const auto text = text_of(notes);
    // Each text is a single repeated letter, so a mix or a cut of the two writes equals neither.
    EXPECT_TRUE(text == a || text == b);
    EXPECT_EQ(entries(), std::vector<std::string>{"notes.txt"});
}

TEST_F(FileEditRoutes, a_failed_replace_leaves_the_target_as_it_was) {
    // A folder where the temporary file would go: the write cannot start.
    const auto notes = root / "notes.txt";
    put(notes, "old");
    // Has to match the name the server gives its temporary file, for process 1234
    // ".notes.txt.1234.velmix-tmp". The server runs in this process, so getpid fits.
    const auto blocker = root / (".notes.txt." + std::to_string(::getpid()) + ".velmix-tmp");
    fs::create_directory(blocker);
    auto got = post("write", {{"path", notes.string()}, {"content", "new"}});
    EXPECT_EQ(got["code"], 500);
    EXPECT_TRUE(got["message"].get<std::string>().starts_with("write temp file \"" + blocker.string() + "\"")) << got;
    EXPECT_EQ(text_of(notes), "old");
    // The failed write must not clear away an entry that it did not make.
    EXPECT_TRUE(fs::is_directory(blocker));
    // A stale temporary file of an interrupted write is no obstacle.
    fs::remove(blocker);
    put(blocker, "stale");
    EXPECT_EQ(post("write", {{"path", notes.string()}, {"content", "new"}})["code"], 200);
    EXPECT_EQ(text_of(notes), "new");
    EXPECT_EQ(entries(), std::vector<std::string>{"notes.txt"});
}

}  // namespace
}  // namespace velmora::test
