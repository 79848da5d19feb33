/*
 * Feeds hand-built device redirection messages to process and compares the replies, the resulting
 * state and the error texts byte for byte. An RdpdrState carries the handshake from one call to
 * the next, so the order of calls within a test is part of what is tested. The shared folder is
 * passed again on each call, and having none suppresses the device list. The builders at the top
 * produce the server's side of the exchange.
 */
#include <gtest/gtest.h>

#include "protocol/rdp/channel/rdpdr.hpp"
#include "rdp_test_util.hpp"

namespace velmora::rdp {
namespace rdpdr_test {

using namespace rdpdr;
using test::bytes;
using test::concat;
using test::u32le;

Bytes announce(std::uint16_t major, std::uint16_t minor, std::uint32_t id) {
    return concat(bytes({0x72, 0x44, 0x6E, 0x49, major & 0xFF, major >> 8, minor & 0xFF, minor >> 8}), u32le(id));
}

// A server capability PDU with a general set whose extendedPDU is `extended`.
Bytes server_caps(std::uint32_t extended) {
    // The length 44 covers the whole set: 4 bytes of type and length, 4 of version, 12 zeros,
    // three 4-byte values and 12 more zeros.
    Bytes general = concat(bytes({1, 0, 44, 0}), u32le(2));
    general = concat(general, Bytes(12, 0));
    general = concat(general, u32le(0x1234FFFF));  // ioCode1
    general = concat(general, u32le(0));
    general = concat(general, u32le(extended));
    general = concat(general, Bytes(12, 0));
    Bytes drive = concat(bytes({4, 0, 8, 0}), u32le(1));
    return concat(concat(bytes({0x72, 0x44, 0x50, 0x53, 2, 0, 0, 0}), general), drive);
}

// The id 3 is the one used in the announce of the device list test.
const Bytes kConfirm = concat(bytes({0x72, 0x44, 0x43, 0x43, 1, 0, 12, 0}), u32le(3));
const Bytes kLogon = bytes({0x72, 0x44, 0x4C, 0x55});

TEST(Rdpdr, AnnounceReplyAndName) {
    struct Case {
        std::uint16_t minor;
        std::uint16_t answered;
    };
    // A minor version up to 13 is echoed, as 12 is here, while 14 is answered with 13.
    for (auto c : {Case{0x0C, 12}, Case{0x0E, 13}}) {
        RdpdrState st;
        auto out = process(st, "Velmora", std::nullopt, announce(1, c.minor, 7));
        ASSERT_EQ(out.messages.size(), 2u);
        EXPECT_EQ(out.messages[0], concat(bytes({0x72, 0x44, 0x43, 0x43, 1, 0, c.answered, 0}), u32le(7)));
        // The length 16 is in bytes and includes the terminator: 7 characters plus a zero, at two
        // bytes each.
        Bytes name = concat(bytes({0x72, 0x44, 0x4E, 0x43}), concat(u32le(1), concat(u32le(0), u32le(16))));
        for (char ch : std::string("Velmora")) name = concat(name, bytes({ch, 0}));
        EXPECT_EQ(out.messages[1], concat(name, bytes({0, 0})));
    }
}

TEST(Rdpdr, DeviceListAfterConfirmCapabilitiesAndLogon) {
    const std::optional<std::string> folder = "/home/u/Shared Files/";
    Bytes expected_list = concat(bytes({0x72, 0x44, 0x41, 0x44}), concat(u32le(1), concat(u32le(8), u32le(1))));
    // The folder's last component becomes an eight-character name: the trailing slash is ignored,
    // the space dropped, letters raised to upper case and "SHAREDFILES" cut after the I.
    expected_list = concat(expected_list, bytes({'S', 'H', 'A', 'R', 'E', 'D', 'F', 'I'}));
    // The full name that follows has length 9 because its closing zero is counted.
    expected_list = concat(expected_list, concat(u32le(9), bytes({'S', 'H', 'A', 'R', 'E', 'D', 'F', 'I', 0})));

    // A server announcing the logon notice: the list waits for it.
    RdpdrState st;
    process(st, "Velmora", folder, announce(1, 13, 3));
    auto caps = process(st, "Velmora", folder, server_caps(0x7));
    ASSERT_EQ(caps.messages.size(), 1u);
    ASSERT_EQ(caps.messages[0].size(), 52u);
    // Offset 28 is ioCode1: 8 bytes of message header, 8 of set header and version, then 12 zeros.
    // The server's 0x1234FFFF is not echoed; the answer is 0xFFFF.
    EXPECT_EQ(Bytes(caps.messages[0].begin() + 28, caps.messages[0].begin() + 32), u32le(0xFFFF));
    EXPECT_EQ(Bytes(caps.messages[0].begin() + 36, caps.messages[0].begin() + 40), u32le(7));
    // The extended flags 0x7 contain bit 0x4, which the quiet server's 0x3 lacks. With that bit
    // set, confirm and capabilities alone must not release the list.
    EXPECT_TRUE(process(st, "Velmora", folder, kConfirm).messages.empty());
    auto logon = process(st, "Velmora", folder, kLogon);
    ASSERT_EQ(logon.messages.size(), 1u);
    EXPECT_EQ(logon.messages[0], expected_list);
    // A repeated logon notice must not announce the same device twice.
    EXPECT_TRUE(process(st, "Velmora", folder, kLogon).messages.empty());

    // One that never sends it: the list follows confirm and capabilities.
    RdpdrState quiet;
    // Capabilities come before the confirm here, and no announce is sent at all, so the list
    // depends on neither.
    process(quiet, "Velmora", folder, server_caps(0x3));
    auto out = process(quiet, "Velmora", folder, kConfirm);
    ASSERT_EQ(out.messages.size(), 1u);
    EXPECT_EQ(out.messages[0], expected_list);

    // No folder: never a list.
    RdpdrState none;
    for (const auto& m : {server_caps(0x7), kConfirm, kLogon}) process(none, "Velmora", std::nullopt, m);
    EXPECT_FALSE(none.device_announced);

    EXPECT_EQ(dos_name("/"), "");
    // Backslashes separate components too. Hyphen and dot are dropped, giving MYDOCS2024, which is
    // cut to eight characters.
    EXPECT_EQ(dos_name("C:\\data\\my-docs.2024"), "MYDOCS20");
}

TEST(Rdpdr, IoRequestsAndFailures) {
    RdpdrState st;
    // After the device id come file id 5, completion id 9, major function 3 and a final 0. The two
    // bytes behind them must come out as the request's data.
    auto io = [](std::uint32_t device) {
        Bytes b = concat(bytes({0x72, 0x44, 0x52, 0x49}), u32le(device));
        for (std::uint32_t v : {5u, 9u, 3u, 0u}) b = concat(b, u32le(v));
        return concat(b, bytes({0xAA, 0xBB}));
    };
    auto out = process(st, "Velmora", std::nullopt, io(1));
    ASSERT_TRUE(out.io_request);
    EXPECT_EQ(out.io_request->file_id, 5u);
    EXPECT_EQ(out.io_request->completion_id, 9u);
    EXPECT_EQ(out.io_request->major_function, 3u);
    EXPECT_EQ(out.io_request->data, bytes({0xAA, 0xBB}));
    // Only device 1 is passed on. A request for device 2 is answered at once with a failure status
    // that repeats its device and completion ids, so the server is not left waiting for it.
    out = process(st, "Velmora", std::nullopt, io(2));
    EXPECT_FALSE(out.io_request);
    EXPECT_EQ(out.messages.at(0), concat(concat(bytes({0x72, 0x44, 0x43, 0x49}), u32le(2)),
                                         concat(u32le(9), u32le(0xC0000001))));

    const struct {
        Bytes msg;
        RdpError kind;
        std::string message;
    } bad[] = {
        {concat(bytes({0x72, 0x44, 0x72, 0x64}), concat(u32le(1), u32le(0xC0000001))), RdpError::Rejected,
         "server rejected redirected device 1: 0xc0000001"},
        {bytes({0x52, 0x50, 0, 0}), RdpError::Unsupported, "rdpdr component 0x5052 not implemented"},
        {bytes({0x72, 0x44, 0x11, 0x11}), RdpError::Unsupported, "rdpdr message 0x1111 not implemented"},
        {concat(bytes({0x72, 0x44, 0x50, 0x53, 1, 0, 0, 0, 2, 0, 6, 0}), u32le(0)), RdpError::Protocol,
         "rdpdr capability set too short: 6"},
        {bytes({0x72, 0x44}), RdpError::Underrun, "need 2 bytes, have 0"},
    };
    // All cases run on the same state as the requests above, so an earlier failure must not change
    // how a later message is rejected.
    for (const auto& b : bad) EXPECT_RDP_ERROR(process(st, "Velmora", std::nullopt, b.msg), b.kind, b.message);
    // A set of an unknown type with length 8 is skipped.
    EXPECT_EQ(process(st, "Velmora", std::nullopt, concat(bytes({0x72, 0x44, 0x50, 0x53, 1, 0, 0, 0, 2, 0, 8, 0}), u32le(0)))
                  .messages.size(),
              1u);
}

}  // namespace
}  // namespace velmora::rdp
