// The script tool's dependency installs for real and with no network: npm
// installs tarballs that `npm pack` made, pip installs wheels from a folder it
// reads in place of an index, and the scripts import what was installed.
#include <sys/wait.h>

#include <cstdio>

#include "core/temp_dir.hpp"
#include "script_fixture.hpp"

namespace velmora::test {
namespace script_deps_test {

namespace fs = std::filesystem;

class OfflineDeps : public ScriptTool {
protected:
    void SetUp() override {
        ScriptTool::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        packs = aside / "packs";
        fs::create_directories(packs);
        // Both clients refuse the registry, so a spec they cannot serve from
        // here fails instead of going out.
        for (const auto& [name, value] : {std::pair<const char*, std::string>{"PIP_NO_INDEX", "1"},
                                          {"PIP_FIND_LINKS", packs.string()},
                                          {"npm_config_offline", "true"},
                                          {"npm_config_cache", (aside / "npm-cache").string()}}) {
            env.push_back(std::make_unique<ScopedEnv>(name, value.c_str()));
        }
    }
    void TearDown() override {
        env.clear();
        ScriptTool::TearDown();
    }

    // The standard output of a shell command that must succeed, its last newline cut.
    static std::string output_of(const std::string& command) {
        std::string text;
        FILE* p = ::popen(command.c_str(), "r");
        if (!p) ADD_FAILURE() << "popen " << command;
        if (!p) return text;
        char buf[4096];
        while (auto n = std::fread(buf, 1, sizeof buf, p)) text.append(buf, n);
        const int status = ::pclose(p);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command << "\n" << text;
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }
    static std::string sh_quoted(const std::string& s) {
        return "'" + std::regex_replace(s, std::regex("'"), "'\\''") + "'";
    }

    // A one-file npm package packed into the packs folder; the tarball's path.
    fs::path npm_pack(const std::string& name, json manifest, const std::string& index_js) {
        const fs::path src = aside / "src" / name;
        fs::create_directories(src);
        manifest.update({{"name", name}, {"version", "1.0.0"}, {"main", "index.js"}});
        std::ofstream(src / "package.json") << manifest.dump();
        std::ofstream(src / "index.js") << index_js;
        // Its standard output is the tarball's name alone; the notices go to standard error.
        return packs / output_of("cd " + sh_quoted(src.string()) + " && npm pack --pack-destination " +
                                 sh_quoted(packs.string()) + " 2>/dev/null");
    }
    // A one-module wheel in the packs folder; its path.
    fs::path wheel(const std::string& name, const std::string& module, const std::string& source) {
        const fs::path packer = fs::path(VELMORA_SOURCE_DIR) / "tests/peers/wheel_pack.py";
        return output_of("python3 " + sh_quoted(packer.string()) + " " + sh_quoted(packs.string()) + " " + name +
                         " 1.0 " + sh_quoted(module + "=" + source));
    }

    // One run's result; a finished one is read in the room too, after its done event.
    std::string ran(const std::shared_ptr<AiRunContext>& run, json args, const std::string& call_id, bool ok = true) {
        const auto out = run_script(run, std::move(args), call_id);
        EXPECT_EQ(static_cast<bool>(out.error), !ok) << model_text(out);
        if (ok) EXPECT_TRUE(eventually([&] { return of_call(69, call_id).size() == 1; }));
        EXPECT_EQ(bridge->session_count(), 0u);
        return model_text(out);
    }
    // The live output of a failed call once it shows `part`.
    std::string streamed(const std::string& call_id, const std::string& part) {
        eventually([&] { return deltas(call_id).find(part) != std::string::npos; });
        return deltas(call_id);
    }
    static std::size_t count_of(const std::string& text, const std::string& part) {
        std::size_t n = 0;
        for (auto p = text.find(part); p != std::string::npos; p = text.find(part, p + 1)) ++n;
        return n;
    }

    fs::path packs;
    std::vector<std::unique_ptr<ScopedEnv>> env;
};

TEST_F(OfflineDeps, NodeInstallsOnlyThePackagesWhoseFoldersAreMissing) {
    if (!machine().node || !machine().npm) GTEST_SKIP() << "no node/npm here";
    const auto greet =
        "tiny-greet@file:" +
        npm_pack("tiny-greet", {{"type", "module"}}, "export const greet = (n) => `hello ${n}`;\n").string();
    const auto shout =
        "@velmora-test/shout@file:" +
        npm_pack("@velmora-test/shout", json::object(), "module.exports = (s) => s.toUpperCase();\n").string();
    const auto count =
        "tiny-count@file:" + npm_pack("tiny-count", json::object(), "module.exports = (s) => s.length;\n").string();
    ASSERT_FALSE(HasFailure());
    const std::string both =
        "import { greet } from 'tiny-greet';\n"
        "import shout from '@velmora-test/shout';\n"
        "console.log(shout(greet('me')));";
    const std::string counted =
        "import { greet } from 'tiny-greet';\n"
        "import count from 'tiny-count';\n"
        "console.log(count(greet('me')));";
    struct Step {
        std::vector<std::string> deps;
        std::string code;
        std::string installs;  // the specs npm is given, none when every folder is there
        std::string prints;
    };
    const Step steps[] = {
        {{greet, shout}, both, greet + " " + shout, "HELLO ME\n"},
        {{shout, count, greet}, counted, count, "8\n"},
        {{greet, count, shout}, both, "", "HELLO ME\n"},
    };
    auto run = open_run();
    int n = 0;
    for (const auto& s : steps) {
        const std::string id = "call-" + std::to_string(++n);
        SCOPED_TRACE(id);
        const std::string text = ran(run, {{"runtime", "node"}, {"deps", s.deps}, {"code", s.code}}, id);
        const std::string line = "[deps] npm install " + s.installs + "\n";
        const std::string tail = s.prints + "\nexit_code=0 runtime=node\nscript_path=" + quoted(data) +
                                 "/tools/node-deps/scripts/[0-9a-f]{21}\\.mjs";
        if (s.installs.empty()) {
            EXPECT_TRUE(matches(text, tail)) << text;
        } else {
            // npm's own summary follows the install line.
            EXPECT_TRUE(matches(text, quoted(line) + "\n?added [0-9]+ packages? in [^\n]+\n" + tail)) << text;
            EXPECT_TRUE(deltas(id).starts_with(line)) << deltas(id);
        }
        EXPECT_EQ(count_of(text, "[deps]"), s.installs.empty() ? 0u : 1u) << text;
    }

    // A tarball that is not there fails the install and leaves the folder as it was.
    const std::string gone = "gone@file:" + (packs / "gone-1.0.0.tgz").string();
    const std::string failed =
        ran(run, {{"runtime", "node"}, {"deps", {greet, gone}}, {"code", both}}, "call-8", false);
    EXPECT_NE(failed.find("npm install exit code 254"), std::string::npos) << failed;
    const std::string shown = streamed("call-8", "ENOENT");
    EXPECT_TRUE(shown.starts_with("[deps] npm install " + gone + "\n")) << shown;
    EXPECT_NE(shown.find("ENOENT"), std::string::npos) << shown;
    EXPECT_TRUE(matches(ran(run, {{"runtime", "node"}, {"deps", {shout}}, {"code", both}}, "call-9"),
                        "HELLO ME\n\nexit_code=0 runtime=node\nscript_path=.*\\.mjs"));
}

TEST_F(OfflineDeps, ACancelDuringTheNpmInstallLetsItFinishAndEndsTheRunBeforeTheScript) {
    if (!machine().node || !machine().npm) GTEST_SKIP() << "no node/npm here";
    // Its install script keeps npm busy long enough for the cancel to come first.
    const auto slow =
        "slow-setup@file:" +
        npm_pack("slow-setup", {{"scripts", {{"postinstall", "sleep 3"}}}}, "module.exports = 1;\n").string();
    ASSERT_FALSE(HasFailure());
    auto run = open_run();
    const fs::path marker = aside / "script-ran";
    auto f =
        start_script(run, {{"runtime", "node"},
                           {"deps", {slow}},
                           {"code", "import fs from 'node:fs';\nfs.writeFileSync('" + marker.string() + "', '1');"}});
    const std::string line = "[deps] npm install " + slow + "\n";
    ASSERT_TRUE(eventually([&] { return deltas("call-1") == line; }, std::chrono::seconds(30))) << deltas("call-1");
    sessions->cancel_tool(run->req_id, run->run_id, "call-1");
    ASSERT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const auto out = f.get();
    ASSERT_FALSE(out.error) << out.error->what();
    const std::string tail = "\n?added 1 package in [^\n]+\n\nexit_code=cancelled\nscript_path=.*\\.mjs";
    EXPECT_TRUE(matches(model_text(out), quoted(line) + tail)) << model_text(out);
    EXPECT_TRUE(fs::is_directory(data / "tools/node-deps/node_modules/slow-setup")) << "the install ran to its end";
    EXPECT_FALSE(fs::exists(marker)) << "the script never ran";
}

TEST_F(OfflineDeps, PythonMakesItsEnvironmentOnceAndHandsPipEverySpecOfEachRun) {
    ASSERT_TRUE(machine().python);
    wheel("velmora-tiny", "velmora_tiny", "def greet(n):\n    return \"hi \" + n\n");
    const fs::path box = wheel("shout-box", "shout_box", "def shout(s):\n    return s.upper()\n");
    ASSERT_FALSE(HasFailure());
    // One spec by name from the folder that stands in for the index, one by the wheel's path.
    const std::vector<std::string> specs = {"velmora-tiny==1.0", box.string()};
    const std::string code = "import shout_box, velmora_tiny\nprint(shout_box.shout(velmora_tiny.greet('x')))";
    struct Step {
        std::vector<std::string> deps;
        std::string shown;  // the lines before the script's own output
    };
    const std::string pip_line = "[deps] pip install velmora-tiny==1.0 " + box.string() + "\n";
    const Step steps[] = {
        {specs, "[deps] python -m venv\n" + pip_line},
        {specs, pip_line},
        {{}, ""},
    };
    auto run = open_run();
    int n = 0;
    for (const auto& s : steps) {
        const std::string id = "call-" + std::to_string(++n);
        SCOPED_TRACE(id);
        const std::string text = ran(run, {{"runtime", "python"}, {"deps", s.deps}, {"code", code}}, id);
        EXPECT_TRUE(matches(text, quoted(s.shown) + "HI X\n\nexit_code=0 runtime=python\nscript_path=" +
                                      quoted(scripts_dir()) + "/[0-9a-f]{21}\\.py"))
            << text;
        EXPECT_EQ(deltas(id), s.shown + "HI X\n");
    }

    // A spec the folder cannot serve fails the install; what was there stays importable.
    const std::string failed =
        ran(run, {{"runtime", "python"}, {"deps", {"velmora-absent==9"}}, {"code", code}}, "call-8", false);
    EXPECT_NE(failed.find("pip install exit code 1"), std::string::npos) << failed;
    const std::string pip_error = "No matching distribution found for velmora-absent==9";
    const std::string shown = streamed("call-8", pip_error);
    EXPECT_TRUE(shown.starts_with("[deps] pip install velmora-absent==9\n")) << shown;
    EXPECT_NE(shown.find(pip_error), std::string::npos) << shown;
    EXPECT_TRUE(matches(ran(run, {{"runtime", "python"}, {"code", code}}, "call-9"),
                        "HI X\n\nexit_code=0 runtime=python\nscript_path=.*\\.py"));
}

}  // namespace
}  // namespace velmora::test
