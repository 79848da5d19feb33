// Dynamic virtual channels and display control: the byte-exact replies, the
// reassembly rules and the bounds on what a server may declare.
#include <gtest/gtest.h>

#include "bulk_encoders.hpp"
#include "protocol/rdp/core/disp.hpp"
#include "protocol/rdp/core/drdynvc.hpp"
#include "rdp_test_util.hpp"

namespace velmora::rdp {
namespace dynvc_test {

using test::bytes;
using test::concat;

Bytes name_bytes(std::string_view name) {
    Bytes b(name.begin(), name.end());
    b.push_back(0);
    return b;
}

// A create request with a 1-byte id for `name`; asserts it was accepted.
void open(DynamicChannels& channels, std::uint8_t id, std::string_view name = drdynvc::GRAPHICS_CHANNEL) {
    auto out = drdynvc::process(channels, concat(bytes({0x10, id}), name_bytes(name)));
    ASSERT_TRUE(out.opened);
}

TEST(Drdynvc, capabilities_are_echoed_by_version) {
    struct Case {
        Bytes request;
        Bytes reply;
    };
    for (const auto& c : {Case{bytes({0x50, 0x00, 0x01, 0x00}), bytes({0x50, 0x00, 0x01, 0x00})},
                          Case{bytes({0x50, 0x00, 0x03, 0x00, 1, 2, 3, 4, 5, 6, 7, 8}), bytes({0x50, 0x00, 0x03, 0x00})},
                          Case{bytes({0x50, 0x00, 0x09, 0x00}), bytes({0x50, 0x00, 0x09, 0x00})}}) {
        DynamicChannels ch;
        auto out = drdynvc::process(ch, c.request);
        ASSERT_EQ(out.replies.size(), 1u);
        EXPECT_EQ(out.replies[0], c.reply);
    }
    DynamicChannels ch;
    EXPECT_RDP_ERROR(drdynvc::process(ch, bytes({0x50})), RdpError::Underrun, "need 1 bytes, have 0");
    EXPECT_RDP_ERROR(drdynvc::process(ch, bytes({0x50, 0, 2})), RdpError::Underrun, "need 2 bytes, have 1");
    EXPECT_RDP_ERROR(drdynvc::process(ch, bytes({0x50, 0, 2, 0, 1, 2, 3})), RdpError::Underrun, "need 8 bytes, have 3");
}

TEST(Drdynvc, create_accepts_only_the_two_channels_and_refuses_duplicates) {
    DynamicChannels ch;
    auto out = drdynvc::process(ch, concat(bytes({0x11, 0x02, 0x01}), name_bytes(drdynvc::GRAPHICS_CHANNEL)));
    ASSERT_EQ(out.replies.size(), 1u);
    EXPECT_EQ(out.replies[0], bytes({0x11, 0x02, 0x01, 0x00, 0x00, 0x00, 0x00}));
    EXPECT_EQ(out.opened, std::string(drdynvc::GRAPHICS_CHANNEL));
    EXPECT_EQ(ch.channel_id(drdynvc::GRAPHICS_CHANNEL), 0x0102u);

    out = drdynvc::process(ch, concat(bytes({0x10, 0x09}), name_bytes("rdpsnd")));
    EXPECT_EQ(out.replies[0], bytes({0x10, 0x09, 0x25, 0x02, 0x00, 0xC0}));
    EXPECT_FALSE(out.opened);

    // The same id again, even under the other name: refused, the first kept.
    out = drdynvc::process(ch, concat(bytes({0x11, 0x02, 0x01}), name_bytes(drdynvc::DISPLAY_CONTROL_CHANNEL)));
    EXPECT_EQ(out.replies[0], bytes({0x11, 0x02, 0x01, 0x01, 0x00, 0x00, 0xC0}));
    ASSERT_EQ(ch.channels.size(), 1u);
    EXPECT_EQ(ch.channels[0].name, drdynvc::GRAPHICS_CHANNEL);
    EXPECT_FALSE(ch.channel_id(drdynvc::DISPLAY_CONTROL_CHANNEL));

    EXPECT_RDP_ERROR(drdynvc::process(ch, bytes({0x10, 0x03, 'a', 'b'})), RdpError::Underrun, "need 1 bytes, have 0");
    EXPECT_RDP_ERROR(drdynvc::process(ch, bytes({0x10, 0x03, 0xC3, 0x28, 0})), RdpError::Encoding,
                     "invalid drdynvc channel name: invalid utf-8 sequence from index 0");
    EXPECT_RDP_ERROR(drdynvc::process(ch, bytes({0x11, 0x03})), RdpError::Underrun, "need 2 bytes, have 1");
}

TEST(Drdynvc, close_answers_in_the_four_byte_form_only_for_open_channels) {
    DynamicChannels ch;
    open(ch, 5);
    auto out = drdynvc::process(ch, bytes({0x40, 0x05}));
    ASSERT_EQ(out.replies.size(), 1u);
    EXPECT_EQ(out.replies[0], bytes({0x42, 0x05, 0x00, 0x00, 0x00}));
    EXPECT_TRUE(ch.channels.empty());
    EXPECT_TRUE(drdynvc::process(ch, bytes({0x40, 0x05})).replies.empty());
}

TEST(Drdynvc, reassembly_of_fragments_and_single_messages) {
    DynamicChannels ch;
    open(ch, 3);
    auto first = drdynvc::process(ch, bytes({0x20, 0x03, 10, 1, 2, 3, 4}));
    EXPECT_FALSE(first.message);
    EXPECT_TRUE(first.replies.empty());
    auto second = drdynvc::process(ch, bytes({0x30, 0x03, 5, 6, 7, 8, 9, 10}));
    ASSERT_TRUE(second.message);
    EXPECT_EQ(second.message->first, bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    EXPECT_EQ(second.message->second, drdynvc::GRAPHICS_CHANNEL);
    auto alone = drdynvc::process(ch, bytes({0x30, 0x03, 42}));
    ASSERT_TRUE(alone.message);
    EXPECT_EQ(alone.message->first, bytes({42}));

    // A 2-byte Length (Sp 1) and a new DATA_FIRST dropping the unfinished one.
    drdynvc::process(ch, bytes({0x24, 0x03, 0x05, 0x00, 1, 2}));
    drdynvc::process(ch, bytes({0x20, 0x03, 3, 7}));
    auto restarted = drdynvc::process(ch, bytes({0x30, 0x03, 8, 9}));
    ASSERT_TRUE(restarted.message);
    EXPECT_EQ(restarted.message->first, bytes({7, 8, 9}));

    // Data for a channel that is not open is dropped quietly.
    auto stray = drdynvc::process(ch, bytes({0x30, 0x77, 1, 2}));
    EXPECT_FALSE(stray.message);
    EXPECT_TRUE(stray.replies.empty());
}

TEST(Drdynvc, server_declared_lengths_are_bounded) {
    DynamicChannels ch;
    open(ch, 3);
    EXPECT_RDP_ERROR(drdynvc::process(ch, bytes({0x20, 0x03, 4, 1, 2, 3, 4, 5, 6})), RdpError::Protocol,
                     "drdynvc fragment data exceeds declared length: 4");
    EXPECT_FALSE(ch.channels[0].pending);
    // 4 GiB - 1 in a 4-byte Length: refused before anything is kept.
    EXPECT_RDP_ERROR(drdynvc::process(ch, bytes({0x28, 0x03, 0xFF, 0xFF, 0xFF, 0xFF, 1})), RdpError::Protocol,
                     "drdynvc message length exceeds limit: 4294967295");
    EXPECT_FALSE(ch.channels[0].pending);
    // Exactly 64 MiB is allowed.
    EXPECT_FALSE(drdynvc::process(ch, bytes({0x28, 0x03, 0x00, 0x00, 0x00, 0x04, 1})).message);
    EXPECT_EQ(ch.channels[0].pending->size(), 1u);

    EXPECT_RDP_ERROR(drdynvc::process(ch, bytes({0x28, 0x03, 1, 2})), RdpError::Underrun, "need 4 bytes, have 2");
    EXPECT_RDP_ERROR(drdynvc::process(ch, bytes({})), RdpError::Underrun, "need 1 bytes, have 0");
    for (int cmd : {0x0, 0x8, 0xF})
        EXPECT_RDP_ERROR(drdynvc::process(ch, bytes({cmd << 4, 3})), RdpError::Unsupported,
                         fmt::format("drdynvc command 0x{:02x} not implemented", cmd));
}

TEST(Drdynvc, compressed_data_keeps_one_history_per_channel) {
    DynamicChannels ch;
    open(ch, 3);
    test::ZgfxEncoder enc;
    Bytes text(300, 'x');
    for (std::size_t i = 0; i < text.size(); i += 7) text[i] = std::uint8_t('a' + i % 26);
    auto one = concat(bytes({0x70, 0x03, 0xE0}), enc.compress_segment(text));
    auto out = drdynvc::process(ch, one);
    ASSERT_TRUE(out.message);
    EXPECT_EQ(out.message->first, text);
    // The second message refers back into the first through the history.
    auto two = concat(bytes({0x64, 0x03, 0x59, 0x01, 0xE0}), enc.compress_segment(text));  // Length 345
    EXPECT_FALSE(drdynvc::process(ch, two).message);
    auto three = concat(bytes({0x70, 0x03, 0xE0}), enc.compress_segment(Bytes(text.begin(), text.begin() + 45)));
    out = drdynvc::process(ch, three);
    ASSERT_TRUE(out.message);
    EXPECT_EQ(out.message->first.size(), 345u);
    EXPECT_RDP_ERROR(drdynvc::process(ch, bytes({0x70, 0x03, 0x99, 0x24})), RdpError::Protocol,
                     "unknown zgfx descriptor: 0x99");
}

TEST(Drdynvc, build_data_picks_the_id_width_and_keeps_one_chunk) {
    EXPECT_EQ(drdynvc::build_data(7, bytes({1, 2, 3})), bytes({0x30, 0x07, 1, 2, 3}));
    EXPECT_EQ(drdynvc::build_data(300, Bytes(1597, 0)).size(), 1600u);
    EXPECT_EQ(drdynvc::build_data(300, Bytes(1, 0))[0], 0x31);
    EXPECT_EQ(drdynvc::build_data(70000, Bytes(1, 0))[0], 0x32);
    EXPECT_RDP_ERROR(drdynvc::build_data(300, Bytes(1598, 0)), RdpError::Encoding,
                     "drdynvc data exceeds single-chunk length: 1598");
}

Bytes caps_pdu(std::uint32_t type, std::uint32_t length, std::size_t body) {
    Bytes b = concat(test::u32le(type), test::u32le(length));
    for (std::size_t i = 0; i < body; i += 4) b = concat(b, test::u32le(i == 0 ? 16 : 100));
    b.resize(8 + body);
    return b;
}

TEST(DisplayControl, caps_give_the_monitor_count_and_the_area_they_may_cover) {
    const disp::DisplayCaps caps = disp::parse_caps(caps_pdu(5, 20, 12));
    EXPECT_EQ(caps.max_monitors, 16u);
    EXPECT_EQ(caps.max_monitor_area, 100u * 100u);
    // Factors at their widest: their product is kept whole.
    Bytes wide = concat(test::u32le(5), test::u32le(20));
    for (int i = 0; i < 3; ++i) wide = concat(wide, test::u32le(0xFFFFFFFF));
    EXPECT_EQ(disp::parse_caps(wide).max_monitor_area, 0xFFFFFFFFull * 0xFFFFFFFFull);
    EXPECT_RDP_ERROR(disp::parse_caps(caps_pdu(5, 4, 12)), RdpError::Protocol, "disp header too short: 4");
    EXPECT_RDP_ERROR(disp::parse_caps(caps_pdu(2, 20, 12)), RdpError::Unsupported, "disp pdu type 2 not implemented");
    EXPECT_RDP_ERROR(disp::parse_caps(caps_pdu(5, 20, 4)), RdpError::Underrun, "need 8 bytes, have 0");
    EXPECT_RDP_ERROR(disp::parse_caps(bytes({5, 0})), RdpError::Underrun, "need 4 bytes, have 2");
}

TEST(DisplayControl, monitor_layout_bytes_and_size_bounds) {
    auto m = Monitor::from_size(1920, 1080, 96, true);
    m.width = 1921;
    Bytes pdu = disp::build_monitor_layout({m});
    ASSERT_EQ(pdu.size(), 56u);
    ReadCursor r(pdu);
    EXPECT_EQ(r.read_u32_le(), 2u);
    EXPECT_EQ(r.read_u32_le(), 56u);
    EXPECT_EQ(r.read_u32_le(), 40u);
    EXPECT_EQ(r.read_u32_le(), 1u);
    EXPECT_EQ(r.read_u32_le(), 1u);  // primary
    r.skip(8);
    EXPECT_EQ(r.read_u32_le(), 1920u);
    EXPECT_EQ(r.read_u32_le(), 1080u);

    struct Case {
        std::uint32_t width, height;
        const char* error;  // "" when accepted
    };
    for (auto c : {Case{201, 600, ""}, Case{199, 600, "disp monitor width out of range: 198"},
                   Case{800, 199, "disp monitor height out of range: 199"},
                   Case{800, 8193, "disp monitor height out of range: 8193"}, Case{8193, 600, ""}}) {
        Monitor mon;
        mon.width = c.width;
        mon.height = c.height;
        if (*c.error) {
            EXPECT_RDP_ERROR(disp::build_monitor_layout({mon}), RdpError::Protocol, c.error);
        } else {
            Bytes b = disp::build_monitor_layout({mon});
            EXPECT_EQ(b[28] | (b[29] << 8), int(c.width & ~1u));
        }
    }
    EXPECT_RDP_ERROR(disp::build_monitor_layout({}), RdpError::Protocol, "disp monitor list is empty");
}

}  // namespace
}  // namespace velmora::rdp
