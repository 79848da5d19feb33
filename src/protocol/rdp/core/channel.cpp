/*
 * Maps the fixed static channels to the ids the server assigned and moves messages across them in
 * chunks. Outgoing messages are split into chunks that each carry the total length and position
 * flags. Incoming chunks are parsed first and then gathered in the channel's own pending buffer
 * until the last one arrives, so chunks of different channels may interleave.
 */
#include "protocol/rdp/core/channel.hpp"

#include "protocol/rdp/core/gcc.hpp"

namespace velmora::rdp {

// The order matters, because the table pairs names with server ids by position. Only cliprdr has
// CHANNEL_OPTION_SHOW_PROTOCOL set, which split passes on as a chunk flag.
std::vector<ChannelDefinition> static_channels() {
    return {{"drdynvc", 0xC0800000}, {"cliprdr", 0xC0A00000}, {"rdpdr", 0xC0800000}, {"rdpsnd", 0xC0000000}};
}

ChannelTable ChannelTable::create(const std::vector<std::uint16_t>& ids) {
    auto fixed = static_channels();
    // Fewer ids are accepted: the channels left over get no entry, and looking them up by name
    // gives nothing.
    if (ids.size() > fixed.size())
        fail(RdpError::Protocol, "server returned more virtual channels than requested: requested {} returned {}",
             fixed.size(), ids.size());
    ChannelTable t;
    for (std::size_t i = 0; i < ids.size(); ++i)
        t.entries.push_back(ChannelEntry{fixed[i].name, fixed[i].options, ids[i], {}});
    return t;
}

std::optional<std::uint16_t> ChannelTable::channel_id(std::string_view name) const {
    for (const auto& e : entries)
        if (e.name == name) return e.channel_id;
    return std::nullopt;
}

std::optional<std::string> ChannelTable::channel_name(std::uint16_t id) const {
    for (const auto& e : entries)
        if (e.channel_id == id) return e.name;
    return std::nullopt;
}

// With a step of 1600, a 4000-byte message gives chunks of 1600, 1600 and 800 bytes. The first is
// flagged first, the middle neither, the third last, and all three announce 4000.
std::vector<Bytes> ChannelTable::split(std::uint16_t id, ByteView message) const {
    const ChannelEntry* entry = nullptr;
    for (const auto& e : entries)
        if (e.channel_id == id) {
            entry = &e;
            break;
        }
    if (!entry) fail(RdpError::Protocol, "virtual channel {} not negotiated", id);
    if (message.size() > 0xFFFFFFFFu) fail(RdpError::Encoding, "virtual channel data too long: {}", message.size());
    std::vector<Bytes> chunks;
    // An empty message produces no chunk at all, not one with an empty body.
    if (message.empty()) return chunks;
    std::uint32_t base = (entry->options & CHANNEL_OPTION_SHOW_PROTOCOL) ? CHANNEL_FLAG_SHOW_PROTOCOL : 0;
    // A step of 0 would keep the loop below from advancing, so it falls back to the default.
    std::size_t step = chunk_size ? chunk_size : CHANNEL_CHUNK_LENGTH;
    chunks.reserve((message.size() + step - 1) / step);
    for (std::size_t off = 0; off < message.size(); off += step) {
        std::size_t n = std::min(step, message.size() - off);
        std::uint32_t flags = base;
        if (off == 0) flags |= CHANNEL_FLAG_FIRST;
        // A message that fits in one chunk carries both the first and the last flag.
        if (off + n == message.size()) flags |= CHANNEL_FLAG_LAST;
        auto w = WriteCursor::with_capacity(n + 8);
        w.write_u32_le(std::uint32_t(message.size()));
        w.write_u32_le(flags);
        w.write_slice(message.subspan(off, n));
        chunks.push_back(w.take());
    }
    return chunks;
}

// Gives the whole message on its last chunk and nothing before that. An unknown id is ignored
// here, whereas split fails on it.
std::optional<Bytes> ChannelTable::reassemble(std::uint16_t id, const ChannelChunk& chunk) {
    ChannelEntry* entry = nullptr;
    for (auto& e : entries)
        if (e.channel_id == id) {
            entry = &e;
            break;
        }
    if (!entry) return std::nullopt;
    if (chunk.flags & (CHANNEL_FLAG_SUSPEND | CHANNEL_FLAG_RESUME)) return std::nullopt;
    if (chunk.flags & CHANNEL_FLAG_FIRST) {
        // The announced length is the peer's word only: it is checked, never reserved.
        entry->pending.clear();
        if (chunk.total_length > kMaxMessage) {
            entry->pending.shrink_to_fit();
            fail(RdpError::Protocol, "virtual channel message too long: {}", chunk.total_length);
        }
    }
    // Checked on every chunk, since the data can outgrow the limit even when the announced length
    // was small. The buffer is released before failing.
    if (entry->pending.size() + chunk.data.size() > kMaxMessage) {
        std::size_t total = entry->pending.size() + chunk.data.size();
        Bytes().swap(entry->pending);
        fail(RdpError::Protocol, "virtual channel message too long: {}", total);
    }
    entry->pending.insert(entry->pending.end(), chunk.data.begin(), chunk.data.end());
    if (!(chunk.flags & CHANNEL_FLAG_LAST)) return std::nullopt;
    Bytes done;
    // The swap hands the bytes over without a copy and leaves the buffer empty for the next
    // message.
    done.swap(entry->pending);
    return done;
}

namespace channel {

ChannelChunk parse_chunk(ByteView pdu) {
    ReadCursor r(pdu);
    ChannelChunk c;
    c.total_length = r.read_u32_le();
    c.flags = r.read_u32_le();
    // A view into the caller's bytes, valid only as long as they are.
    c.data = r.rest();
    return c;
}

void write_client_network(WriteCursor& w, const std::vector<ChannelDefinition>& channels) {
    gcc::write_block(w, 0xC003, [&] {
        if (channels.size() > 0xFFFFFFFFu) fail(RdpError::Encoding, "too many virtual channels: {}", channels.size());
        w.write_u32_le(std::uint32_t(channels.size()));
        for (const auto& c : channels) {
            if (c.name.size() > 8) fail(RdpError::Encoding, "virtual channel name too long: {}", c.name);
            w.write_slice(ByteView(reinterpret_cast<const std::uint8_t*>(c.name.data()), c.name.size()));
            // Names fill a fixed 8-byte field: rdpdr takes 5 bytes and 3 zeros, so an entry is 12
            // bytes with its options.
            w.write_zeros(8 - c.name.size());
            w.write_u32_le(c.options);
        }
    });
}

}  // namespace channel

}  // namespace velmora::rdp
