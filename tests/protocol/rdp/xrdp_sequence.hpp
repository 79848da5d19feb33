// The hand-driven connection sequence against the xrdp fixture, phase by phase.
#pragma once

#include <variant>

#include "protocol/rdp/core/gcc.hpp"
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
    ids.insert(ids.end(), r.server.channel_ids.begin(), r.server.channel_ids.end());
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

}  // namespace velmora::rdp
