// Fast-path and slow-path input events and the PDUs that carry them.
#include <gtest/gtest.h>

#include <functional>

#include "protocol/rdp/rdp_test_util.hpp"
#include "protocol/rdp/core/pdu.hpp"
#include "protocol/rdp/update/input.hpp"

namespace velmora::rdp {
namespace input_test {

using test::bytes;

// Reads the pointer flags of a fast-path mouse event, little-endian right after the one-byte event
// header.
std::uint16_t flags_of(const Bytes& fast_event) { return std::uint16_t(fast_event[1] | (fast_event[2] << 8)); }

TEST(RdpInput, event_encodings) {
    // 0x9000 is the pressed bit 0x8000 with 0x1000 for button 0. The slow-path form below carries
    // the same flags and coordinates after four zero bytes and a two-byte message type, 12 bytes
    // in all.
    EXPECT_EQ(input::button_event(0, true, 100, 200, 0), bytes({0x20, 0x00, 0x90, 0x64, 0x00, 0xC8, 0x00}));
    EXPECT_EQ(input::slowpath_button_event(0, true, 100, 200, 0),
              bytes({0, 0, 0, 0, 0x01, 0x80, 0x00, 0x90, 0x64, 0x00, 0xC8, 0x00}));
    // The release and extended bits are 1 and 2 in the fast-path header, but 0x8000 and 0x0100 in
    // the slow-path flags, hence 0x03 here and 0x8100 below.
    EXPECT_EQ(input::scancode_event(0x48, false, true), bytes({0x03, 0x48}));
    EXPECT_EQ(input::slowpath_scancode_event(0x48, false, true), bytes({0, 0, 0, 0, 4, 0, 0x00, 0x81, 0x48, 0, 0, 0}));
    EXPECT_EQ(input::scancode_event(255, true, false), bytes({0x00, 0xFF}));
    EXPECT_EQ(input::unicode_event(0x20AC, false, INPUT_FLAG_UNICODE), bytes({0x81, 0xAC, 0x20}));
    EXPECT_EQ(input::move_event(1, 2), bytes({0x20, 0x00, 0x08, 1, 0, 2, 0}));
    // Relative moves have their own event code in the top three header bits, and the deltas are
    // signed: -1 is sent as FF FF.
    EXPECT_EQ(input::move_relative_event(-1, 2, INPUT_FLAG_MOUSE_RELATIVE), bytes({0xA0, 0x00, 0x08, 0xFF, 0xFF, 2, 0}));
    EXPECT_EQ(input::button_event(4, false, 0, 0, INPUT_FLAG_MOUSEX), bytes({0x40, 0x02, 0x00, 0, 0, 0, 0}));
    // The four arguments fill bits 0 to 3 in order, so the first and third give 0x05 on top of the
    // 0x60 event code.
    EXPECT_EQ(input::sync_event(true, false, true, false), bytes({0x65}));
    EXPECT_EQ(input::slowpath_sync_event(false, true, false, true), bytes({0, 0, 0, 0, 0, 0, 0, 0, 0x0A, 0, 0, 0}));

    struct Wheel {
        std::int16_t delta;
        bool horizontal;
        std::uint16_t flags;
    };
    // The low byte is the delta modulo 256, with 0x0100 added for a negative one and 0x0200 or
    // 0x0400 for the axis. -120 gives 0x88 and so 0x0388; -256 leaves a low byte of 0 and gives
    // 0x0300.
    for (Wheel w : {Wheel{-120, false, 0x0388}, Wheel{-120, true, 0x0588}, Wheel{0, false, 0x0200},
                    Wheel{120, false, 0x0278}, Wheel{255, false, 0x02FF}, Wheel{-256, false, 0x0300}}) {
        EXPECT_EQ(flags_of(input::wheel_event(w.delta, w.horizontal, 0, 0, INPUT_FLAG_MOUSE_HWHEEL)), w.flags)
            << w.delta;
        Bytes slow = input::slowpath_wheel_event(w.delta, w.horizontal, 0, 0, INPUT_FLAG_MOUSE_HWHEEL);
        // The flags start at byte 6 here, after the four zero bytes and the message type.
        EXPECT_EQ(std::uint16_t(slow[6] | (slow[7] << 8)), w.flags);
    }

    struct Bad {
        std::function<Bytes()> fn;
        RdpError kind;
        const char* message;
    };
    // Button 5 is tried with 0xFFFF, every capability granted, so its error can only come from the
    // button number. The Unsupported cases pass 0 to show that the negotiated flags are checked
    // before anything is encoded.
    for (const auto& c : std::vector<Bad>{
             {[] { return input::scancode_event(256, true, false); }, RdpError::Encoding,
              "scancode exceeds single-byte range: 256"},
             {[] { return input::slowpath_scancode_event(256, true, false); }, RdpError::Encoding,
              "scancode exceeds single-byte range: 256"},
             {[] { return input::button_event(3, true, 0, 0, 0); }, RdpError::Unsupported,
              "server did not negotiate extended mouse events"},
             {[] { return input::slowpath_button_event(5, true, 0, 0, 0xFFFF); }, RdpError::Protocol,
              "unknown mouse button: 5"},
             {[] { return input::wheel_event(1, true, 0, 0, 0); }, RdpError::Unsupported,
              "server did not negotiate horizontal wheel events"},
             {[] { return input::slowpath_unicode_event(65, true, 0); }, RdpError::Unsupported,
              "server did not negotiate unicode input"},
             {[] { return input::move_relative_event(1, 1, 0); }, RdpError::Unsupported,
              "server did not negotiate relative mouse events"},
         }) {
        EXPECT_RDP_ERROR(c.fn(), c.kind, c.message);
    }
}

TEST(RdpInput, pdus_batch_fifteen_events) {
    RdpSecurity none;
    // One more event than a PDU holds: the count sits above the two low header bits, so 15 events
    // give 0x3C and the last one goes alone with 0x04.
    std::vector<Bytes> events(16, input::scancode_event(0x1E, true, false));
    auto pdus = fastpath::build_input_pdus(events, none);
    ASSERT_EQ(pdus.size(), 2u);
    EXPECT_EQ(pdus[0][0], 0x3C);
    EXPECT_EQ(pdus[0].size(), 3u + 30u);
    // The length takes the two-byte form with the top bit set and counts the whole PDU: 3 + 15 * 2
    // = 33. Even the four-byte PDU below uses this form.
    EXPECT_EQ(pdus[0][1], 0x80);
    EXPECT_EQ(pdus[0][2], 33);
    EXPECT_EQ(pdus[1][0], 0x04);
    EXPECT_EQ(fastpath::build_input_pdus({input::sync_event(false, false, false, false)}, none)[0],
              bytes({0x04, 0x80, 0x04, 0x60}));
    EXPECT_RDP_ERROR(fastpath::build_input_pdus({}, none), RdpError::Protocol, "fastpath input event list is empty");
    // 3 + 2 * 20000 = 40003, more than the 15 bits left for the length can hold.
    std::vector<Bytes> huge(2, Bytes(20000));
    EXPECT_RDP_ERROR(fastpath::build_input_pdus(huge, none), RdpError::Encoding, "fastpath input PDU too long: 40003");

    // With 128-bit standard security: flags in the top bits, signature, then the encrypted events.
    RdpSecurity sec = RdpSecurity::establish(ENCRYPTION_METHOD_128BIT, Bytes(32, 1), Bytes(32, 2));
    auto secured = fastpath::build_input_pdus(events, sec);
    ASSERT_EQ(secured.size(), 2u);
    EXPECT_TRUE((secured[0][0] >> 6) & FASTPATH_ENCRYPTED);
    EXPECT_EQ(secured[0].size(), 3u + 8u + 30u);
    // The same randoms in the server role give the matching keys, so the client's output can be
    // decrypted here.
    RdpSecurity server = RdpSecurity::from_role(ENCRYPTION_METHOD_128BIT, Bytes(32, 1), Bytes(32, 2), true);
    // Skips the header byte and the two length bytes; the 8-byte signature stays in, as unwrapping
    // needs it.
    Bytes plain = server.unwrap_fastpath(std::uint8_t(secured[0][0] >> 6), ByteView(secured[0]).subspan(3));
    EXPECT_EQ(plain.size(), 30u);
    EXPECT_EQ(plain[1], 0x1E);

    // Unlike the fast path, events are not batched: three events give three PDUs, each with a
    // count of 1, two padding bytes and one 12-byte event.
    auto slow = input::build_slowpath_input_pdus(
        0x1234, 1007, {input::slowpath_move_event(1, 1), input::slowpath_move_event(2, 2), input::slowpath_sync_event(0, 0, 0, 0)});
    ASSERT_EQ(slow.size(), 3u);
    for (const auto& p : slow) {
        ReadCursor r(p);
        EXPECT_EQ(pdu::read_share_control_header(r).pdu_type, PDUTYPE_DATA);
        EXPECT_EQ(pdu::read_share_data_header(r).pdu_type2, PDUTYPE2_INPUT);
        EXPECT_EQ(r.read_u16_le(), 1) << "numEvents";
        r.skip(2);
        EXPECT_EQ(r.remaining(), 12u);
    }
    EXPECT_RDP_ERROR(input::build_slowpath_input_pdus(1, 1, {}), RdpError::Protocol,
                     "slowpath input event list is empty");
}

}  // namespace
}  // namespace velmora::rdp
