#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/error.hpp"
#include "remote/rdp/channel/clipboard_bridge.hpp"

namespace velmora::rdp::clipboard_bridge {
namespace clipboard_bridge_test {

namespace fs = std::filesystem;

// The local clipboard, in memory.
class MemoryClipboard : public ClipboardAccess {
public:
    void set_text(const std::string& t) override { text = t; }
    void set_html(const std::string& h) override { html = h; }
    void set_image(ByteView e) override { image.assign(e.begin(), e.end()); }
    void set_files(const std::vector<std::string>& p) override { files = p; }
    std::string text, html;
    Bytes image;
    std::vector<std::string> files;
};

class Bridge : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/velmora-clip-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        base = tmpl;
        ::setenv("VELMORA_DATA_DIR", (base / "data").c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("VELMORA_DATA_DIR");
        fs::remove_all(base);
    }
    static void write(const fs::path& p, std::string_view data) { std::ofstream(p, std::ios::binary) << data; }
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    fs::path base;
    MemoryClipboard clipboard;
};

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST_F(Bridge, LineEndsBothWays) {
    const struct {
        std::string in, out;
    } remote[] = {{"a\r\nb\rc\n", "a\nb\nc\n"}, {"\r\r\n", "\n\n"}};
    for (const auto& c : remote) {
        write_text(clipboard, c.in);
        EXPECT_EQ(clipboard.text, c.out);
    }
    const struct {
        std::string in, out;
    } local[] = {{"a\nb", "a\r\nb"}, {"a\r\nb", "a\r\nb"}, {"a\rb", "a\r\nb"}};
    for (const auto& c : local) EXPECT_EQ(from_snapshot({c.in, "", {}, std::nullopt}).text, c.out);
}

TEST_F(Bridge, RemoteFilesStagedPrivatelyPerPaste) {
    std::vector<cliprdr::RemoteFile> files = {
        {"dir", {}, 0, true, true},
        {"dir\\f.txt", bytes_of("hello"), 5, false, true},
        {"dir/sub/g.txt", bytes_of("x"), 1, false, true},
    };
    fs::path first = write_remote_files(clipboard, files);
    ASSERT_EQ(clipboard.files, (std::vector<std::string>{(first / "dir").string()}));
    EXPECT_EQ(read(first / "dir" / "f.txt"), "hello");
    EXPECT_EQ(read(first / "dir" / "sub" / "g.txt"), "x");
    fs::path staging = base / "data" / "rdp" / "clip";
    EXPECT_EQ(first.parent_path(), staging);
    struct stat s {};
    ASSERT_EQ(::stat(staging.c_str(), &s), 0);
    EXPECT_EQ(s.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(first.c_str(), &s), 0);
    EXPECT_EQ(s.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((first / "dir" / "sub").c_str(), &s), 0);
    EXPECT_EQ(s.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((first / "dir" / "f.txt").c_str(), &s), 0);
    EXPECT_EQ(s.st_mode & 0777, 0600u);

    // A refused paste leaves the clipboard and the earlier paste alone.
    for (std::string bad : {"..\\x", "a\\\\b", "", "./x", "a\\", "a/../../x"}) {
        try {
            write_remote_files(clipboard, {{"ok.txt", bytes_of("1"), 1, false, true}, {bad, bytes_of("2"), 1, false, true}});
            ADD_FAILURE() << bad << " accepted";
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), "invalid cliprdr file name: " + bad);
        }
        EXPECT_EQ(clipboard.files, (std::vector<std::string>{(first / "dir").string()})) << bad;
        EXPECT_EQ(read(first / "dir" / "f.txt"), "hello") << bad;
    }
    EXPECT_FALSE(fs::exists(base / "x"));
    EXPECT_EQ(std::distance(fs::directory_iterator(staging), fs::directory_iterator()), 1);

    // The next paste replaces the earlier one only once it is on the clipboard.
    fs::path second = write_remote_files(clipboard, {{"n.txt", bytes_of("new"), 3, false, true}});
    EXPECT_NE(second, first);
    EXPECT_EQ(clipboard.files, (std::vector<std::string>{(second / "n.txt").string()}));
    EXPECT_FALSE(fs::exists(first));
}

TEST_F(Bridge, SnapshotWalk) {
    fs::path docs = base / "docs";
    fs::create_directories(docs / "sub");
    write(docs / "sub" / "b.txt", "bee");
    auto out = from_snapshot({"", "<b>x</b>", {"file://" + docs.string(), "  ", "/"}, std::nullopt});
    std::vector<std::string> names;
    for (const auto& f : out.files) names.push_back(f.name);
    EXPECT_EQ(names, (std::vector<std::string>{"docs", "docs\\sub", "docs\\sub\\b.txt"}));
    EXPECT_TRUE(out.files[0].is_directory);
    EXPECT_EQ(out.files[2].size, 3u);
    EXPECT_EQ(out.html, "<b>x</b>");

    // 1.5 s after the epoch: the half second is dropped. Before 1970: left out with its content.
    struct timespec times[2] = {{1, 500000000}, {1, 500000000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (docs / "sub" / "b.txt").c_str(), times, 0), 0);
    out = from_snapshot({"", "", {docs.string()}, std::nullopt});
    EXPECT_EQ(out.files.back().last_write_time, 116444736010000000ull);
    struct timespec old[2] = {{-10, 0}, {-10, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (docs / "sub").c_str(), old, 0), 0);
    EXPECT_EQ(from_snapshot({"", "", {docs.string()}, std::nullopt}).files.size(), 1u);

    // A link back up is cut off; depth and count are bounded.
    fs::path loop = base / "loop";
    fs::create_directories(loop);
    fs::create_directory_symlink(loop, loop / "again");
    out = from_snapshot({"", "", {loop.string()}, std::nullopt});
    EXPECT_EQ(out.files.size(), 1u);
    fs::path deep = base / "deep";
    fs::path at = deep;
    for (int i = 0; i < 40; ++i) at /= "d";
    fs::create_directories(at);
    EXPECT_EQ(from_snapshot({"", "", {deep.string()}, std::nullopt}).files.size(), std::size_t(kMaxWalkDepth) + 1);
    fs::path wide = base / "wide";
    fs::create_directories(wide);
    for (int i = 0; i < 10050; ++i) std::ofstream(wide / std::to_string(i));
    EXPECT_EQ(from_snapshot({"", "", {wide.string()}, std::nullopt}).files.size(), kMaxWalkEntries);
}

TEST_F(Bridge, FileRanges) {
    fs::path f = base / "f.bin";
    std::string data(50, 'z');
    data[10] = 'a';
    write(f, data);
    const struct {
        const char* what;
        cliprdr::FileContentsRequest req;
        std::size_t size;
    } cases[] = {
        {"100 at 10 of 50", {0, 10, 1, 100, false}, 40},
        {"past the end", {0, 60, 1, 5, false}, 0},
        {"zero count", {0, 0, 1, 0, false}, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(read_file_range(f.string(), c.req).size(), c.size) << c.what;
    EXPECT_EQ(read_file_range(f.string(), {0, 10, 1, 1, false}), Bytes{'a'});
    EXPECT_EQ(read_file_range(f.string(), {0, 99, 1, 3, true}), (Bytes{50, 0, 0, 0, 0, 0, 0, 0}));
    try {
        read_file_range((base / "missing").string(), {0, 0, 1, 1, false});
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "failed to read file metadata " + (base / "missing").string() + ": No such file or directory");
    }
}

TEST_F(Bridge, Images) {
    Bytes png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0};
    write_image(clipboard, png);
    EXPECT_EQ(clipboard.image, png);
    EXPECT_THROW(write_image(clipboard, Bytes{1, 2, 3}), Error);
    write_html(clipboard, "<p>x</p>");
    EXPECT_EQ(clipboard.html, "<p>x</p>");
}

}  // namespace
}  // namespace velmora::rdp::clipboard_bridge
