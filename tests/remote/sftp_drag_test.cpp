// Copy and paste through "/sftp/file_copy" and "/sftp/file_paste", the
// clipboard listener, the start-up clean-up of clipboard markers, and drags
// out of the window, on the running server with a real sshd; transfers run
// on the socket of the chosen session with the usual events and questions.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "sftp_routes_fixture.hpp"
#include "support/log_capture.hpp"

namespace velmora::test {
namespace sftp_drag_test {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

std::string slurp(const fs::path& p) { return sshd_read_file(p); }

// Points the system temporary directory somewhere else while in scope.
class TempDirOverride {
public:
    // Saves the current value before replacing it. The copy is needed because setenv may
    // invalidate the pointer that getenv returned.
    explicit TempDirOverride(const fs::path& dir) {
        if (const char* old = std::getenv("TMPDIR")) old_ = old;
        ::setenv("TMPDIR", dir.c_str(), 1);
    }
    ~TempDirOverride() {
        // An unset variable is removed again, since an empty TMPDIR is not the same as none.
        if (old_) {
            ::setenv("TMPDIR", old_->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
    }

private:
    std::optional<std::string> old_;
};

// Adds builders for the two request bodies and one real sshd per test. A copy only records what
// was chosen; the paste combines that record with its own target and starts the transfer.
class SftpCopyPaste : public SftpRoutesTest {
protected:
    // A session on a fresh sshd; the remote side is this machine's disk.
    std::string open_remote(NodeClient& c, const std::string& session) {
        // Returns an empty id instead of failing, so callers have to check the result before they
        // use it.
        if (!sshd.ok()) return {};
        trust(sshd);
        return open_session(c, session, device_for(sshd));
    }
    // Kind 0 names a local source and 1 a remote one. Without a session the key is left out
    // altogether, which differs from sending null.
    json copy_body(int kind, std::vector<std::string> names, const fs::path& from, const std::string& client,
                   std::optional<std::string> session = std::nullopt) {
        json b = {{"sourceKind", kind}, {"names", names}, {"sourcePath", from.string()},
                  {"sourceClientTransferId", client}};
        if (session) b["sideSessionId"] = *session;
        return b;
    }
    // Here the kind describes the target: 0 is a local folder and 1 a remote one. The source comes
    // from the last copy.
    json paste_body(int kind, const fs::path& to, const std::string& client,
                    std::optional<std::string> session = std::nullopt) {
        json b = {{"sourceKind", kind}, {"targetPath", to.string()}, {"targetClientTransferId", client}};
        if (session) b["sideSessionId"] = *session;
        return b;
    }
    // A member, so it is constructed with the fixture, before SetUp, and lives until the test has
    // ended.
    Sshd sshd;
};

TEST_F(SftpCopyPaste, a_paste_runs_the_transfer_on_the_session_the_kinds_choose) {
    REQUIRE_SSHD(sshd);
    NodeClient c(server.port());
    connected(c);
    auto remote = open_remote(c, "S1");
    ASSERT_FALSE(remote.empty());
    const auto local = handle->local_client_transfer_id();
    fs::create_directories(root / "src" / "dir");
    std::ofstream(root / "src" / "a.txt") << "alpha";
    std::ofstream(root / "src" / "dir" / "b.txt") << "beta";
    fs::create_directories(root / "up");
    fs::create_directories(root / "back");
    // The reply is the same whether or not a transfer starts, so what really happened has to be
    // read from the socket's events and the disk.
    const json ok = {{"code", 200}, {"message", "OK"}, {"data", nullptr}};

    // Local files pasted into a remote folder: the paste's session reports.
    EXPECT_EQ(post("/sftp/file_copy", copy_body(0, {"a.txt", "dir"}, root / "src", local)), ok);
    EXPECT_EQ(post("/sftp/file_paste", paste_body(1, root / "up", remote, "S1")), ok);
    // The paste answers before its transfer is done, so the files are looked at only after this
    // event has arrived.
    ASSERT_FALSE(nth(c, 49, "S1").is_null());
    EXPECT_EQ(slurp(root / "up" / "a.txt"), "alpha");
    EXPECT_EQ(slurp(root / "up" / "dir" / "b.txt"), "beta");
    EXPECT_EQ(nth(c, 55, "S1", 1)["total"], 2);
    EXPECT_FALSE(all(c, 57, "S1").empty());

    // Remote entries pasted into a local folder: the copy's session reports.
    EXPECT_EQ(post("/sftp/file_copy", copy_body(1, {"a.txt"}, root / "up", remote, "S1")), ok);
    EXPECT_EQ(post("/sftp/file_paste", paste_body(0, root / "back", local)), ok);
    // Index 1 asks for the second such event, since the first belongs to the upload above.
    ASSERT_FALSE(nth(c, 49, "S1", 1).is_null());
    EXPECT_EQ(slurp(root / "back" / "a.txt"), "alpha");

    // The same paste again meets the file it made: the usual question.
    EXPECT_EQ(post("/sftp/file_paste", paste_body(0, root / "back", local)), ok);
    auto question = nth(c, 54, "S1");
    ASSERT_FALSE(question.is_null());
    EXPECT_EQ(question["path"], (root / "back" / "a.txt").string());
    // The waiting transfer is matched by the request id taken from its question. Once answered it
    // runs to its end and gives the third 49.
    c.emit(msg(51, "S1", json{{"requestId", question["requestId"]}, {"code", 0}}));
    EXPECT_FALSE(nth(c, 49, "S1", 2).is_null());

    // Pastes that start nothing still answer 200.
    struct Case {
        const char* name;
        json copy, paste;
    } nothing[] = {
        {"local to local", copy_body(0, {"a.txt"}, root / "src", local), paste_body(0, root / "back", local)},
        {"kind 5", copy_body(5, {"a.txt"}, root / "src", local, "S1"), paste_body(1, root / "up", remote, "S1")},
        {"paste kind 5", copy_body(1, {"a.txt"}, root / "up", remote, "S1"), paste_body(5, root / "back", local, "S1")},
        {"empty target id", copy_body(0, {"a.txt"}, root / "src", local), paste_body(1, root / "up", "", "S1")},
        {"empty session", copy_body(0, {"a.txt"}, root / "src", local), paste_body(1, root / "up", remote, "")},
        {"no names", copy_body(0, {}, root / "src", local), paste_body(1, root / "up", remote, "S1")},
        {"empty source path", copy_body(0, {"a.txt"}, "", local), paste_body(1, root / "up", remote, "S1")},
        {"empty target path", copy_body(0, {"a.txt"}, root / "src", local), paste_body(1, "", remote, "S1")},
    };
    for (const auto& n : nothing) {
        SCOPED_TRACE(n.name);
        // The copy is sent anew for each row, so no paste can pick up a usable record from the row
        // before.
        EXPECT_EQ(post("/sftp/file_copy", n.copy), ok);
        EXPECT_EQ(post("/sftp/file_paste", n.paste), ok);
    }
    // Something that must not happen cannot be waited for, so a short pause gives a wrongly
    // started transfer time to show itself.
    std::this_thread::sleep_for(300ms);
    // Only the three real transfers above count, each with one 49 and two 55 events, so the rows
    // in the table have added nothing.
    EXPECT_EQ(all(c, 49, "S1").size(), 3u);
    EXPECT_EQ(all(c, 55, "S1").size(), 6u);
}

TEST_F(SftpCopyPaste, bad_bodies_are_refused_and_leave_the_records_as_they_were) {
    const auto local = handle->local_client_transfer_id();
    auto first = copy_body(1, {"x"}, "/srv", "c1", "S9");
    post("/sftp/file_copy", first);
    // A valid record is stored first, so that a refused body which still cleared or partly changed
    // it would be noticed.
    RespSftpFileCopy stored = drag->file_copy();
    // The names are missing, a string instead of a list, given with a kind of 300, and finally the
    // body is no JSON at all. A kind of 5 is accepted by the route, as the test above shows.
    for (const char* bad : {R"({"sourcePath":"/a","sourceClientTransferId":"c"})", R"({"names":"x","sourcePath":"/a","sourceClientTransferId":"c"})",
                            R"({"names":[],"sourcePath":"/a","sourceClientTransferId":"c","sourceKind":300})", "not json"}) {
        SCOPED_TRACE(bad);
        auto reply = post_raw("/sftp/file_copy", bad);
        EXPECT_NE(reply.status, 200u);
        EXPECT_EQ(drag->file_copy(), stored);
    }
    EXPECT_EQ(post_raw("/sftp/file_paste", R"({"sourceKind":1})").status, 422u);
    // The body itself is valid here; it is refused for its content type alone.
    EXPECT_EQ(http_request(server.port(), "POST", "/sftp/file_copy", {{"Content-Type", "text/plain"}}, first.dump()).status,
              415u);
    // Defaults: no kind is 0, a null session is none.
    post("/sftp/file_copy", json{{"names", {"a"}}, {"sourcePath", "/a"}, {"sourceClientTransferId", local},
                                 {"sideSessionId", nullptr}});
    // A missing kind reads as 0, and an explicit null for the session is the same as leaving it
    // out.
    EXPECT_EQ(drag->file_copy(), (RespSftpFileCopy{0, {"a"}, "/a", std::nullopt, local}));

    // A paste for a session that no socket holds is only logged.
    LogCapture log;
    post("/sftp/file_copy", copy_body(0, {"a"}, "/a", local));
    post("/sftp/file_paste", paste_body(1, "/b", "c2", "ghost"));
    // The reply does not carry this failure, so the log is the only place to see it. Polled
    // because the line may come after the reply.
    EXPECT_TRUE(eventually([&] { return log.count("[sftp] execute_transfer failed: socket not found for session: ghost") == 1; }));

    // The local id is one for the process.
    auto id1 = get("/sftp/local_client_transfer_id");
    EXPECT_EQ(id1, (json{{"code", 200}, {"message", "OK"}, {"data", local}}));
    // Clients send this id back to mark their local side, so it must not change between calls.
    EXPECT_EQ(get("/sftp/local_client_transfer_id"), id1);
}

TEST_F(SftpCopyPaste, the_clipboard_listener_follows_copied_files_but_not_its_markers) {
    // The listener is attached by start, so a publish before this line would go unnoticed.
    run_async(drag->start());
    const auto local = handle->local_client_transfer_id();
    auto files = [](std::vector<std::string> paths) { return ClipboardEvent{ClipboardContent{std::move(paths), ""}}; };
    clipboard->publish(files({"/data/a.txt", "/data/b"}));
    // Paths in one folder are split into that folder and the bare names, and recorded as a local
    // copy without a session, just as the copy route would store it.
    EXPECT_EQ(drag->file_copy(), (RespSftpFileCopy{0, {"a.txt", "b"}, "/data", std::nullopt, local}));
    // A lone marker leaves the record as it was, so the source is still "/data" from the publish
    // above. Dots in front of the name make no difference.
    for (const char* marker : {"/tmp/vlr-clip-1", "/tmp/...vlr-clip-abc"}) {
        clipboard->publish(files({marker}));
        EXPECT_EQ(drag->file_copy().source_path, "/data") << marker;
    }
    // The exception covers a single marker only. Two of them are taken as an ordinary copy.
    clipboard->publish(files({"/tmp/vlr-clip-1", "/tmp/vlr-clip-2"}));
    EXPECT_EQ(drag->file_copy().names, (std::vector<std::string>{"vlr-clip-1", "vlr-clip-2"}));
    // Without the dash after "clip" this is an ordinary file name.
    clipboard->publish(files({"/tmp/vlr-clipboard"}));
    EXPECT_EQ(drag->file_copy().names, (std::vector<std::string>{"vlr-clipboard"}));
    // Text only, files of two folders, or nothing readable: the copy is cleared.
    for (auto event : {ClipboardEvent{ClipboardContent{{}, "text"}}, files({"/a/x", "/b/y"}), ClipboardEvent{}}) {
        // Puts a record in place before each event, because clearing an already empty one would
        // prove nothing.
        post("/sftp/file_copy", copy_body(1, {"x"}, "/srv", "c1", "S9"));
        clipboard->publish(event);
        EXPECT_EQ(drag->file_copy(), RespSftpFileCopy{});
    }
}

TEST_F(SftpCopyPaste, start_up_removes_the_users_clipboard_markers_only) {
    auto temp = root / "systemp";
    // A marker may be a folder with content, which has to go as a whole.
    fs::create_directories(temp / "vlr-clip-abc");
    std::ofstream(temp / "vlr-clip-abc" / "inside") << "x";
    // This name and the next begin with dots, which must not hide a marker from the clean-up.
    std::ofstream(temp / ".vlr-clip-1") << "x";
    std::ofstream(temp / "..vlr-clip-2") << "x";
    fs::create_directories(temp / "vlr-clipboard");
    std::ofstream(temp / "other") << "x";
    // Points at the test's own root, which contains this very folder. A clean-up that followed the
    // link would delete everything, including the files it should keep.
    fs::create_directory_symlink(root, temp / "vlr-clip-link");
    {
        // The variable is redirected only while start runs, so the clean-up never touches the
        // machine's real temporary folder.
        TempDirOverride over(temp);
        run_async(drag->start());
    }
    // A set, because directory iteration has no fixed order.
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(temp)) left.insert(e.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{"vlr-clipboard", "other"}));
    // The link went, not what it pointed at.
    EXPECT_TRUE(fs::exists(root / "systemp" / "other"));
}

// A drag facility with a window: drops land where the test says.
struct TestDrag : DesktopDrag {
    // The test prepares outcomes on its own thread while the server's handlers call the drag
    // functions on theirs.
    std::mutex mutex;
    PromiseDragOutcome next;
    std::vector<std::vector<std::string>> local_drags;
    // Runs the task at once on the calling thread, which fits is_main_thread answering true:
    // nothing is queued and no main loop is needed.
    void run_on_main(std::function<void()> task) override { task(); }
    bool is_main_thread() const override { return true; }
    bool has_drag_window(std::string_view label) const override { return label == "main"; }
    void start_local_drag(std::string_view, const std::vector<std::string>& paths) override {
        std::lock_guard g(mutex);
        local_drags.push_back(paths);
    }
    // Returns what the test stored in next and ignores the coordinates, so no real pointer or
    // window takes part.
    PromiseDragOutcome run_promise_drag(std::string_view, double, double) override {
        std::lock_guard g(mutex);
        return next;
    }
};

TEST_F(SftpCopyPaste, without_a_main_window_a_remote_drag_fails_and_a_local_drag_answers_ok) {
    EXPECT_EQ(post("/sftp/drag/start", json{{"paths", {"/etc/hostname"}}}),
              (json{{"code", 200}, {"message", "OK"}, {"data", nullptr}}));
    // A fractional and a whole coordinate are both accepted as numbers.
    json remote = {{"screenX", 1.5}, {"screenY", 2}, {"names", {"a"}}, {"sessionId", "S1"}, {"sourcePath", "/"},
                   {"clientTransferId", "c"}};
    // The failure is reported in the body's code, and unlike a success the reply has no data key.
    EXPECT_EQ(post("/sftp/drag/start_remote", remote), (json{{"code", 500}, {"message", "main window not found"}}));
    remote.erase("screenY");
    // A missing coordinate is refused when the body is read, before any window is looked for,
    // hence 422 and not "main window not found".
    EXPECT_EQ(post_raw("/sftp/drag/start_remote", remote.dump()).status, 422u);
    EXPECT_EQ(post_raw("/sftp/drag/start", R"({"paths":"x"})").status, 422u);
}

class SftpDrag : public SftpCopyPaste {
protected:
    // Done in the constructor because googletest calls SetUp only afterwards. test_drag already
    // exists at this point: members are initialised before the constructor body runs.
    SftpDrag() { desktop = test_drag; }
    std::shared_ptr<TestDrag> test_drag = std::make_shared<TestDrag>();
};

TEST_F(SftpDrag, a_drop_downloads_into_the_drop_folder_unless_it_lies_in_the_temporary_directory) {
    REQUIRE_SSHD(sshd);
    NodeClient c(server.port());
    connected(c);
    auto remote = open_remote(c, "S1");
    ASSERT_FALSE(remote.empty());
    fs::create_directories(root / "src" / "tree");
    std::ofstream(root / "src" / "one.txt") << "one";
    std::ofstream(root / "src" / "tree" / "two.txt") << "two";
    auto temp = root / "systemp";
    fs::create_directories(temp / "drop");
    fs::create_directories(root / "drop");
    // Stays in force to the end of the test, so that temp counts as the system's temporary
    // directory for each drop below.
    TempDirOverride over(temp);
    auto drag_to = [&](std::uint64_t operation, std::optional<fs::path> folder) {
        {
            // Released before the request goes out. The handler takes the same mutex in
            // run_promise_drag, so holding it across the post would block both sides.
            std::lock_guard g(test_drag->mutex);
            test_drag->next = PromiseDragOutcome{operation, folder ? std::optional(folder->string()) : std::nullopt};
        }
        return post("/sftp/drag/start_remote", json{{"screenX", 10}, {"screenY", 20}, {"names", {"one.txt", "tree"}},
                                                    {"sessionId", "S1"}, {"sourcePath", (root / "src").string()},
                                                    {"clientTransferId", remote}});
    };
    const json ok = {{"code", 200}, {"message", "OK"}, {"data", nullptr}};
    // Cancelled, dropped inside the window, no destination, or the temporary directory: nothing.
    EXPECT_EQ(drag_to(0, root / "drop"), ok);
    EXPECT_EQ(drag_to(1, std::nullopt), ok);
    // Same operation as a real drop, so only the place of the folder under TMPDIR stops it.
    EXPECT_EQ(drag_to(1, temp / "drop"), ok);
    // Gives a wrongly started download time to appear before its absence is checked.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(all(c, 49, "S1").empty());
    EXPECT_TRUE(fs::is_empty(root / "drop"));
    EXPECT_TRUE(fs::is_empty(temp / "drop"));

    EXPECT_EQ(drag_to(1, root / "drop"), ok);
    // The reply comes before the download is done, so this event has to arrive before the files
    // are compared.
    ASSERT_FALSE(nth(c, 49, "S1").is_null());
    EXPECT_EQ(slurp(root / "drop" / "one.txt"), "one");
    EXPECT_EQ(slurp(root / "drop" / "tree" / "two.txt"), "two");

    // A drop for a session no socket holds is only logged.
    LogCapture log;
    {
        std::lock_guard g(test_drag->mutex);
        // A valid drop, so that the unknown session is the only reason for the failure.
        test_drag->next = PromiseDragOutcome{1, (root / "drop").string()};
    }
    post("/sftp/drag/start_remote", json{{"screenX", 0}, {"screenY", 0}, {"names", {"one.txt"}}, {"sessionId", "ghost"},
                                         {"sourcePath", "/"}, {"clientTransferId", remote}});
    EXPECT_TRUE(eventually([&] { return log.count("[file] drag transfer failed: socket not found for session: ghost") == 1; }));

    // A local drag goes to the facility as it is.
    EXPECT_EQ(post("/sftp/drag/start", json{{"paths", {"/a", "/b"}}}), ok);
    std::lock_guard g(test_drag->mutex);
    // Exactly one entry, with the paths in the order sent: the remote drags above must not have
    // used the local path.
    EXPECT_EQ(test_drag->local_drags, (std::vector<std::vector<std::string>>{{"/a", "/b"}}));
}

TEST(SftpDragPaths, temporary_drops_are_a_prefix_of_the_directory_with_its_slash) {
    EXPECT_TRUE(is_temp_drop_path("/tmp/x/a", "/tmp/x/"));
    EXPECT_FALSE(is_temp_drop_path("/tmp/y", "/tmp/x/"));
    // The directory itself is not inside it; only paths beyond its slash count.
    EXPECT_FALSE(is_temp_drop_path("/tmp/x", "/tmp/x/"));
    // A directory given without its slash gets one before the comparison, which is why "/tmpfoo/a"
    // below does not match "/tmp".
    EXPECT_TRUE(is_temp_drop_path("/tmp/a", "/tmp"));
    EXPECT_FALSE(is_temp_drop_path("/tmpfoo/a", "/tmp"));
    // Leading dots are skipped, but another character in front is not, so "a.vlr-clip-1" is no
    // marker. The bare prefix "vlr-clip-" already counts, with nothing after the dash.
    for (auto [name, marker] : {std::pair{"vlr-clip-1", true}, {"...vlr-clip-x", true}, {"vlr-clipboard", false},
                                {"a.vlr-clip-1", false}, {"vlr-clip-", true}}) {
        EXPECT_EQ(is_clip_marker_name(name), marker) << name;
    }
}

}  // namespace
}  // namespace velmora::test
