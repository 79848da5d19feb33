// The hand-driven connection sequence against the xrdp fixture, phase by phase.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "protocol/rdp/core/activation.hpp"
#include "protocol/rdp/core/channel.hpp"
#include "protocol/rdp/core/gcc.hpp"
#include "protocol/rdp/core/pdu.hpp"
#include "protocol/rdp/core/info.hpp"
#include "protocol/rdp/core/license.hpp"
#include "protocol/rdp/core/security.hpp"
#include "protocol/rdp/crypto/certificate.hpp"
#include "protocol/rdp/core/mcs.hpp"
#include "protocol/rdp/core/transport.hpp"
#include "protocol/rdp/core/x224.hpp"

namespace velmora::rdp {

inline Task<RdpTransport> negotiated(std::uint16_t port, std::uint32_t requested, NegotiationResult& out) {
    auto t = co_await RdpTransport::connect("127.0.0.1", port, 5, 0);
    co_await t.send(build_connection_request(std::nullopt, std::string("velmora"), requested));
    out = parse_connection_confirm(co_await t.read_x224());
    co_return t;
}

struct McsResult {
    ServerData server;
    std::uint16_t user_id = 0;
    std::vector<std::pair<std::uint16_t, std::uint16_t>> joins;  // asked, confirmed
};

// Connect initial with the four static channels, then erect, attach and one join per id.
inline Task<McsResult> mcs_phase(RdpTransport& t, const NegotiationResult& neg) {
    ClientCoreSettings s;
    s.client_name = "velmora";
    s.monitors = {Monitor::from_size(1024, 768, 96, true)};
    s.desktop_width = 1024;
    s.desktop_height = 768;
    s.selected_protocol = neg.selected_protocol;
    s.extended_client_data = neg.extended_client_data;
    Bytes client = gcc::build_client_data(s, static_channels());
    co_await t.send(build_connect_initial(gcc::build_conference_create_request(client)));
    McsResult r;
    r.server = gcc::parse_conference_create_response(parse_connect_response(co_await t.read_x224()));
    co_await t.send(build_erect_domain_request());
    co_await t.send(build_attach_user_request());
    r.user_id = parse_attach_user_confirm(co_await t.read_x224());
    std::vector<std::uint16_t> ids = {r.user_id, r.server.io_channel_id};
    // A server answers 0 for a channel it does not offer; that one is not joined.
    for (std::uint16_t id : r.server.channel_ids)
        if (id != 0) ids.push_back(id);
    if (r.server.message_channel_id != 0) ids.push_back(r.server.message_channel_id);
    for (std::uint16_t id : ids) {
        co_await t.send(build_channel_join_request(r.user_id, id));
        r.joins.emplace_back(id, parse_channel_join_confirm(co_await t.read_x224()));
    }
    co_return r;
}

// The Security Exchange PDU, then the keys; an empty security on TLS.
inline Task<RdpSecurity> security_exchange(RdpTransport& t, const McsResult& m) {
    if (m.server.encryption_level == 0) co_return RdpSecurity{};
    // FIPS is refused before anything is sent.
    if (m.server.encryption_method == ENCRYPTION_METHOD_FIPS)
        co_return RdpSecurity::establish(m.server.encryption_method, Bytes(32), m.server.server_random);
    auto key = certificate::parse_server_certificate(m.server.server_certificate);
    Bytes client_random = security::random_bytes(32);
    Bytes encrypted = rsa::public_encrypt(client_random, key.modulus, key.exponent);
    WriteCursor w;
    security::write_header(w, SEC_EXCHANGE_PKT | SEC_LICENSE_ENCRYPT_SC);
    w.write_u32_le(std::uint32_t(encrypted.size() + 8));
    w.write_slice(encrypted);
    w.write_zeros(8);
    co_await t.send(build_send_data_request(m.user_id, m.server.io_channel_id, w.bytes()));
    co_return RdpSecurity::establish(m.server.encryption_method, client_random, m.server.server_random);
}

// The next slow-path PDU on the I/O channel, unwrapped.
inline Task<Bytes> read_pdu(RdpTransport& t, RdpSecurity& sec) {
    for (;;) {
        auto frame = co_await t.read_frame();
        if (auto* x = std::get_if<X224Frame>(&frame)) {
            auto ind = parse_send_data_indication(x->payload);
            co_return sec.unwrap(ind.data);
        }
        auto& fp = std::get<FastPathFrame>(frame);
        (void)sec.unwrap_fastpath(fp.flags, fp.payload);  // keeps the stream in step
    }
}

inline Task<void> send_pdu(RdpTransport& t, RdpSecurity& sec, const McsResult& m, std::uint16_t flags,
                           ByteView body) {
    co_await t.send(build_send_data_request(m.user_id, m.server.io_channel_id, sec.wrap(flags, body)));
}

// Client Info with autologon, then licensing until the server is done.
inline Task<LicenseDone> logon_phase(RdpTransport& t, RdpSecurity& sec, const McsResult& m) {
    ClientInfoSettings info;
    info.user_name = "velmora";
    info.password = "velmora";
    co_await send_pdu(t, sec, m, SEC_INFO_PKT, info::build_client_info(info));
    LicenseState state;
    state.user_name = info.user_name;
    for (;;) {
        Bytes pdu = co_await read_pdu(t, sec);
        auto outcome = license::process(state, pdu);
        if (auto* done = std::get_if<LicenseDone>(&outcome)) co_return *done;
        co_await send_pdu(t, sec, m, SEC_LICENSE_PKT, std::get<LicenseReply>(outcome).bytes);
    }
}

struct Activated {
    DemandActive demand;
    ClientCapabilityConfig config;
    std::vector<std::uint8_t> data_types;  // data PDUs seen up to the Font Map
};

// The client's sets as the connection fills them from the server's.
inline ClientCapabilityConfig client_config(const ServerCapabilitySets& s, std::uint16_t user_id) {
    ClientCapabilityConfig c;
    c.vc_chunk_size = s.vc_chunk_size && *s.vc_chunk_size >= 1 && *s.vc_chunk_size <= 16256 ? *s.vc_chunk_size : 1600;
    c.input_flags = std::uint16_t((s.input_flags & 0x01BC) | 0x0001);
    c.frame_ack_max_unacknowledged = 2;
    c.surface_command_flags = s.surface_command_flags;
    if (s.multifragment_max_request_size)
        c.multifragment_max_request_size = std::min<std::uint32_t>(*s.multifragment_max_request_size, 32u << 20);
    c.large_pointer_flags = s.large_pointer_flags;
    c.order_support = capabilities::negotiate_order_support(s.order_support);
    c.desktop_width = s.desktop_width;
    c.desktop_height = s.desktop_height;
    c.share_node_id = user_id;
    c.bitmap_codecs = s.bitmap_codecs_advertised;
    return c;
}

// Demand Active (already read), Confirm Active and the finalization PDUs
// back to back, then reads until the Font Map.
// bitmap_codecs false leaves the client's codec set out of Confirm Active;
// orders false announces no drawing orders, so the server sends bitmaps.
inline Task<Activated> activation_phase(RdpTransport& t, RdpSecurity& sec, const McsResult& m, Bytes demand_pdu,
                                        bool bitmap_codecs = true, bool orders = true) {
    Activated a;
    for (;;) {
        ReadCursor r(demand_pdu);
        if (pdu::read_share_control_header(r).pdu_type == PDUTYPE_DEMANDACTIVE) {
            a.demand = activation::parse_demand_active(r);
            break;
        }
        demand_pdu = co_await read_pdu(t, sec);
    }
    sec.set_salted_mac(a.demand.capabilities.salted_checksum);
    a.config = client_config(a.demand.capabilities, m.user_id);
    if (!bitmap_codecs) a.config.bitmap_codecs = false;
    if (!orders) a.config.order_support = {};
    std::uint32_t share = a.demand.share_id;
    std::uint16_t me = m.user_id;
    co_await send_pdu(t, sec, m, 0, activation::build_confirm_active(share, me, a.config));
    co_await send_pdu(t, sec, m, 0, activation::build_synchronize(share, me, m.server.io_channel_id));
    co_await send_pdu(t, sec, m, 0, activation::build_control(share, me, CTRLACTION_COOPERATE));
    co_await send_pdu(t, sec, m, 0, activation::build_control(share, me, CTRLACTION_REQUEST_CONTROL));
    co_await send_pdu(t, sec, m, 0, activation::build_persistent_key_list(share, me, PersistentKeyLists{}));
    co_await send_pdu(t, sec, m, 0, activation::build_font_list(share, me));
    for (;;) {
        Bytes p = co_await read_pdu(t, sec);
        ReadCursor r(p);
        if (pdu::read_share_control_header(r).pdu_type != PDUTYPE_DATA) continue;
        auto h = pdu::read_share_data_header(r);
        a.data_types.push_back(h.pdu_type2);
        if (h.pdu_type2 == PDUTYPE2_FONTMAP) co_return a;
    }
}

// A static-channel message once its last chunk is in.
struct ChannelMessage {
    std::uint16_t id = 0;
    std::string name;
    Bytes data;
};

// Static-channel traffic of an active session: messages sent in chunks,
// frames read and reassembled into whole messages.
struct ChannelIo {
    RdpTransport& t;
    RdpSecurity& sec;
    const McsResult& m;
    ChannelTable table;

    ChannelIo(RdpTransport& transport, RdpSecurity& security, const McsResult& mcs)
        : t(transport), sec(security), m(mcs), table(ChannelTable::create(mcs.server.channel_ids)) {}

    Task<void> send(std::uint16_t id, const Bytes& message) {
        for (const auto& chunk : table.split(id, message)) {
            Bytes pdu = build_send_data_request(m.user_id, id, sec.wrap(0, chunk));
            co_await t.send(pdu);
        }
    }
    std::size_t update_frames = 0;  // frames read outside the joined channels: fast path, the I/O channel
    // Reads one frame: a message of a joined channel when it completes one.
    Task<std::optional<ChannelMessage>> read() {
        auto frame = co_await t.read_frame();
        auto* x = std::get_if<X224Frame>(&frame);
        if (!x) {
            ++update_frames;
            co_return std::nullopt;
        }
        auto ind = parse_send_data_indication(x->payload);
        Bytes data = sec.unwrap(ind.data);
        auto name = table.channel_name(ind.channel_id);
        if (!name) {
            ++update_frames;
            co_return std::nullopt;
        }
        auto message = table.reassemble(ind.channel_id, channel::parse_chunk(data));
        if (!message) co_return std::nullopt;
        ChannelMessage whole{ind.channel_id, std::move(*name), std::move(*message)};
        co_return whole;
    }
};

}  // namespace velmora::rdp
