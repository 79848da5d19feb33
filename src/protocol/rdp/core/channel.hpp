// The static virtual channels: their definitions in the client network block,
// the name-to-id table, and chunking of channel messages both ways.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "protocol/rdp/core/cursor.hpp"

namespace velmora::rdp {

struct ChannelDefinition {
    std::string name;  // at most 8 bytes
    std::uint32_t options = 0;
};

inline constexpr std::uint32_t CHANNEL_FLAG_FIRST = 0x01;
inline constexpr std::uint32_t CHANNEL_FLAG_LAST = 0x02;
inline constexpr std::uint32_t CHANNEL_FLAG_SHOW_PROTOCOL = 0x10;
inline constexpr std::uint32_t CHANNEL_FLAG_SUSPEND = 0x20;
inline constexpr std::uint32_t CHANNEL_FLAG_RESUME = 0x40;
inline constexpr std::uint32_t CHANNEL_OPTION_SHOW_PROTOCOL = 0x00200000;
inline constexpr std::uint32_t CHANNEL_CHUNK_LENGTH = 1600;

// The four channels every connection requests, in this order.
std::vector<ChannelDefinition> static_channels();

struct ChannelChunk {
    std::uint32_t total_length = 0;
    std::uint32_t flags = 0;
    ByteView data;
};

struct ChannelEntry {
    std::string name;
    std::uint32_t options = 0;
    std::uint16_t channel_id = 0;
    Bytes pending;
};

class ChannelTable {
public:
    // A reassembled message above this is refused rather than buffered.
    static constexpr std::size_t kMaxMessage = 64u << 20;

    // Entry i gets the i-th static channel and the i-th id.
    static ChannelTable create(const std::vector<std::uint16_t>& channel_ids);

    std::optional<std::uint16_t> channel_id(std::string_view name) const;
    std::optional<std::string> channel_name(std::uint16_t id) const;
    std::vector<Bytes> split(std::uint16_t id, ByteView message) const;
    std::optional<Bytes> reassemble(std::uint16_t id, const ChannelChunk& chunk);

    std::vector<ChannelEntry> entries;
    std::uint32_t chunk_size = CHANNEL_CHUNK_LENGTH;
};

namespace channel {

ChannelChunk parse_chunk(ByteView pdu);
// TS_UD_CS_NET.
void write_client_network(WriteCursor& w, const std::vector<ChannelDefinition>& channels);

}  // namespace channel

}  // namespace velmora::rdp
