// What a session wrote towards the server, as the tests read it back.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "protocol/rdp/core/cursor.hpp"
#include "remote/rdp/client_rdp_reader.hpp"

namespace velmora::rdp {

// Keeps what was written, PDU by PDU; or accepts nothing at all.
struct RecordingTransport : ChannelTransport {
    std::vector<Bytes>* written;
    bool accept_nothing = false;
    RecordingTransport(std::vector<Bytes>* w, bool zero) : written(w), accept_nothing(zero) {}
    Task<std::size_t> write_some(ByteView bytes) override {
        if (accept_nothing) co_return 0;
        written->emplace_back(bytes.begin(), bytes.end());
        co_return bytes.size();
    }
    Task<void> flush() override { co_return; }
};

struct SentPdu {
    std::uint16_t user = 0, channel = 0;
    Bytes data;
};

// The MCS Send Data Request of one whole written TPKT.
inline SentPdu parse_request(const Bytes& tpkt) {
    ReadCursor r(tpkt);
    r.skip(7);  // TPKT and X.224 data headers
    EXPECT_EQ(r.read_u8(), 0x64);
    SentPdu out;
    out.user = std::uint16_t(r.read_u16_be() + 1001);
    out.channel = r.read_u16_be();
    r.skip(1);
    std::size_t len = r.read_u8();
    if (len & 0x80) len = ((len & 0x7F) << 8) | r.read_u8();
    ByteView d = r.read_slice(len);
    out.data.assign(d.begin(), d.end());
    return out;
}

}  // namespace velmora::rdp
