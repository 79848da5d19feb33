// The remote file tools' engine and path checks: argument checks, the five
// operations on a real side (the local disk, and SFTP on a real sshd), and
// the progress lines of batch transfers.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "ai/tools/remote/fs_ops.hpp"
#include "ai/tools/remote/sftp_paths.hpp"
#include "core/ai_tool_error.hpp"
#include "core/json/codec.hpp"
#include "core/model/ws/resp_event_sftp.hpp"
#include "remote/sftp/client_transfer_local.hpp"
#include "remote/sftp/client_transfer_sftp.hpp"
#include "remote/sftp/handle_sftp.hpp"
#include "remote/ssh_fixture.hpp"
#include "support/async.hpp"

namespace velmora::test {
namespace fs_ops_test {

namespace fs = std::filesystem;
using nlohmann::json;

// The text of the AiToolError `fn` throws; "" when it throws none.
template <class F>
std::string tool_error(F&& fn) {
    try {
        fn();
    } catch (const AiToolError& e) {
        EXPECT_EQ(e.kind(), AiToolError::Kind::Execution);
        return e.text();
    }
    return "";
}

ToolFsArgs args(const json& j) {
    json full = j;
    if (!full.contains("device_id")) full["device_id"] = "dev-1";
    if (!full.contains("op")) full["op"] = "list";  // the operation travels beside the arguments
    return velmora::json::from_text<ToolFsArgs>(full.dump());
}

TEST(AiToolErrorText, each_kind_displays_its_text) {
    EXPECT_STREQ(AiToolError::cancelled("stop").what(), "tool cancelled: stop");
    EXPECT_STREQ(AiToolError::denied("no").what(), "tool denied: no");
    EXPECT_STREQ(AiToolError::execution("boom").what(), "boom");
}

TEST(FsOpsValidate, the_first_failing_check_names_the_field) {
    struct Case {
        const char* op;
        json args;
        bool allow_chmod;
        std::string error;
    } cases[] = {
        {"list", {{"path", " /tmp "}}, true, ""},
        {"LIST", {{"path", "/tmp"}}, true, "unknown op: LIST"},
        {"list", {{"path", "/tmp"}, {"device_id", "  "}}, true, "device_id is empty"},
        {"list", json::object(), true, "path is required"},
        {"list", {{"path", "   "}}, true, "path is empty"},
        {"list", {{"path", "tmp"}}, true, "path must be absolute: tmp"},
        {"list", {{"path", " tmp "}}, true, "path must be absolute:  tmp "},
        {"chmod", {{"path", "/a"}, {"mode", 493}}, false, "ftp does not support chmod"},
        {"chmod", {{"path", "/a"}}, true, "mode is required"},
        {"chmod", {{"mode", 493}}, true, "path is required"},
        {"chmod", {{"path", "/srv/"}, {"names", {"a", "/b"}}, {"mode", 493}}, true, ""},
        {"rename", {{"from", "rel"}, {"to", "/b"}}, true, "from must be absolute: rel"},
        {"rename", {{"from", "/a"}}, true, "to is required"},
        {"delete", {{"path", "/"}}, true, "remote_path is empty"},
        {"delete", {{"path", " /// "}}, true, "remote_path is empty"},
        {"delete", {{"path", "/d"}, {"names", json::array()}}, true, "names is empty"},
        {"delete", {{"path", "/d"}, {"names", {"a", " "}}}, true, "name is empty"},
        {"delete", {{"path", "/data/x/"}}, true, ""},
        {"create", {{"path", "/srv"}, {"name", "  "}, {"kind", "file"}}, true, "name is empty"},
        {"create", {{"path", "/srv"}, {"name", "n"}}, true, "kind is required"},
        {"create", {{"path", "/srv"}, {"kind", " File "}}, true, "kind must be file or directory, got File"},
        {"create", {{"path", "/srv"}, {"kind", " directory "}}, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.op) + " " + c.args.dump());
        auto a = args(c.args);
        EXPECT_EQ(tool_error([&] { fs_ops::validate(c.op, a, c.allow_chmod); }), c.error);
    }
}

TEST(FsOpsValidate, arguments_decode_strictly_and_serialize_every_key) {
    for (const char* bad : {R"({"device_id":"d"})", R"({"op":"list"})", R"({"op":"list","device_id":"d","mode":"755"})",
                            R"({"op":"list","device_id":"d","mode":-1})", R"({"op":"list","device_id":"d","mode":1.5})",
                            R"({"op":"list","op":"list","device_id":"d"})"}) {
        SCOPED_TRACE(bad);
        EXPECT_ANY_THROW(velmora::json::from_text<ToolFsArgs>(bad));
    }
    auto a = velmora::json::from_text<ToolFsArgs>(R"({"op":"list","device_id":"d","extra":1,"__internal_call_id":"c1"})");
    EXPECT_EQ(a.internal_call_id, "c1");
    auto written = json::parse(velmora::json::to_text(a));
    EXPECT_EQ(written.size(), 10u);
    EXPECT_TRUE(written["mode"].is_null());
    EXPECT_EQ(written["__internal_call_id"], "c1");
}

class FsOpsLocal : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/velmora-fs-ops-XXXXXX";
        root = ::mkdtemp(tmpl);
        side = SessionClient{std::make_shared<ClientTransferLocal>(), true, false};
    }
    void TearDown() override { fs::remove_all(root); }
    json exec(const std::string& op, const json& a) { return run_async(fs_ops::execute(op, side, args(a))); }
    std::string exec_error(const std::string& op, const json& a) {
        return tool_error([&] { exec(op, a); });
    }
    void touch(const fs::path& p) { std::ofstream(p) << "x"; }
    std::string r() const { return root.string(); }

    fs::path root;
    SessionClient side;
};

TEST_F(FsOpsLocal, list_rename_create_and_chmod_answer_sorted_objects) {
    touch(root / "a");
    touch(root / "b");
    auto listed = exec("list", {{"path", " " + r() + " "}});
    EXPECT_EQ(listed["op"], "list");
    EXPECT_EQ(listed["path"], r());
    ASSERT_EQ(listed["entries"].size(), 2u);
    EXPECT_EQ(listed["entries"][0]["kind"], "file");

    EXPECT_EQ(exec("rename", {{"from", r() + "/a"}, {"to", r() + "/c"}}).dump(),
              json({{"from", r() + "/a"}, {"op", "rename"}, {"to", r() + "/c"}}).dump());
    EXPECT_TRUE(fs::exists(root / "c"));

    EXPECT_EQ(exec("create", {{"path", r() + "/"}, {"name", "/new.txt"}, {"kind", " file "}}),
              (json{{"kind", "file"}, {"op", "create"}, {"path", r() + "/new.txt"}}));
    EXPECT_TRUE(fs::is_regular_file(root / "new.txt"));
    EXPECT_EQ(exec("create", {{"path", r() + "/sub"}, {"kind", "directory"}})["path"], r() + "/sub");
    EXPECT_TRUE(fs::is_directory(root / "sub"));

    // 0o100755: the file-type bits are dropped, the mode is reported as given.
    auto changed = exec("chmod", {{"path", r() + "/"}, {"names", {"b", "/c"}}, {"mode", 33261}});
    EXPECT_EQ(changed.dump(), json({{"mode", 33261}, {"op", "chmod"}, {"paths", {r() + "/b", r() + "/c"}}}).dump());
    for (const char* n : {"b", "c"}) {
        struct stat st {};
        ::stat((root / n).c_str(), &st);
        EXPECT_EQ(st.st_mode & 07777, 0755u) << n;
    }
    EXPECT_EQ(exec_error("chmod", {{"path", r() + "/b"}}), "mode is required");
    EXPECT_EQ(exec_error("LIST", {{"path", r()}}), "unknown op: LIST");
}

TEST_F(FsOpsLocal, delete_plans_the_whole_tree_and_counts_it) {
    fs::create_directories(root / "d" / "empty");
    touch(root / "d" / "f1");
    touch(root / "d" / "f2");
    touch(root / "single");
    EXPECT_EQ(exec("delete", {{"path", r()}, {"names", {"d"}}}).dump(),
              json({{"count", 4}, {"names", {"d"}}, {"op", "delete"}, {"path", r()}}).dump());
    EXPECT_FALSE(fs::exists(root / "d"));
    EXPECT_EQ(exec("delete", {{"path", r() + "/single/"}}), (json{{"count", 1}, {"names", {"single"}}, {"op", "delete"},
                                                                  {"path", r()}}));
    EXPECT_FALSE(fs::exists(root / "single"));

    // A missing name removes nothing, even where the other names were found.
    touch(root / "keep");
    EXPECT_EQ(exec_error("delete", {{"path", r()}, {"names", {"keep", "nope"}}}),
              "sftp delete source entry not found: nope");
    EXPECT_TRUE(fs::exists(root / "keep"));
    // The same name twice: the first removal stays, the second's error is the answer.
    auto twice = exec_error("delete", {{"path", r()}, {"names", {"keep", "keep"}}});
    EXPECT_FALSE(twice.empty());
    EXPECT_FALSE(fs::exists(root / "keep"));
    // A client failure gives its own top-level text, without the system's reason.
    auto missing = exec_error("list", {{"path", r() + "/missing"}});
    EXPECT_EQ(missing.find("No such file"), std::string::npos) << missing;
    EXPECT_NE(missing.find(r() + "/missing"), std::string::npos) << missing;
}

class FsOpsSftp : public SshTest {};

TEST_F(FsOpsSftp, a_remote_side_deletes_trees_and_reports_the_context_line_alone) {
    Sshd sshd;
    REQUIRE_SSHD(sshd);
    trust(sshd);
    auto id = device_for(sshd);
    auto client = std::make_shared<ClientTransferSftp>("fs-ops", factory);
    auto events = std::make_shared<const std::function<boost::asio::awaitable<void>(RespEventSftp)>>(
        [](RespEventSftp) -> boost::asio::awaitable<void> { co_return; });
    run_async(client->open(context(id), events));
    SessionClient side{client, false, false};
    char tmpl[] = "/tmp/velmora-fs-ops-sftp-XXXXXX";
    fs::path root = ::mkdtemp(tmpl);
    struct Cleanup {
        fs::path dir;
        ~Cleanup() { fs::remove_all(dir); }
    } cleanup{root};
    fs::create_directories(root / "t" / "a" / "b");
    std::ofstream(root / "t" / "a" / "b" / "f") << "1";
    std::ofstream(root / "t" / "g") << "2";
    auto result = run_async(fs_ops::execute("delete", side, args({{"path", root.string() + "/t"}})));
    EXPECT_EQ(result["count"], 5);
    EXPECT_FALSE(fs::exists(root / "t"));
    auto missing = tool_error([&] { run_async(fs_ops::execute("list", side, args({{"path", root.string() + "/x"}}))); });
    EXPECT_EQ(missing, "sftp list_dir: " + root.string() + "/x");
    run_async(client->close());
}

TEST(SftpPaths, directions_and_remote_sources) {
    EXPECT_EQ(sftp_paths::resolve_direction(0), 0);
    EXPECT_EQ(sftp_paths::resolve_direction(1), 1);
    EXPECT_EQ(tool_error([] { sftp_paths::resolve_direction(2); }), "invalid direction: 2 (0=upload, 1=download)");
    EXPECT_EQ(tool_error([] { sftp_paths::resolve_direction(-1); }), "invalid direction: -1 (0=upload, 1=download)");
    struct Case {
        const char* path;
        std::string parent, name, error;
    } cases[] = {
        {"/", "", "", "remote_path is empty"},
        {" // ", "", "", "remote_path is empty"},
        {"var/log", "", "", "remote_path must be absolute: var/log"},
        {" etc ", "", "", "remote_path must be absolute:  etc "},
        {"/etc/", "/", "etc", ""},
        {"/a/b/c", "/a/b", "c", ""},
        {"/srv//www", "/srv/", "www", ""},
        {"/srv/./www/", "/srv/.", "www", ""},
        {"/srv/..", "/srv", "..", ""},
        {"\u3000/x\u00a0", "/", "x", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::pair<std::string, std::string> got;
        EXPECT_EQ(tool_error([&] { got = sftp_paths::resolve_remote_source(c.path); }), c.error);
        if (c.error.empty()) EXPECT_EQ(got, std::pair(c.parent, c.name));
    }
}

TEST(SftpPaths, local_upload_sources_and_download_targets) {
    char tmpl[] = "/tmp/velmora-paths-XXXXXX";
    fs::path root = ::mkdtemp(tmpl);
    fs::create_directory(root / "dir");
    std::ofstream(root / "a.txt") << "x";
    fs::create_symlink("dir", root / "link");
    const std::string r = root.string();
    struct Case {
        std::string path, parent, name, error;
    } uploads[] = {
        {"   ", "", "", "local_path is empty"},
        {"tmp/a.txt", "", "", "local_path must be absolute: tmp/a.txt"},
        {" " + r + "/a.txt ", r, "a.txt", ""},
        {r + "/dir/", r, "dir", ""},
        {r + "/./dir/.", r, "dir", ""},
        {"/", "", "", "invalid local_path file name: /"},
        {r + "/..", "", "", "invalid local_path file name: " + r + "/.."},
        {r + "/gone", "", "", "local path not found: " + r + "/gone"},
    };
    for (const auto& c : uploads) {
        SCOPED_TRACE(c.path);
        std::pair<std::string, std::string> got;
        EXPECT_EQ(tool_error([&] { got = sftp_paths::resolve_local_upload(c.path); }), c.error);
        if (c.error.empty()) EXPECT_EQ(got, std::pair(c.parent, c.name));
    }
    struct Target {
        std::string path, result, error;
    } targets[] = {
        {" " + r + "/dir/ ", r + "/dir/", ""},
        {r + "/link", r + "/link", ""},
        {r + "/a.txt", "", "local_path must be a directory for download: " + r + "/a.txt"},
        {r + "/none", "", "local target directory not found: " + r + "/none"},
        {"", "", "local_path is empty"},
        {"out", "", "local_path must be absolute: out"},
    };
    for (const auto& c : targets) {
        SCOPED_TRACE(c.path);
        std::string got;
        EXPECT_EQ(tool_error([&] { got = sftp_paths::resolve_local_download_target(c.path); }), c.error);
        EXPECT_EQ(got, c.result);
    }
    fs::remove_all(root);
}

TEST(SftpPaths, progress_lines_have_one_decimal_ties_to_even) {
    auto progress = [](float percent, bool finish) {
        RespSftpTfProgress p;
        p.percent = percent;
        p.file = "/data/a.bin";
        p.files_done = 3;
        p.files_total = 10;
        p.speed = 1048576;
        p.finish = finish;
        return RespEventSftp{RespEventSftp::TfProgress{p}};
    };
    using sftp_paths::format_progress_event;
    EXPECT_EQ(format_progress_event(progress(45.67f, false)), "[45.7%] /data/a.bin files=3/10 speed=1048576 B/s\n");
    EXPECT_EQ(format_progress_event(progress(45.67f, true)), "done 45.7% files=3/10\n");
    for (auto [value, text] : {std::pair{0.0f, "0.0"}, {12.34f, "12.3"}, {100.0f, "100.0"}, {0.25f, "0.2"},
                               {0.75f, "0.8"}, {2.5f, "2.5"}}) {
        EXPECT_EQ(format_progress_event(progress(value, true)), "done " + std::string(text) + "% files=3/10\n");
    }
    EXPECT_EQ(format_progress_event(RespEventSftp{RespEventSftp::TransferCount{{0, 0, "c"}}}),
              "counting files\xE2\x80\xA6\n");
    EXPECT_EQ(format_progress_event(RespEventSftp{RespEventSftp::TransferCount{{1, 12, "c"}}}), "files_total=12\n");
    EXPECT_EQ(format_progress_event(RespEventSftp{RespEventSftp::Transferred{{"/", "c", std::nullopt}}}),
              "transfer finished\n");
    EXPECT_EQ(format_progress_event(RespEventSftp{RespEventSftp::Listed{{"/", "c", std::nullopt}}}), std::nullopt);
    EXPECT_EQ(format_progress_event(RespEventSftp{RespEventSftp::DeleteCount{{0, 0, "c"}}}), std::nullopt);
}

}  // namespace
}  // namespace velmora::test
