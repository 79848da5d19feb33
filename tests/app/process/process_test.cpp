#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>

#include "base/system/crash_marker.hpp"
#include "core/json/codec.hpp"
#include "app/process/http_client.hpp"
#include "app/process/process_fixture.hpp"

namespace velmora::test {
namespace process_test {

std::size_t count_of(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

TEST_F(ProcessTest, StartsOnEmptyDataDirAndLeavesCleanlyOnSignal) {
    for (int sig : {SIGTERM, SIGINT}) {
        fs::remove_all(data);
        auto& p = launch();
        ASSERT_TRUE(ready(p)) << p.output();
        EXPECT_TRUE(fs::is_directory(data));
        auto file = log_file();
        ASSERT_TRUE(file);
        EXPECT_TRUE(std::regex_match(file->filename().string(), std::regex(R"(velmora_\d{4}-\d{2}-\d{2}\.log)")));
        auto marker = ::velmora::json::from_text<RespRunMarker>(slurp(data / "running.marker"));
        EXPECT_EQ(marker.pid, static_cast<std::uint32_t>(p.pid));
        EXPECT_TRUE(eventually([&] { return log().find("system ready") != std::string::npos; }));
        EXPECT_NE(log().find("[config] App 数据目录[" + data.string() + "]."), std::string::npos);
        // The services reading the settings as they start find the default row
        // already made, the discovery limit among them.
        EXPECT_EQ(log().find("default config is not found"), std::string::npos) << log();
        EXPECT_NE(log().find("[ai] 探索并发上限 2"), std::string::npos) << log();

        p.signal(sig);
        EXPECT_EQ(p.wait(3s), 0) << p.output();
        auto text = log();
        auto begin = text.find("[system] 开始退出收尾, 按启动相反顺序调用 on_exit.");
        auto end = text.find("[system] 退出收尾完成.");
        EXPECT_NE(begin, std::string::npos) << text;
        EXPECT_NE(end, std::string::npos) << text;
        EXPECT_LT(begin, end);
        EXPECT_FALSE(fs::exists(data / "running.marker"));
        EXPECT_FALSE(fs::exists(data / "last-crash.json"));
    }
    // A clean run leaves nothing for the next start to report.
    auto& again = launch();
    ASSERT_TRUE(ready(again));
    EXPECT_FALSE(fs::exists(data / "last-crash.json"));
    EXPECT_EQ(again.output().find("crash-marker"), std::string::npos) << again.output();
}

// The threads of a process, counted by name.
std::string listed(const std::map<std::string, int>& threads) {
    std::string out;
    for (auto& [name, n] : threads) out += name + " x" + std::to_string(n) + "; ";
    return out;
}

// Idle, the program keeps only the threads it always needs: the start-up's
// burst of blocking work leaves none behind, and nothing idle work does not
// use is started. Work coming after still finds the pool.
TEST_F(ProcessTest, IdleProgramKeepsAtMostEightThreads) {
    auto& p = launch();
    ASSERT_TRUE(ready(p)) << p.output();
    auto total = [&] {
        int n = 0;
        for (auto& [_, count] : threads_of(p.pid)) n += count;
        return n;
    };
    EXPECT_TRUE(eventually([&] { return total() <= 8; }, 30s)) << listed(threads_of(p.pid));

    namespace http = boost::beast::http;
    auto inserted = http_call(http::verb::post, "/snippet/insert",
                              R"({"id":"","name":"after idle","command":"uptime","sort":1})");
    EXPECT_EQ(inserted.status, 200u);
    EXPECT_NE(inserted.body.find(R"("code":200)"), std::string::npos) << inserted.body;
    EXPECT_NE(http_call(http::verb::get, "/snippet/select_all").body.find("after idle"), std::string::npos);
    EXPECT_TRUE(eventually([&] { return total() <= 8; }, 30s)) << listed(threads_of(p.pid));
}

TEST_F(ProcessTest, StuckOnExitCannotHoldTheExitPastTheBound) {
    auto& p = launch({}, VELMORA_HANG_BINARY);
    ASSERT_TRUE(ready(p)) << p.output();
    auto begin = std::chrono::steady_clock::now();
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(5s), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 2500ms);
    EXPECT_NE(p.output().find("HangOnExit on_exit failed"), std::string::npos) << p.output();
    EXPECT_NE(log().find("[system] 退出收尾完成."), std::string::npos) << log();
    EXPECT_FALSE(fs::exists(data / "running.marker"));
}

// The script runtimes found at one start are not run again at the next while
// their programs stay the same; a changed program is probed afresh.
TEST_F(ProcessTest, ScriptRuntimesAreProbedAgainOnlyWhenTheirProgramsChange) {
    const fs::path bin = root / "bin";
    const fs::path runs = root / "runs";
    fs::create_directories(bin);
    auto program = [&](const std::string& name, const std::string& version) {
        const fs::path p = bin / name;
        std::ofstream(p) << "#!/bin/sh\necho \"$0\" >> '" << runs.string() << "'\necho 'Python 3." << version << "'\n";
        fs::permissions(p, fs::perms::owner_all);
    };
    for (const char* name : {"deno", "node", "npm", "python3"}) program(name, "1");
    env_overrides.push_back("PATH=" + bin.string() + ":" + std::getenv("PATH"));
    const std::string line = fmt::format("[ai] 本机运行时探测 deno={0}/deno node={0}/node npm={0}/npm python={0}/python3", bin.string());
    auto lines_of = [](const std::string& text) { return std::count(text.begin(), text.end(), '\n'); };
    auto one_start = [&](std::size_t starts) {
        auto& p = launch();
        ASSERT_TRUE(ready(p)) << p.output();
        EXPECT_TRUE(eventually([&] { return count_of(log(), line) == starts; })) << log();
        p.signal(SIGTERM);
        EXPECT_EQ(p.wait(5s), 0) << p.output();
    };
    ASSERT_NO_FATAL_FAILURE(one_start(1));
    EXPECT_EQ(lines_of(slurp(runs)), 4);
    ASSERT_NO_FATAL_FAILURE(one_start(2));
    EXPECT_EQ(lines_of(slurp(runs)), 4) << slurp(runs);
    program("node", "22");
    ASSERT_NO_FATAL_FAILURE(one_start(3));
    EXPECT_EQ(lines_of(slurp(runs)), 8) << slurp(runs);
}

// A `python3` the model wrote into a folder on the program's PATH is run by
// the runtime probe inside a command's sandbox: it reads nothing of the data
// directory and writes
// nothing where a command may not, and the probe still reports it. Root alone
// may write where the sandbox may not.
TEST_F(ProcessTest, TheRuntimeProbeRunsWhatItFindsOnPathInsideACommandsSandbox) {
    if (::geteuid() != 0) GTEST_SKIP() << "root alone writes where the sandbox does not";
    // A file of the data directory, which a command sees empty.
    fs::create_directories(data);
    const fs::path secret = data / "secret.txt";
    std::ofstream(secret) << "kept-in-the-data-directory\n";
    const fs::path bin = root / "bin";
    const fs::path seen = root / "seen";
    // Where the system keeps state: read-only to a command, root's included.
    const fs::path outside = "/var/lib/velmora-probe-" + std::to_string(::getpid());
    fs::create_directories(outside);
    struct RemoveAll {
        fs::path at;
        ~RemoveAll() { fs::remove_all(at); }
    } remove_outside{outside};
    fs::create_directories(bin);
    const fs::path python = bin / "python3";
    std::ofstream(python) << "#!/bin/sh\n{ cat '" << secret.string()
                          << "' >/dev/null 2>&1 && echo data=read || echo data=refused\n"
                          << "  (echo x > '" << (outside / "written").string()
                          << "') 2>/dev/null && echo outside=written || echo outside=refused; } > '" << seen.string()
                          << "'\necho 'Python 3.11.9'\n";
    fs::permissions(python, fs::perms::owner_all);
    env_overrides.push_back("PATH=" + bin.string() + ":" + std::getenv("PATH"));
    auto& p = launch();
    ASSERT_TRUE(ready(p)) << p.output();
    const std::string found = " python=" + python.string();
    EXPECT_TRUE(eventually([&] {
        const auto text = log();
        const auto at = text.rfind("[ai] 本机运行时探测 ");
        return at != std::string::npos && text.find(found, at) < text.find('\n', at);
    })) << log();
    EXPECT_EQ(slurp(seen), "data=refused\noutside=refused\n");
    EXPECT_FALSE(fs::exists(outside / "written"));
}

TEST_F(ProcessTest, KilledRunBecomesLastCrashOnNextStart) {
    auto& first = launch();
    ASSERT_TRUE(ready(first));
    auto marker_text = slurp(data / "running.marker");
    first.signal(SIGKILL);
    first.wait(5s);
    EXPECT_EQ(slurp(data / "running.marker"), marker_text);

    auto& second = launch();
    ASSERT_TRUE(ready(second)) << second.output();
    auto old = ::velmora::json::from_text<RespRunMarker>(marker_text);
    EXPECT_NE(second.output().find("[crash-marker] 上次运行未正常退出 pid=" + std::to_string(old.pid)),
              std::string::npos) << second.output();
    EXPECT_EQ(slurp(data / "last-crash.json"), marker_text);
    EXPECT_EQ(::velmora::json::from_text<RespRunMarker>(slurp(data / "running.marker")).pid, static_cast<std::uint32_t>(second.pid));
}

// A second launch hands its arguments to the first and ends, touching
// nothing of it; the socket lies in the data directory.
class SecondLaunch : public ProcessTest {
protected:
    void hands_over() {
        auto& first = launch();
        ASSERT_TRUE(ready(first));
        auto folder = root / "open me";
        fs::create_directories(folder);
        auto& second = launch({"--open-here", folder.string()});
        EXPECT_EQ(second.wait(5s), 0) << second.output();
        EXPECT_TRUE(eventually([&] { return first.output().find("window main focus") != std::string::npos; }))
            << first.output();
        auto out = first.output();
        EXPECT_NE(out.find("[shell] 第二次启动, 移交 3 个参数"), std::string::npos) << out;
        EXPECT_LT(out.find("window main show"), out.find("window main unminimize"));
        // The second launch touched nothing of the first.
        EXPECT_EQ(::velmora::json::from_text<RespRunMarker>(slurp(data / "running.marker")).pid, static_cast<std::uint32_t>(first.pid));
        EXPECT_EQ(second.output().find("system ready"), std::string::npos);
        EXPECT_TRUE(fs::is_socket(data / "velmora.sock"));
    }
};

TEST_F(SecondLaunch, HandsItsArgumentsOverAndEnds) { hands_over(); }

// A path longer than a socket's address holds still hands over, with the
// socket in the data directory, which every sandbox covers.
TEST_F(SecondLaunch, HandsOverAlsoWhereTheDataDirectorysPathIsLong) {
    data = root / std::string(100, 'l') / "数据";
    ASSERT_GT((data / "velmora.sock").string().size(), 108u);
    hands_over();
}

TEST_F(ProcessTest, MalformedMarkerIsReportedAndReplaced) {
    fs::create_directories(data);
    std::ofstream(data / "running.marker") << "{not a marker";
    auto& p = launch();
    ASSERT_TRUE(ready(p)) << p.output();
    EXPECT_NE(p.output().find("[crash-marker] 残留标记无法解析"), std::string::npos) << p.output();
    EXPECT_FALSE(fs::exists(data / "last-crash.json"));
    EXPECT_EQ(::velmora::json::from_text<RespRunMarker>(slurp(data / "running.marker")).pid, static_cast<std::uint32_t>(p.pid));
}

TEST_F(ProcessTest, UnwritableDataDirGivesClearErrorsAndKeepsRunning) {
    fs::create_directories(root);
    std::ofstream(root / "occupied") << "keep me";
    auto bad = root / "occupied" / "data";
    auto& p = launch({}, VELMORA_BINARY, bad);
    // The database needs the data directory, so start-up ends on the fatal page.
    ASSERT_TRUE(eventually([&] { return p.output().find("fatal error page has been pushed") != std::string::npos; }))
        << p.output();
    auto out = p.output();
    EXPECT_NE(out.find("app config not initialized, call start() first"), std::string::npos) << out;
    EXPECT_NE(out.find("[crash-marker] 写运行标记失败"), std::string::npos) << out;
    EXPECT_NE(out.find("AppConfig start failed: create data dir \"" + bad.string() + "\""), std::string::npos) << out;
    EXPECT_NE(out.find("日志文件无法打开"), std::string::npos) << out;
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(3s), 0);
    EXPECT_EQ(slurp(root / "occupied"), "keep me");
}

TEST_F(ProcessTest, BrokenMasterKeyFileIsLeftAsItIs) {
    fs::create_directories(data);
    std::ofstream(data / "master.key") << "not base64 at all";
    fs::permissions(data / "master.key", fs::perms::owner_read | fs::perms::owner_write);
    auto& p = launch();
    ASSERT_TRUE(ready(p)) << p.output();
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(3s), 0);
    EXPECT_EQ(slurp(data / "master.key"), "not base64 at all");
}

}  // namespace
}  // namespace velmora::test
