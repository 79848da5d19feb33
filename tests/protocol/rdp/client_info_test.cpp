#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "protocol/rdp/core/info.hpp"
#include "protocol/rdp/core/security.hpp"
#include "protocol/rdp/rdp_test_util.hpp"
#include "support/scoped_tz.hpp"

namespace velmora::rdp {
namespace client_info_test {

using ::velmora::test::ScopedTz;

std::uint16_t u16(const Bytes& b, std::size_t at) { return std::uint16_t(b[at] | (b[at + 1] << 8)); }
std::int32_t i32(const Bytes& b, std::size_t at) {
    return std::int32_t(b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t(b[at + 3]) << 24));
}

TEST(ClientInfo, layout_lengths_and_cookie) {
    ScopedTz tz("Asia/Kolkata");
    struct Case {
        const char* domain;
        const char* user;
        const char* password;
        std::size_t blob;  // 0: the text password
        std::uint16_t cb_user, cb_password;
    };
    for (Case c : {Case{"", "", "", 0, 0, 0}, Case{"WG", "\xF0\x9F\x98\x80", "pw", 0, 4, 4},
                   Case{"", "alice", "", 512, 10, 512}}) {
        SCOPED_TRACE(c.user);
        ClientInfoSettings s;
        s.domain = c.domain;
        s.user_name = c.user;
        s.password = c.password;
        if (c.blob) {
            Bytes blob(c.blob);
            for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = std::uint8_t(i * 13 + 1);
            s.password_blob = blob;
        }
        s.performance_flags = 0x80;
        Bytes p = info::build_client_info(s);
        std::size_t cb_domain = 2 * std::string_view(c.domain).size();
        EXPECT_EQ(p.size(), 304 + cb_domain + c.cb_user + c.cb_password);
        EXPECT_EQ(i32(p, 4), std::int32_t(CLIENT_INFO_FLAGS));
        EXPECT_EQ(u16(p, 8), cb_domain);
        EXPECT_EQ(u16(p, 10), c.cb_user);
        EXPECT_EQ(u16(p, 12), c.cb_password);
        std::size_t pw_at = 18 + cb_domain + 2 + c.cb_user + 2;
        if (c.blob) {
            EXPECT_EQ(Bytes(p.begin() + pw_at, p.begin() + pw_at + 512), *s.password_blob);
        }
        EXPECT_EQ(u16(p, pw_at + c.cb_password), 0) << "password terminator";
        std::size_t ext = pw_at + c.cb_password + 2 + 4;
        EXPECT_EQ(u16(p, ext), 2);
        EXPECT_EQ(u16(p, ext + 2), 16);
        EXPECT_EQ(u16(p, ext + 20), 64);
        std::size_t tz_at = ext + 86;
        EXPECT_EQ(i32(p, tz_at), -330);
        auto name = timezone::name_units("Asia/Kolkata");
        EXPECT_EQ(u16(p, tz_at + 4), name[0]);
        EXPECT_EQ(u16(p, tz_at + 4 + 84), 'A') << "daylight name equals standard name";
        EXPECT_EQ(i32(p, tz_at + 172 + 4), 0x80) << "performance flags";
        EXPECT_EQ(u16(p, tz_at + 172 + 8), 0) << "no cookie";
    }

    ClientInfoSettings s;
    s.auto_reconnect = AutoReconnectCookie{1, 7, {}};
    Bytes p = info::build_client_info(s);
    ASSERT_EQ(p.size(), 304u + 28);
    std::size_t at = 28 + 86 + 172 + 8;
    EXPECT_EQ(u16(p, at), 28);
    EXPECT_EQ(i32(p, at + 2), 28);
    EXPECT_EQ(i32(p, at + 6), 1);
    EXPECT_EQ(i32(p, at + 10), 7);
    std::uint8_t zeros[32] = {};
    auto mac = security::hmac_md5(Bytes(16, 0), {ByteView(zeros, 32)});
    EXPECT_EQ(Bytes(p.begin() + at + 14, p.begin() + at + 30), Bytes(mac.begin(), mac.end()));

    ClientInfoSettings big;
    big.password_blob = Bytes(65536, 1);
    EXPECT_RDP_ERROR(info::build_client_info(big), RdpError::Encoding, "client info password too long: 65536");
    ClientInfoSettings long_user;
    long_user.user_name = std::string(32768, 'u');
    EXPECT_RDP_ERROR(info::build_client_info(long_user), RdpError::Encoding, "client info field too long: 65536");
}

TEST(ClientInfo, time_zone_bias_and_name_cut) {
    struct Case {
        const char* tz;
        std::int32_t bias;
    };
    for (Case c : {Case{"Asia/Kolkata", -330}, Case{"America/Sao_Paulo", 180}, Case{"UTC", 0}}) {
        ScopedTz tz(c.tz);
        EXPECT_EQ(timezone::local_bias(), c.bias) << c.tz;
        EXPECT_EQ(timezone::local_identifier(), c.tz);
    }
    std::string forty(40, 'z');
    auto u = timezone::name_units(forty);
    EXPECT_EQ(u[30], 'z');
    EXPECT_EQ(u[31], 0);
    WriteCursor w;
    timezone::write_time_zone(w, TimeZoneInformation{});
    EXPECT_EQ(w.length(), 172u);
}

}  // namespace
}  // namespace velmora::rdp
