// The assistant's remote file tools against real peers: sshd and the
// asyncssh peer over SFTP, pyftpdlib over FTP, temporary folders checked
// byte for byte, the real approval gate in the chat's room and the change
// rows of a real app.db.
#include <sys/stat.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "core/utf8_util.hpp"
#include "remote/ftp_peers.hpp"
#include "remote_file_tools_fixture.hpp"

namespace velmora::test {
namespace remote_file_tools_test {

using namespace std::chrono_literals;
using json = nlohmann::json;
namespace fs = std::filesystem;

// Every entry below `root` with its bytes (or "<dir>"), for "nothing changed" checks.
std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> out;
    if (!fs::exists(root)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        // Names and bytes are compared, not modes or times. A folder "t" holding a file "a" gives
        // {"t": "<dir>", "t/a": "A"}, so an empty folder left behind shows up too.
        out[fs::relative(e.path(), root).string()] = e.is_directory() ? "<dir>" : slurp(e.path());
    }
    return out;
}
std::string lines(int from, int to) {
    std::string out;
    for (int i = from; i <= to; ++i) out += fmt::format("line {}\n", i);
    return out;
}
// The numbered window of lines `from` to `to` of a file of "line {i}" lines.
std::string numbered(int from, int to) {
    std::string out;
    for (int i = from; i <= to; ++i) {
        // Breaks stand between lines and not after the last: numbered(2, 3) is two lines joined by
        // one break, as the tool's text is.
        if (i > from) out += '\n';
        out += fmt::format("{}\u2192line {}", i, i);
    }
    return out;
}

// ---- sftp_file_read

TEST_F(RemoteFileTools, a_read_gives_the_asked_window_of_each_file_in_call_order_over_one_login) {
    Sshd sshd;
    REQUIRE_PEER_SSHD(sshd);
    const auto web = ssh_device(sshd, "web");
    const auto odd = stranger(sshd);
    put(work / "big.txt", lines(1, 2500));
    put(work / "crlf.txt", "a\r\nb\r\nc\r\n");
    put(work / "no-eol.txt", "a\r\n\nb");
    put(work / "empty.txt", "");
    // The two sizes lie on either side of the limit: 2097152 bytes are still read, one more is
    // refused.
    put(work / "max.txt", std::string(2097152, 'x'));
    put(work / "over.txt", std::string(2097153, 'x'));
    // The byte e9 at index 3 opens a longer UTF-8 sequence, but "!" cannot continue it, so the
    // report says invalid from index 3. In the next file the text ends in the middle of a sequence
    // begun at index 2, which is reported as incomplete.
    put(work / "latin1.txt", "caf\xe9!");
    put(work / "cut.txt", "ab\xe2\x82");
    fs::create_directories(work / "folder");
    const std::string w = work.string();
    auto ctx = open("r1");

    const std::string note = "\n\u2026 truncated, showing lines ";
    // Lines count from 1 and a negative offset counts from the end: -20 of 2500 lines starts at
    // 2500 - 20 + 1 = 2481. A window holds at most 1000 lines, even for a limit of 5000. The note
    // is added when lines follow the window, so neither the tail at -20 nor an offset past the end
    // carries one.
    struct Case {
        json args;
        std::string text;
    } cases[] = {
        {{{"path", w + "/big.txt"}}, numbered(1, 1000) + note + "1-1000 of 2500"},
        {{{"path", w + "/big.txt"}, {"offset", -20}}, numbered(2481, 2500)},
        {{{"path", w + "/big.txt"}, {"offset", 2400}, {"limit", 50}}, numbered(2400, 2449) + note + "2400-2449 of 2500"},
        {{{"path", w + "/big.txt"}, {"offset", 3000}}, ""},
        {{{"path", w + "/big.txt"}, {"limit", 5000}}, numbered(1, 1000) + note + "1-1000 of 2500"},
        {{{"path", "  " + w + "/crlf.txt "}}, "1\u2192a\n2\u2192b\n3\u2192c"},
        {{{"path", w + "/empty.txt"}}, ""},
        {{{"path", w + "/no-eol.txt"}}, "1\u2192a\n2\u2192\n3\u2192b"},
        {{{"path", w + "/no-eol.txt"}, {"offset", -2}}, "2\u2192\n3\u2192b"},
        {{{"path", w + "/no-eol.txt"}, {"offset", 2}, {"limit", 1}}, "2\u2192" + note + "2-2 of 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        json args = c.args;
        // The blank before the id and those around a path are trimmed by the tool, so the heading
        // shows both without them.
        args["device_id"] = " " + web;
        auto out = now(read_tool, ctx, args);
        ASSERT_EQ(out.error, "");
        const std::string path(utf8_util::trim(c.args["path"].get<std::string>()));
        EXPECT_EQ(sections(out), (std::vector<std::pair<std::string, std::string>>{
                                     {"===== " + web + ":" + path + " =====", c.text}}));
    }

    // A batch: the items' own devices and windows, the top-level device for the
    // rest, and every file that cannot be read in its own section.
    json batch = {{"device_id", web},
                  {"offset", 5},
                  {"files",
                   {{{"path", w + "/big.txt"}, {"offset", -1}},
                    {{"path", "rel/x.txt"}, {"device_id", " "}},
                    {{"path", w + "/folder"}},
                    {{"path", w + "/over.txt"}},
                    {{"path", w + "/latin1.txt"}},
                    {{"path", w + "/cut.txt"}},
                    {{"path", w + "/crlf.txt"}, {"device_id", "000000"}},
                    {{"path", w + "/crlf.txt"}, {"device_id", "nope"}}}}};
    auto out = now(read_tool, ctx, batch);
    ASSERT_EQ(out.error, "");
    const auto got = sections(out);
    // One unreadable file does not fail the call: its section holds the error and the files after
    // it are still read. The first item shows its own offset of -1 winning over the top-level 5;
    // the second has a blank device and falls back to the top-level one, as its heading shows.
    const std::vector<std::pair<std::string, std::string>> want = {
        {"===== " + web + ":" + w + "/big.txt =====", "2500\u2192line 2500"},
        {"===== " + web + ":rel/x.txt =====", "<error> path must be absolute: rel/x.txt"},
        {"===== " + web + ":" + w + "/folder =====", "<error> not a file: " + w + "/folder"},
        {"===== " + web + ":" + w + "/over.txt =====", "<error> file too large (max 2097152 bytes): " + w + "/over.txt"},
        {"===== " + web + ":" + w + "/latin1.txt =====",
         "<error> file is not valid UTF-8: " + w + "/latin1.txt (invalid utf-8 sequence of 1 bytes from index 3)"},
        {"===== " + web + ":" + w + "/cut.txt =====",
         "<error> file is not valid UTF-8: " + w + "/cut.txt (incomplete utf-8 byte sequence from index 2)"},
        {"===== 000000:" + w + "/crlf.txt =====", "<error> cannot run remote SSH against the local device"},
        {"===== nope:" + w + "/crlf.txt =====", "<error> device not found: nope"},
    };
    EXPECT_EQ(got, want);
    // The whole 2 MiB file is read.
    auto max = now(read_tool, ctx, {{"device_id", web}, {"path", w + "/max.txt"}, {"limit", 1}});
    EXPECT_EQ(sections(max).at(0).second, "1\u2192" + std::string(2097152, 'x'));
    // Every read of the request rode one login.
    EXPECT_EQ(sshd.connections(), 1u);

    // An untrusted host key fails that file at once with the open's report.
    auto refused = now(read_tool, ctx, {{"device_id", odd}, {"path", w + "/crlf.txt"}});
    const auto text = sections(refused).at(0).second;
    // The mark "<error> " is eight characters long, so substr(8) in the next check leaves just the
    // message.
    ASSERT_EQ(text.rfind("<error> ", 0), 0u) << text;
    // In words, the hint on its own line: no document inside the text.
    EXPECT_TRUE(json::parse(text.substr(8), nullptr, false).is_discarded()) << text;
    EXPECT_NE(text.find("is not trusted\nHint: The server's host key is not trusted yet"), std::string::npos) << text;
    EXPECT_EQ(asked_count(), 0u) << "reading asks nobody";

    // Ending the request gives up its logins. The server notices the closing a little later, so
    // its count is polled.
    read_tool->on_stop("r1");
    EXPECT_TRUE(eventually([&] { return sshd.connections() == 0; }, 10s));
}

// Bad arguments and a cancelled run both fail the call as a whole, unlike an unreadable file,
// which only fills its own section. The count at the end covers every case at once: not one of
// them may have opened a login.
TEST_F(RemoteFileTools, a_read_that_cannot_start_reads_nothing) {
    Sshd sshd;
    REQUIRE_PEER_SSHD(sshd);
    const auto web = ssh_device(sshd, "web");
    auto ctx = open("r1");
    json nine = json::array();
    // Nine files, one more than a batch may hold. The path is the same each time, so repeated
    // paths count singly.
    for (int i = 0; i < 9; ++i) nine.push_back({{"path", "/etc/hostname"}});
    // A file without a device of its own needs the top-level one, and a blank device counts as
    // none. An empty `files` list is treated like a call without files and reports the blank path.
    // An item lacking its path or a negative limit already fails while the arguments are decoded.
    struct Case {
        json args;
        std::string error;
    } cases[] = {
        {{{"device_id", web}, {"files", nine}}, "too many files: 9 exceeds 8"},
        {{{"files", {{{"path", "/etc/hostname"}}}}},
         "device_id is missing for /etc/hostname (set it on the item or at top level)"},
        {{{"path", "/etc/hostname"}, {"device_id", "  "}}, "device_id is empty"},
        {{{"device_id", web}}, "path is empty (single file), or pass files=[...] for batch"},
        {{{"device_id", web}, {"path", " "}, {"files", json::array()}},
         "path is empty (single file), or pass files=[...] for batch"},
        {{{"device_id", web}, {"files", {{{"offset", 1}}}}}, "failed to parse tool arguments"},
        {{{"device_id", web}, {"path", "/etc/hostname"}, {"limit", -1}}, "failed to parse tool arguments"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump().substr(0, 200));
        auto out = now(read_tool, ctx, c.args);
        EXPECT_NE(out.error.find(c.error), std::string::npos) << out.error;
        EXPECT_FALSE(out.items);
    }
    // A run cancelled before a file: nothing of the batch is returned.
    CancelToken stop;
    stop.cancel();
    auto stopped = std::make_shared<AiRunContext>(AiRunContext::make("r1", build_agent(row(), "", {}), "p", AiRunFlags{},
                                                                      10, std::make_shared<SharedHistory>(), 2,
                                                                      std::string("chat-1"), nullptr, {}, stop));
    auto out = now(read_tool, stopped, {{"device_id", web}, {"path", "/etc/hostname"}});
    // The token was cancelled before the call began, so the check in front of the first file stops
    // the batch. The result is an error without items, not a section with an error.
    EXPECT_EQ(out.error, "tool cancelled: sftp_file_read batch cancelled");
    EXPECT_FALSE(out.items);
    EXPECT_EQ(sshd.connections(), 0u) << "nothing was read";
}

// ---- sftp_fs and ftp_fs

TEST_F(RemoteFileTools, file_system_operations_run_after_one_question_per_writing_call) {
    Sshd sshd;
    REQUIRE_PEER_SSHD(sshd);
    // Both devices lead to the same sshd. That way beta differs from alpha only in its id, which
    // is what the session permission is tested against further down.
    const auto a = ssh_device(sshd, "alpha");
    const auto b = ssh_device(sshd, "beta");
    const std::string w = work.string();
    put(work / "t/a", "A");
    put(work / "t/d/one", "1");
    put(work / "t/d/sub/two", "2");
    auto ctx = open("r1");

    // "list" is never asked; its entries come in one untitled compact item.
    auto listed = now(sftp_fs, ctx, {{"device_id", a}, {"op", "list"}, {"path", " " + w + "/t "}});
    ASSERT_EQ(listed.error, "");
    ASSERT_EQ(listed.items->size(), 1u);
    EXPECT_EQ(listed.items->at(0).title, std::nullopt);
    auto list = json::parse(listed.items->at(0).text);
    EXPECT_EQ(list["op"], "list");
    EXPECT_EQ(list["path"], w + "/t");
    // Collected in a set because the order of a listing is not part of what is checked.
    std::set<std::string> names;
    for (const auto& e : list["entries"]) names.insert(e["name"]);
    EXPECT_EQ(names, (std::set<std::string>{"a", "d"}));

    // The cases build on each other: the mode is set on the name the rename made. In the expected
    // texts the order of members does not matter, since the JSON library sorts keys when it dumps.
    // Deleting "t/d/" is reported as folder "t" with the name "d", and its count of 4 covers d,
    // d/one, d/sub and d/sub/two.
    struct Case {
        json args;
        std::string item;
    } cases[] = {
        {{{"op", "rename"}, {"from", w + "/t/a"}, {"to", w + "/t/b"}},
         json{{"from", w + "/t/a"}, {"op", "rename"}, {"to", w + "/t/b"}}.dump()},
        {{{"op", "chmod"}, {"path", w + "/t/b"}, {"mode", 448}}, json{{"mode", 448}, {"op", "chmod"}, {"paths", {w + "/t/b"}}}.dump()},
        {{{"op", "create"}, {"path", w + "/t"}, {"name", "new"}, {"kind", "directory"}},
         json{{"kind", "directory"}, {"op", "create"}, {"path", w + "/t/new"}}.dump()},
        {{{"op", " delete "}, {"path", w + "/t/d/"}}, json{{"count", 4}, {"names", {"d"}}, {"op", "delete"}, {"path", w + "/t"}}.dump()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        json args = c.args;
        args["device_id"] = a;
        const auto before = asked_count();
        auto out = asked_then(sftp_fs, ctx, args);
        ASSERT_EQ(out.error, "");
        EXPECT_TRUE(eventually([&] { return asked_count() == before + 1; })) << asked_count();
        ASSERT_TRUE(out.items);
        EXPECT_EQ(out.items->at(0).text, c.item);
    }
    EXPECT_FALSE(fs::exists(work / "t/a"));
    EXPECT_EQ(slurp(work / "t/b"), "A");
    // The mode is sent as a decimal number: 448 is 7 * 64, which is 0700 in octal.
    EXPECT_EQ(fs::status(work / "t/b").permissions() & fs::perms::mask, fs::perms(0700));
    EXPECT_TRUE(fs::is_directory(work / "t/new"));
    EXPECT_FALSE(fs::exists(work / "t/d"));
    // The question shows the arguments as written, the call id cleared.
    auto q = questions("q" + std::to_string(calls));
    ASSERT_EQ(q.size(), 1u);
    EXPECT_EQ(q[0]["args"]["op"], " delete ");
    EXPECT_EQ(q[0]["args"]["__internal_call_id"], nullptr);

    // A session-prefix allow covers this tool on this device only.
    ASSERT_EQ(asked_then(sftp_fs, ctx, {{"device_id", a}, {"op", "create"}, {"path", w + "/t/p1"}, {"kind", "file"}},
                         AgentAnswerCode::AllowSessionPrefix)
                  .error,
              "");
    // Four questions from the cases above plus the one just answered. Waiting for all of them
    // keeps a late message from being counted against the next call, which must add none.
    ASSERT_TRUE(eventually([&] { return asked_count() == 5; })) << asked_count();
    const auto before = asked_count();
    // The path differs from the one that was allowed and still nobody is asked: the permission
    // goes by tool and device, not by path. The same tool on beta and the FTP tool on alpha are
    // each asked again below.
    EXPECT_EQ(now(sftp_fs, ctx, {{"device_id", a}, {"op", "create"}, {"path", w + "/t/p2"}, {"kind", "file"}}).error, "");
    EXPECT_EQ(asked_count(), before);
    EXPECT_TRUE(fs::exists(work / "t/p2"));
    EXPECT_EQ(asked_then(sftp_fs, ctx, {{"device_id", b}, {"op", "create"}, {"path", w + "/t/p3"}, {"kind", "file"}}).error,
              "");
    // The approval comes before the FTP settings are looked up, so the question is answered first
    // and the call then fails because alpha has none. The file stays.
    EXPECT_EQ(asked_then(ftp_fs, ctx, {{"device_id", a}, {"op", "delete"}, {"path", w + "/t/p3"}}).error,
              "ftp open config_ftp not found for device_id=" + a);
    EXPECT_TRUE(fs::exists(work / "t/p3"));

    // In another chat: a rejection writes nothing; the local device is asked, then refused.
    auto ctx2 = open("r2", ConfirmMode::Manual, 0, "chat-2");
    // The permission given under the first context does not reach this chat, although tool and
    // device are the same. If it did, asked_then() would report "not asked".
    EXPECT_EQ(asked_then(sftp_fs, ctx2, {{"device_id", a}, {"op", "delete"}, {"path", w + "/t/b"}}, AgentAnswerCode::Reject)
                  .error,
              "tool denied: user rejected this operation");
    EXPECT_TRUE(fs::exists(work / "t/b"));
    // The question comes before the device is resolved, so even the local device and an unknown id
    // are asked about and refused only after the user agreed.
    EXPECT_EQ(asked_then(sftp_fs, ctx2, {{"device_id", "000000"}, {"op", "delete"}, {"path", w + "/t/b"}}).error,
              "cannot run remote SSH against the local device");
    EXPECT_EQ(asked_then(ftp_fs, ctx2, {{"device_id", "000000"}, {"op", "delete"}, {"path", w + "/t/b"}}).error,
              "cannot run remote FTP against the local device");
    EXPECT_EQ(asked_then(sftp_fs, ctx2, {{"device_id", "nope"}, {"op", "delete"}, {"path", w + "/t/b"}}).error,
              "device not found: nope");
    // A remote failure is the executor's error, the client kept.
    EXPECT_EQ(now(sftp_fs, ctx2, {{"device_id", a}, {"op", "list"}, {"path", w + "/missing"}}).error,
              "sftp list_dir: " + w + "/missing");

    // Silent mode asks nothing; all of r1's calls rode one login.
    auto quiet = open("r3", ConfirmMode::Silent);
    const auto asked_before = asked_count();
    EXPECT_EQ(now(sftp_fs, quiet, {{"device_id", a}, {"op", "delete"}, {"path", w + "/t/b"}}).error, "");
    EXPECT_EQ(asked_count(), asked_before);
    EXPECT_FALSE(fs::exists(work / "t/b"));
}

// The three checks at the end speak for the whole table: no question, no login and an unchanged
// folder. They hold only while every case is refused on its arguments, so a case that has to reach
// a device does not belong here.
TEST_F(RemoteFileTools, refused_file_system_calls_ask_nothing_connect_nowhere_and_change_nothing) {
    Sshd sshd;
    REQUIRE_PEER_SSHD(sshd);
    const auto a = ssh_device(sshd, "alpha");
    const std::string w = work.string();
    put(work / "t/a", "A");
    const auto before = tree(work);
    auto ctx = open("r1");
    // An op is trimmed but its case counts: " delete " ran in the test above, "Delete" is unknown.
    // An empty `names` list is refused and not taken as the folder itself. A mode given as a
    // string fails in decoding, while a missing one gets a message of its own.
    struct Case {
        std::shared_ptr<ToolFtpFs> ftp;  // the FTP twin when set
        json args;
        std::string error;
    } cases[] = {
        {nullptr, {{"device_id", " "}, {"op", "delete"}, {"path", w + "/t/a"}}, "device_id is empty"},
        {nullptr, {{"device_id", a}, {"op", "chmod"}, {"path", w + "/t/a"}}, "mode is required"},
        {nullptr, {{"device_id", a}, {"op", "rename"}, {"from", "t/a"}, {"to", w + "/x"}}, "from must be absolute: t/a"},
        {nullptr, {{"device_id", a}, {"op", "list"}, {"path", "tmp"}}, "path must be absolute: tmp"},
        {nullptr, {{"device_id", a}, {"op", "create"}, {"path", w + "/t/l"}, {"kind", "link"}},
         "kind must be file or directory, got link"},
        {nullptr, {{"device_id", a}, {"op", "delete"}, {"path", w + "/t"}, {"names", json::array()}}, "names is empty"},
        {nullptr, {{"device_id", a}, {"op", "Delete"}, {"path", w + "/t/a"}}, "unknown op: Delete"},
        {ftp_fs, {{"device_id", a}, {"op", "chmod"}, {"path", w + "/t/a"}, {"mode", 448}}, "ftp does not support chmod"},
        {nullptr, {{"device_id", a}, {"op", "chmod"}, {"path", w + "/t/a"}, {"mode", "448"}}, "failed to parse tool arguments"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        auto out = c.ftp ? now(c.ftp, ctx, c.args) : now(sftp_fs, ctx, c.args);
        EXPECT_NE(out.error.find(c.error), std::string::npos) << out.error;
        EXPECT_FALSE(out.items);
    }
    // start_call() is used directly because go() would add the call id whose absence is tested.
    auto no_id = start_call(sftp_fs, ctx, json{{"device_id", a}, {"op", "delete"}, {"path", w + "/t/a"}}.dump());
    EXPECT_EQ(finish(no_id).error, "internal_call_id of the tool call is missing");
    EXPECT_EQ(asked_count(), 0u);
    EXPECT_EQ(sshd.connections(), 0u);
    EXPECT_EQ(tree(work), before);
}

TEST_F(RemoteFileTools, ftp_fs_works_over_plain_and_explicit_ftps) {
    if (!PyFtpd::available()) GTEST_SKIP() << "python3-pyftpdlib is not installed";
    TrustTestCa ca;
    const auto served = work / "served";
    fs::create_directories(served / "in");
    put(served / "in/f.txt", "hello");
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls);
        PyFtpd ftpd(served, {.tls = tls});
        ASSERT_TRUE(ftpd.ready());
        // A new device for each round, as the server's port changes. Security 1 goes with the TLS
        // server, 0 with the plain one.
        const auto id = ftp_device(ftpd.port(), tls ? "ftps" : "ftp", tls ? 1 : 0);
        auto ctx = open(tls ? "f2" : "f1", ConfirmMode::Silent);
        auto listed = now(ftp_fs, ctx, {{"device_id", id}, {"op", "list"}, {"path", "/in"}});
        ASSERT_EQ(listed.error, "");
        auto list = json::parse(listed.items->at(0).text);
        ASSERT_EQ(list["entries"].size(), 1u) << list;
        EXPECT_EQ(list["entries"][0]["name"], "f.txt");
        EXPECT_EQ(now(ftp_fs, ctx, {{"device_id", id}, {"op", "create"}, {"path", "/in/made"}, {"kind", "directory"}}).error, "");
        EXPECT_EQ(now(ftp_fs, ctx, {{"device_id", id}, {"op", "rename"}, {"from", "/in/f.txt"}, {"to", "/in/made/g.txt"}}).error,
                  "");
        EXPECT_EQ(slurp(served / "in/made/g.txt"), "hello");
        auto removed = now(ftp_fs, ctx, {{"device_id", id}, {"op", "delete"}, {"path", "/in"}, {"names", {"made"}}});
        ASSERT_EQ(removed.error, "");
        // Two entries are removed: the folder and g.txt, which the rename moved into it.
        EXPECT_EQ(json::parse(removed.items->at(0).text)["count"], 2);
        EXPECT_FALSE(fs::exists(served / "in/made"));
        // The file went with the deleted folder, so it is put back for the second round, which
        // expects to find it again.
        put(served / "in/f.txt", "hello");
        // Ends this round's request and its login before the server goes out of scope.
        ftp_fs->on_stop(ctx->req_id);
    }
}


// ---- sftp_search_replace and the revert of its changes

TEST_F(RemoteFileTools, an_edit_batch_is_planned_asked_once_then_written_in_place_and_recorded) {
    Sshd sshd;
    REQUIRE_PEER_SSHD(sshd);
    if (!SftpPeer::available()) GTEST_SKIP() << "python3-asyncssh is not installed";
    const auto served = work / "served";
    SftpPeer peer(served);
    ASSERT_TRUE(peer.ok());
    const auto a = ssh_device(sshd, "web");
    const auto b = peer_device(peer, "db");
    const std::string w = work.string();
    put(work / "f.conf", "alpha\nbeta\ngamma\n");
    // An unusual mode, so that replacing the file with a new one instead of writing into it would
    // show.
    fs::permissions(work / "f.conf", fs::perms(0640));
    // The peer serves `served` as its root, so the same absolute path on device b lies below that
    // folder. The leading slash has to go first: joining a path with an absolute one drops the
    // left side, and the text would land in a.conf's real place instead.
    put(served / w.substr(1) / "f.conf", "alpha on b\n");
    put(work / "bom.txt", "\xEF\xBB\xBFone\r\ntwo\r\nthree\r\n");
    put(work / "target.txt", "through the link\n");
    fs::create_symlink(work / "target.txt", work / "link.txt");
    put(work / "whole.txt", "before\n");
    auto ctx = open("r1");
    // Eight edits for six files. Edits count as being for the same file when the trimmed path and
    // the device agree, so f.conf on a takes two and f.conf on b one. An empty old_string creates
    // a missing file or replaces the whole text of an existing one. The edit after the creation
    // works on the text the creation planned, as the file does not exist yet.
    const json edits = {
        {{"path", w + "/f.conf"}, {"old_string", "alpha"}, {"new_string", "ALPHA"}},
        {{"path", w + "/f.conf"}, {"old_string", "gamma"}, {"new_string", "GAMMA"}, {"start_line", 99}},
        {{"path", " " + w + "/f.conf"}, {"old_string", "alpha"}, {"new_string", "ALPHA"}, {"device_id", b}},
        {{"path", w + "/bom.txt"}, {"old_string", "one\ntwo"}, {"new_string", "uno\ndos"}},
        {{"path", w + "/link.txt"}, {"old_string", "link"}, {"new_string", "copy"}},
        {{"path", w + "/made/new.txt"}, {"old_string", ""}, {"new_string", "fresh\n"}},
        {{"path", w + "/made/new.txt"}, {"old_string", "fresh"}, {"new_string", "fresher"}},
        {{"path", w + "/whole.txt"}, {"old_string", ""}, {"new_string", "after\n"}},
    };
    auto call = go(replace, ctx, {{"device_id", " " + a}, {"edits", edits}}, "e1");
    ASSERT_TRUE(answer_when_asked("e1"));
    auto out = finish(call);
    ASSERT_EQ(out.error, "");
    // One section per file, in the order of its first edit. A file that was created is reported as
    // created, even though a second edit changed it before it was written.
    const std::vector<std::pair<std::string, std::string>> want = {
        {"===== " + a + ":" + w + "/f.conf =====", "replaced 2 occurrence(s) in " + w + "/f.conf"},
        {"===== " + b + ":" + w + "/f.conf =====", "replaced 1 occurrence(s) in " + w + "/f.conf"},
        {"===== " + a + ":" + w + "/bom.txt =====", "replaced 1 occurrence(s) in " + w + "/bom.txt"},
        {"===== " + a + ":" + w + "/link.txt =====", "replaced 1 occurrence(s) in " + w + "/link.txt"},
        {"===== " + a + ":" + w + "/made/new.txt =====", "created file " + w + "/made/new.txt"},
        {"===== " + a + ":" + w + "/whole.txt =====", "replaced 1 occurrence(s) in " + w + "/whole.txt"},
    };
    EXPECT_EQ(sections(out), want);
    EXPECT_EQ(slurp(work / "f.conf"), "ALPHA\nbeta\nGAMMA\n");
    EXPECT_EQ(fs::status(work / "f.conf").permissions() & fs::perms::mask, fs::perms(0640)) << "written in place";
    EXPECT_EQ(slurp(served / w.substr(1) / "f.conf"), "ALPHA on b\n");
    // The edit was written with plain line feeds, yet it matched the CRLF text and its replacement
    // was stored with CRLF. The byte order mark in front is kept as well.
    EXPECT_EQ(slurp(work / "bom.txt"), "\xEF\xBB\xBFuno\r\ndos\r\nthree\r\n");
    EXPECT_TRUE(fs::is_symlink(work / "link.txt")) << "the link stays";
    EXPECT_EQ(slurp(work / "target.txt"), "through the copy\n");
    EXPECT_EQ(slurp(work / "made/new.txt"), "fresher\n");
    EXPECT_EQ(slurp(work / "whole.txt"), "after\n");

    // One question: the top-level device as received, the edits resolved, the
    // start lines computed (the model's ignored).
    auto q = questions("e1");
    ASSERT_EQ(q.size(), 1u);
    const auto& shown = q[0]["args"];
    EXPECT_EQ(shown["device_id"], " " + a);
    EXPECT_EQ(shown["__internal_call_id"], nullptr);
    ASSERT_EQ(shown["edits"].size(), 8u);
    EXPECT_EQ(shown["edits"][0]["start_line"], 1);
    EXPECT_EQ(shown["edits"][1]["start_line"], 3);
    EXPECT_EQ(shown["edits"][2]["path"], w + "/f.conf");
    EXPECT_EQ(shown["edits"][2]["device_id"], b);
    EXPECT_EQ(shown["edits"][4]["device_id"], a);
    EXPECT_FALSE(shown["edits"][5].contains("start_line"));

    // One pending row per written file, with the text before (none for the new one).
    EXPECT_EQ(rows(), "6");
    // The row spans both edits of the file: the text before the first and after the second, not
    // one row for each step.
    EXPECT_EQ(rows("device_id = '" + a + "' AND path = '" + w + "/f.conf' AND before_text = 'alpha\nbeta\ngamma\n' AND "
                   "after_text = 'ALPHA\nbeta\nGAMMA\n' AND state = 0 AND chat_id = 'chat-1'"),
              "1");
    EXPECT_EQ(rows("device_id = '" + a + "' AND path = '" + w + "/made/new.txt' AND before_text IS NULL"), "1");
    EXPECT_EQ(sshd.connections(), 1u) << "one login for reading and writing";

    // The revert: its own pool request, closed after; the baseline back, the new file gone.
    replace->on_stop("r1");
    // The run's login must be gone before the revert starts. Only then does the same check at the
    // end speak of the login the revert opened.
    ASSERT_TRUE(eventually([&] { return sshd.connections() == 0; }, 10s));
    EXPECT_EQ(revert(a, w + "/f.conf"), "ok");
    EXPECT_EQ(slurp(work / "f.conf"), "alpha\nbeta\ngamma\n");
    EXPECT_EQ(revert(a, w + "/made/new.txt"), "ok");
    EXPECT_FALSE(fs::exists(work / "made/new.txt"));
    // A row without a text before stands for a file that did not exist, so its revert deletes the
    // file. Reverted rows move from state 0 to 2, and a second revert of the same path finds
    // nothing pending.
    EXPECT_EQ(rows("state = 2"), "2");
    EXPECT_EQ(revert(a, w + "/f.conf"), "the file has no pending changes: " + w + "/f.conf");
    EXPECT_EQ(slurp(served / w.substr(1) / "f.conf"), "ALPHA on b\n") << "the other device's file is its own";
    EXPECT_TRUE(eventually([&] { return sshd.connections() == 0; }, 10s)) << "the revert's login is released";
}

// Follows the three points where a batch can stop: on its arguments before any login, in planning
// after the files were read but before the question, and at the write after the approval. Only the
// last may leave changes, so the comparison with the folder as it was comes before it.
TEST_F(RemoteFileTools, a_refused_edit_batch_reads_nothing_or_writes_nothing) {
    Sshd sshd;
    REQUIRE_PEER_SSHD(sshd);
    const auto a = ssh_device(sshd, "web");
    const std::string w = work.string();
    put(work / "f.txt", "one\ntwo\nthree\n");
    put(work / "twice.txt", "a\nb\nfoo\nc\nd\ne\nf\ng\nfoo\n");
    put(work / "latin1.txt", "caf\xe9\n");
    // "head" and its line break are five bytes, which brings the file to exactly 2097152. The edit
    // to "heads" at the end adds a single byte and so crosses the limit.
    const std::string max = "head\n" + std::string(2097152 - 5, 'x');
    put(work / "max.txt", max);
    put(work / "over.txt", std::string(2097153, 'x'));
    fs::create_directories(work / "folder");
    const auto before = tree(work);
    auto ctx = open("r1");

    // Refused before anything is read.
    json many = json::array();
    for (int i = 0; i < 21; ++i) many.push_back({{"path", "/x"}, {"old_string", "a"}, {"new_string", "b"}});
    // The device is checked before the path, so a call with neither names an empty path, hence the
    // two spaces in its message. A missing new_string has a message of its own for a single edit,
    // while inside `edits` it makes the decoding fail.
    struct Case {
        json args;
        std::string error;
    } early[] = {
        {{{"device_id", a}, {"edits", many}}, "too many edits: 21 exceeds 20"},
        {{{"edits", {{{"path", "/etc/x"}, {"old_string", "a"}, {"new_string", "b"}, {"device_id", " "}}}}},
         "device_id is missing for /etc/x (set it on the item or at top level)"},
        {{{"new_string", "b"}}, "device_id is missing for  (set it on the item or at top level)"},
        {{{"device_id", a}, {"path", "etc/hosts"}, {"new_string", "b"}}, "path must be absolute: etc/hosts"},
        {{{"device_id", a}, {"path", " "}, {"new_string", "b"}}, "path is empty, or pass edits=[...] for batch"},
        {{{"device_id", a}, {"path", w + "/f.txt"}, {"old_string", "one"}}, "new_string is required"},
        {{{"device_id", a}, {"edits", {{{"path", w + "/f.txt"}, {"old_string", "one"}}}}}, "failed to parse tool arguments"},
    };
    for (const auto& c : early) {
        SCOPED_TRACE(c.args.dump().substr(0, 200));
        const auto out = now(replace, ctx, c.args);
        EXPECT_NE(out.error.find(c.error), std::string::npos) << out.error;
    }
    EXPECT_EQ(sshd.connections(), 0u) << "nothing was read";
    // Also refused before the question: without the id there is nothing to tie question and answer
    // to.
    auto no_id = start_call(replace, ctx, json{{"device_id", a}, {"path", w + "/f.txt"}, {"new_string", "x"}}.dump());
    EXPECT_EQ(finish(no_id).error, "internal_call_id of the tool call is missing");

    // Refused in planning: nobody is asked.
    auto three = [&](json second) {
        // Puts the edit under test between two that are valid. If files were written as they are
        // planned, the first edit would already have changed f.txt when the second is refused.
        return json{{"device_id", a},
                    {"edits",
                     {{{"path", w + "/f.txt"}, {"old_string", "one"}, {"new_string", "1"}},
                      std::move(second),
                      {{"path", w + "/f.txt"}, {"old_string", "three"}, {"new_string", "3"}}}}};
    };
    const std::string f = a + ":" + w + "/f.txt";
    // Line endings are levelled before old and new text are compared, so "a\r\nb" and "a\nb" are
    // the same. An ambiguous match names its lines, here 3 and 9. An empty old_string does not
    // turn a folder into a file to create, and a missing file is an error when there is text to be
    // found in it.
    Case planned[] = {
        {three({{"path", w + "/f.txt"}, {"old_string", "a\r\nb"}, {"new_string", "a\nb"}}),
         "new_string must differ from old_string: " + w + "/f.txt"},
        {three({{"path", w + "/f.txt"}, {"old_string", "four"}, {"new_string", "4"}}), "old_string not found in " + f + ";"},
        {three({{"path", w + "/twice.txt"}, {"old_string", "foo"}, {"new_string", "bar"}}),
         "old_string matched 2 times in " + a + ":" + w + "/twice.txt (lines 3, 9); make it unique or set replace_all=true"},
        {three({{"path", w + "/folder"}, {"old_string", ""}, {"new_string", "x"}}), "not a file: " + w + "/folder"},
        {three({{"path", w + "/latin1.txt"}, {"old_string", "caf"}, {"new_string", "x"}}),
         "file is not valid UTF-8: " + w + "/latin1.txt (invalid utf-8 sequence of 1 bytes from index 3)"},
        {three({{"path", w + "/over.txt"}, {"old_string", "x"}, {"new_string", "y"}}),
         "file too large (max 2097152 bytes): " + w + "/over.txt"},
        {three({{"path", w + "/missing.txt"}, {"old_string", "x"}, {"new_string", "y"}}), "sftp stat: " + w + "/missing.txt"},
    };
    for (const auto& c : planned) {
        SCOPED_TRACE(c.error);
        auto out = now(replace, ctx, c.args);
        EXPECT_NE(out.error.find(c.error), std::string::npos) << out.error;
        EXPECT_FALSE(out.items);
    }
    EXPECT_EQ(asked_count(), 0u);

    // A rejection writes nothing.
    auto rejected = asked_then(replace, ctx, three({{"path", w + "/f.txt"}, {"old_string", "two"}, {"new_string", "2"}}),
                               AgentAnswerCode::Reject);
    EXPECT_EQ(rejected.error, "tool denied: user rejected this operation");
    // Covers all the refusals so far at once, the rejected batch included.
    EXPECT_EQ(tree(work), before);
    EXPECT_EQ(rows(), "0");

    // The 2 MiB file is read; an edit that grows it past 2 MiB fails at its
    // write, the file before it written and recorded.
    auto grown = asked_then(replace, ctx,
                            json{{"device_id", a},
                                 {"edits",
                                  {{{"path", w + "/f.txt"}, {"old_string", "one"}, {"new_string", "1"}},
                                   {{"path", w + "/max.txt"}, {"old_string", "head"}, {"new_string", "heads"}}}}});
    EXPECT_EQ(grown.error, "content too large (max 2097152 bytes): " + w + "/max.txt");
    // The size is checked when each file is written, and files are written in order. f.txt came
    // first, so it stays changed and has its row; max.txt keeps its old bytes and gets none.
    EXPECT_EQ(slurp(work / "f.txt"), "1\ntwo\nthree\n");
    EXPECT_EQ(slurp(work / "max.txt"), max);
    EXPECT_EQ(rows(), "1");
}

// The rows are inserted by hand, as no edit could leave a text before that is too large to write
// back. A failed revert must leave both the file and its row as they were, so that it can be tried
// again.
TEST_F(RemoteFileTools, a_revert_that_cannot_restore_a_device_file_leaves_its_rows_pending) {
    Sshd sshd;
    REQUIRE_PEER_SSHD(sshd);
    const auto a = ssh_device(sshd, "web");
    const auto odd = stranger(sshd);
    const std::string w = work.string();
    put(work / "big.txt", "now\n");
    put(work / "max.txt", "now\n");
    // Writes a pending change, state 0, for a file that now reads "now\n". The path alone does not
    // identify a change: "big" and "odd" share theirs and differ in the device.
    auto row = [&](const std::string& id, const std::string& device, const std::string& path, std::string before) {
        entity::ai_file_change::Model m;
        m.id = id;
        m.state = 0;
        m.path = path;
        m.req_id = "old";
        m.timestamp = 100;
        m.chat_id = "chat-1";
        m.after_text = "now\n";
        m.device_id = device;
        m.before_text = std::move(before);
        run(dao<AiFileChangeDao>()->insert(m));
    };
    row("big", a, w + "/big.txt", std::string(2097153, 'b'));
    row("odd", odd, w + "/big.txt", "x");
    row("max", a, w + "/max.txt", std::string(2097152, 'm'));
    EXPECT_EQ(revert(a, w + "/big.txt"), "content too large (max 2097152 bytes): " + w + "/big.txt");
    auto refused = revert(odd, w + "/big.txt");
    // The text must begin with the reason itself, with no wording of the revert in front, and the
    // hint follows on a line of its own.
    EXPECT_EQ(refused.rfind("SSH protocol handshake failed: Host key verification failed", 0), 0u)
        << "the open's own words: " << refused;
    EXPECT_NE(refused.find("\nHint: "), std::string::npos) << refused;
    EXPECT_EQ(slurp(work / "big.txt"), "now\n");
    // Two reverts failed by now and all three rows are still pending; only the next one, exactly
    // at the size limit, goes through.
    EXPECT_EQ(rows("state = 0"), "3");
    EXPECT_EQ(revert(a, w + "/max.txt"), "ok");
    EXPECT_EQ(slurp(work / "max.txt"), std::string(2097152, 'm'));
    EXPECT_TRUE(eventually([&] { return sshd.connections() == 0; }, 10s));
}

// ---- sftp_transfer_batch and ftp_transfer_batch

TEST_F(RemoteFileTools, a_device_download_folder_is_named_after_the_device_and_never_leaves_the_base) {
    const std::string base = work.string();
    // Characters outside letters, digits, dot, dash and underscore become "_" one by one, and
    // letters beyond ASCII stay. "web 01/a" gives "web_01_a"; "db#1" and "db 1" both give "db_1",
    // so a folder that is already there is accepted. When only underscores or dots remain the id
    // is used: ".." would otherwise lead out of the base folder.
    struct Case {
        std::string name;
        std::string segment;
    } cases[] = {
        {"web 01/a", "web_01_a"}, {"db#1", "db_1"}, {"db 1", "db_1"},   {"___", "id-1"}, {"//", "id-1"},
        {"..", "id-1"},           {".", "id-1"},    {"/srv/", "_srv_"}, {"héllo", "héllo"}, {"a.b-c_d", "a.b-c_d"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(device_download_dir(base, c.name, "id-1"), base + "/" + c.segment);
        EXPECT_TRUE(fs::is_directory(work / c.segment));
    }
    put(work / "blocked", "a file");
    // A plain file has the folder's name. The error must name the path that could not be created;
    // reaching the line after the call means nothing was thrown.
    try {
        device_download_dir(base, "blocked", "id-2");
        ADD_FAILURE() << "a file in the way";
    } catch (const AiToolError& e) {
        EXPECT_EQ(e.text().rfind("create " + base + "/blocked: ", 0), 0u) << e.text();
    }
}

TEST_F(RemoteFileTools, an_upload_lands_on_every_device_and_a_download_in_a_folder_per_device) {
    Sshd sshd;
    REQUIRE_PEER_SSHD(sshd);
    if (!SftpPeer::available()) GTEST_SKIP() << "python3-asyncssh is not installed";
    // Held through pointers so that growing the vector leaves the running peers where they are.
    std::vector<std::unique_ptr<SftpPeer>> peers;
    std::vector<std::string> up_ids;
    for (int i = 0; i < 3; ++i) {
        peers.push_back(std::make_unique<SftpPeer>(work / fmt::format("peer{}", i)));
        ASSERT_TRUE(peers.back()->ok());
        up_ids.push_back(peer_device(*peers.back(), fmt::format("up{}", i)));
    }
    put(work / "src/tree/a.sh", "#!/bin/sh\n");
    fs::permissions(work / "src/tree/a.sh", fs::perms(0750));
    put(work / "src/tree/sub/b.txt", std::string(300000, 'b'));
    auto ctx = open("r1");
    // The slash at the end of the local path does not change what is copied: the folder itself
    // lands below /srv as "tree". It does appear in the reported text, which repeats the path as
    // given.
    const json up = {{"device_ids", up_ids}, {"local_path", (work / "src/tree").string() + "/"}, {"remote_path", "/srv"}};
    auto call = go(sftp_batch, ctx, up, "u1");
    ASSERT_TRUE(answer_when_asked("u1"));
    auto out = finish(call);
    ASSERT_EQ(out.error, "");
    // The message carries the result as JSON text inside JSON, so it is parsed a second time. Rows
    // follow the order of device_ids, which lets the loop compare by index.
    auto rows = json::parse(delivered(69, "u1").at(0)["result"].get<std::string>());
    ASSERT_EQ(rows.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rows[i], (json{{"ok", true}, {"name", fmt::format("up{}", i)}, {"host", "127.0.0.1"},
                                 {"output", fmt::format("uploaded {}/ -> up{}:/srv", (work / "src/tree").string(), i)},
                                 {"device_id", up_ids[i]}, {"error", nullptr}, {"exit_code", nullptr}}));
        const auto root = work / fmt::format("peer{}", i) / "srv/tree";
        // Compares names and bytes of the whole folder; modes are not part of it, which is why
        // a.sh is checked separately.
        EXPECT_EQ(tree(root), tree(work / "src/tree"));
        EXPECT_EQ(fs::status(root / "a.sh").permissions() & fs::perms::mask, fs::perms(0750)) << "modes copied";
        EXPECT_EQ(out.items->at(i).title, "===== " + up_ids[i] + " =====");
        EXPECT_EQ(json::parse(out.items->at(i).text), rows[i]);
    }
    // Progress went to the chat per device.
    std::set<std::string> finished;
    // A device sends several pieces of progress, so only the closing one is gathered, and the set
    // must name each of the three devices.
    for (const auto& c : delivered(70, "u1", 3))
        if (c["delta"] == "transfer finished\n") finished.insert(c["deviceId"]);
    EXPECT_EQ(finished, (std::set<std::string>(up_ids.begin(), up_ids.end())));

    // Again without force: a device that holds the file refuses it, for itself only.
    fs::remove_all(work / "peer1/srv");
    auto again = go(sftp_batch, ctx, up, "u2");
    ASSERT_TRUE(answer_when_asked("u2"));
    ASSERT_EQ(finish(again).error, "");
    rows = json::parse(delivered(69, "u2").at(0)["result"].get<std::string>());
    // Only peers 0 and 2 still hold the files. The message is compared up to the folder, because
    // either of the two files may be the first to be found in the way.
    for (int i : {0, 2}) {
        const auto error = rows[i]["error"].get<std::string>();
        EXPECT_EQ(error.rfind("remote file already exists: /srv/tree/", 0), 0u) << error;
        EXPECT_NE(error.find(". Set force_overwrite=true to overwrite."), std::string::npos) << error;
    }
    EXPECT_EQ(rows[1]["ok"], true);
    EXPECT_EQ(tree(work / "peer1/srv/tree"), tree(work / "src/tree"));

    // Downloads from sshd devices: a folder per device, by name or by id.
    put(work / "remote/logs/app.log", "log\n");
    const auto web = ssh_device(sshd, "web 01/a");
    const auto blank = ssh_device(sshd, "___");
    const auto dots = ssh_device(sshd, "..");
    fs::create_directories(work / "down");
    // Seven entries make five devices: ids are trimmed, the second `web` and the empty one are
    // dropped, and the first appearance sets the order. The question and the rows both show this
    // shortened list.
    const std::vector<std::string> ids = {web, " " + blank, dots, web, "000000", "nope", ""};
    auto down = go(sftp_batch, ctx,
                   {{"device_ids", ids}, {"local_path", " " + (work / "down").string()},
                    {"remote_path", (work / "remote/logs").string()}, {"direction", 1}},
                   "d1");
    ASSERT_TRUE(answer_when_asked("d1"));
    ASSERT_EQ(finish(down).error, "");
    EXPECT_EQ(questions("d1").at(0)["args"]["device_ids"], (json{web, blank, dots, "000000", "nope"}));
    rows = json::parse(delivered(69, "d1").at(0)["result"].get<std::string>());
    ASSERT_EQ(rows.size(), 5u);
    const std::string remote = (work / "remote/logs").string();
    const std::string d = (work / "down").string();
    // Only the first name survives as a folder, "web_01_a". Of "___" and ".." nothing usable
    // remains, so those devices get folders named by their ids.
    EXPECT_EQ(rows[0]["output"], "downloaded web 01/a:" + remote + " -> " + d + "/web_01_a");
    EXPECT_EQ(rows[1]["output"], "downloaded ___:" + remote + " -> " + d + "/" + blank);
    EXPECT_EQ(rows[2]["output"], "downloaded ..:" + remote + " -> " + d + "/" + dots);
    EXPECT_EQ(rows[3]["error"], "cannot run remote SSH against the local device");
    // An id that is not known still gets its row, with name and host left empty, so the rows keep
    // matching the requested devices.
    EXPECT_EQ(rows[4], (json{{"ok", false}, {"name", ""}, {"host", ""}, {"output", ""}, {"device_id", "nope"},
                             {"error", "device not found: nope"}, {"exit_code", nullptr}}));
    // The remote folder keeps its own name below the device's folder, so app.log ends up in
    // web_01_a/logs.
    for (const auto& sub : {std::string("web_01_a"), blank, dots}) EXPECT_EQ(slurp(work / "down" / sub / "logs/app.log"), "log\n");
    EXPECT_FALSE(fs::exists(work / "logs")) << "nothing above the base";

    // One device: straight into the folder.
    fs::create_directories(work / "one");
    auto single = go(sftp_batch, ctx,
                     {{"device_ids", {web}}, {"local_path", (work / "one").string()},
                      {"remote_path", (work / "remote/logs/app.log").string()}, {"direction", 1}},
                     "d2");
    ASSERT_TRUE(answer_when_asked("d2"));
    ASSERT_EQ(finish(single).error, "");
    // The target has no device folder in it, unlike above, since a single device cannot clash with
    // another.
    EXPECT_EQ(json::parse(delivered(69, "d2").at(0)["result"].get<std::string>())[0]["output"],
              "downloaded web 01/a:" + remote + "/app.log -> " + (work / "one").string());
    EXPECT_EQ(slurp(work / "one/app.log"), "log\n");
    sftp_batch->on_stop("r1");
}

TEST_F(RemoteFileTools, a_device_whose_copy_fails_fills_its_own_row) {
    Sshd sshd;
    REQUIRE_PEER_SSHD(sshd);
    if (!SftpPeer::available()) GTEST_SKIP() << "python3-asyncssh is not installed";
    SftpPeer peer(work / "served");
    ASSERT_TRUE(peer.ok());
    put(work / "served/evil/ok.txt", "fine");
    put(work / "served/fine/ok.txt", "fine");
    const auto odd = peer_device(peer, "odd");
    const auto good = ssh_device(sshd, "good");
    // Silent mode asks nothing, so the calls below can be finished without an answer.
    auto ctx = open("r1", ConfirmMode::Silent);
    // A hostile entry in one device's listing fails that device only.
    fs::create_directories(work / "down");
    auto call = go(sftp_batch, ctx,
                   {{"device_ids", {odd}}, {"local_path", (work / "down").string()}, {"remote_path", "/evil"},
                    {"direction", 1}},
                   "h1");
    ASSERT_EQ(finish(call).error, "");
    auto row = json::parse(delivered(69, "h1").at(0)["result"].get<std::string>())[0];
    // The child's name would step out of the target folder when joined to it. It is refused by
    // name, and the next check makes sure that nothing was created beside "down".
    EXPECT_EQ(row["error"], "sftp transfer invalid entry name: ../evil");
    EXPECT_FALSE(fs::exists(work / "evil"));
    // A write failing at 100000 bytes on one device; the other copies.
    put(work / "up/fail.bin", std::string(200000, 'f'));
    const std::string in = (work / "in").string();
    // The same remote path for both devices leads to different places: `good` writes to the real
    // folder, `odd` below its served root. With 200000 bytes the copy to `odd` breaks off halfway.
    auto up = go(sftp_batch, ctx,
                 {{"device_ids", {odd, good}}, {"local_path", (work / "up/fail.bin").string()}, {"remote_path", in}},
                 "h2");
    ASSERT_EQ(finish(up).error, "");
    auto rows = json::parse(delivered(69, "h2").at(0)["result"].get<std::string>());
    EXPECT_EQ(rows[0]["ok"], false);
    EXPECT_EQ(rows[0]["name"], "odd");
    EXPECT_FALSE(rows[0]["error"].get<std::string>().empty());
    EXPECT_EQ(rows[1]["output"], "uploaded " + (work / "up/fail.bin").string() + " -> good:" + in);
    EXPECT_EQ(slurp(work / "in/fail.bin"), std::string(200000, 'f'));
    // What had been written before the failure is removed again, so no file of half the length is
    // left under the final name.
    EXPECT_FALSE(fs::exists(work / "served" / in.substr(1) / "fail.bin"));
    // Every row failing is still a successful call.
    auto all = go(sftp_batch, ctx,
                  {{"device_ids", {odd, "000000"}}, {"local_path", (work / "up/fail.bin").string()}, {"remote_path", in}},
                  "h3");
    EXPECT_EQ(finish(all).error, "");
    rows = json::parse(delivered(69, "h3").at(0)["result"].get<std::string>());
    EXPECT_EQ(rows[0]["ok"], false);
    EXPECT_EQ(rows[1]["ok"], false);
}

// Everything here is settled before the question, including the look at the local path. As with
// the file system tool, the closing checks cover all the cases together.
TEST_F(RemoteFileTools, a_refused_transfer_asks_nothing_and_touches_nothing) {
    Sshd sshd;
    REQUIRE_PEER_SSHD(sshd);
    const auto a = ssh_device(sshd, "web");
    put(work / "f.txt", "x");
    const auto before = tree(work);
    auto ctx = open("r1");
    std::vector<std::string> many;
    // One more than the 50 devices a call may name. The ids are made up, which is enough because
    // the number is checked before any device is looked up.
    for (int i = 0; i < 51; ++i) many.push_back("d" + std::to_string(i));
    const std::string w = work.string();
    // The direction decides what the local path must be: an existing folder for a download, an
    // existing file or folder with a name of its own for an upload, so "/" is refused. A remote
    // "/" has nothing left to download from and counts as empty, and blank ids are dropped before
    // the list is found empty.
    struct Case {
        json args;
        std::string error;
    } cases[] = {
        {{{"device_ids", {" ", ""}}, {"local_path", w}, {"remote_path", "/srv"}}, "device_ids is empty"},
        {{{"device_ids", many}, {"local_path", w}, {"remote_path", "/srv"}}, "device_ids allows at most 50 devices, got 51"},
        {{{"device_ids", {a}}, {"local_path", w}, {"remote_path", "/srv"}, {"direction", 2}},
         "invalid direction: 2 (0=upload, 1=download)"},
        {{{"device_ids", {a}}, {"local_path", w}, {"remote_path", "/srv"}, {"direction", -1}},
         "invalid direction: -1 (0=upload, 1=download)"},
        {{{"device_ids", {a}}, {"local_path", w + "/f.txt"}, {"remote_path", "/srv/x"}, {"direction", 1}},
         "local_path must be a directory for download: " + w + "/f.txt"},
        {{{"device_ids", {a}}, {"local_path", w + "/none"}, {"remote_path", "/srv/x"}, {"direction", 1}},
         "local target directory not found: " + w + "/none"},
        {{{"device_ids", {a}}, {"local_path", w}, {"remote_path", "/"}, {"direction", 1}}, "remote_path is empty"},
        {{{"device_ids", {a}}, {"local_path", w}, {"remote_path", "srv/x"}, {"direction", 1}},
         "remote_path must be absolute: srv/x"},
        {{{"device_ids", {a}}, {"local_path", w + "/none"}, {"remote_path", "/srv"}}, "local path not found: " + w + "/none"},
        {{{"device_ids", {a}}, {"local_path", "/"}, {"remote_path", "/srv"}}, "invalid local_path file name: /"},
        {{{"device_ids", {a}}, {"local_path", w + "/f.txt"}, {"remote_path", "  "}}, "remote_path is empty"},
        {{{"device_ids", {a}}, {"remote_path", "/srv"}}, "missing field `local_path`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump().substr(0, 200));
        auto out = now(sftp_batch, ctx, c.args);
        EXPECT_NE(out.error.find(c.error), std::string::npos) << out.error;
        EXPECT_FALSE(out.items);
    }
    // A request the session cache does not know has no call to cancel.
    json stray = {{"device_ids", {a}}, {"local_path", w + "/f.txt"}, {"remote_path", "/srv"},
                  {"__internal_call_id", "k1"}};
    // The call id is in the arguments, so the call gets past that check. It then fails because its
    // cancel token is looked up by request, run and call id in the session cache, where this
    // context has no entry.
    auto stray_ctx = orphan("gone");
    auto f = start_call(sftp_batch, stray_ctx, stray.dump());
    EXPECT_EQ(finish(f).error, "tool cancel not found: req_id=gone run_id=" + stray_ctx->run_id + " call_id=k1");
    EXPECT_EQ(asked_count(), 0u);
    EXPECT_EQ(sshd.connections(), 0u);
    EXPECT_EQ(tree(work), before);
}

TEST_F(RemoteFileTools, a_session_allow_covers_the_same_devices_in_any_order_and_tool_only) {
    Sshd sshd;
    REQUIRE_PEER_SSHD(sshd);
    const auto a = ssh_device(sshd, "a");
    const auto b = ssh_device(sshd, "b");
    const auto c = ssh_device(sshd, "c");
    put(work / "remote/x.txt", "x");
    auto ctx = open("r1");
    std::size_t n = 0;
    // Each call gets a fresh folder, as a file left there by the call before would be refused
    // without force_overwrite. `n` is raised once, before both uses, so the folder made and the
    // folder named are the same.
    auto batch = [&](std::vector<std::string> ids, bool ftp = false) {
        fs::create_directories(work / fmt::format("down{}", ++n));
        return json{{"device_ids", ids}, {"local_path", (work / fmt::format("down{}", n)).string()},
                    {"remote_path", (work / "remote/x.txt").string()}, {"direction", 1}, {"force_overwrite", ftp}};
    };
    ASSERT_EQ(asked_then(sftp_batch, ctx, batch({a, b}), AgentAnswerCode::AllowSessionPrefix).error, "");
    ASSERT_TRUE(eventually([&] { return asked_count() == 1; }));
    const auto asked = asked_count();
    EXPECT_EQ(now(sftp_batch, ctx, batch({b, a})).error, "");
    EXPECT_EQ(asked_count(), asked) << "B and A: allowed";
    // Neither a part of the allowed devices nor a larger set is covered: the permission is for
    // exactly this set. asked_then() would report "not asked" if either went through.
    EXPECT_EQ(asked_then(sftp_batch, ctx, batch({a})).error, "");
    EXPECT_EQ(asked_then(sftp_batch, ctx, batch({a, b, c})).error, "");
    // The FTP twin has its own key.
    auto ftp = asked_then(ftp_batch, ctx, batch({b, a}, true));
    // The devices have no FTP settings, so their copies cannot succeed. The call still ends
    // without an error, because failures of single devices are reported in their rows.
    EXPECT_EQ(ftp.error, "");
    // Three questions since the permission: for {a}, for {a, b, c} and for the FTP tool.
    EXPECT_TRUE(eventually([&] { return asked_count() == asked + 3; })) << asked_count();
    sftp_batch->on_stop("r1");
}

TEST_F(RemoteFileTools, ftp_batches_copy_without_modes_share_the_ftp_login_and_cancel_every_unfinished_device) {
    if (!PyFtpd::available()) GTEST_SKIP() << "python3-pyftpdlib is not installed";
    const auto served = work / "served";
    fs::create_directories(served / "pub");
    const auto log = work / "ftp.log";
    {
        // The block ends the server before its log is read below, so no line is still to come.
        PyFtpd ftpd(served, {.log = log.string()});
        ASSERT_TRUE(ftpd.ready());
        const auto id = ftp_device(ftpd.port(), "ftp1");
        // A device without FTP settings; its row fails while the copy to the device beside it goes
        // on.
        const auto plain = bare("no ftp");
        put(work / "src/tree/a.sh", "#!/bin/sh\n");
        fs::permissions(work / "src/tree/a.sh", fs::perms(0700));
        put(work / "src/tree/sub/b.txt", "b");
        auto ctx = open("r1", ConfirmMode::Silent);
        auto up = now(ftp_batch, ctx,
                      {{"device_ids", {id, "000000", plain}}, {"local_path", (work / "src/tree").string()},
                       {"remote_path", "/pub"}});
        ASSERT_EQ(up.error, "");
        // now() named the call "n" plus the counter, and no other call has been made since.
        auto rows = json::parse(delivered(69, "n" + std::to_string(calls)).at(0)["result"].get<std::string>());
        EXPECT_EQ(rows[0]["output"], "uploaded " + (work / "src/tree").string() + " -> ftp1:/pub");
        EXPECT_EQ(rows[1]["error"], "cannot run remote FTP against the local device");
        EXPECT_EQ(rows[2]["error"], "ftp open config_ftp not found for device_id=" + plain);
        EXPECT_EQ(slurp(served / "pub/tree/sub/b.txt"), "b");
        EXPECT_NE(fs::status(served / "pub/tree/a.sh").permissions() & fs::perms::mask, fs::perms(0700))
            << "no modes over FTP";
        // The file tool of the same request rides the same login.
        EXPECT_EQ(now(ftp_fs, ctx, {{"device_id", id}, {"op", "list"}, {"path", "/pub/tree"}}).error, "");
        ftp_fs->on_stop("r1");
    }
    std::size_t logins = 0;
    std::istringstream lines_of(slurp(log));
    // Each match adds one, as the comparison is a bool. Upload and listing ran under the same
    // request, so a single USER line is expected for both tools.
    for (std::string l; std::getline(lines_of, l);) logins += l.find("USER") != std::string::npos;
    EXPECT_EQ(logins, 1u) << slurp(log);

    // Ten devices on a slow server: four copy, six wait; a cancel ends all ten.
    put(served / "pub/big.bin", std::string(4 << 20, 'z'));
    // The throttle keeps the copies of the 4 MiB file running long enough for the cancel to meet
    // them halfway.
    PyFtpd slow(served, {.throttle = 65536});
    ASSERT_TRUE(slow.ready());
    std::vector<std::string> ids;
    for (int i = 0; i < 10; ++i) ids.push_back(ftp_device(slow.port(), fmt::format("s{}", i)));
    fs::create_directories(work / "down");
    auto ctx = open("r2", ConfirmMode::Silent);
    auto call = go(ftp_batch, ctx,
                   {{"device_ids", ids}, {"local_path", (work / "down").string()}, {"remote_path", "/pub/big.bin"},
                    {"direction", 1}},
                   "c1");
    // Counts devices, not messages: a device that has begun to copy reports progress under its id,
    // while a waiting one has sent nothing.
    auto copying = [&] {
        std::set<std::string> seen;
        for (const auto& c : room(70, "c1")) seen.insert(c["deviceId"]);
        return seen.size();
    };
    ASSERT_TRUE(eventually([&] { return copying() == 4; }, 60s)) << copying();
    // The tool registers its token under request, run and call id, and one cancel reaches the
    // copying and the waiting devices alike. The call itself still ends without an error.
    sessions->get_tool_cancel("r2", ctx->run_id, "c1")->cancel();
    ASSERT_EQ(finish(call).error, "");
    auto rows = json::parse(delivered(69, "c1").at(0)["result"].get<std::string>());
    ASSERT_EQ(rows.size(), 10u);
    std::size_t named = 0;
    for (const auto& r : rows) {
        EXPECT_EQ(r["error"], "cancelled") << r;
        // A row gets its device's name once its turn has come. The four that were copying have
        // one, the six that were still waiting were cancelled with an empty name.
        named += r["name"] != "";
    }
    EXPECT_EQ(named, 4u);
    ftp_batch->on_stop("r2");
}

}  // namespace
}  // namespace velmora::test
