#include "protocol/rdp/core/drdynvc.hpp"

#include "core/utf8_util.hpp"
#include "protocol/rdp/codec/zgfx.hpp"

namespace velmora::rdp {

DynamicChannel::DynamicChannel() = default;
DynamicChannel::DynamicChannel(std::uint32_t i, std::string n) : id(i), name(std::move(n)) {}
DynamicChannel::DynamicChannel(DynamicChannel&&) noexcept = default;
DynamicChannel& DynamicChannel::operator=(DynamicChannel&&) noexcept = default;
DynamicChannel::~DynamicChannel() = default;

std::optional<std::uint32_t> DynamicChannels::channel_id(std::string_view name) const {
    for (const auto& c : channels)
        if (c.name == name) return c.id;
    return std::nullopt;
}

namespace drdynvc {
namespace {

constexpr std::uint32_t STATUS_NOT_FOUND = 0xC0000225;
constexpr std::uint32_t STATUS_UNSUCCESSFUL = 0xC0000001;

std::size_t field_width(std::uint8_t code) { return code == 0 ? 1 : code == 1 ? 2 : 4; }

std::uint32_t read_var(ReadCursor& r, std::size_t width) {
    if (width == 1) return r.read_u8();
    if (width == 2) return r.read_u16_le();
    return r.read_u32_le();
}

DynamicChannel* find(DynamicChannels& channels, std::uint32_t id) {
    for (auto& c : channels.channels)
        if (c.id == id) return &c;
    return nullptr;
}

DynamicOutcome caps(ByteView payload) {
    if (payload.size() < 2) fail_underrun(1, 0);
    if (payload.size() < 4) fail_underrun(2, payload.size() - 2);
    ReadCursor r(payload.subspan(2));
    std::uint16_t version = r.read_u16_le();
    if (version == 2 || version == 3) r.skip(8);
    WriteCursor w;
    w.write_u8(0x50);
    w.write_u8(0);
    w.write_u16_le(version);
    DynamicOutcome out;
    out.replies.push_back(w.take());
    return out;
}

DynamicOutcome create(DynamicChannels& channels, std::uint8_t cb_id, std::uint32_t id, ByteView id_bytes,
                      ByteView rest) {
    std::size_t nul = 0;
    while (nul < rest.size() && rest[nul] != 0) ++nul;
    if (nul == rest.size()) fail_underrun(1, 0);
    ByteView raw = rest.first(nul);
    std::string name(raw.begin(), raw.end());
    if (auto bad = utf8_util::first_invalid(name); bad != std::string_view::npos)
        fail(RdpError::Encoding, "invalid drdynvc channel name: invalid utf-8 sequence from index {}", bad);
    std::uint32_t status = STATUS_NOT_FOUND;
    if (name == GRAPHICS_CHANNEL || name == DISPLAY_CONTROL_CHANNEL) {
        if (find(channels, id)) {
            status = STATUS_UNSUCCESSFUL;
        } else {
            channels.channels.emplace_back(id, name);
            status = 0;
        }
    }
    WriteCursor w;
    w.write_u8(std::uint8_t(0x10 | cb_id));
    w.write_slice(id_bytes);
    w.write_u32_le(status);
    DynamicOutcome out;
    out.replies.push_back(w.take());
    if (status == 0) out.opened = std::move(name);
    return out;
}

DynamicOutcome close(DynamicChannels& channels, std::uint32_t id) {
    DynamicOutcome out;
    if (!find(channels, id)) return out;
    std::erase_if(channels.channels, [&](const DynamicChannel& c) { return c.id == id; });
    WriteCursor w;
    w.write_u8(0x42);
    w.write_u32_le(id);
    out.replies.push_back(w.take());
    return out;
}

DynamicOutcome read_data(DynamicChannels& channels, std::uint32_t id, ByteView data, bool first,
                         std::uint64_t length, bool compressed) {
    DynamicOutcome out;
    DynamicChannel* ch = find(channels, id);
    if (!ch) return out;
    Bytes inflated;
    if (compressed) {
        if (!ch->zgfx) ch->zgfx = std::make_unique<ZgfxContext>();
        inflated = zgfx::decompress(*ch->zgfx, data);
        data = inflated;
    }
    if (first) {
        // Checked before anything changes: the buffer grows with what
        // arrives, never from the declared length.
        if (length > MAX_MESSAGE)
            fail(RdpError::Protocol, "drdynvc message length exceeds limit: {}", length);
        ch->pending.emplace();
        ch->declared_length = length;
    } else if (!ch->pending) {
        out.message.emplace(Bytes(data.begin(), data.end()), ch->name);
        return out;
    }
    Bytes buffer = std::move(*ch->pending);
    ch->pending.reset();
    if (buffer.size() + data.size() > ch->declared_length)
        fail(RdpError::Protocol, "drdynvc fragment data exceeds declared length: {}", ch->declared_length);
    buffer.insert(buffer.end(), data.begin(), data.end());
    if (buffer.size() < ch->declared_length) {
        ch->pending = std::move(buffer);
        return out;
    }
    out.message.emplace(std::move(buffer), ch->name);
    return out;
}

}  // namespace

DynamicOutcome process(DynamicChannels& channels, ByteView payload) {
    if (payload.empty()) fail_underrun(1, 0);
    const std::uint8_t header = payload[0];
    const std::uint8_t cmd = header >> 4;
    if (cmd == 0 || cmd >= 8) fail(RdpError::Unsupported, "drdynvc command 0x{:02x} not implemented", cmd);
    if (cmd == 5) return caps(payload);
    const std::uint8_t cb_id = header & 3;
    const std::size_t id_width = field_width(cb_id);
    ReadCursor r(payload.subspan(1));
    if (r.remaining() < id_width) fail_underrun(id_width, r.remaining());
    ByteView id_bytes = payload.subspan(1, id_width);
    const std::uint32_t id = read_var(r, id_width);
    switch (cmd) {
    case 1: return create(channels, cb_id, id, id_bytes, r.rest());
    case 4: return close(channels, id);
    case 2:
    case 6: {
        const std::size_t len_width = field_width((header >> 2) & 3);
        if (r.remaining() < len_width) fail_underrun(len_width, r.remaining());
        const std::uint64_t length = read_var(r, len_width);
        return read_data(channels, id, r.rest(), true, length, cmd == 6);
    }
    default: return read_data(channels, id, r.rest(), false, 0, cmd == 7);
    }
}

Bytes build_data(std::uint32_t channel_id, ByteView data) {
    WriteCursor w;
    if (channel_id < 256) {
        w.write_u8(0x30);
        w.write_u8(std::uint8_t(channel_id));
    } else if (channel_id < 65536) {
        w.write_u8(0x31);
        w.write_u16_le(std::uint16_t(channel_id));
    } else {
        w.write_u8(0x32);
        w.write_u32_le(channel_id);
    }
    if (w.length() + data.size() > MAX_CHUNK)
        fail(RdpError::Encoding, "drdynvc data exceeds single-chunk length: {}", data.size());
    w.write_slice(data);
    return w.take();
}

}  // namespace drdynvc
}  // namespace velmora::rdp
