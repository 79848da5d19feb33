#include "protocol/rdp/core/mcs.hpp"

#include "protocol/rdp/core/asn1.hpp"
#include "protocol/rdp/core/x224.hpp"

namespace velmora::rdp {

namespace {

constexpr std::uint16_t kUserIdBase = 1001;

constexpr DomainParameters kTarget{34, 2, 0, 1, 0, 1, 65535, 2};
constexpr DomainParameters kMinimum{1, 1, 1, 1, 0, 1, 1056, 2};
constexpr DomainParameters kMaximum{65535, 64535, 65535, 1, 0, 1, 65535, 2};

// DomainMCSPDU choice indexes.
constexpr std::uint8_t kAttachUserConfirm = 11;
constexpr std::uint8_t kChannelJoinConfirm = 15;
constexpr std::uint8_t kSendDataIndication = 26;
constexpr std::uint8_t kDisconnectProviderUltimatum = 8;

void start_frame(WriteCursor& w) {
    w.write_u8(0x03);
    w.write_u8(0x00);
    w.write_u16_be(0);
    w.write_u8(0x02);
    w.write_u8(kX224Data);
    w.write_u8(0x80);
}

void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

}  // namespace

Bytes wrap_x224_data(ByteView pdu) {
    auto w = WriteCursor::with_capacity(pdu.size() + 8);
    start_frame(w);
    w.write_slice(pdu);
    finish_header(w, 0);
    return w.take();
}

Bytes DomainParameters::encode() const {
    Bytes content;
    for (std::uint32_t v : {max_channel_ids, max_user_ids, max_token_ids, num_priorities, min_throughput, max_height,
                            max_mu_size, protocol_version})
        append(content, ber::encode_integer(v));
    static constexpr std::uint8_t kSequence[] = {0x30};
    return ber::encode_identified(kSequence, content);
}

Bytes build_connect_initial(ByteView gcc_data) {
    static constexpr std::uint8_t kOctetString[] = {0x04};
    static constexpr std::uint8_t kConnectInitial[] = {0x7F, 0x65};
    Bytes body;
    body.reserve(gcc_data.size() + 128);
    append(body, {0x04, 0x00});        // callingDomainSelector
    append(body, {0x04, 0x00});        // calledDomainSelector
    append(body, {0x01, 0x01, 0xFF});  // upwardFlag TRUE
    append(body, kTarget.encode());
    append(body, kMinimum.encode());
    append(body, kMaximum.encode());
    append(body, ber::encode_identified(kOctetString, gcc_data));
    return wrap_x224_data(ber::encode_identified(kConnectInitial, body));
}

Bytes parse_connect_response(ByteView payload) {
    ReadCursor r(payload);
    read_data_header(r);
    static constexpr std::uint8_t kConnectResponse[] = {0x7F, 0x66};
    static constexpr std::uint8_t kEnumerated[] = {0x0A};
    static constexpr std::uint8_t kInteger[] = {0x02};
    static constexpr std::uint8_t kSequence[] = {0x30};
    static constexpr std::uint8_t kOctetString[] = {0x04};
    ber::BerReader outer(r.rest());
    ber::BerReader body(outer.read_identified(kConnectResponse));
    ByteView result = body.read_identified(kEnumerated);
    if (result.size() != 1) fail(RdpError::Encoding, "ber enumerated length invalid: {}", result.size());
    if (result[0] != 0) fail(RdpError::Rejected, "MCS connect rejected: result={}", result[0]);
    ByteView id = body.read_identified(kInteger);
    if (id.size() < 1 || id.size() > 4) fail(RdpError::Encoding, "ber integer length invalid: {}", id.size());
    body.read_identified(kSequence);
    ByteView user = body.read_identified(kOctetString);
    return Bytes(user.begin(), user.end());
}

Bytes build_erect_domain_request() {
    static constexpr std::uint8_t pdu[] = {0x04, 0x01, 0x00, 0x01, 0x00};
    return wrap_x224_data(pdu);
}

Bytes build_attach_user_request() {
    static constexpr std::uint8_t pdu[] = {0x28};
    return wrap_x224_data(pdu);
}

std::uint16_t parse_attach_user_confirm(ByteView payload) {
    ReadCursor r(payload);
    read_data_header(r);
    std::uint8_t t = r.read_u8();
    if ((t >> 2) != kAttachUserConfirm) fail(RdpError::Protocol, "MCS expected attach user confirm, got {}", t >> 2);
    std::uint8_t result = per::read_enumerated(r, 16);
    if (result != 0) fail(RdpError::Rejected, "MCS attach user rejected: result={}", result);
    return per::read_integer16(r, kUserIdBase);
}

Bytes build_channel_join_request(std::uint16_t user_id, std::uint16_t channel_id) {
    auto w = WriteCursor::with_capacity(12);
    start_frame(w);
    w.write_u8(0x38);
    per::write_integer16(w, user_id, kUserIdBase);
    w.write_u16_be(channel_id);
    finish_header(w, 0);
    return w.take();
}

std::uint16_t parse_channel_join_confirm(ByteView payload) {
    ReadCursor r(payload);
    read_data_header(r);
    std::uint8_t t = r.read_u8();
    if ((t >> 2) == kDisconnectProviderUltimatum) {
        // The server may end the domain in place of a confirm.
        std::uint8_t u = r.read_u8();
        unsigned reason = ((t & 0x03u) << 1) | (u >> 7);
        fail(RdpError::Rejected, "server disconnected MCS connection: reason={}", reason);
    }
    if ((t >> 2) != kChannelJoinConfirm)
        fail(RdpError::Protocol, "MCS expected channel join confirm, got {}", t >> 2);
    std::uint8_t result = per::read_enumerated(r, 16);
    if (result != 0) fail(RdpError::Rejected, "MCS channel join rejected: result={}", result);
    per::read_integer16(r, kUserIdBase);
    std::uint16_t requested = per::read_integer16(r, 0);
    // The channel actually joined follows when the type byte flags it; a
    // server that joins another channel than the one asked for is refused.
    if ((t & 0x02) && r.remaining() >= 2) {
        std::uint16_t joined = per::read_integer16(r, 0);
        if (joined != requested)
            fail(RdpError::Protocol, "MCS channel join mismatch: requested {} got {}", requested, joined);
    }
    return requested;
}

Bytes build_send_data_request(std::uint16_t user_id, std::uint16_t channel_id, ByteView data) {
    if (data.size() >= 0x10000) fail(RdpError::Encoding, "MCS data too long");
    auto w = WriteCursor::with_capacity(data.size() + 16);
    start_frame(w);
    w.write_u8(0x64);
    per::write_integer16(w, user_id, kUserIdBase);
    w.write_u16_be(channel_id);
    w.write_u8(0x70);  // priority high, segmentation begin | end
    per::write_length(w, std::uint16_t(data.size()));
    w.write_slice(data);
    finish_header(w, 0);
    return w.take();
}

SendDataIndication parse_send_data_indication(ByteView payload) {
    ReadCursor r(payload);
    read_data_header(r);
    std::uint8_t t = r.read_u8();
    if ((t >> 2) == kSendDataIndication) {
        per::read_integer16(r, kUserIdBase);
        SendDataIndication out;
        out.channel_id = per::read_integer16(r, 0);
        r.skip(1);  // priority and segmentation: every indication is taken whole
        std::uint16_t len = per::read_length(r);
        out.data = r.read_vec(len);
        return out;
    }
    if ((t >> 2) == kDisconnectProviderUltimatum) {
        std::uint8_t u = r.read_u8();
        unsigned reason = ((t & 0x03u) << 1) | (u >> 7);
        fail(RdpError::Rejected, "server disconnected MCS connection: reason={}", reason);
    }
    fail(RdpError::Protocol, "MCS expected send data indication, got {}", t >> 2);
}

}  // namespace velmora::rdp
