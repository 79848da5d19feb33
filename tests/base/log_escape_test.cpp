// Request values written to log lines cannot break a line or drive a terminal.
#include <gtest/gtest.h>

#include "base/system/log_escape.hpp"

namespace velmora::test {
namespace log_escape_test {

TEST(LogEscape, control_characters_are_written_as_escapes) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain id 设备-1", "plain id 设备-1"},
        {"a\nforged [info] line", "a\\nforged [info] line"},
        {"cr\r\ttab", "cr\\r\\ttab"},
        {std::string("nul\0end", 7), "nul\\x00end"},
        {"\x1b[2Jbell\x07" "del\x7f", "\\x1b[2Jbell\\x07del\\x7f"},
        {"c1 \xc2\x9b" "csi, nbsp \xc2\xa0", "c1 \\u009bcsi, nbsp \xc2\xa0"},
        {"back\\slash", "back\\slash"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(escape_log_controls(in), out) << out;
}

}  // namespace
}  // namespace velmora::test
