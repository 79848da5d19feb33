#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "remote/rdp/channel/drive.hpp"

namespace velmora::rdp::drive {
namespace drive_test {

namespace fs = std::filesystem;

void put32(Bytes& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(std::uint8_t(v >> (8 * i)));
}
void put64(Bytes& b, std::uint64_t v) {
    put32(b, std::uint32_t(v));
    put32(b, std::uint32_t(v >> 32));
}
template <typename Buffer>
std::uint32_t get32(const Buffer& b, std::size_t at) {
    return b.at(at) | b.at(at + 1) << 8 | b.at(at + 2) << 16 | std::uint32_t(b.at(at + 3)) << 24;
}
Bytes utf16(std::string_view s) { return encode_utf16(s); }

// A shared folder "share" beside a folder "outside" in a fresh temporary folder.
class Drive : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/velmora-drive-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        base = tmpl;
        share = base / "share";
        outside = base / "outside";
        fs::create_directories(share / "docs" / "sub");
        fs::create_directories(outside);
        write(share / "docs" / "sub" / "b.txt", "hello");
        write(outside / "secret.txt", "secret");
        st.emplace(share);
    }
    void TearDown() override { fs::remove_all(base); }

    static void write(const fs::path& p, std::string_view data) {
        std::ofstream(p, std::ios::binary) << data;
    }

    DriveReply request(std::uint32_t major, std::uint32_t file_id, const Bytes& data, std::uint32_t minor = 0) {
        rdpdr::DeviceIoRequest r{1, file_id, 7, major, minor, data};
        return handle(*st, r);
    }
    DriveReply create(std::string_view path, std::uint32_t disposition, std::uint32_t access = 0x80000000,
                      std::uint32_t options = 0) {
        Bytes d;
        put32(d, access);
        put64(d, 0);
        put32(d, 0);
        put32(d, 0);
        put32(d, disposition);
        put32(d, options);
        Bytes name = utf16(path);
        name.push_back(0);
        name.push_back(0);
        put32(d, std::uint32_t(name.size()));
        d.insert(d.end(), name.begin(), name.end());
        return request(0, 0, d);
    }
    std::uint32_t open_id(std::string_view path, std::uint32_t disposition = 1, std::uint32_t access = 0x80000000,
                          std::uint32_t options = 0) {
        auto r = create(path, disposition, access, options);
        EXPECT_EQ(r.status, STATUS_SUCCESS) << path;
        return get32(r.body, 0);
    }
    DriveReply read(std::uint32_t id, std::uint32_t length, std::uint64_t offset) {
        Bytes d;
        put32(d, length);
        put64(d, offset);
        d.resize(d.size() + 20, 0);
        return request(3, id, d);
    }
    DriveReply set_info(std::uint32_t id, std::uint32_t cls, const Bytes& buffer) {
        Bytes d;
        put32(d, cls);
        put32(d, std::uint32_t(buffer.size()));
        d.resize(d.size() + 24, 0);
        d.insert(d.end(), buffer.begin(), buffer.end());
        return request(6, id, d);
    }
    DriveReply rename(std::uint32_t id, std::string_view target, bool replace = false) {
        Bytes b{std::uint8_t(replace), 0};
        Bytes name = utf16(target);
        put32(b, std::uint32_t(name.size()));
        b.insert(b.end(), name.begin(), name.end());
        return set_info(id, 10, b);
    }
    DriveReply query_dir(std::uint32_t id, std::uint32_t cls, std::string_view path, bool initial = true) {
        Bytes d;
        put32(d, cls);
        d.push_back(initial ? 1 : 0);
        Bytes name = utf16(path);
        put32(d, std::uint32_t(name.size()));
        d.resize(d.size() + 23, 0);
        d.insert(d.end(), name.begin(), name.end());
        return request(12, id, d, 1);
    }
    DriveReply close(std::uint32_t id) { return request(2, id, {}); }

    fs::path base, share, outside;
    std::optional<DriveState> st;
};

TEST_F(Drive, CreateReadAndWrite) {
    std::uint32_t id = open_id("\\docs\\sub\\b.txt");
    auto r = read(id, 100, 1);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(get32(r.body, 0), 4u);
    EXPECT_EQ(std::string(r.body.begin() + 4, r.body.end()), "ello");

    // Write access with FILE_OVERWRITE_IF replaces; information 3.
    auto w = create("docs/new.txt", 5, 0x40000000);
    EXPECT_EQ(w.status, STATUS_SUCCESS);
    EXPECT_EQ(w.body.at(4), 3);
    Bytes d;
    put32(d, 3);
    put64(d, 0);
    d.resize(d.size() + 20, 0);
    d.insert(d.end(), {'x', 'y', 'z'});
    EXPECT_EQ(request(4, get32(w.body, 0), d).body, (Bytes{3, 0, 0, 0, 0}));
    std::ifstream in(share / "docs" / "new.txt");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "xyz");

    const struct {
        const char* what;
        std::string path;
        std::uint32_t disposition;
        std::uint32_t status;
    } cases[] = {
        {"missing with FILE_OPEN", "nope.txt", 1, STATUS_NO_SUCH_FILE},
        {"existing with FILE_CREATE", "docs\\sub\\b.txt", 2, STATUS_OBJECT_NAME_COLLISION},
        {"parent piece", "..\\outside\\secret.txt", 1, STATUS_ACCESS_DENIED},
        {"parent inside", "docs\\..\\docs\\sub\\b.txt", 1, STATUS_ACCESS_DENIED},
        {"dot piece", "./docs/sub/b.txt", 1, STATUS_SUCCESS},
        {"empty is the root", "", 1, STATUS_SUCCESS},
    };
    for (const auto& c : cases) EXPECT_EQ(create(c.path, c.disposition).status, c.status) << c.what;
    EXPECT_FALSE(fs::exists(share / "nope.txt"));
}

TEST_F(Drive, ReadOnlyCreateMakesTheFileReadOnly) {
    auto r = create("made.txt", 3);  // FILE_OPEN_IF without write access
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.body.at(4), 1);
    EXPECT_TRUE(fs::exists(share / "made.txt"));
    Bytes d;
    put32(d, 1);
    put64(d, 0);
    d.resize(d.size() + 20, 0);
    d.push_back('x');
    rdpdr::DeviceIoRequest w{1, get32(r.body, 0), 1, 4, 0, d};
    auto caught = [&] {
        try {
            handle(*st, w);
        } catch (const RdpProtocolError& e) {
            return e.message;
        }
        return std::string();
    }();
    EXPECT_EQ(caught, "failed to write file: Bad file descriptor");
    EXPECT_EQ(fs::file_size(share / "made.txt"), 0u);
}

TEST_F(Drive, LinksLeavingTheShareAreRefused) {
    fs::create_directory_symlink(outside, share / "escape");
    fs::create_directory_symlink("/etc", share / "etc");
    fs::create_symlink(outside / "secret.txt", share / "secret-link");
    fs::create_directory_symlink(share / "docs", share / "inner");

    for (const char* path : {"escape\\secret.txt", "etc\\passwd", "secret-link", "escape"})
        EXPECT_EQ(create(path, 1).status, STATUS_ACCESS_DENIED) << path;
    // Creating through a link must not make anything outside.
    EXPECT_EQ(create("escape\\planted.txt", 5, 0x40000000).status, STATUS_ACCESS_DENIED);
    EXPECT_EQ(create("escape\\newdir", 3, 0x40000000, 1).status, STATUS_ACCESS_DENIED);
    fs::create_symlink(outside / "dangling.txt", share / "dangling");
    EXPECT_EQ(create("dangling", 3, 0x40000000).status, STATUS_ACCESS_DENIED);
    EXPECT_EQ(create("dangling", 3, 0x40000000, 1).status, STATUS_ACCESS_DENIED);
    EXPECT_FALSE(fs::exists(outside / "dangling.txt"));
    EXPECT_FALSE(fs::exists(outside / "planted.txt"));
    EXPECT_FALSE(fs::exists(outside / "newdir"));
    // A link that stays inside is followed.
    EXPECT_EQ(create("inner\\sub\\b.txt", 1).status, STATUS_SUCCESS);

    std::uint32_t root = open_id("", 1, 0x80000000, 1);
    EXPECT_EQ(query_dir(root, 3, "\\escape\\*").status, STATUS_ACCESS_DENIED);
    EXPECT_EQ(query_dir(root, 3, "\\secret-link").status, STATUS_ACCESS_DENIED);
    EXPECT_EQ(query_dir(root, 3, "\\..").status, STATUS_ACCESS_DENIED);

    std::uint32_t file = open_id("docs\\sub\\b.txt", 1, 0x40000000);
    EXPECT_EQ(rename(file, "escape\\moved.txt").status, STATUS_ACCESS_DENIED);
    EXPECT_EQ(rename(file, "..\\moved.txt").status, STATUS_ACCESS_DENIED);
    EXPECT_TRUE(fs::exists(share / "docs" / "sub" / "b.txt"));
    EXPECT_EQ(rename(file, "docs\\c.txt").status, STATUS_SUCCESS);
    EXPECT_TRUE(fs::exists(share / "docs" / "c.txt"));
}

TEST_F(Drive, DeletesOnlyEmptyFoldersAndNeverTheRoot) {
    std::uint32_t root = open_id("\\", 1, 0x80000000, 1);
    EXPECT_EQ(set_info(root, 13, {1}).status, STATUS_ACCESS_DENIED);
    std::uint32_t root_file = open_id("", 1);
    EXPECT_EQ(set_info(root_file, 13, {1}).status, STATUS_ACCESS_DENIED);
    EXPECT_EQ(rename(root, "elsewhere").status, STATUS_ACCESS_DENIED);
    EXPECT_EQ(close(root).status, STATUS_SUCCESS);
    EXPECT_TRUE(fs::exists(share / "docs" / "sub" / "b.txt"));

    std::uint32_t docs = open_id("docs", 1, 0x80000000, 1);
    EXPECT_EQ(set_info(docs, 13, {1}).status, STATUS_DIRECTORY_NOT_EMPTY);
    EXPECT_EQ(close(docs).status, STATUS_SUCCESS);
    EXPECT_TRUE(fs::exists(share / "docs" / "sub" / "b.txt"));

    std::uint32_t file = open_id("docs\\sub\\b.txt", 1, 0x40000000);
    EXPECT_EQ(set_info(file, 13, {1}).status, STATUS_SUCCESS);
    EXPECT_EQ(close(file).status, STATUS_SUCCESS);
    std::uint32_t sub = open_id("docs\\sub", 1, 0x80000000, 1);
    EXPECT_EQ(set_info(sub, 13, {1}).status, STATUS_SUCCESS);
    EXPECT_EQ(close(sub).status, STATUS_SUCCESS);
    EXPECT_FALSE(fs::exists(share / "docs" / "sub"));
    EXPECT_TRUE(fs::exists(share / "docs"));

    // A link to a folder outside is deleted as a link, never followed.
    fs::create_directory_symlink(share / "docs", share / "docs-link");
    std::uint32_t link = open_id("docs-link", 1, 0x80000000, 1);
    EXPECT_EQ(set_info(link, 13, {1}).status, STATUS_SUCCESS);
    close(link);
    EXPECT_TRUE(fs::exists(share / "docs"));

    // Nor the root through a link to it.
    fs::create_directory_symlink(share, share / "self");
    EXPECT_EQ(set_info(open_id("self", 1, 0x80000000, 1), 13, {1}).status, STATUS_ACCESS_DENIED);
}

TEST_F(Drive, ReadsAreCappedAtOneMebibyte) {
    {
        std::ofstream out(share / "big.bin", std::ios::binary);
        std::string chunk(1 << 16, 'q');
        for (int i = 0; i < 40; ++i) out << chunk;  // 2.5 MiB
    }
    std::uint32_t id = open_id("big.bin");
    auto r = read(id, 0xFFFFFFFF, 0);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(get32(r.body, 0), kMaxRead);
    EXPECT_EQ(r.body.size(), 4u + kMaxRead);
    r = read(id, 10, 0xFFFFFFFFFFFFull);
    EXPECT_EQ(get32(r.body, 0), 0u);
    EXPECT_EQ(read(999, 10, 0).status, STATUS_UNSUCCESSFUL);
}

TEST_F(Drive, ListingAndInformation) {
    std::uint32_t root = open_id("", 1, 0x80000000, 1);
    // docs\sub holds only b.txt: ".", "..", then b.txt.
    std::vector<std::string> names;
    for (bool initial = true;; initial = false) {
        auto r = query_dir(root, 12, "\\docs\\sub\\*", initial);
        if (r.status == STATUS_NO_MORE_FILES) {
            EXPECT_EQ(r.body, (Bytes{0, 0, 0, 0, 0}));
            break;
        }
        ASSERT_EQ(r.status, STATUS_SUCCESS);
        names.push_back(decode_utf16(ByteView(r.body).subspan(16)));
    }
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", "b.txt"}));

    auto both = query_dir(root, 3, "\\docs\\sub\\b.txt");
    ASSERT_EQ(both.status, STATUS_SUCCESS);
    EXPECT_EQ(get32(both.body, 0), 103u);
    EXPECT_EQ(both.body.size(), 4u + 103);
    EXPECT_EQ(get32(both.body, 4 + 40), 5u);        // end of file
    EXPECT_EQ(get32(both.body, 4 + 56), 0xA0u);     // attributes
    EXPECT_EQ(get32(both.body, 4 + 60), 10u);       // name length
    EXPECT_EQ(decode_utf16(ByteView(both.body).subspan(4 + 93)), "b.txt");
    EXPECT_EQ(query_dir(root, 3, "\\docs\\missing.txt").status, STATUS_NO_MORE_FILES);
    EXPECT_EQ(query_dir(root, 99, "\\docs\\sub\\b.txt").status, STATUS_NOT_SUPPORTED);

    std::uint32_t file = open_id("docs\\sub\\b.txt");
    Bytes cls;
    put32(cls, 5);
    auto standard = request(5, file, cls);
    EXPECT_EQ(get32(standard.body, 0), 22u);
    EXPECT_EQ(get32(standard.body, 12), 5u);
    struct Volume {
        std::uint32_t cls;
        std::uint32_t length;
    };
    for (auto v : {Volume{1, 31}, Volume{3, 24}, Volume{4, 8}, Volume{5, 20}, Volume{7, 32}}) {
        Bytes q;
        put32(q, v.cls);
        auto r = request(10, file, q);
        EXPECT_EQ(r.status, STATUS_SUCCESS) << v.cls;
        EXPECT_EQ(get32(r.body, 0), v.length) << v.cls;
        EXPECT_EQ(r.body.size(), 4u + v.length) << v.cls;
    }
    Bytes q;
    put32(q, 3);
    auto size = request(10, file, q);
    EXPECT_GT(get32(size.body, 4) | std::uint64_t(get32(size.body, 8)) << 32, 0u);
}

TEST_F(Drive, ServedReadsCarryTheReplyInTheCompletion) {
    write(share / "r.bin", "0123456789");
    std::uint32_t id = open_id("r.bin");
    std::optional<std::string> folder = share.string();
    struct Case {
        std::uint32_t file_id, length;
        std::uint64_t offset;
        std::uint32_t status;
        std::string data;
    } cases[] = {
        {id, 4, 3, STATUS_SUCCESS, "3456"},
        {id, 100, 8, STATUS_SUCCESS, "89"},
        {id, 10, 50, STATUS_SUCCESS, ""},
        {999, 10, 0, STATUS_UNSUCCESSFUL, ""},
    };
    for (const auto& c : cases) {
        Bytes d;
        put32(d, c.length);
        put64(d, c.offset);
        d.resize(d.size() + 20, 0);
        rdpdr::DeviceIoRequest req{1, c.file_id, 9, 3, 0, d};
        auto reply = handle(*st, req);
        auto out = serve(st, folder, req);
        EXPECT_FALSE(out.error);
        EXPECT_EQ(Bytes(out.message.begin(), out.message.end()), rdpdr::build_io_completion(1, 9, c.status, reply.body))
            << c.offset;
        EXPECT_EQ(get32(out.message, 12), c.status);
        EXPECT_EQ(get32(out.message, 16), c.data.size());
        EXPECT_EQ(std::string(out.message.begin() + 20, out.message.end()), c.data);
    }
}

TEST_F(Drive, NamedPipesAreRefusedWithoutBlocking) {
    // Opening a pipe nobody writes to would wait for a writer forever.
    ASSERT_EQ(::mkfifo((share / "pipe").c_str(), 0600), 0);
    struct Case {
        std::uint32_t disposition, access;
    } cases[] = {{1, 0x80000000}, {1, 0x40000000}, {3, 0x80000000}, {5, 0x40000000}};
    for (const auto& c : cases) {
        auto r = create("pipe", c.disposition, c.access);
        EXPECT_EQ(r.status, STATUS_ACCESS_DENIED) << c.disposition << " " << c.access;
        EXPECT_EQ(get32(r.body, 0), 0u);
    }
    EXPECT_TRUE(st->files.empty());
    EXPECT_TRUE(fs::is_fifo(share / "pipe"));
    // It is still listed; only opening it is refused.
    std::uint32_t root = open_id("", 1, 0x80000000, 1);
    auto e = query_dir(root, 12, "\\pipe");
    EXPECT_EQ(e.status, STATUS_SUCCESS);
}

TEST_F(Drive, WithoutAFolderEveryRequestFails) {
    std::optional<DriveState> none;
    Bytes d;
    put32(d, 0x80000000);
    d.resize(36, 0);
    rdpdr::DeviceIoRequest req{1, 0, 42, 0, 0, d};
    for (const std::optional<std::string>& folder : {std::optional<std::string>(), std::optional<std::string>("")}) {
        auto out = serve(none, folder, req);
        EXPECT_FALSE(none);
        EXPECT_EQ(get32(out.message, 12), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(get32(out.message, 8), 42u);
    }
    // Bad input is answered, with the error for the log.
    std::optional<std::string> folder = share.string();
    rdpdr::DeviceIoRequest truncated{1, 0, 43, 3, 0, Bytes{1, 2}};
    auto out = serve(none, folder, truncated);
    EXPECT_TRUE(none);
    EXPECT_EQ(get32(out.message, 12), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(out.error, "need 4 bytes, have 2");
    rdpdr::DeviceIoRequest unknown{1, 0, 44, 0x33, 0, {}};
    EXPECT_EQ(serve(none, folder, unknown).error, "drive IRP not implemented: 0x00000033");
}

}  // namespace
}  // namespace velmora::rdp::drive
