// Once start-up's work is over, the program lets go of the pages of its own
// code that start-up ran, and serves on with everything it held before.
#include <nlohmann/json.hpp>

#include "http_client.hpp"
#include "process_fixture.hpp"
#include "support/own_mappings.hpp"

namespace velmora::test {
namespace idle_pages_process_test {

using nlohmann::json;
using boost::beast::http::verb;

TEST_F(ProcessTest, OnceStartUpsWorkIsOverItsCodePagesLeaveAndTheProgramServesOnWithItsRows) {
#ifndef VELMORA_STARTUP_CODE_APART
    GTEST_SKIP() << "this build does not link the code start-up alone runs apart (no lld or a sanitizer build)";
#endif
    auto& p = launch();
    ASSERT_TRUE(ready(p)) << p.output();
    const json snippet{{"id", "kept"}, {"name", "disk"}, {"command", "df -h"}, {"sort", 1}, {"remark", ""},
                       {"updated_at", 0}};
    ASSERT_EQ(http_call(verb::post, "/snippet/insert", snippet.dump()).status, 200u);
    const double at_ready = own_mappings(p.pid).code_kib;
    ASSERT_GT(at_ready, 1024) << "start-up ran less than a mebibyte of the program";

    // A third at least: on a loaded machine more of the code idle runs is back by the time it is read.
    double now = at_ready;
    EXPECT_TRUE(eventually([&] { return (now = own_mappings(p.pid).code_kib) < at_ready * 2 / 3; }, 15s))
        << at_ready << " KiB of code resident after the first request, " << now << " KiB since";

    // What start-up and the first request left in the heap and the database serves as it did.
    const auto kept = http_call(verb::get, "/snippet/select/kept");
    EXPECT_EQ(kept.status, 200u);
    EXPECT_EQ(data_of(kept), snippet) << kept.body;
    ASSERT_EQ(http_call(verb::post, "/snippet/insert", json{{"id", "new"}, {"name", "load"}, {"command", "uptime"},
                                                            {"sort", 2}, {"remark", ""}, {"updated_at", 0}}
                                                          .dump())
                  .status,
              200u);
    const auto all = data_of(http_call(verb::get, "/snippet/select_all"));
    ASSERT_EQ(all.size(), 2u) << all;
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(15s), 0) << p.output();
}

}  // namespace idle_pages_process_test
}  // namespace velmora::test
