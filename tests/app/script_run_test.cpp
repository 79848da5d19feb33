// The script tool through its wrapped form as the main agent runs it: real
// Python, Node and Deno children, the approval gate in the chat's room, the
// live output and done events, and the scripts left on disk.
#include <signal.h>
#include <sys/wait.h>

#include "script_fixture.hpp"
#include "support/process_list.hpp"

namespace velmora::test {
namespace script_run_test {

namespace fs = std::filesystem;

TEST_F(ScriptTool, PythonAndNodeResultsCarryTheOutputTheExitLineAndTheKeptScript) {
    auto run = open_run();
    const auto out = run_script(run, {{"runtime", "python"}, {"code", "print('ok')"}});
    ASSERT_FALSE(out.error) << out.error->what();
    const std::string text = model_text(out);
    EXPECT_TRUE(matches(text, "\\[deps\\] python -m venv\nok\n\nexit_code=0 runtime=python\nscript_path=" +
                                  quoted(scripts_dir()) + "/[0-9a-f]{21}\\.py"))
        << text;
    const fs::path kept(text.substr(text.rfind("script_path=") + 12));
    EXPECT_EQ(slurp(kept), "print('ok')") << "the script stays for a re-run";
    ASSERT_TRUE(eventually([&] { return of_call(69, "call-1").size() == 1; }));
    EXPECT_EQ(of_call(69, "call-1")[0]["result"], text);
    EXPECT_EQ(deltas("call-1"), "[deps] python -m venv\nok\n");

    // The environment is there now; no pip runs without specs.
    const auto again = run_script(run, {{"runtime", "python"}, {"script_path", "  " + kept.string() + " "}}, "call-2");
    EXPECT_TRUE(matches(model_text(again), "ok\n\nexit_code=0 runtime=python\nscript_path=" + quoted(kept)))
        << model_text(again);

    const auto env = run_script(run, {{"runtime", "python"},
                                      {"args", {"a b", "c"}},
                                      {"cwd", data.string()},
                                      {"code", "import os, sys\nprint(sys.argv[1:], os.getcwd(), os.environ['NO_COLOR'], "
                                               "os.environ['PYTHONUNBUFFERED'], os.environ['PYTHONIOENCODING'], "
                                               "'VELMORA_TOOL_BRIDGE_TOKEN' in os.environ)\nsys.exit(4)"}},
                                "call-3");
    EXPECT_TRUE(model_text(env).starts_with("['a b', 'c'] " + data.string() + " 1 1 utf-8 False\n\nexit_code=4 "
                                            "runtime=python\n"))
        << model_text(env);

    if (!machine().node || !machine().npm) GTEST_SKIP() << "no node/npm here";
    const auto node = run_script(run, {{"runtime", "node"}, {"code", "process.exit(3)"}}, "call-4");
    EXPECT_TRUE(matches(model_text(node), "exit_code=3 runtime=node\nscript_path=" + quoted(data) +
                                              "/tools/node-deps/scripts/[0-9a-f]{21}\\.mjs"))
        << model_text(node);
    EXPECT_EQ(slurp(data / "tools/node-deps/package.json"),
              R"({"name":"velmora-script-deps","private":true,"type":"module"})");
}

TEST_F(ScriptTool, BadArgumentsFailBeforeTheGateAndWriteNothing) {
    auto run = open_run("r1", ConfirmMode::Manual);
    const std::string missing = (data / "nope.py").string();
    struct Case {
        json args;
        std::string text;
    };
    const Case cases[] = {
        {{{"code", "print(1)"}, {"script_path", "/x.py"}}, "pass either code or script_path, not both"},
        {{{"code", "  "}, {"script_path", " "}}, "code or script_path is required"},
        {json::object(), "code or script_path is required"},
        {{{"script_path", missing}}, "failed to read script " + missing + ": No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        const auto out = run_script(run, c.args);
        ASSERT_TRUE(out.error);
        EXPECT_NE(model_text(out).find(c.text), std::string::npos) << model_text(out);
    }
    EXPECT_TRUE(events("call-1").empty()) << "no approval was asked";
    EXPECT_FALSE(fs::exists(data / "chat")) << "no script folder was made";
}

TEST_F(ScriptTool, TheGateSeesTheScriptTextAndTheChosenRuntime) {
    auto run = open_run("r1", ConfirmMode::Manual);
    fs::create_directories(data / "in");
    const fs::path stored = data / "in" / "s.py";
    std::ofstream(stored) << "print('stored')";
    auto f = start_script(run, {{"script_path", " " + stored.string()}, {"title", "t"}, {"deps", {"x"}}});
    const bool was_asked = asked("call-1");
    const auto asks = settled("call-1", 1);
    EXPECT_EQ(answer("call-1", AgentAnswerCode::Reject), "ok");
    ASSERT_TRUE(was_asked);
    ASSERT_EQ(asks.size(), 1u);
    const json args = asks[0]["event"]["args"];
    EXPECT_EQ(args["code"], "print('stored')");
    EXPECT_EQ(args["script_path"], " " + stored.string()) << "shown as given";
    EXPECT_EQ(args["title"], "t");
    EXPECT_EQ(args["tools"], false);
    EXPECT_FALSE(args.contains("__internal_call_id")) << args.dump();
    const auto expected = RuntimeProbe::available(machine(), false).front();
    EXPECT_EQ(args["runtime"], std::string(script_runtime_name(expected)));
    ASSERT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    const auto out = f.get();
    ASSERT_TRUE(out.error);
    EXPECT_EQ(model_text(out), "tool denied: user rejected this operation");
    EXPECT_FALSE(fs::exists(data / "chat")) << "nothing was written after a refusal";
}

TEST_F(ScriptTool, PreparationFailuresEndTheCallAndLeaveNoToken) {
    auto run = open_run();
    const RuntimeProbe here = machine();
    ASSERT_TRUE(here.python);
    fs::create_directories(data / "elsewhere");
    std::ofstream(data / "elsewhere" / "old.mjs") << "1";
    struct Case {
        RuntimeProbe probe;
        json args;
        std::string text;
    };
    const RuntimeProbe none{};
    RuntimeProbe fake_npm = here;
    fake_npm.npm = "/bin/false";
    fake_npm.node = here.node ? here.node : std::optional<fs::path>("/bin/true");
    const Case cases[] = {
        {none, {{"runtime", "node"}, {"code", "1"}, {"tools", true}},
         "no usable node/npm on this machine; use runtime=deno or python"},
        {none, {{"runtime", "python"}, {"code", "1"}}, "no usable Python 3 on this machine; use runtime=deno or node"},
        {fake_npm, {{"runtime", "node"}, {"script_path", (data / "elsewhere" / "old.mjs").string()}, {"tools", true}},
         "runtime=node 只能重跑本工具生成的脚本(在 " + (data / "tools/node-deps/scripts").string() + " 下)"},
        {fake_npm, {{"runtime", "node"}, {"code", "1"}, {"deps", {" a@1 ", "", "@s/p@2"}}}, "npm install exit code 1"},
        {here, {{"runtime", "python"}, {"code", "1"}, {"deps", {"-r/etc/passwd"}}}, "invalid package spec: -r/etc/passwd"},
        {here, {{"runtime", "python"}, {"code", "1"}, {"cwd", (data / "missing").string()}, {"tools", true}},
         "failed to start python: "},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.dump());
        script->probe_cell()->store(c.probe);
        const std::string id = "call-" + std::to_string(++n);
        const auto out = run_script(run, c.args, id);
        ASSERT_TRUE(out.error);
        EXPECT_NE(model_text(out).find(c.text), std::string::npos) << model_text(out);
        EXPECT_EQ(bridge->session_count(), 0u) << "the token went with the failure";
    }
    EXPECT_FALSE(fs::exists(data / "tools/node-deps/node_modules")) << "the refused re-run installed nothing";
    EXPECT_NE(deltas("call-4").find("[deps] npm install a@1 @s/p@2\n"), std::string::npos) << deltas("call-4");

    // Present package folders are not installed again, whatever their version.
    fs::create_directories(data / "tools/node-deps/node_modules/a");
    fs::create_directories(data / "tools/node-deps/node_modules/@s/p");
    const auto present = run_script(run, {{"runtime", "node"}, {"code", "1"}, {"deps", {"a@1", "@s/p@2"}}}, "call-9");
    EXPECT_EQ(deltas("call-9").find("[deps]"), std::string::npos) << deltas("call-9");
}

TEST_F(ScriptTool, ATimeOutKillsTheWholeGroupAndACancelEndsTheScript) {
    make_tool(std::chrono::seconds(2));
    auto run = open_run();
    // Told by its arguments: the script's own pids are those of its PID namespace.
    const std::string mark = "300.0" + std::to_string(::getpid());
    const auto out = run_script(
        run, {{"runtime", "python"},
              {"code", "import subprocess, time\np = subprocess.Popen(['sleep', '" + mark +
                           "'])\nprint('started', flush=True)\ntime.sleep(300)"}});
    ASSERT_FALSE(out.error) << out.error->what();
    EXPECT_TRUE(matches(model_text(out), "(\\[deps\\] python -m venv\n)?started\n\nexit_code=killed\nthe script did "
                                         "not finish within 2s and was terminated\nscript_path=.*\\.py"))
        << model_text(out);
    EXPECT_TRUE(eventually([&] { return !process_running({"sleep", mark}); }, std::chrono::seconds(20)))
        << "the background sleep went with the group";

    make_tool(std::chrono::seconds(600));
    auto f = start_script(run, {{"runtime", "python"}, {"code", "import time\nprint('waiting', flush=True)\ntime.sleep(300)"}},
                          "call-2");
    ASSERT_TRUE(eventually([&] { return deltas("call-2").find("waiting") != std::string::npos; }, std::chrono::seconds(60)));
    sessions->cancel_tool(run->req_id, run->run_id, "call-2");
    ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const auto cancelled = f.get();
    EXPECT_TRUE(matches(model_text(cancelled), "waiting\n\nexit_code=cancelled\nscript_path=.*\\.py"))
        << model_text(cancelled);
}

TEST_F(ScriptTool, TheInProcessRuntimeRunsThroughTheTool) {
    auto run = open_run();
    script->probe_cell()->store(RuntimeProbe{});
    const auto out = run_script(run, {{"code", "console.log(\"a\", 1)"}});
    ASSERT_FALSE(out.error) << out.error->what();
    EXPECT_TRUE(matches(model_text(out), "a 1\n\nexit_code=0 runtime=js\nscript_path=" + quoted(scripts_dir()) +
                                             "/[0-9a-f]{21}\\.js"))
        << model_text(out);
    const auto tools = run_script(run, {{"code", "1"}, {"tools", true}}, "call-2");
    ASSERT_TRUE(tools.error);
    EXPECT_EQ(model_text(tools), "the tool failed: runtime=js does not support tools=true");
}

TEST_F(ScriptTool, TheInProcessRuntimeStopsAScriptThatOutgrowsItsMemory) {
    auto run = open_run();
    script->probe_cell()->store(RuntimeProbe{});
    // Typed-array contents, element storage and string characters live outside
    // the collected heap; each case keeps its memory alive and must be stopped,
    // the last one fits.
    struct Case {
        const char* code;
        bool fits;
    };
    const Case cases[] = {
        {"const big = new Uint8Array(600 * 1024 * 1024); big[0] = 1;", false},
        {"const keep = []; for (;;) keep.push(new Uint8Array(64 << 20).fill(1));", false},
        {"const keep = []; for (;;) keep.push(new Array(1 << 22).fill(1.5));", false},
        {"const keep = []; let s = 'x'.repeat(1 << 20); for (;;) { s = s + s.slice(0, 1 << 22) + '!'; keep.push(s); }",
         false},
        {"const keep = []; for (;;) await new Promise((done) => { keep.push(new Float64Array(1 << 23)); done(); });",
         false},
        {"const fine = new Uint8Array(100 * 1024 * 1024).fill(7); console.log(fine[5]);", true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        const auto out = run_script(run, {{"code", c.code}}, "call-" + std::to_string(++n));
        ASSERT_FALSE(out.error) << out.error->what();
        const std::string text = model_text(out);
        if (c.fits) {
            EXPECT_TRUE(text.starts_with("7\n\nexit_code=0 runtime=js\nscript_path=")) << text;
        } else {
            EXPECT_TRUE(matches(text, "exit_code=error runtime=js\nout of memory: the script used [0-9]+ MiB, more than "
                                      "the limit of 512 MiB\nscript_path=.*\\.js"))
                << text;
        }
    }
}

TEST_F(ScriptTool, TheDescriptionNamesTheUsableRuntimes) {
    EXPECT_NE(script->description().find("本机可用运行时：js；不传 runtime 默认用 js。"), std::string::npos);
    RuntimeProbe p;
    p.python = "/usr/bin/python3";
    p.node = "/usr/bin/node";
    EXPECT_EQ(ToolScriptRun::runtime_sentence(p, true), "本机可用运行时：deno / python / js；不传 runtime 默认用 deno");
    p.npm = "/usr/bin/npm";
    EXPECT_EQ(ToolScriptRun::runtime_sentence(p, false), "本机可用运行时：node / python / js；不传 runtime 默认用 node");
    script->probe_cell()->store(p);
    EXPECT_NE(script->description().find("本机可用运行时：node / python / js；不传 runtime 默认用 node。"), std::string::npos);

    // A deno the installer puts in place is named in a later description, and
    // no longer once it is gone.
    const auto deno = ToolInstaller::install_path(ExternalTool::Deno);
    fs::create_directories(deno.parent_path());
    std::ofstream(deno) << "#!/bin/sh\n";
    auto names_deno = [&] { return script->description().find("不传 runtime 默认用 deno。") != std::string::npos; };
    EXPECT_TRUE(eventually(names_deno));
    fs::remove(deno);
    EXPECT_TRUE(eventually([&] { return !names_deno(); }));
}

TEST_F(ScriptTool, DenoRunsItsScriptWithTheFixedFlagsAndIgnoresDeps) {
    const auto deno = peer_deno();
    if (!deno) GTEST_SKIP() << "the deno npm package is not installed in tests/peers";
    auto run = open_run();
    RuntimeProbe p;
    p.deno = *deno;
    script->probe_cell()->store(p);
    const auto out = run_script(run, {{"runtime", "deno"},
                                      {"deps", {"left-pad"}},
                                      {"args", {"x"}},
                                      {"code", "const n: number = 2; console.log(Deno.args[0], n, "
                                               "Deno.env.get('DENO_DIR'), Deno.env.get('NO_COLOR'))"}});
    ASSERT_FALSE(out.error) << out.error->what();
    EXPECT_TRUE(matches(model_text(out), "x 2 " + quoted(data / "tools/deno-cache") + " 1\n\nexit_code=0 runtime=deno\n"
                                         "script_path=" + quoted(scripts_dir()) + "/[0-9a-f]{21}\\.ts"))
        << model_text(out);
}

}  // namespace
}  // namespace velmora::test
