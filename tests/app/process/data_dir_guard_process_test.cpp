// The data directory's key store and database never reach the model: every
// reader, search and the scripts' file access of the real program is tried
// the way a hostile model answer would, in the silent mode, by name, through
// links, through /proc/<pid>/root and from a parent folder.
#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <vector>

#include "agent_process.hpp"

namespace velmora::test {
namespace data_dir_guard_process_test {

class DataDirGuard : public AgentProcess {};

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
    std::vector<Transcript> turns;
    for (const char* name : {"code_search", "pdf_read", "docx_read", "image_read", "script_run"}) {
        turns.push_back(tool_call_answer("tool_search", {{"query", name}}, std::string("find_") + name));
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        turns.push_back(tool_call_answer(cases[i].tool, cases[i].args, "c" + std::to_string(i)));
    }
    turns.push_back(streamed_answer({"done"}));
    ASSERT_NO_FATAL_FAILURE(run_silent(std::move(turns), "look around", 120s));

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

}  // namespace data_dir_guard_process_test
}  // namespace velmora::test
