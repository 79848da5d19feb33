/*
 * Follows the run marker through clean exits and crashes. arm() writes running.marker with the
 * process id, version and start time, and disarm() removes it, so a marker that arm() finds was
 * left by a run that did not end cleanly. The text of such a marker goes to last-crash.json, which
 * take_last_crash() hands out once. The tests play the earlier run by writing the files
 * themselves.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/system/crash_marker.hpp"
#include "core/json/codec.hpp"
#include "core/error.hpp"
#include "core/temp_dir.hpp"

namespace velmora {
namespace crash_marker_test {

namespace fs = std::filesystem;

// Reads in binary mode so that contents can be compared byte for byte; a file that cannot be
// opened reads as empty.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The members depend on each other in this order: dir needs tmp, and env needs dir. The variable
// names the same directory for take_last_crash(), which is given no path. dir does not exist yet,
// so a test that calls put() has to create it first.
struct CrashMarker : testing::Test {
    test::TempDir tmp;
    fs::path dir = tmp.path() / "nested" / "data";
    test::ScopedEnv env{"VELMORA_DATA_DIR", dir.c_str()};
    void put(const char* name, const std::string& text) { std::ofstream(dir / name, std::ios::binary) << text; }
};

TEST_F(CrashMarker, CleanRunLeavesNothing) {
    crash_marker::arm(dir, "1.2.3");  // creates the missing directory with its parents
    auto marker = json::from_text<RespRunMarker>(slurp(dir / "running.marker"));
    EXPECT_EQ(marker.pid, static_cast<std::uint32_t>(getpid()));
    EXPECT_EQ(marker.version, "1.2.3");
    EXPECT_GT(marker.started_at, 1600000000000);
    crash_marker::disarm(dir);
    EXPECT_FALSE(fs::exists(dir / "running.marker"));
    crash_marker::disarm(dir);  // already gone: says nothing
    crash_marker::arm(dir, "1.2.3");
    // The disarm above removed the marker, so the second arm has no crash to report.
    EXPECT_FALSE(fs::exists(dir / "last-crash.json"));
    EXPECT_FALSE(crash_marker::take_last_crash());
}

TEST_F(CrashMarker, LeftoverMarkerBecomesLastCrashOnce) {
    fs::create_directories(dir);
    const std::string old = R"({"pid":4242,"version":"0.9.0","startedAt":1700000000123})";
    put("running.marker", old);
    testing::internal::CaptureStdout();
    crash_marker::arm(dir, "1.0.0");
    auto out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[crash-marker] 上次运行未正常退出 pid=4242 version=0.9.0 started_at=1700000000123"),
              std::string::npos) << out;
    EXPECT_EQ(slurp(dir / "last-crash.json"), old);  // byte for byte
    EXPECT_EQ(json::from_text<RespRunMarker>(slurp(dir / "running.marker")).version, "1.0.0");
    auto taken = crash_marker::take_last_crash();
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->pid, 4242u);
    EXPECT_EQ(taken->started_at, 1700000000123);
    // The first call used up the record, so a crash is not reported twice.
    EXPECT_FALSE(crash_marker::take_last_crash());
}

TEST_F(CrashMarker, UnparsableLeftoversAreReportedAndNotCopied) {
    fs::create_directories(dir);
    // Each text fails for a different reason: no JSON, no startedAt, a negative pid, a version
    // that is no string, and a pid of 4294967296, one more than 32 unsigned bits can hold.
    const char* texts[] = {
        "not json", R"({"pid":1,"version":"x"})", R"({"pid":-1,"version":"x","startedAt":1})",
        R"({"pid":1,"version":2,"startedAt":1})", R"({"pid":4294967296,"version":"x","startedAt":1})",
    };
    for (auto* text : texts) {
        put("running.marker", text);
        testing::internal::CaptureStdout();
        crash_marker::arm(dir, "1.0.0");
        auto out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("[crash-marker] 残留标记无法解析"), std::string::npos) << text;
        EXPECT_FALSE(fs::exists(dir / "last-crash.json")) << text;
        // The unreadable marker is still replaced by the new run's own.
        EXPECT_EQ(json::from_text<RespRunMarker>(slurp(dir / "running.marker")).version, "1.0.0");
    }
}

TEST_F(CrashMarker, UnparsableLastCrashIsDeletedAndAnswersNull) {
    fs::create_directories(dir);
    put("last-crash.json", "{broken");
    EXPECT_FALSE(crash_marker::take_last_crash());
    EXPECT_FALSE(fs::exists(dir / "last-crash.json"));
}

TEST_F(CrashMarker, UnwritableDirectoryWarnsAndGoesOn) {
    auto parent = dir.parent_path();
    fs::create_directories(parent.parent_path());
    // The parent of dir is now a plain file, so the directory cannot be created. arm() may only
    // print a warning: an exception would fail the test here.
    std::ofstream(parent) << "a file where the folder should be";
    testing::internal::CaptureStdout();
    crash_marker::arm(dir, "1.0.0");
    auto out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[crash-marker] 写运行标记失败"), std::string::npos) << out;
    EXPECT_EQ(slurp(parent), "a file where the folder should be");
}

}  // namespace
}  // namespace velmora
