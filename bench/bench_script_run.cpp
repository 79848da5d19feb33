// "script_run" of print('ok') in Python as the main agent calls it (Silent,
// the runtimes already probed, the virtual environment already made by a
// first call) beside `python3 -c "print('ok')"` started with
// `ChildProcess::spawn_piped`, its output read to the end and the child
// reaped, in alternating rounds over the tests' script fixture. The anchor's
// python3 is the environment's own: the interpreter it was made from starts
// the site files of its whole installation, which the script never loads.
// usage: bench_script_run   (VELMORA_BENCH_ROUNDS, default 7)
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/script_fixture.hpp"
#include "platform/module/shell/child_process.hpp"
#include "rounds.hpp"

namespace velmora::test {
namespace {

constexpr int kCalls = 10;

int rounds() { return bench::rounds_from_env(7); }

// What python3 -c prints, read to its end; the child reaped.
std::string python_c(const std::string& python, const std::string& code) {
    auto child = ChildProcess::spawn_piped(ExecCommand{python, {"-c", code}, {}, std::nullopt});
    const int out = child.take_stdout();
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(out, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    ::close(out);
    child.wait_exit_blocking();
    child.reap();
    return text;
}

TEST_F(ScriptTool, PrintOkBesidePythonDashC) {
    auto run = open_run();
    // The first call probes the runtimes and makes the environment.
    ASSERT_FALSE(run_script(run, {{"runtime", "python"}, {"code", "print('ok')"}}, "warm").error);
    const std::string python = (data / "tools/py-venv/bin/python3").string();
    ASSERT_EQ(python_c(python, "print('ok')"), "ok\n");
    int n = 0;
    auto ours = [&] {
        const auto out = run_script(run, {{"runtime", "python"}, {"code", "print('ok')"}}, "c-" + std::to_string(++n));
        if (out.error || !model_text(out).starts_with("ok\n\nexit_code=0 runtime=python\n")) {
            ADD_FAILURE() << (out.error ? out.error->what() : model_text(out));
        }
    };
    std::size_t sink = 0;
    std::vector<double> o, a;
    bench::alternate(rounds(), kCalls, ours, [&] { sink += python_c(python, "print('ok')").size(); }, [] { return ::testing::Test::HasFailure(); }, o, a);
    if (HasFailure()) return;
    const std::string what = "script_run of print('ok') (Python, Silent, probe cached, venv present), beside python3 -c "
                             "via spawn_piped (" + python + ")";
    bench::report(what.c_str(), "ms", 1000, o, a, 1.3);
    EXPECT_GT(sink, 0u);
}

}  // namespace
}  // namespace velmora::test
