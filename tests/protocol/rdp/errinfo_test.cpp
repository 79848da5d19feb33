#include <gtest/gtest.h>

#include "protocol/rdp/core/errinfo.hpp"

namespace velmora::rdp {
namespace errinfo_test {

TEST(ErrorInfo, descriptions) {
    struct Case {
        std::uint32_t code;
        const char* text;
    } cases[] = {
        {3, "The idle session limit timer on the server has elapsed. (errorInfo=0x00000003)"},
        {0x112C, "There is not enough data to read a TS_FRAME_ACKNOWLEDGE_PDU. (errorInfo=0x0000112c)"},
        {8, "The server disconnected the connection. (errorInfo=0x00000008)"},
        {0x12345, "The server disconnected the connection. (errorInfo=0x00012345)"},
        {0x10CC, "The server disconnected the connection. (errorInfo=0x000010cc)"},
        {0, "No error (errorInfo=0x00000000)"},
        {0xFFFFFFFF, "No error information available. (errorInfo=0xffffffff)"},
    };
    for (const auto& c : cases) EXPECT_EQ(errinfo::describe(c.code), c.text);
    // 0x1120..0x1125 repeat 0x1116..0x111B; 0x1114 has no full stop.
    for (std::uint32_t i = 0; i < 6; ++i)
        EXPECT_EQ(errinfo::describe(0x1120 + i).substr(0, 60), errinfo::describe(0x1116 + i).substr(0, 60));
    std::string t = errinfo::describe(0x1114);
    EXPECT_EQ(t.substr(t.find(" (errorInfo") - 6, 6), "Packet");
    int own = 0;
    for (std::uint32_t code = 1; code < 0x2000; ++code)
        own += errinfo::describe(code).rfind("The server disconnected the connection.", 0) != 0;
    EXPECT_EQ(own, 118);
}

}  // namespace
}  // namespace velmora::rdp
