/*
 * Feeds message-channel PDUs to autodetect::process and compares the reply bytes, the absence of a
 * reply, or the exact error. The state object links the calls of a bandwidth measurement: a start,
 * payloads that add up, then a stop that reports time and byte count. Times are passed in, so
 * elapsed time is exact and no test has to wait.
 */
#include <gtest/gtest.h>

#include "protocol/rdp/core/autodetect.hpp"
#include "protocol/rdp/rdp_test_util.hpp"

namespace velmora::rdp {
namespace autodetect_test {

using test::bytes;
using test::concat;
using namespace std::chrono_literals;

// len is the header length without the security header: 6 for a bare request, 8 when a 2-byte
// payload length follows. It is written as given, so bad_input can pass a wrong one.
Bytes req(std::uint8_t len, std::uint16_t seq, std::uint16_t type, const Bytes& rest = {}) {
    return concat(bytes({0x00, 0x10, 0, 0, len, 0x00, seq & 0xFF, seq >> 8, type & 0xFF, type >> 8}), rest);
}
Bytes payload(std::uint16_t n) { return concat(bytes({n & 0xFF, n >> 8}), Bytes(n, 0xAB)); }

TEST(AutoDetect, rtt_bandwidth_and_multitransport) {
    AutoDetectState s;
    auto t0 = autodetect::Clock::now();
    EXPECT_EQ(autodetect::process(s, req(6, 0x1234, 0x0001), t0), bytes({0x00, 0x20, 0, 0, 0x06, 0x01, 0x34, 0x12, 0, 0}));
    EXPECT_FALSE(autodetect::process(s, req(6, 1, 0x0014), t0));
    EXPECT_FALSE(autodetect::process(s, req(8, 2, 0x0002, payload(1000)), t0));
    EXPECT_FALSE(autodetect::process(s, req(8, 3, 0x0002, payload(500)), t0));
    // The reply carries 25 ms and 1000 + 500 = 1500 bytes, which is 0x05DC. The stop also ends the
    // measurement, so the next stop fails for lack of a start.
    auto r = *autodetect::process(s, req(6, 4, 0x0429), t0 + 25ms);
    EXPECT_EQ(r, bytes({0x00, 0x20, 0, 0, 0x0E, 0x01, 4, 0, 0x0B, 0, 25, 0, 0, 0, 0xDC, 0x05, 0, 0}));
    EXPECT_RDP_ERROR(autodetect::process(s, req(6, 5, 0x0429), t0), RdpError::Protocol,
                     "received bandwidth measure stop without a start");

    autodetect::process(s, req(6, 6, 0x1014), t0);
    // 50 days are 4,320,000,000 ms, more than 32 bits hold, so the time is capped at 0xFFFFFFFF.
    // This stop carries 200 bytes of its own, and they count.
    auto ct = *autodetect::process(s, req(8, 7, 0x002B, payload(200)), t0 + std::chrono::hours(24 * 50));
    EXPECT_EQ(Bytes(ct.begin() + 8, ct.end()), bytes({0x03, 0, 0xFF, 0xFF, 0xFF, 0xFF, 200, 0, 0, 0}));

    Bytes mt = concat(bytes({0x02, 0x00, 0, 0, 7, 0, 0, 0, 1, 0, 0, 0}), Bytes(16, 0x11));
    // The multitransport request is declined: its id 7 is echoed, followed by the result
    // 0x80004004 in little-endian order.
    EXPECT_EQ(autodetect::process(s, mt), bytes({0x04, 0, 0, 0, 7, 0, 0, 0, 0x04, 0x40, 0x00, 0x80}));
    EXPECT_FALSE(autodetect::process(s, bytes({0x00, 0x40, 0, 0, 0, 1, 2, 3})));
    EXPECT_FALSE(autodetect::process(s, req(0x0E, 1, 0x0840, Bytes(8, 0))));
}

TEST(AutoDetect, bad_input) {
    struct Case {
        Bytes pdu;
        RdpError kind;
        std::string message;
    } cases[] = {
        {req(8, 1, 0x0001), RdpError::Protocol, "unexpected auto-detect header length: expected 0x06 got 0x08"},
        {bytes({0x08, 0x10, 0, 0}), RdpError::Protocol,
         "message channel security header still carries encryption flags: 0x1008"},
        {bytes({0x00, 0x40, 0, 0, 1, 2, 3}), RdpError::Underrun, "need 4 bytes, have 3"},
        {bytes({0x00, 0x01, 0, 0}), RdpError::Protocol, "message channel received unknown security flags: 0x0100"},
        {req(6, 1, 0x0777), RdpError::Protocol, "unknown auto-detect request type: 0x0777"},
        {bytes({0x00, 0x10, 0, 0, 6, 0x01, 0, 0, 1, 0}), RdpError::Protocol,
         "unexpected auto-detect request header type: 0x01"},
        {bytes({0x00, 0x20, 0, 0, 6, 0x01, 0, 0, 0, 0}), RdpError::Protocol,
         "client received unexpected auto-detect response type: 0x0000"},
        {req(8, 1, 0x0002, bytes({10, 0, 1})), RdpError::Underrun, "need 10 bytes, have 1"},
        {bytes({0x02, 0x00, 0, 0, 7, 0, 0, 0}), RdpError::Underrun, "need 2 bytes, have 0"},
    };
    for (const auto& c : cases) {
        // A fresh state per case keeps one failure from affecting the next.
        AutoDetectState s;
        EXPECT_RDP_ERROR(autodetect::process(s, c.pdu), c.kind, c.message);
    }
}

}  // namespace
}  // namespace velmora::rdp
