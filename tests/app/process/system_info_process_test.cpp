// The machine's facts as the real program tells them: the platform record,
// and the processor, memory and disk texts of the diagnostics archive beside
// what lscpu, /proc/cpuinfo and uname say of this machine.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <regex>

#include "http_client.hpp"
#include "process_fixture.hpp"
#include "support/loopback_port.hpp"

namespace velmora::test {
namespace system_info_process_test {

namespace http = boost::beast::http;
using json = nlohmann::json;

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

class SystemInfoProcess : public ProcessTest {};

TEST_F(SystemInfoProcess, TheArchiveNamesThisMachinesProcessorWithItsPhysicalCores) {
    auto& p = launch();
    ASSERT_TRUE(ready(p)) << p.output();

    const std::string platform_body = http_call(http::verb::get, "/system/platform/info").body;
    EXPECT_EQ(platform_body.find(R"({"code":200,"message":"OK","data":{"os":"linux","mobile":false,"has_serial":true,)"
                                 R"("has_web_login":true,"has_local_shell":)"),
              0u)
        << platform_body;
    const auto platform = json::parse(platform_body);

    const auto zip = root / "diag.zip";
    const auto answer = http_call(http::verb::post, "/system/diagnostics/export", json{{"path", zip.string()}}.dump());
    ASSERT_EQ(json::parse(answer.body)["code"], 200) << answer.body;
    const auto info = json::parse(run_capture("unzip -p '" + zip.string() + "' system_info.json"), nullptr, false);
    ASSERT_TRUE(info.is_object()) << info;

    // lscpu numbers each physical core once per socket; its CORE,SOCKET pairs are the physical cores.
    const std::string cores = trimmed(run_capture("lscpu -p=CORE,SOCKET | grep -v '^#' | sort -u | wc -l"));
    const std::string brand = trimmed(run_capture("grep -m1 '^model name' /proc/cpuinfo | sed 's/^[^:]*:[[:space:]]*//'"));
    const std::string arch = trimmed(run_capture("uname -m"));
    ASSERT_FALSE(arch.empty());
    std::string expected = brand.empty() ? arch : brand + " " + arch;
    if (!cores.empty() && cores != "0") expected += " (" + cores + " cores)";
    EXPECT_EQ(info["cpuInfo"], expected);
    EXPECT_TRUE(std::regex_match(info["memoryInfo"].get<std::string>(), std::regex(R"(\d+ MB / \d+ MB)"))) << info;
    EXPECT_NE(info["diskInfo"].get<std::string>().find("/: "), std::string::npos) << info;
    EXPECT_EQ(info["platformInfo"], platform["data"]);
    EXPECT_FALSE(p.wait(std::chrono::milliseconds(100)).has_value()) << p.output();
}

}  // namespace
}  // namespace velmora::test
