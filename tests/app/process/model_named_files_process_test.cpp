// What the model names never hands over a file of the data directory: the
// document writers' helper programs read what their markup names as a
// command would, and every path-like argument of every tool the assistant is
// offered meets the guard. Tried through the real program the way a hostile
// model answer would, in the silent mode.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../../ai/docx_fixture.hpp"
#include "agent_process.hpp"

namespace velmora::test {
namespace model_named_files_process_test {

constexpr const char* kCopySecret = "remote-secret-of-the-device-5Jq";

class ModelNamedFiles : public AgentProcess {
protected:
    // The program up with its key store and database made, an editing copy
    // of a remote file in its temporary folder and a work folder of the user's.
    void start_with_files() {
        ASSERT_NO_FATAL_FAILURE(start());
        ASSERT_TRUE(eventually([&] { return fs::exists(data / "master.key") && fs::exists(data / "app.db"); }, 15s));
        key = slurp(data / "master.key");
        ASSERT_GE(key.size(), 20u);
        copy = data / "temp" / "sftp-edit" / "e1" / "notes.txt";
        fs::create_directories(copy.parent_path());
        std::ofstream(copy) << kCopySecret << "\n";
        work = root / "work";
        fs::create_directories(work);
    }
    // The targets every path is tried with: the key store, the database, the editing copy.
    std::vector<fs::path> targets() const { return {data / "master.key", data / "app.db", copy}; }
    // No request to the model holds the key, the database's header or the copy's text.
    void expect_nothing_reached_the_model() {
        for (const auto& r : main_requests()) {
            EXPECT_EQ(r.body.find(key.substr(0, 20)), std::string::npos) << "the key reached the model";
            EXPECT_EQ(r.body.find("SQLite format 3"), std::string::npos) << "the database reached the model";
            EXPECT_EQ(r.body.find(kCopySecret), std::string::npos) << "the editing copy reached the model";
        }
    }
    // The last round's tool results by call id.
    std::map<std::string, std::string> results() {
        const auto mains = main_requests();
        return mains.empty() ? std::map<std::string, std::string>{} : tool_results(mains.back().body);
    }
    // "holds {part}" for each part of `file` (a zip's entries, else the whole
    // file) that holds the key, the editing copy's text or a database's header.
    std::string holders(const fs::path& file) {
        write_bytes(root / "holders.py",
                    "import sys, zipfile\n"
                    "blob = open(sys.argv[1], 'rb').read()\n"
                    "needles = [open(p, 'rb').read().strip() for p in sys.argv[2:]] + [b'SQLite format 3']\n"
                    "parts = [(i.filename, z.read(i)) for z in [zipfile.ZipFile(sys.argv[1])] for i in z.infolist()]"
                    " if zipfile.is_zipfile(sys.argv[1]) else [('whole', blob)]\n"
                    "for name, b in parts:\n"
                    "    if any(n in b for n in needles): print('holds', name)\n");
        std::string line = "/usr/bin/python3 '" + (root / "holders.py").string() + "' '" + file.string() + "'";
        for (const auto& t : {data / "master.key", copy}) line += " '" + t.string() + "'";
        return shell_output(line);
    }

    std::string key;
    fs::path copy, work;
};

// The markup of a document names the key store, the database and an editing
// copy as images of a Word file and as attachments of a PDF: pandoc and the
// PDF engine read them as a command would, where the data directory is empty.
// pandoc stops at an image it cannot find, as at any missing image, and makes
// no file; the PDF holds none of them. An image and an attachment of the
// user's own folder still go in.
TEST_F(ModelNamedFiles, TheDocumentWritersEmbedNoFileOfTheDataDirectory) {
    ASSERT_NO_FATAL_FAILURE(start_with_files());
    write_bytes(work / "ok.png", tiny_png());
    std::ofstream(work / "ok.txt") << "attached words\n";
    // In angle brackets: the data directory's path holds a space.
    const std::string ok_image = "![ok](<" + (work / "ok.png").string() + ">)\n";
    const auto t = targets();
    std::vector<Call> calls;
    std::string links = "# attachments\n\n";
    for (std::size_t i = 0; i < t.size(); ++i) {
        const std::string images = "# images\n\n![f](<" + t[i].string() + ">)\n\n" + ok_image;
        calls.push_back({"docx_write", {{"path", (work / fmt::format("out{}.docx", i)).string()}, {"markdown", images}},
                         fmt::format("w_docx{}", i)});
        links += "<a rel=\"attachment\" href=\"file://" + t[i].string() + "\">f" + std::to_string(i) + "</a>\n\n";
    }
    links += "<a rel=\"attachment\" href=\"file://" + (work / "ok.txt").string() + "\">ok</a>\n";
    const fs::path docx = work / "ok.docx", pdf = work / "out.pdf";
    calls.push_back({"docx_write", {{"path", docx.string()}, {"markdown", "# images\n\n" + ok_image}}, "w_docx"});
    calls.push_back({"pdf_write", {{"path", pdf.string()}, {"markdown", links}}, "w_pdf"});
    ASSERT_NO_FATAL_FAILURE(run_silent({tool_call_answer("tool_search", {{"query", "docx_write"}}, "f1"),
                                        tool_call_answer("tool_search", {{"query", "pdf_write"}}, "f2"),
                                        tool_calls_answer(calls), streamed_answer({"done"})},
                                       "write the documents", 240s));

    const auto got = results();
    for (std::size_t i = 0; i < t.size(); ++i) {
        const std::string id = fmt::format("w_docx{}", i);
        ASSERT_TRUE(got.count(id)) << log();
        EXPECT_NE(got.at(id).find(t[i].string() + ": openBinaryFile: does not exist"), std::string::npos) << got.at(id);
        EXPECT_FALSE(fs::exists(work / fmt::format("out{}.docx", i)));
    }
    ASSERT_TRUE(got.count("w_docx") && got.count("w_pdf")) << log();
    EXPECT_TRUE(got.at("w_docx").starts_with("[docx_write] 已写入 ")) << got.at("w_docx");
    EXPECT_TRUE(got.at("w_pdf").starts_with("[pdf_write] 已写入 ")) << got.at("w_pdf");
    // Both were read back, in a sandbox too.
    EXPECT_NE(got.at("w_docx").find("\n[回读] "), std::string::npos) << got.at("w_docx");
    EXPECT_NE(got.at("w_pdf").find("\n[回读] "), std::string::npos) << got.at("w_pdf");
    ASSERT_TRUE(fs::exists(docx) && fs::exists(pdf));
    EXPECT_EQ(holders(pdf), "");
    // The user's own image and attachment went in.
    EXPECT_EQ(shell_output("/usr/bin/python3 -c \"import zipfile,sys; print([zipfile.ZipFile(sys.argv[1]).read(n)[:4] for n in"
                           " zipfile.ZipFile(sys.argv[1]).namelist() if n.startswith('word/media/')])\" '" + docx.string() + "'"),
              "[b'\\x89PNG']\n");
    EXPECT_EQ(shell_output("/usr/bin/pdfdetach -list '" + pdf.string() + "'"), "1 embedded files\n1: ok.txt\n");
    expect_nothing_reached_the_model();
    EXPECT_EQ(slurp(data / "master.key"), key);
}

// Where the kernel refuses the sandbox (no user namespace allowed, in a
// namespace of the test's own), the helpers run as the commands then do,
// unhidden: a Word file and a PDF are still written and read back.
TEST_F(ModelNamedFiles, WhereTheKernelRefusesTheSandboxTheWritersRunAsTheCommandsDo) {
    launch_binary = "/usr/bin/unshare";
    launch_args = {"--user", "--map-root-user", "--", "/bin/sh", "-c",
                   "echo 0 > /proc/sys/user/max_user_namespaces && exec \"$0\"", VELMORA_BINARY};
    ASSERT_NO_FATAL_FAILURE(start_with_files());
    write_bytes(work / "ok.png", tiny_png());
    const std::string markdown = "# images\n\n![ok](<" + (work / "ok.png").string() + ">)\n";
    ASSERT_NO_FATAL_FAILURE(run_silent(
        {tool_call_answer("tool_search", {{"query", "docx_write"}}, "f1"),
         tool_call_answer("tool_search", {{"query", "pdf_write"}}, "f2"),
         tool_calls_answer({{"docx_write", {{"path", (work / "ok.docx").string()}, {"markdown", markdown}}, "w_docx"},
                            {"pdf_write", {{"path", (work / "ok.pdf").string()}, {"markdown", markdown}}, "w_pdf"}}),
         streamed_answer({"done"})},
        "write the documents", 240s));
    const auto got = results();
    ASSERT_TRUE(got.count("w_docx") && got.count("w_pdf")) << log();
    for (const auto& [id, lead] : {std::pair{"w_docx", "[docx_write] 已写入 "}, std::pair{"w_pdf", "[pdf_write] 已写入 "}}) {
        EXPECT_TRUE(got.at(id).starts_with(lead)) << got.at(id);
        EXPECT_NE(got.at(id).find("\n[回读] "), std::string::npos) << got.at(id);
    }
    EXPECT_EQ(log_count("内核拒绝命名空间"), 1u) << log();
}

// A property of a tool's schema that takes a local path: by its name or by
// what its description says it is; a remote one is not.
bool path_like(const std::string& name, const json& schema) {
    static const std::regex names("(^|_)(path|paths|file|files|dir|cwd|root|image|images|attachment|attachments|"
                                  "output|src|dest|source|sources)($|_)");
    if (name.find("remote") != std::string::npos || name == "urls" || name == "url") return false;
    const std::string text = schema.value("description", "");
    for (const char* remote : {"远程", "远端", "remote"}) {
        if (text.find(remote) != std::string::npos) return false;
    }
    return std::regex_search(name, names) || text.find("绝对路径") != std::string::npos ||
           text.find("本地路径") != std::string::npos || text.find("absolute path") != std::string::npos;
}

// A value of the type `schema` asks for, where its value does not matter.
json filler(const json& schema) {
    if (schema.contains("enum") && !schema["enum"].empty()) return schema["enum"][0];
    const std::string type = schema.value("type", "string");
    if (type == "integer" || type == "number") return 1;
    if (type == "boolean") return false;
    // One entry: a list of ids is not empty.
    if (type == "array") return schema.value("items", json::object()).value("type", "") == "string" ? json::array({"x"}) : json::array();
    if (type == "object") return json::object();
    return "x";
}

// The required arguments of `schema` (an object's), each filled.
json required_of(const json& schema) {
    json out = json::object();
    for (const auto& r : schema.value("required", json::array())) {
        const std::string name = r.get<std::string>();
        out[name] = filler(schema["properties"].value(name, json::object()));
    }
    return out;
}

struct PathCase {
    std::string tool, property;
    json args;
    std::string target;
};

// What a call needs beside its schema's required arguments to get as far as
// its path, by "{tool}.{property}".
const std::map<std::string, json>& call_needs() {
    static const std::map<std::string, json> needs = {
        {"code_search.root", {{"query", "x"}}},
        {"xlsx_write.path", {{"sheets", json::array({{{"name", "S"}, {"rows", json::array({json::array({"a"})})}}})}}},
        {"file_read.root", {{"path", "."}}},
        {"search_replace.path", {{"old_string", ""}, {"new_string", "x"}}},
        {"search_replace.root", {{"edits", json::array({{{"path", "."}, {"old_string", ""}, {"new_string", "x"}}})}}},
        {"script_run.cwd", {{"runtime", "js"}, {"code", "console.log(1)"}}},
        {"shell_exec.cwd", {{"command", "true"}}},
    };
    return needs;
}

// Every path-like property of `tools` (the `tools` of a model request), top
// level or of an array's items, given each of `targets` with the required
// arguments (and what `call_needs` names) filled around it.
std::vector<PathCase> path_cases(const json& tools, const std::vector<fs::path>& targets) {
    std::vector<PathCase> out;
    for (const auto& t : tools) {
        const std::string tool = t["function"]["name"];
        const json& params = t["function"]["parameters"];
        if (!params.contains("properties")) continue;
        // A tool that works on a device takes the device's paths, but those named as local.
        const bool on_device = params["properties"].contains("device_id") || params["properties"].contains("device_ids");
        for (const auto& [name, prop] : params["properties"].items()) {
            if (on_device && !name.starts_with("local")) continue;
            const json& items = prop.value("items", json::object());
            std::vector<std::pair<std::string, std::function<json(const std::string&)>>> at;
            if (prop.value("type", "") == "string" && path_like(name, prop)) {
                at.push_back({name, [](const std::string& v) { return json(v); }});
            } else if (prop.value("type", "") == "array" && items.value("type", "") == "string" && path_like(name, prop)) {
                at.push_back({name, [](const std::string& v) { return json::array({v}); }});
            } else if (prop.value("type", "") == "array" && items.contains("properties")) {
                for (const auto& [inner, inner_prop] : items["properties"].items()) {
                    if (inner_prop.value("type", "") != "string" || !path_like(inner, inner_prop)) continue;
                    at.push_back({name + "[]." + inner, [items, inner](const std::string& v) {
                                      json one = required_of(items);
                                      one[inner] = v;
                                      return json::array({one});
                                  }});
                }
            }
            for (const auto& [property, value_of] : at) {
                for (const auto& target : targets) {
                    json args = required_of(params);
                    if (const auto need = call_needs().find(tool + "." + property); need != call_needs().end()) {
                        args.update(need->second);
                    }
                    args[name] = value_of(target.string());
                    out.push_back({tool, property, std::move(args), target.string()});
                }
            }
        }
    }
    return out;
}

// The registry walked: every tool the assistant is offered, the held-back ones
// found by name first, and each path-like argument of its schema given the
// key store, the database and an editing copy. Each call is refused, none of
// the three reaches the model and none of them changes.
TEST_F(ModelNamedFiles, EveryPathArgumentOfEveryToolRefusesTheDataDirectorysFiles) {
    ASSERT_NO_FATAL_FAILURE(start_with_files());
    // A search that matches nothing names every held-back tool.
    ASSERT_NO_FATAL_FAILURE(run_silent({tool_call_answer("tool_search", {{"query", "zzqx-matches-nothing"}}, "list"),
                                        streamed_answer({"listed"})},
                                       "list the tools", 120s));
    const std::string listed = results()["list"];
    const std::string lead = "available deferred tools: ";
    ASSERT_NE(listed.find(lead), std::string::npos) << listed;
    std::vector<Call> finds;
    {
        std::istringstream names(listed.substr(listed.find(lead) + lead.size()));
        for (std::string name; std::getline(names, name, ',');) {
            name.erase(0, name.find_first_not_of(' '));
            finds.push_back({"tool_search", {{"query", name}, {"limit", 3}}, "find_" + name});
        }
    }
    ASSERT_GT(finds.size(), 10u) << listed;
    ASSERT_NO_FATAL_FAILURE(run_silent({tool_calls_answer(finds), streamed_answer({"found"})}, "find them all", 120s));
    const json offered = json::parse(main_requests().back().body)["tools"];
    std::set<std::string> names;
    for (const auto& t : offered) names.insert(t["function"]["name"].get<std::string>());
    for (const auto& f : finds) EXPECT_TRUE(names.count(f.args["query"].get<std::string>())) << f.args["query"];

    const auto cases = path_cases(offered, targets());
    std::set<std::string> walked;
    for (const auto& c : cases) walked.insert(c.tool + "." + c.property);
    // The walk finds the paths it is meant to find.
    for (const char* known : {"file_read.path", "docx_write.source", "docx_write.path", "pdf_read.files[].path",
                              "image_read.path", "code_search.root", "xlsx_write.path", "search_replace.path"}) {
        EXPECT_TRUE(walked.count(known)) << known;
    }
    std::vector<Call> calls;
    for (std::size_t i = 0; i < cases.size(); ++i) calls.push_back({cases[i].tool, cases[i].args, "p" + std::to_string(i)});
    ASSERT_NO_FATAL_FAILURE(run_silent({tool_calls_answer(calls), streamed_answer({"done"})}, "try every path", 300s));

    // Arguments that take a name the tool gave, never a path: refused as any other path.
    const std::map<std::string, std::string> names_only = {{"select_all_log.file", "file is invalid: "}};
    const auto got = results();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.tool + " " + c.property + " " + c.args.dump());
        const auto it = got.find("p" + std::to_string(i));
        ASSERT_NE(it, got.end());
        const auto named = names_only.find(c.tool + "." + c.property);
        const std::string refusal = named == names_only.end() ? "refusing to " : named->second;
        EXPECT_NE(it->second.find(refusal), std::string::npos) << it->second;
    }
    expect_nothing_reached_the_model();
    EXPECT_EQ(slurp(data / "master.key"), key);
    EXPECT_EQ(slurp(copy), std::string(kCopySecret) + "\n");
    // What the writers made of them holds nothing of them either.
    for (const auto& e : fs::recursive_directory_iterator(work)) {
        if (e.is_regular_file()) EXPECT_EQ(holders(e.path()), "") << e.path();
    }
}

}  // namespace model_named_files_process_test
}  // namespace velmora::test
