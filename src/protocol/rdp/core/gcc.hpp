// GCC (T.124) conference create request and response, the client data
// blocks and the server data blocks they carry.
#pragma once

#include <string>
#include <vector>

#include "protocol/rdp/core/channel.hpp"
#include "protocol/rdp/core/cursor.hpp"

namespace velmora::rdp {

struct Monitor {
    std::int32_t left = 0, top = 0;
    std::uint32_t width = 0, height = 0;
    std::uint32_t physical_width = 0, physical_height = 0;
    std::uint32_t orientation = 0;
    std::uint32_t desktop_scale_factor = 100;
    std::uint32_t device_scale_factor = 100;
    bool is_primary = false;

    static Monitor from_size(std::uint16_t width, std::uint16_t height, std::uint32_t dpi, bool primary);
};

struct ClientCoreSettings {
    std::string client_name;
    std::vector<Monitor> monitors;
    std::uint32_t keyboard_layout = 0x409;
    std::uint32_t selected_protocol = 0;
    std::uint32_t encryption_methods = 0x0B;
    std::uint16_t desktop_width = 0, desktop_height = 0;
    std::uint16_t color_depth = 32;
    bool console_session = false;
    bool extended_client_data = false;
};

struct ServerData {
    std::uint32_t version = 0;
    std::uint32_t encryption_method = 0;
    std::uint32_t encryption_level = 0;
    Bytes server_random;
    Bytes server_certificate;
    std::uint16_t io_channel_id = 0;
    std::vector<std::uint16_t> channel_ids;
    std::uint16_t message_channel_id = 0;
};

namespace gcc {

Bytes build_client_data(const ClientCoreSettings& settings, const std::vector<ChannelDefinition>& channels);
Bytes build_conference_create_request(ByteView client_data);
ServerData parse_conference_create_response(ByteView user_data);
ServerData parse_server_data_blocks(ByteView data);
void write_client_message_channel(WriteCursor& w);
void write_client_multitransport(WriteCursor& w);

// A TS_UD_HEADER block: type, then a length patched after `body` wrote it.
template <class Body>
void write_block(WriteCursor& w, std::uint16_t type, Body&& body) {
    std::size_t start = w.length();
    w.write_u16_le(type);
    w.write_u16_le(0);
    body();
    std::size_t len = w.length() - start;
    if (len > 0xFFFF) throw RdpProtocolError(RdpError::Encoding, "GCC data block too long");
    w.patch_u16_le(start + 2, std::uint16_t(len));
}

}  // namespace gcc

}  // namespace velmora::rdp
