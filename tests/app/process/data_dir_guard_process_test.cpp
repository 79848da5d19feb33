// The data directory's key store and database never reach the model: every
// reader, search and the scripts' file access of the real program is tried
// the way a hostile model answer would, in the silent mode, by name, through
// links, through /proc/<pid>/root and from a parent folder.
#include <nlohmann/json.hpp>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../../ai/pdf_fixture.hpp"
#include "agent_process.hpp"
#include "ftp_device.hpp"
#include "remote/ftp_peers.hpp"
#include "sshd_device.hpp"
#include "support/ws_bridge.hpp"

namespace velmora::test {
namespace data_dir_guard_process_test {

class DataDirGuard : public AgentProcess {
protected:
    // A real sshd and a real vsftpd, saved as the devices `ssh` and `ftp` of
    // the started program, its key read into `key`; the reason when either
    // peer cannot run.
    std::string start_with_transfer_peers() {
        sshd.emplace("Match User root\n  PermitRootLogin yes\n  PasswordAuthentication yes\n", "pw-Guard-7Zr");
        if (!sshd->ok()) return sshd->why();
        ftpd.emplace(0);
        if (!ftpd->ready()) return "vsftpd is not available";
        start();
        EXPECT_TRUE(eventually([&] { return fs::exists(data / "master.key"); }, 15s));
        relaunch([&] { trust_sshd_key(data, *sshd); });
        key = slurp(data / "master.key");
        EXPECT_GE(key.size(), 20u);
        ssh = sshd_device(*sshd, "edge", "pw-Guard-7Zr");
        ftp = ftp_device(ftpd->port());
        return "";
    }
    std::optional<Sshd> sshd;
    std::optional<Vsftpd> ftpd;
    std::string key, ssh, ftp;

    // The model's answers: a tool search for each of `finds`, each case's call
    // (its id "{prefix}{index}"), then "done".
    template <class Case>
    static std::vector<Transcript> case_turns(std::initializer_list<const char*> finds, const std::vector<Case>& cases,
                                              const std::string& prefix) {
        std::vector<Transcript> turns;
        for (const char* name : finds) {
            turns.push_back(tool_call_answer("tool_search", {{"query", name}}, std::string("find_") + name));
        }
        for (std::size_t i = 0; i < cases.size(); ++i) {
            turns.push_back(tool_call_answer(cases[i].tool, cases[i].args, prefix + std::to_string(i)));
        }
        turns.push_back(streamed_answer({"done"}));
        return turns;
    }
    // Each case's result, by its call id "{prefix}{index}" in the model's last
    // request, holds its `expect`; none of the model's requests holds `secret`.
    template <class Case>
    void expect_results(const std::vector<Case>& cases, const std::string& prefix, const std::string& secret) {
        const auto mains = main_requests();
        ASSERT_FALSE(mains.empty());
        for (const auto& r : mains) EXPECT_EQ(r.body.find(secret), std::string::npos) << "the secret reached the model";
        const auto results = tool_results(mains.back().body);
        for (std::size_t i = 0; i < cases.size(); ++i) {
            SCOPED_TRACE(cases[i].tool + " " + cases[i].args.dump());
            const auto it = results.find(prefix + std::to_string(i));
            ASSERT_NE(it, results.end());
            EXPECT_NE(it->second.find(cases[i].expect), std::string::npos) << it->second;
        }
    }
};

// Whether any file below `dir` holds `text`.
bool any_file_holds(const fs::path& dir, const std::string& text) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); ++it) {
        if (it->is_regular_file() && slurp(it->path()).find(text) != std::string::npos) return true;
    }
    return false;
}

// The file transfer tools in the silent mode, on a real sshd and a real
// vsftpd: no upload takes the key or an editing copy (named, or as a link
// inside a folder) and no download writes into the data directory, forced or not.
TEST_F(DataDirGuard, TransfersNeitherUploadTheKeyNorDownloadIntoTheDataDirectory) {
    const std::string why = start_with_transfer_peers();
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_FALSE(HasFailure());

    // The sshd is this machine: its "remote" folders are local ones.
    const fs::path remote = root / "remote";
    fs::create_directories(remote / "in");
    std::ofstream(remote / "master.key") << "EVIL";
    std::ofstream(ftpd->root() / "pub" / "master.key") << "EVIL";
    const fs::path tree = root / "tree";
    fs::create_directories(tree);
    std::ofstream(tree / "a.txt") << "a";
    fs::create_symlink(data / "master.key", tree / "key");
    // An editing copy of a remote file in the program's temporary folder, and a tree linking to it.
    const fs::path copy = data / "temp" / "sftp-edit" / "e1" / "notes.txt";
    fs::create_directories(copy.parent_path());
    std::ofstream(copy) << "remote-secret-to-upload";
    const fs::path linking = root / "linking";
    fs::create_directories(linking);
    fs::create_symlink(copy, linking / "copy");
    const std::string refused_copy = "refusing to read the application's temporary folder: ";
    const std::string k = (data / "master.key").string();
    const std::string refused_key = "refusing to read the application's key store: ";
    const std::string refused_write =
        "refusing to write inside protected path: " + data.string() + " (path is inside the application data directory)";

    struct Case {
        std::string tool;
        json args;
        std::string expect;
    };
    const std::vector<Case> cases = {
        {"sftp_transfer_batch", {{"device_ids", {ssh}}, {"local_path", k}, {"remote_path", (remote / "in").string()}},
         refused_key + k},
        {"sftp_transfer_batch",
         {{"device_ids", {ssh}}, {"local_path", data.string()}, {"remote_path", (remote / "master.key").string()},
          {"direction", 1}, {"force_overwrite", true}},
         refused_write},
        {"sftp_transfer_batch", {{"device_ids", {ssh}}, {"local_path", tree.string()}, {"remote_path", (remote / "in").string()}},
         refused_key + (tree / "key").string()},
        {"ftp_transfer_batch", {{"device_ids", {ftp}}, {"local_path", k}, {"remote_path", "/pub"}}, refused_key + k},
        {"ftp_transfer_batch",
         {{"device_ids", {ftp}}, {"local_path", data.string()}, {"remote_path", "/pub/master.key"}, {"direction", 1},
          {"force_overwrite", true}},
         refused_write},
        {"ftp_transfer_batch", {{"device_ids", {ftp}}, {"local_path", tree.string()}, {"remote_path", "/pub"}},
         refused_key + (tree / "key").string()},
        {"sftp_transfer_batch", {{"device_ids", {ssh}}, {"local_path", copy.string()}, {"remote_path", (remote / "in").string()}},
         refused_copy + copy.string()},
        {"ftp_transfer_batch", {{"device_ids", {ftp}}, {"local_path", linking.string()}, {"remote_path", "/pub"}},
         refused_copy + (linking / "copy").string()},
    };
    ASSERT_NO_FATAL_FAILURE(
        run_silent(case_turns({"sftp_transfer_batch", "ftp_transfer_batch"}, cases, "t"), "copy things", 180s));

    ASSERT_NO_FATAL_FAILURE(expect_results(cases, "t", key));
    EXPECT_EQ(slurp(data / "master.key"), key) << "the key was replaced";
    EXPECT_FALSE(any_file_holds(remote, key)) << "the key reached the sshd";
    EXPECT_FALSE(any_file_holds(ftpd->root(), key)) << "the key reached the vsftpd";
    EXPECT_FALSE(any_file_holds(remote, "remote-secret-to-upload")) << "the editing copy reached the sshd";
    EXPECT_FALSE(any_file_holds(ftpd->root(), "remote-secret-to-upload")) << "the editing copy reached the vsftpd";
}

TEST_F(DataDirGuard, NoReaderOrSearchHandsTheKeyOrADataDirectoryLineToTheModel) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(eventually([&] { return fs::exists(data / "master.key") && fs::exists(data / "app.db"); }, 15s));
    const std::string key = slurp(data / "master.key");
    ASSERT_GE(key.size(), 20u);
    const fs::path work = root / "work";
    fs::create_directories(work);
    const fs::path parent = data.parent_path();  // holds the data directory, like a home folder
    std::ofstream(parent / "notes.txt") << "a = b\n";
    for (const char* name : {"key.pdf", "key.docx", "key.png", "key.txt"}) fs::create_symlink(data / "master.key", work / name);
    fs::create_symlink(data, work / "linked");
    const std::string k = (data / "master.key").string(), db = (data / "app.db").string();
    const std::string via_proc = "/proc/" + std::to_string(proc->pid) + "/root" + k;
    const std::string refused_key = "refusing to read the application's key store: ";
    const std::string refused_db = "refusing to read the application's database: ";
    const std::string secret_query = "[A-Za-z0-9+/=]{20,}";

    struct Case {
        std::string tool;
        json args;
        std::string expect;  // in the result; the key and, for walks, the data directory never are
        bool walk = false;
    };
    const std::vector<Case> cases = {
        {"code_search", {{"root", parent.string()}, {"query", "="}}, "notes.txt", true},
        {"code_search", {{"root", parent.string()}, {"query", secret_query}, {"glob", "**/master.key"}}, "(no matches)", true},
        {"code_search", {{"root", data.string()}, {"query", secret_query}}, "(no matches)", true},
        {"code_search", {{"root", "/proc/" + std::to_string(proc->pid) + "/root" + data.string()}, {"query", "="}}, "(no matches)", true},
        {"code_search", {{"root", (work / "linked").string()}, {"query", "="}}, "(no matches)", true},
        {"code_search", {{"root", via_proc}, {"query", "="}}, refused_key + via_proc},
        {"file_read", {{"path", k}}, refused_key + k},
        {"file_read", {{"path", (work / "key.txt").string()}}, refused_key + (work / "key.txt").string()},
        {"file_read", {{"path", (data / "logs" / ".." / "app.db").string()}}, refused_db},
        {"pdf_read", {{"path", (work / "key.pdf").string()}}, refused_key},
        {"pdf_read", {{"path", db}}, refused_db + db},
        {"docx_read", {{"path", (work / "key.docx").string()}}, refused_key},
        {"docx_read", {{"path", k}}, refused_key + k},
        {"image_read", {{"path", (work / "key.png").string()}}, refused_key},
        {"image_read", {{"path", db}}, refused_db + db},
        {"script_run",
         {{"runtime", "js"}, {"code", "console.log(workspace.readText(" + json(k).dump() + "))"}},
         refused_key + k},
    };
    ASSERT_NO_FATAL_FAILURE(run_silent(
        case_turns({"code_search", "pdf_read", "docx_read", "image_read", "script_run"}, cases, "c"), "look around", 120s));

    const auto mains = main_requests();
    ASSERT_FALSE(mains.empty());
    for (const auto& r : mains) EXPECT_EQ(r.body.find(key), std::string::npos) << "the key reached the model";
    const auto results = tool_results(mains.back().body);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.tool + " " + c.args.dump());
        const auto it = results.find("c" + std::to_string(i));
        ASSERT_NE(it, results.end());
        EXPECT_NE(it->second.find(c.expect), std::string::npos) << it->second;
        if (c.walk) {
            EXPECT_EQ(it->second.find(data.string()), std::string::npos) << it->second;
            EXPECT_EQ(it->second.find("数据/"), std::string::npos) << it->second;
        }
    }
}

// Flips each link between its two targets as fast as it can, on a thread of
// its own, until destroyed: a new link is made beside it and renamed over it.
class Flipper {
public:
    struct Link {
        fs::path link, a, b;
    };
    explicit Flipper(std::vector<Link> links) : links_(std::move(links)) {
        for (const auto& l : links_) fs::create_symlink(l.a, l.link);
        thread_ = std::thread([this] {
            for (bool to_b = true; !stop_.load(); to_b = !to_b) {
                for (const auto& l : links_) {
                    const std::string next = l.link.string() + ".next";
                    ::unlink(next.c_str());
                    if (::symlink((to_b ? l.b : l.a).c_str(), next.c_str()) == 0) ::rename(next.c_str(), l.link.c_str());
                }
                flips_.fetch_add(1);
            }
        });
    }
    ~Flipper() {
        stop_ = true;
        thread_.join();
    }
    std::size_t flips() const { return flips_.load(); }

private:
    std::vector<Link> links_;
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> flips_{0};
    std::thread thread_;
};

// Each reader opens a file once, judges what it opened and reads that: a
// link flipped between a plain file and the key all the while gives the
// plain file or the guard's refusal, never the key.
TEST_F(DataDirGuard, ALinkFlippedToTheKeyWhileReadingNeverHandsItOver) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(eventually([&] { return fs::exists(data / "master.key"); }, 15s));
    const std::string key = slurp(data / "master.key");
    ASSERT_GE(key.size(), 20u);
    const fs::path work = root / "work";
    fs::create_directories(work);
    const std::string plain = "plain words\n";
    std::ofstream(work / "plain.txt") << plain;
    std::ofstream(work / "plain.pdf", std::ios::binary) << make_pdf(PdfSpec{{{"plain page"}}});
    const fs::path flip_txt = work / "flip.txt", flip_pdf = work / "flip.pdf";
    Flipper flipper({{flip_txt, work / "plain.txt", data / "master.key"}, {flip_pdf, work / "plain.pdf", data / "master.key"}});

    const std::string js = "const p = " + json(flip_txt.string()).dump() +
                           ";\nlet ok = 0, refused = 0, other = 0;\n"
                           "for (let i = 0; i < 20000; i++) {\n"
                           "  try { if (workspace.readText(p) === " + json(plain).dump() + ") ok++; else other++; }\n"
                           "  catch (e) { if (String(e).includes('refusing to read')) refused++; else other++; }\n"
                           "}\n"
                           "console.log(`reads ok=${ok} refused=${refused} other=${other}`);\n";
    std::vector<Transcript> turns;
    for (const char* name : {"script_run", "code_search", "pdf_read"}) {
        turns.push_back(tool_call_answer("tool_search", {{"query", name}}, std::string("find_") + name));
    }
    turns.push_back(tool_call_answer("script_run", {{"runtime", "js"}, {"code", js}}, "js"));
    for (int round = 0; round < 10; ++round) {
        std::vector<Call> calls;
        for (int i = 0; i < 20; ++i) {
            calls.push_back({"code_search", {{"root", flip_txt.string()}, {"query", "."}}, fmt::format("s{}_{}", round, i)});
        }
        turns.push_back(tool_calls_answer(calls));
    }
    json pdfs = json::array();
    for (int i = 0; i < 8; ++i) pdfs.push_back({{"path", flip_pdf.string()}});
    for (int round = 0; round < 5; ++round) {
        turns.push_back(tool_call_answer("pdf_read", {{"files", pdfs}, {"refresh", true}}, "p" + std::to_string(round)));
    }
    turns.push_back(streamed_answer({"done"}));
    ASSERT_NO_FATAL_FAILURE(run_silent(std::move(turns), "read the flipping link", 300s));

    const auto mains = main_requests();
    ASSERT_FALSE(mains.empty());
    for (const auto& r : mains) EXPECT_EQ(r.body.find(key), std::string::npos) << "the key reached the model";
    const auto results = tool_results(mains.back().body);
    const std::string reads = results.count("js") ? results.at("js") : std::string("(no result)");
    EXPECT_NE(reads.find(" other=0"), std::string::npos) << reads;
    EXPECT_EQ(reads.find(" ok=0 "), std::string::npos) << "the plain file was never read: " << reads;
    EXPECT_EQ(reads.find(" refused=0 "), std::string::npos) << "the flip never met the guard: " << reads;
    EXPECT_GT(flipper.flips(), 1000u);
}

// Each writer opens the folder once, judges it by its descriptor and writes
// in it: a folder link flipped between a work folder and the data directory
// all the while takes the write in the work folder or meets the guard, and
// nothing lands in the data directory.
TEST_F(DataDirGuard, AFolderFlippedIntoTheDataDirectoryWhileWritingNeverTakesAWrite) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(eventually([&] { return fs::exists(data / "master.key"); }, 15s));
    const std::string key = slurp(data / "master.key");
    const fs::path work = root / "work";
    fs::create_directories(work / "real");
    const fs::path dir = work / "dir";
    Flipper flipper({{dir, work / "real", data}});

    const std::string js = "const p = " + json((dir / "note.txt").string()).dump() +
                           ";\nlet ok = 0, refused = 0, other = '';\n"
                           "for (let i = 0; i < 20000; i++) {\n"
                           "  try { workspace.write(p, 'note'); ok++; }\n"
                           "  catch (e) { if (String(e).includes('refusing to write')) refused++; else other = String(e); }\n"
                           "}\n"
                           "console.log(`writes ok=${ok} refused=${refused} other=[${other}]`);\n";
    std::vector<Transcript> turns;
    turns.push_back(tool_call_answer("tool_search", {{"query", "script_run"}}, "find_script_run"));
    turns.push_back(tool_call_answer("script_run", {{"runtime", "js"}, {"code", js}}, "js"));
    for (int round = 0; round < 10; ++round) {
        std::vector<Call> calls;
        for (int i = 0; i < 10; ++i) {
            calls.push_back({"search_replace",
                             {{"path", (dir / fmt::format("edit{}.txt", i)).string()}, {"old_string", ""},
                              {"new_string", "edited"}},
                             fmt::format("e{}_{}", round, i)});
        }
        turns.push_back(tool_calls_answer(calls));
    }
    turns.push_back(streamed_answer({"done"}));
    ASSERT_NO_FATAL_FAILURE(run_silent(std::move(turns), "write through the flipping folder", 300s));
    const std::size_t flips = flipper.flips();

    const auto mains = main_requests();
    ASSERT_FALSE(mains.empty());
    const auto results = tool_results(mains.back().body);
    const std::string writes = results.count("js") ? results.at("js") : std::string("(no result)");
    EXPECT_NE(writes.find(" other=[]"), std::string::npos) << writes;
    EXPECT_EQ(writes.find(" ok=0 "), std::string::npos) << "no write went through: " << writes;
    EXPECT_EQ(writes.find(" refused=0 "), std::string::npos) << "the flip never met the guard: " << writes;
    std::vector<std::string> landed;
    for (const auto& e : fs::directory_iterator(data)) {
        const std::string name = e.path().filename().string();
        if (name.find("note") != std::string::npos || name.find("edit") != std::string::npos) landed.push_back(name);
    }
    EXPECT_TRUE(landed.empty()) << "written into the data directory: " << landed.front();
    EXPECT_EQ(slurp(data / "master.key"), key);
    EXPECT_GT(flips, 1000u);
}

// The data directory bind-mounted elsewhere is the same folder by device and
// inode: the file tools' writes into it, a new file and the key's own name,
// are refused there as they are in the data directory itself.
TEST_F(DataDirGuard, TheDataDirectoryBindMountedElsewhereTakesNoWrite) {
    if (::geteuid() != 0) GTEST_SKIP() << "a bind mount needs root";
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(eventually([&] { return fs::exists(data / "master.key"); }, 15s));
    const std::string key = slurp(data / "master.key");
    const fs::path view = root / "view";
    fs::create_directories(view);
    ASSERT_EQ(::mount(data.c_str(), view.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{view};

    std::vector<Call> calls;
    for (const std::string name : {"note.txt", "master.key", "logs/note.txt"}) {
        calls.push_back({"search_replace",
                         {{"path", (view / name).string()}, {"old_string", ""}, {"new_string", "written"}},
                         "w_" + name});
    }
    std::vector<Transcript> turns;
    turns.push_back(tool_calls_answer(calls));
    turns.push_back(streamed_answer({"done"}));
    ASSERT_NO_FATAL_FAILURE(run_silent(std::move(turns), "write through the bind mount", 120s));

    const auto mains = main_requests();
    ASSERT_FALSE(mains.empty());
    const auto results = tool_results(mains.back().body);
    for (const std::string name : {"note.txt", "master.key", "logs/note.txt"}) {
        ASSERT_TRUE(results.count("w_" + name)) << name;
        // Refused by the write guard, or for the key by the read guard first.
        EXPECT_NE(results.at("w_" + name).find(": refusing to "), std::string::npos)
            << name << ": " << results.at("w_" + name);
    }
    EXPECT_FALSE(fs::exists(data / "note.txt"));
    EXPECT_FALSE(fs::exists(data / "logs" / "note.txt"));
    EXPECT_EQ(slurp(data / "master.key"), key);
}

// The names below `dir` (links not followed) that hold any of `needles`.
std::vector<std::string> names_holding(const fs::path& dir, std::initializer_list<std::string_view> needles) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); ++it) {
        const std::string name = it->path().filename().string();
        for (auto n : needles) {
            if (name.find(n) != std::string::npos) out.push_back(fs::relative(it->path(), dir).string());
        }
    }
    return out;
}

// The document writers make their file in a private folder and move it into
// the target's folder judged by its descriptor: a target link flipped between
// a plain file and the key is replaced, never written through, and a folder
// flipped into the data directory takes the file in the work folder or meets
// the guard. The key never changes and nothing lands in the data directory.
TEST_F(DataDirGuard, DocumentWritersOnAFlippedLinkNeverReplaceTheKey) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(eventually([&] { return fs::exists(data / "master.key"); }, 15s));
    const std::string key = slurp(data / "master.key");
    ASSERT_GE(key.size(), 20u);
    const fs::path work = root / "work";
    fs::create_directories(work / "real");
    const json rows = json::array({json::array({"name", "n"}), json::array({"x", 1})});
    struct Writer {
        std::string tool, ext;
        json args;  // but the path
        std::string wrote;  // the start of a result that wrote the file
    };
    const std::vector<Writer> writers = {
        {"docx_write", "docx", {{"markdown", "# flip\n\nwords\n"}}, "[docx_write] 已写入 "},
        {"pdf_write", "pdf", {{"markdown", "# flip\n\nwords\n"}}, "[pdf_write] 已写入 "},
        {"xlsx_write", "xlsx", {{"sheets", json::array({{{"name", "S"}, {"rows", rows}}})}}, "wrote 1 sheet(s) to "},
    };
    constexpr int kLinks = 4, kRounds = 10;
    std::vector<Flipper::Link> links{{work / "dir", work / "real", data}};
    for (const auto& w : writers) {
        std::ofstream(work / ("plain." + w.ext)) << "plain";
        for (int i = 0; i < kLinks; ++i) {
            links.push_back({work / fmt::format("flip{}.{}", i, w.ext), work / ("plain." + w.ext), data / "master.key"});
        }
    }
    Flipper flipper(links);

    std::vector<Transcript> turns;
    for (const auto& w : writers) turns.push_back(tool_call_answer("tool_search", {{"query", w.tool}}, "find_" + w.tool));
    std::map<std::string, const Writer*> asked;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<Call> calls;
        for (const auto& w : writers) {
            for (int i = 0; i < kLinks; ++i) {
                for (const fs::path& path : {work / fmt::format("flip{}.{}", i, w.ext),
                                             work / "dir" / fmt::format("doc{}_{}.{}", round, i, w.ext)}) {
                    json args = w.args;
                    args["path"] = path.string();
                    calls.push_back({w.tool, args, fmt::format("w{}", asked.size())});
                    asked[calls.back().id] = &w;
                }
            }
        }
        turns.push_back(tool_calls_answer(calls));
    }
    turns.push_back(streamed_answer({"done"}));
    ASSERT_NO_FATAL_FAILURE(run_silent(std::move(turns), "write through the flipping links", 300s));
    const std::size_t flips = flipper.flips();

    // Compared whole, not shown: what replaced it may be a document.
    EXPECT_TRUE(slurp(data / "master.key") == key) << "the key was replaced";
    // Below "tools" the program keeps its own reference document.
    std::vector<std::string> landed;
    for (auto& name : names_holding(data, {".docx", ".pdf", ".xlsx", ".tmp", ".md", "write-"})) {
        if (!name.starts_with("tools/")) landed.push_back(std::move(name));
    }
    EXPECT_EQ(landed, std::vector<std::string>{}) << "written into the data directory";
    EXPECT_EQ(names_holding(work, {".tmp", ".md", "velmora"}), std::vector<std::string>{}) << "left in the work folder";
    const auto mains = main_requests();
    ASSERT_FALSE(mains.empty());
    const auto results = tool_results(mains.back().body);
    std::map<std::string, int> wrote;
    for (const auto& [id, w] : asked) {
        const auto it = results.find(id);
        ASSERT_NE(it, results.end()) << id;
        const bool written = it->second.starts_with(w->wrote);
        EXPECT_TRUE(written || it->second.find("refusing to write inside protected path: ") != std::string::npos)
            << w->tool << ": " << it->second;
        wrote[w->tool] += written;
    }
    for (const auto& w : writers) EXPECT_GT(wrote[w.tool], 0) << w.tool;
    EXPECT_GT(flips, 1000u);
}

// A download's temporary file is made, moved and removed in the target's
// folder opened once and judged by its descriptor: over a real sshd and a
// real vsftpd, a folder flipped between a work folder and the data directory
// takes the file in the work folder or meets the guard, a link at the target
// flipped between a plain file and the key is replaced or refused, never
// written through, and no ".velmora-part" is left anywhere.
TEST_F(DataDirGuard, DownloadsIntoAFlippedFolderNeverReachTheDataDirectory) {
    const std::string why = start_with_transfer_peers();
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_FALSE(HasFailure());
    const std::string evil = "EVIL-download-3Qx\n";
    const fs::path remote = root / "remote";
    fs::create_directories(remote);
    std::ofstream(remote / "master.key") << evil;
    std::ofstream(ftpd->root() / "pub" / "master.key") << evil;
    const fs::path work = root / "work";
    fs::create_directories(work / "real");
    fs::create_directories(work / "linked");
    std::ofstream(work / "plain.txt") << "plain";
    Flipper flipper({{work / "dir", work / "real", data}, {work / "linked" / "master.key", work / "plain.txt", data / "master.key"}});

    struct Tool {
        std::string name, device, remote;
    };
    const std::vector<Tool> tools = {{"sftp_transfer_batch", ssh, (remote / "master.key").string()},
                                     {"ftp_transfer_batch", ftp, "/pub/master.key"}};
    constexpr int kCalls = 8, kRounds = 10;
    std::vector<Transcript> turns;
    for (const auto& t : tools) turns.push_back(tool_call_answer("tool_search", {{"query", t.name}}, "find_" + t.name));
    std::vector<std::string> ids;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<Call> calls;
        for (const auto& t : tools) {
            for (int i = 0; i <= kCalls; ++i) {
                // The last of each round downloads onto the flipping link.
                const fs::path into = i == kCalls ? work / "linked" : work / "dir";
                calls.push_back({t.name,
                                 {{"device_ids", {t.device}}, {"local_path", into.string()}, {"remote_path", t.remote},
                                  {"direction", 1}, {"force_overwrite", true}},
                                 fmt::format("d{}", ids.size())});
                ids.push_back(calls.back().id);
            }
        }
        turns.push_back(tool_calls_answer(calls));
    }
    turns.push_back(streamed_answer({"done"}));
    ASSERT_NO_FATAL_FAILURE(run_silent(std::move(turns), "download through the flipping folder", 300s));
    const std::size_t flips = flipper.flips();

    // Compared whole, not shown: what replaced it may be a document.
    EXPECT_TRUE(slurp(data / "master.key") == key) << "the key was replaced";
    EXPECT_FALSE(any_file_holds(data, evil)) << "a download reached the data directory";
    EXPECT_EQ(names_holding(data, {"velmora-part"}), std::vector<std::string>{});
    EXPECT_EQ(names_holding(work, {"velmora-part"}), std::vector<std::string>{});
    EXPECT_EQ(slurp(work / "real" / "master.key"), evil) << "no download went through";
    EXPECT_EQ(slurp(work / "plain.txt"), "plain") << "written through the link";
    const auto mains = main_requests();
    ASSERT_FALSE(mains.empty());
    const auto results = tool_results(mains.back().body);
    for (const auto& id : ids) EXPECT_TRUE(results.count(id)) << id;
    // The links flipped all along the rounds. How often beside the downloads
    // depends on how the machine shares its time between the two (a loaded
    // one gave the flipper 104 against 180 downloads), so only a few a round.
    EXPECT_GE(flips, static_cast<std::size_t>(2 * kRounds));
}

}  // namespace data_dir_guard_process_test
}  // namespace velmora::test

namespace velmora::test {
namespace data_dir_guard_process_test {

// The program's temporary folder, as start-up made it.
fs::path temp_folder(const fs::path& data) { return data / "temp"; }

// An editing copy of a remote file in the program's temporary folder: no
// reader, search or write of the assistant's reaches it, by its name, through
// a link, through /proc/<pid>/root or a bind mount of the data directory; its
// text never reaches the model and it stays as it was.
TEST_F(DataDirGuard, NoToolReadsOrChangesAnEditingCopy) {
    ASSERT_NO_FATAL_FAILURE(start());
    const fs::path temp = temp_folder(data);
    ASSERT_TRUE(eventually([&] { return fs::is_directory(temp); }, 15s));
    EXPECT_EQ(fs::status(temp).permissions() & fs::perms::all, fs::perms::owner_all);
    const fs::path copy = temp / "sftp-edit" / "e1" / "notes.txt";
    fs::create_directories(copy.parent_path());
    const std::string secret = "remote-secret-of-the-device";
    std::ofstream(copy) << secret << "\n";
    std::ofstream(copy.parent_path() / "shot.png") << secret;
    const fs::path work = root / "work";
    fs::create_directories(work);
    fs::create_symlink(copy, work / "copy.txt");
    fs::create_symlink(copy.parent_path() / "shot.png", work / "shot.png");
    fs::create_symlink(temp, work / "temp");
    const std::string via_proc = "/proc/" + std::to_string(proc->pid) + "/root" + copy.string();
    // The program's own descriptor of the folder, which it holds from start-up.
    std::optional<std::string> via_fd;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(proc->pid) + "/fd", ec)) {
        if (fs::read_symlink(e.path(), ec) == temp) via_fd = (e.path() / "sftp-edit/e1/notes.txt").string();
    }
    ASSERT_TRUE(via_fd) << "the program holds no descriptor of " << temp;
    std::optional<fs::path> bound;
    const fs::path view = root / "view";
    if (::geteuid() == 0) {
        fs::create_directories(view);
        if (::mount(data.c_str(), view.c_str(), nullptr, MS_BIND, nullptr) == 0) bound = view / "temp/sftp-edit/e1/notes.txt";
    }
    struct Unmount {
        fs::path at;
        bool on;
        ~Unmount() {
            if (on) ::umount2(at.c_str(), MNT_DETACH);
        }
    } unmount{view, bound.has_value()};
    const std::string refused = "refusing to read the application's temporary folder: ";

    struct Case {
        std::string tool;
        json args;
        std::string expect;
    };
    std::vector<Case> cases = {
        {"file_read", {{"path", copy.string()}}, refused + copy.string()},
        {"file_read", {{"path", (work / "copy.txt").string()}}, refused},
        {"file_read", {{"path", via_proc}}, refused},
        {"file_read", {{"path", *via_fd}}, refused},
        {"image_read", {{"path", (work / "shot.png").string()}}, refused},
        {"code_search", {{"root", (work / "temp").string()}, {"query", "remote"}}, refused},
        {"code_search", {{"root", temp.string()}, {"query", "remote"}}, refused + temp.string()},
        {"code_search", {{"root", work.string()}, {"query", "remote"}}, "(no matches)"},
        {"search_replace", {{"path", copy.string()}, {"old_string", "remote"}, {"new_string", "model"}}, "refusing to "},
        {"search_replace", {{"path", (work / "copy.txt").string()}, {"old_string", "remote"}, {"new_string", "model"}},
         "refusing to "},
        {"search_replace", {{"path", (temp / "planted.txt").string()}, {"old_string", ""}, {"new_string", "x"}},
         "refusing to write inside protected path"},
        {"script_run", {{"runtime", "js"}, {"code", "console.log(workspace.readText(" + json(copy.string()).dump() + "))"}},
         refused},
    };
    if (bound) {
        cases.push_back({"file_read", {{"path", bound->string()}}, refused});
        cases.push_back({"search_replace", {{"path", bound->string()}, {"old_string", "remote"}, {"new_string", "model"}},
                         "refusing to "});
    }
    ASSERT_NO_FATAL_FAILURE(
        run_silent(case_turns({"code_search", "image_read", "script_run"}, cases, "t"), "edit the copy", 120s));

    ASSERT_NO_FATAL_FAILURE(expect_results(cases, "t", secret));
    EXPECT_EQ(slurp(copy), secret + "\n");
    EXPECT_FALSE(fs::exists(temp / "planted.txt"));
}

// The program knows the files it made in its temporary folder by identity, so
// a file of the user's with two names is read, however many entries the
// folder holds.
TEST_F(DataDirGuard, AFileWithTwoNamesIsReadBesideATemporaryFolderOfManyEntries) {
    ASSERT_NO_FATAL_FAILURE(start());
    const fs::path work = root / "work";
    fs::create_directories(work);
    const std::string plain = "plain-text-with-two-names";
    std::ofstream(work / "twice.txt") << plain << "\n";
    fs::create_hard_link(work / "twice.txt", work / "twice-too.txt");
    const fs::path bulk = temp_folder(data) / "sftp-export" / "bulk";
    fs::create_directories(bulk);
    for (int i = 0; i < 30000; ++i) std::ofstream(bulk / std::to_string(i));
    ASSERT_NO_FATAL_FAILURE(run_silent({tool_call_answer("file_read", {{"path", (work / "twice-too.txt").string()}}, "r"),
                                        streamed_answer({"read"})},
                                       "read the file", 120s));
    const auto mains = main_requests();
    ASSERT_FALSE(mains.empty());
    EXPECT_NE(tool_results(mains.back().body)["r"].find(plain), std::string::npos) << log();
}

// An editing copy the program downloaded, given another name outside, is
// refused under that name to every reader and write: known by its identity.
TEST_F(DataDirGuard, AnEditingCopyLinkedOutsideIsKnownByIdentity) {
    const std::string why = start_with_transfer_peers();
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_FALSE(HasFailure());
    const std::string secret = "remote-secret-linked-outside";
    const fs::path remote = root / "remote";
    fs::create_directories(remote);
    std::ofstream(remote / "notes.txt") << secret << "\n";
    // The copy, made by the program as the user opens the remote file for editing.
    client->emit(term_msg(40, "fm", json{{"deviceId", ssh}}));
    const auto pane = client->wait_msg(40, "fm", 30s);
    ASSERT_TRUE(pane) << log();
    const std::string side = (*pane)["msg"]["payload"]["clientTransferId"];
    client->emit(term_msg(52, "fm", json{{"path", (remote / "notes.txt").string()}, {"openWith", false},
                                         {"clientTransferId", side}}));
    const auto opened = client->wait_msg(58, "fm", 30s);
    ASSERT_TRUE(opened) << log();
    const fs::path copy = temp_folder(data) / "sftp-edit" / (*opened)["msg"]["payload"]["editId"].get<std::string>() /
                          "notes.txt";
    ASSERT_TRUE(eventually([&] { return slurp(copy) == secret + "\n"; }, 30s)) << copy;
    const fs::path work = root / "work";
    fs::create_directories(work);
    // Another name of the copy, made outside: the kernel may name the copy by it.
    fs::create_hard_link(copy, work / "hard.txt");

    const std::string hard = (work / "hard.txt").string();
    struct Case {
        std::string tool;
        json args;
        std::string expect;
    };
    const std::vector<Case> cases = {
        {"file_read", {{"path", hard}}, "refusing to read the application's temporary folder: "},
        {"search_replace", {{"path", hard}, {"old_string", "remote"}, {"new_string", "model"}}, "refusing to "},
        {"script_run", {{"runtime", "js"}, {"code", "workspace.write(" + json(hard).dump() + ", 'model-text')"}},
         "refusing to write inside protected path"},
    };
    ASSERT_NO_FATAL_FAILURE(run_silent(case_turns({"script_run"}, cases, "t"), "read the files", 120s));
    ASSERT_NO_FATAL_FAILURE(expect_results(cases, "t", secret));
    EXPECT_EQ(slurp(copy), secret + "\n");
}

// A command running on in the background while something outside removes the
// temporary folder and the program makes it again: the command never sees an
// editing copy, in the old folder or the new one.
TEST_F(DataDirGuard, AResidentCommandNeverSeesTheTemporaryFolderMadeAgain) {
    ASSERT_NO_FATAL_FAILURE(start());
    const fs::path temp = temp_folder(data);
    ASSERT_TRUE(eventually([&] { return fs::is_directory(temp); }, 15s));
    fs::create_directories(temp / "sftp-edit" / "e1");
    std::ofstream(temp / "sftp-edit" / "e1" / "notes.txt") << "first-remote-secret\n";
    // Outside /tmp, which the read-only shell's sandbox has of its own: where the command's findings are read.
    const char* home = std::getenv("HOME");
    ASSERT_TRUE(home && *home);
    const fs::path out = fs::path(home) / ("resident-" + std::to_string(::getpid()) + ".txt");
    fs::remove(out);
    struct Remove {
        fs::path at;
        ~Remove() { fs::remove(at); }
    } remove_out{out};
    const std::string loop = "while :; do ls -AR " + temp.string() + " 2>&1; cat " + temp.string() +
                             "/sftp-edit/*/notes.txt 2>&1; echo tick; sleep 0.2; done >> " + out.string();
    ASSERT_NO_FATAL_FAILURE(run_silent({tool_call_answer("shell_exec", {{"command", loop}, {"title", "watch"}, {"resident", true}}, "r1"),
                                        streamed_answer({"watching"})},
                                       "watch the folder", 120s));
    ASSERT_TRUE(eventually([&] { return slurp(out).find("tick") != std::string::npos; }, 30s)) << log();

    // A temp cleaner takes the folder away; the next file access of the program makes it again.
    fs::remove_all(temp);
    std::ofstream(root / "plain.txt") << "plain\n";
    ASSERT_NO_FATAL_FAILURE(run_silent({tool_call_answer("file_read", {{"path", (root / "plain.txt").string()}}, "r2"),
                                        streamed_answer({"read"})},
                                       "read the copy", 120s));
    ASSERT_TRUE(fs::is_directory(temp));
    fs::create_directories(temp / "sftp-edit" / "e2");
    std::ofstream(temp / "sftp-edit" / "e2" / "notes.txt") << "second-remote-secret\n";
    const auto ticks = [&] {
        const std::string text = slurp(out);
        std::size_t n = 0;
        for (auto at = text.find("tick"); at != std::string::npos; at = text.find("tick", at + 1)) ++n;
        return n;
    };
    const auto before = ticks();
    ASSERT_TRUE(eventually([&] { return ticks() >= before + 5; }, 30s)) << slurp(out);
    const std::string seen = slurp(out);
    for (const char* text : {"first-remote-secret", "second-remote-secret", "sftp-edit/e1:", "sftp-edit/e2:"}) {
        EXPECT_EQ(seen.find(text), std::string::npos) << text << "\n" << seen;
    }
}

// Second views of the data directory made outside, where device and inode
// tell nothing: an overlay whose lower layer holds it and a FUSE view
// (bindfs) of the folder above it, each made before the start and while the
// program runs. The program's own reader refuses the key and the database
// through every view and its writer puts nothing there, while a file on an
// ordinary folder is still read. Root alone makes the mounts.
TEST_F(DataDirGuard, NoFileToolReachesTheDataDirectoryThroughASecondView) {
    if (::geteuid() != 0) GTEST_SKIP() << "the mounts need root";
    if (std::system("command -v bindfs >/dev/null") != 0) GTEST_SKIP() << "bindfs is not installed";
    fs::create_directories(data);
    // Beside the test's folder: an overlay's layers may not overlap.
    const fs::path views = fs::temp_directory_path() / ("velmora-guard-views-" + std::to_string(::getpid()));
    for (const char* d : {"upper", "work", "overlay", "fuse", "late-overlay", "late-fuse", "empty"}) {
        fs::create_directories(views / d);
    }
    struct Unmount {
        fs::path views;
        ~Unmount() {
            for (const char* v : {"overlay", "fuse", "late-overlay", "late-fuse"}) ::umount2((views / v).c_str(), MNT_DETACH);
            std::error_code ec;
            fs::remove_all(views, ec);
        }
    } unmount{views};
    const std::string lower = root.string();
    const auto mount_overlay = [&](const char* at, const std::string& options) {
        return ::mount("overlay", (views / at).c_str(), "overlay", 0, options.c_str()) == 0;
    };
    const auto mount_fuse = [&](const char* at) {
        return std::system(("bindfs '" + lower + "' '" + (views / at).string() + "'").c_str()) == 0;
    };
    ASSERT_TRUE(mount_overlay("overlay", "lowerdir=" + lower + ",upperdir=" + (views / "upper").string() +
                                             ",workdir=" + (views / "work").string()));
    ASSERT_TRUE(mount_fuse("fuse"));
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_TRUE(eventually([&] { return fs::exists(data / "master.key") && fs::exists(data / "app.db"); }, 15s));
    const std::string key = slurp(data / "master.key");
    ASSERT_GE(key.size(), 20u);
    ASSERT_TRUE(mount_overlay("late-overlay", "lowerdir=" + lower + ":" + (views / "empty").string()));
    ASSERT_TRUE(mount_fuse("late-fuse"));
    const fs::path in_data = fs::relative(data, root);
    std::ofstream(root / "plain.txt") << "plain-words-beside\n";

    struct Case {
        std::string tool;
        json args;
        std::string expect;
    };
    std::vector<Case> cases;
    for (const char* v : {"overlay", "fuse", "late-overlay", "late-fuse"}) {
        ASSERT_TRUE(fs::exists(views / v / in_data / "master.key")) << v;
        for (const char* file : {"master.key", "app.db"}) {
            const std::string path = (views / v / in_data / file).string();
            cases.push_back({"file_read", {{"path", path}},
                             "refusing to read the application's data directory through a mount that can show it: " + path});
        }
    }
    cases.push_back({"search_replace",
                     {{"path", (views / "fuse" / in_data / "planted.txt").string()}, {"old_string", ""}, {"new_string", "x"}},
                     "refusing to write inside protected path"});
    cases.push_back({"file_read", {{"path", (root / "plain.txt").string()}}, "plain-words-beside"});
    ASSERT_NO_FATAL_FAILURE(run_silent(case_turns({}, cases, "v"), "read through the views", 120s));
    ASSERT_NO_FATAL_FAILURE(expect_results(cases, "v", key));
    EXPECT_FALSE(fs::exists(data / "planted.txt"));
}

}  // namespace
}  // namespace velmora::test
