#include "remote/rdp/client_session_factory.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <nlohmann/json.hpp>

#include "base/runtime.hpp"
#include "core/channel_put.hpp"
#include "core/id_factory.hpp"
#include "core/json/codec.hpp"
#include "core/model/ws/ssh_prompt.hpp"
#include "core/race.hpp"
#include "platform/service/service_known_host.hpp"
#include "protocol/rdp/core/activation.hpp"
#include "protocol/rdp/core/autodetect.hpp"
#include "protocol/rdp/core/errinfo.hpp"
#include "protocol/rdp/core/gcc.hpp"
#include "protocol/rdp/core/info.hpp"
#include "protocol/rdp/core/license.hpp"
#include "protocol/rdp/core/mcs.hpp"
#include "protocol/rdp/core/pdu.hpp"
#include "protocol/rdp/crypto/certificate.hpp"
#include "remote/rdp/client_rdp_license.hpp"

namespace velmora::rdp {

namespace {

using namespace velmora::race_ops;

constexpr const char* kCertAlgorithm = "X.509";

RdpProtocolError as_rdp_error(const std::exception& e) {
    if (auto* r = dynamic_cast<const RdpProtocolError*>(&e)) return *r;
    return RdpProtocolError(RdpError::Protocol, e.what());
}

// Ends without an exception: a race of awaitables waits for one that
// succeeds, so a failed read would otherwise wait for the timer.
template <class T>
Task<void> store_into(Task<T> op, std::optional<T>& out, std::exception_ptr& failure) {
    try {
        out.emplace(co_await std::move(op));
    } catch (...) {
        failure = std::current_exception();
    }
}

// A server's listen queue may be short (xrdp's holds three): connections past
// it are dropped, and the kernel tries them again only a second later. So at
// most this many connections to one host and port are between their TCP
// connect and the server's first answer at a time; the rest of each
// handshake runs side by side.
constexpr std::size_t kFirstAnswersAwaited = 3;

class FirstAnswerGate {
public:
    // Given back when dropped.
    class Pass {
    public:
        explicit Pass(std::shared_ptr<FirstAnswerGate> gate) : gate_(std::move(gate)) {}
        Pass(Pass&&) noexcept = default;
        // Assigning over a held pass would lose it for good.
        Pass& operator=(Pass&&) = delete;
        ~Pass() {
            if (gate_) channel_put(gate_->passes_, boost::system::error_code{});
        }

    private:
        std::shared_ptr<FirstAnswerGate> gate_;
    };

    FirstAnswerGate() : passes_(runtime::io().get_executor(), kFirstAnswersAwaited) {
        for (std::size_t i = 0; i < kFirstAnswersAwaited; ++i) passes_.try_send(boost::system::error_code{});
    }

    static std::shared_ptr<FirstAnswerGate> of(const std::string& host, std::uint16_t port) {
        static std::mutex mutex;
        static std::map<std::pair<std::string, std::uint16_t>, std::weak_ptr<FirstAnswerGate>> gates;
        std::lock_guard g(mutex);
        std::erase_if(gates, [](const auto& e) { return e.second.expired(); });
        auto& slot = gates[{host, port}];
        auto gate = slot.lock();
        if (!gate) {
            gate = std::make_shared<FirstAnswerGate>();
            slot = gate;
        }
        return gate;
    }

    // Waits no longer than the connect time-out: the wait is part of the
    // connect, so an open held here fails as one whose connect timed out
    // instead of starting its own connect that late.
    static Task<Pass> enter(std::shared_ptr<FirstAnswerGate> gate, std::chrono::steady_clock::time_point until,
                            const std::string& host, std::uint16_t port) {
        namespace ex = boost::asio::experimental;
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, until);
        // Both results are looked at: a pass taken as the timer fired is kept, not lost.
        auto [order, received, expired] =
            co_await ex::make_parallel_group(gate->passes_.async_receive(boost::asio::deferred),
                                             timer.async_wait(boost::asio::deferred))
                .async_wait(ex::wait_for_one(), boost::asio::use_awaitable);
        if (!received) co_return Pass(std::move(gate));
        if (order[0] == 1 && !expired) rdp::fail(RdpError::Protocol, "connection to [{}:{}] timed out", host, port);
        throw boost::system::system_error(received);
    }

private:
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> passes_;
};

// One read of the handshake: the server gets the connect time-out to answer.
// The result stays out of the race (a variant result would be flattened into it).
template <class T>
Task<T> within(Task<T> op, std::chrono::seconds limit, const std::string& host, std::uint16_t port) {
    std::optional<T> out;
    std::exception_ptr failure;
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(ex, limit);
    auto r = co_await (store_into(std::move(op), out, failure) || timer.async_wait(boost::asio::use_awaitable));
    if (r.index() == 1) rdp::fail(RdpError::Protocol, "connection to [{}:{}] timed out", host, port);
    if (failure) std::rethrow_exception(failure);
    if (!out) rdp::fail(RdpError::Protocol, "connection to [{}:{}] timed out", host, port);
    T value = std::move(*out);
    co_return value;
}

// The server's fast-path updates before the end of finalization are not
// shown, but compressed ones still move the bulk histories.
void absorb_fastpath(ByteView payload, BulkContext& bulk) {
    ReadCursor r(payload);
    while (r.remaining() > 0) {
        std::uint8_t header = r.read_u8();
        std::uint8_t compression = std::uint8_t((header >> 6) & 0x3);
        std::uint8_t flags = compression & 0x2 ? r.read_u8() : 0;
        std::uint16_t size = r.read_u16_le();
        ByteView data = r.read_slice(size);
        if (compression & 0x2) (void)bulk::decompress(bulk, data, flags);
    }
}

struct McsPhase {
    ChannelIds ids;
    ChannelTable channels;
    RdpSecurity security;
};

struct CapsPhase {
    std::uint32_t share_id = 0;
    std::uint16_t input_flags = 0x0001;
    std::uint16_t desktop_width = 0, desktop_height = 0;
    bool refresh_rect = false, suppress_output = false, frame_ack = false;
    std::uint32_t reassembly_limit = 0;
};

}  // namespace

const char* protocol_name(std::uint32_t protocol) {
    switch (protocol) {
    case PROTOCOL_SSL: return "TLS";
    case PROTOCOL_HYBRID: return "NLA";
    case PROTOCOL_RDSTLS: return "RDSTLS";
    case PROTOCOL_HYBRID_EX: return "NLA-EX";
    case PROTOCOL_RDSAAD: return "RDSAAD";
    default: return "UNKNOWN";
    }
}

// One attempt of the handshake over one TCP connection.
struct RdpSessionFactory::Attempt {
    RdpSessionFactory& f;
    const RdpSettings& s;
    BulkContext& bulk;
    std::chrono::seconds limit;

    template <class T>
    Task<T> read(Task<T> op) {
        return within(std::move(op), limit, s.host, s.port);
    }

    // Runs one phase; its failure is reported once with the phase's step.
    template <class T>
    Task<T> phase(Task<T> op, std::uint16_t step_type, float progress) {
        std::optional<RdpProtocolError> err;
        try {
            T value = co_await std::move(op);
            co_return value;
        } catch (const std::exception& e) {
            err = as_rdp_error(e);
        }
        RdpProtocolError reported = co_await f.fail(std::move(*err), step_type, progress);
        throw reported;
    }

    Task<NegotiationResult> negotiate(RdpTransport& t) {
        std::optional<std::string> cookie;
        if (!s.username.empty()) cookie = s.username;
        co_await t.send(build_connection_request(s.load_balance_info, cookie, s.requested_protocols));
        auto neg = parse_connection_confirm(co_await read(t.read_x224()));
        if (neg.selected_protocol != 0 && (neg.selected_protocol & 0x1F) == 0)
            rdp::fail(RdpError::Unsupported, "server selected an unimplemented security layer: {}",
                 protocol_name(neg.selected_protocol));
        co_return neg;
    }

    Task<McsPhase> connect_mcs(RdpTransport& t, const NegotiationResult& neg) {
        ClientCoreSettings core;
        core.client_name = kRdpClientName;
        core.monitors = desktop_monitors(s.desktop_width, s.desktop_height, s.dpi);
        core.desktop_width = s.desktop_width;
        core.desktop_height = s.desktop_height;
        core.color_depth = s.color_depth;
        core.keyboard_layout = s.keyboard_layout;
        core.selected_protocol = neg.selected_protocol;
        core.extended_client_data = neg.extended_client_data;
        core.console_session = s.console_session;
        core.encryption_methods = ENCRYPTION_METHOD_40BIT | ENCRYPTION_METHOD_128BIT | ENCRYPTION_METHOD_56BIT;
        Bytes client = gcc::build_client_data(core, static_channels());
        co_await t.send(build_connect_initial(gcc::build_conference_create_request(client)));
        ServerData server = gcc::parse_conference_create_response(parse_connect_response(co_await read(t.read_x224())));
        co_await t.send(build_erect_domain_request());
        co_await t.send(build_attach_user_request());
        McsPhase m;
        m.ids.user_channel_id = parse_attach_user_confirm(co_await read(t.read_x224()));
        m.ids.io_channel_id = server.io_channel_id;
        m.ids.message_channel_id = server.message_channel_id;
        std::vector<std::uint16_t> joins = {m.ids.user_channel_id, m.ids.io_channel_id};
        if (server.message_channel_id != 0) joins.push_back(server.message_channel_id);
        joins.insert(joins.end(), server.channel_ids.begin(), server.channel_ids.end());
        for (std::uint16_t id : joins) {
            co_await t.send(build_channel_join_request(m.ids.user_channel_id, id));
            std::uint16_t got = parse_channel_join_confirm(co_await read(t.read_x224()));
            if (got != id) rdp::fail(RdpError::Protocol, "MCS channel join mismatch: requested {} got {}", id, got);
        }
        if (server.encryption_level != 0) m.security = co_await exchange_keys(t, m.ids, server);
        m.channels = ChannelTable::create(server.channel_ids);
        co_return m;
    }

    Task<RdpSecurity> exchange_keys(RdpTransport& t, const ChannelIds& ids, const ServerData& server) {
        if (server.encryption_method == ENCRYPTION_METHOD_FIPS)
            co_return RdpSecurity::establish(server.encryption_method, Bytes(32), server.server_random);
        auto key = certificate::parse_server_certificate(server.server_certificate);
        Bytes client_random = security::random_bytes(32);
        Bytes encrypted = rsa::public_encrypt(client_random, key.modulus, key.exponent);
        if (encrypted.size() >= 4294967288ull) rdp::fail(RdpError::Encoding, "client random is too long");
        WriteCursor w;
        security::write_header(w, SEC_EXCHANGE_PKT | SEC_LICENSE_ENCRYPT_SC);
        w.write_u32_le(std::uint32_t(encrypted.size() + 8));
        w.write_slice(encrypted);
        w.write_zeros(8);
        co_await send_channel(t, ids, w.bytes());
        co_return RdpSecurity::establish(server.encryption_method, client_random, server.server_random);
    }

    Task<Bytes> next_share(RdpTransport& t, McsPhase& m) {
        return read_share_payload(t, m.ids, m.security, bulk, limit, s.host, s.port);
    }

    Task<int> exchange_license(RdpTransport& t, McsPhase& m) {
        ClientInfoSettings info;
        info.domain = s.domain;
        info.user_name = s.username;
        info.password = s.password;
        info.password_blob = s.redirection_password;
        info.auto_reconnect = s.auto_reconnect_cookie;
        info.performance_flags = s.performance_flags;
        co_await send_share(t, m.ids, m.security, SEC_INFO_PKT, info::build_client_info(info));
        LicenseState state;
        state.user_name = s.username;
        state.machine_name = kRdpClientName;
        state.stored_license = client_rdp_license::load(kRdpClientName);
        for (;;) {
            Bytes pdu = co_await next_share(t, m);
            auto outcome = license::process(state, pdu);
            if (auto* reply = std::get_if<LicenseReply>(&outcome)) {
                co_await send_share(t, m.ids, m.security, SEC_LICENSE_PKT, reply->bytes);
                continue;
            }
            auto& done = std::get<LicenseDone>(outcome);
            if (done.license) client_rdp_license::store(kRdpClientName, *done.license);
            co_return 0;
        }
    }

    Task<CapsPhase> exchange_capabilities(RdpTransport& t, McsPhase& m) {
        for (;;) {
            Bytes p = co_await next_share(t, m);
            ReadCursor r(p);
            auto type = pdu::read_share_control_header(r).pdu_type;
            if (type == PDUTYPE_DATA) {
                (void)inspect_data_pdu(r, bulk);
                continue;
            }
            if (type != PDUTYPE_DEMANDACTIVE)
                rdp::fail(RdpError::Protocol, "unexpected PDU during capability negotiation: 0x{:02x}", type);
            DemandActive demand = activation::parse_demand_active(r);
            const auto& caps = demand.capabilities;
            ClientCapabilityConfig c = confirm_active_config(caps, s, m.ids.user_channel_id);
            m.channels.chunk_size = c.vc_chunk_size;
            m.security.set_salted_mac(caps.salted_checksum);
            co_await send_share(t, m.ids, m.security, 0,
                                activation::build_confirm_active(demand.share_id, m.ids.user_channel_id, c));
            CapsPhase out;
            out.share_id = demand.share_id;
            out.input_flags = c.input_flags;
            out.desktop_width = caps.desktop_width;
            out.desktop_height = caps.desktop_height;
            out.refresh_rect = caps.refresh_rect_supported;
            out.suppress_output = caps.suppress_output_supported;
            out.frame_ack = caps.frame_ack_max_unacknowledged && *caps.frame_ack_max_unacknowledged != 0;
            out.reassembly_limit = caps.multifragment_max_request_size.value_or(0);
            co_return out;
        }
    }

    Task<int> finalize(RdpTransport& t, McsPhase& m, std::uint32_t share) {
        std::uint16_t me = m.ids.user_channel_id;
        co_await send_share(t, m.ids, m.security, 0, activation::build_synchronize(share, me, m.ids.io_channel_id));
        co_await send_share(t, m.ids, m.security, 0, activation::build_control(share, me, CTRLACTION_COOPERATE));
        co_await send_share(t, m.ids, m.security, 0, activation::build_control(share, me, CTRLACTION_REQUEST_CONTROL));
        const PersistentKeyLists no_keys{};
        co_await send_share(t, m.ids, m.security, 0, activation::build_persistent_key_list(share, me, no_keys));
        co_await send_share(t, m.ids, m.security, 0, activation::build_font_list(share, me));
        for (;;) {
            Bytes p = co_await next_share(t, m);
            ReadCursor r(p);
            auto type = pdu::read_share_control_header(r).pdu_type;
            if (type != PDUTYPE_DATA) rdp::fail(RdpError::Protocol, "unexpected PDU during activation: 0x{:02x}", type);
            if (inspect_data_pdu(r, bulk)) co_return 0;
        }
    }
};

Task<void> RdpSessionFactory::emit_open_step(std::uint16_t step_type, float progress, std::optional<json::Value> data) {
    if (!sink_) co_return;
    OpenRdpStep st;
    st.progress = progress;
    st.step_type = step_type;
    st.data = std::move(data);
    try {
        co_await sink_(std::move(st));
    } catch (const std::exception&) {
        // A lost step never stops the open.
    }
}

Task<RdpProtocolError> RdpSessionFactory::fail(RdpProtocolError error, std::uint16_t step_type, float progress) {
    co_await emit_open_step(step_type, progress, json::Value(nlohmann::json(error.message)));
    co_return error;
}

Task<SshAuthAnswer> RdpSessionFactory::ask(std::uint16_t step_type, float progress, std::string request_id,
                                           json::Value data) {
    // Armed before the step leaves, so an instant answer finds its entry.
    auto receiver = gate_->arm(request_id);
    co_await emit_open_step(step_type, progress, std::move(data));
    SshAuthAnswer answer = co_await gate_->wait(request_id, std::move(receiver));
    co_return answer;
}

Task<void> RdpSessionFactory::prompt_input(std::uint16_t step_type) {
    if (!gate_) throw RdpProtocolError(RdpError::Protocol, "RDP interaction channel closed");
    InputPrompt p{id_factory::uuid()};
    json::Value data;
    try {
        data = json::to_value(p);
    } catch (const std::exception& e) {
        throw RdpProtocolError(RdpError::Encoding, fmt::format("failed to serialize login prompt: {}", e.what()));
    }
    (void)co_await ask(step_type, 38.0f, p.request_id, std::move(data));
}

Task<void> RdpSessionFactory::prompt_password_retry(std::string last_error) {
    if (!gate_) throw RdpProtocolError(RdpError::Protocol, "RDP interaction channel closed");
    RetryPrompt p{id_factory::uuid(), std::move(last_error)};
    json::Value data;
    try {
        data = json::to_value(p);
    } catch (const std::exception& e) {
        throw RdpProtocolError(RdpError::Encoding, fmt::format("failed to serialize login prompt: {}", e.what()));
    }
    (void)co_await ask(step::kAskRetry, 38.0f, p.request_id, std::move(data));
}

Task<void> RdpSessionFactory::send_channel(RdpTransport& t, const ChannelIds& ids, ByteView payload) {
    co_await t.send(build_send_data_request(ids.user_channel_id, ids.io_channel_id, payload));
}

Task<void> RdpSessionFactory::send_share(RdpTransport& t, const ChannelIds& ids, RdpSecurity& sec, std::uint16_t flags,
                                         ByteView payload) {
    Bytes wrapped = sec.wrap(flags, payload);
    co_await send_channel(t, ids, wrapped);
}

Task<Bytes> RdpSessionFactory::read_share_payload(RdpTransport& t, const ChannelIds& ids, RdpSecurity& sec,
                                                  BulkContext& bulk, std::chrono::seconds limit,
                                                  const std::string& host, std::uint16_t port) {
    AutoDetectState detect;
    for (;;) {
        TransportFrame frame = co_await within(t.read_frame(), limit, host, port);
        if (auto* fp = std::get_if<FastPathFrame>(&frame)) {
            absorb_fastpath(sec.unwrap_fastpath(fp->flags, fp->payload), bulk);
            continue;
        }
        auto ind = parse_send_data_indication(std::get<X224Frame>(frame).payload);
        Bytes payload = sec.unwrap(ind.data);
        if (ind.channel_id == ids.io_channel_id) co_return payload;
        if (ids.message_channel_id != 0 && ind.channel_id == ids.message_channel_id) {
            if (auto reply = autodetect::process(detect, payload)) {
                Bytes wrapped = sec.wrap(0, *reply);
                co_await t.send(build_send_data_request(ids.user_channel_id, ids.message_channel_id, wrapped));
            }
            continue;
        }
        rdp::fail(RdpError::Protocol, "received virtual channel data during connection phase: id={}", ind.channel_id);
    }
}

bool RdpSessionFactory::inspect_data_pdu(ReadCursor& r, BulkContext& bulk) {
    auto h = pdu::read_share_data_header(r);
    auto body = pdu::read_data_pdu_body(r, h, bulk);
    if (h.pdu_type2 == PDUTYPE2_FONTMAP) return true;
    if (h.pdu_type2 == PDUTYPE2_SET_ERROR_INFO) {
        ReadCursor b(body.view());
        std::uint32_t code = b.read_u32_le();
        if (code != 0) throw RdpProtocolError(RdpError::Rejected, errinfo::describe(code));
    }
    return false;
}

Task<std::optional<std::string>> RdpSessionFactory::settle_untrusted(
    const RdpSettings& s, std::string fp, std::optional<entity::known_host::Model> row) {
    if (!gate_) co_return fmt::format("TLS certificate is not trusted: {}", fp);
    auto decision = rdp_cert_prompt(row ? std::optional(row->algorithm) : std::nullopt,
                                    row ? std::optional(row->sha256) : std::nullopt, fp);
    if (!decision.prompt) co_return fmt::format("TLS did not accept the trusted certificate: {}", fp);
    FingerprintPrompt prompt;
    prompt.port = s.port;
    prompt.reason = decision.reason;
    prompt.host = s.host;
    prompt.sha256 = fp;
    prompt.algorithm = kCertAlgorithm;
    prompt.request_id = id_factory::uuid();
    prompt.previous_sha256 = decision.previous_sha256;
    std::optional<json::Value> data;
    std::string serialize_error;
    try {
        data = json::to_value(prompt);
    } catch (const std::exception& e) {
        serialize_error = e.what();
    }
    if (!data) co_return fmt::format("failed to serialize certificate prompt: {}", serialize_error);
    SshAuthAnswer answer = co_await ask(step::kAskCertificate, 28.0f, prompt.request_id, std::move(*data));
    if (answer == SshAuthAnswer::HostFingerprintReject) co_return std::string("TLS certificate rejected");
    if (answer != SshAuthAnswer::HostFingerprintTrustOnce && answer != SshAuthAnswer::HostFingerprintTrustAlways)
        co_return std::string("invalid TLS certificate confirmation answer");
    if (answer == SshAuthAnswer::HostFingerprintTrustAlways) {
        std::optional<std::string> store_error;
        if (!gate_->known_hosts()) {
            store_error = "no trust store";
        } else {
            try {
                co_await gate_->known_hosts()->upsert_trusted(s.host, s.port, kCertAlgorithm, fp);
            } catch (const std::exception& e) {
                store_error = e.what();
            }
        }
        if (store_error) co_return fmt::format("failed to save host certificate fingerprint: {}", *store_error);
    }
    co_return std::nullopt;
}

ClientCapabilityConfig confirm_active_config(const ServerCapabilitySets& caps, const RdpSettings& s,
                                             std::uint16_t user_channel_id) {
    ClientCapabilityConfig c;
    c.vc_chunk_size = caps.vc_chunk_size && *caps.vc_chunk_size >= 1 && *caps.vc_chunk_size <= 16256
                          ? *caps.vc_chunk_size
                          : CHANNEL_CHUNK_LENGTH;
    c.input_flags = std::uint16_t((caps.input_flags & 0x01BC) | 0x0001);
    c.frame_ack_max_unacknowledged = 2;
    c.surface_command_flags = caps.surface_command_flags;
    if (caps.multifragment_max_request_size)
        c.multifragment_max_request_size = std::min<std::uint32_t>(*caps.multifragment_max_request_size, 32u << 20);
    c.large_pointer_flags = caps.large_pointer_flags;
    c.order_support = capabilities::negotiate_order_support(caps.order_support);
    c.desktop_width = caps.desktop_width;
    c.desktop_height = caps.desktop_height;
    c.color_depth = s.color_depth;
    c.keyboard_layout = s.keyboard_layout;
    c.share_node_id = user_channel_id;
    c.bitmap_codecs = caps.bitmap_codecs_advertised;
    return c;
}

Task<RdpConnection> RdpSessionFactory::handshake(const RdpSettings& s) {
    auto bulk = std::make_unique<BulkContext>();
    Attempt a{*this, s, *bulk, std::chrono::seconds(s.connect_timeout_seconds)};
    // The certificate the user accepted during this call, if any.
    std::optional<std::string> accepted;
    std::uint32_t keepalive =
        s.keepalive_interval_seconds > 0 ? std::uint32_t(std::min<std::int64_t>(s.keepalive_interval_seconds, 0x7FFFFFFF)) : 0;

    for (;;) {
        co_await emit_open_step(step::kConnect, 5.0f);
        const auto connect_by = std::chrono::steady_clock::now() + a.limit;
        std::optional<FirstAnswerGate::Pass> pass;
        pass.emplace(co_await a.phase(FirstAnswerGate::enter(FirstAnswerGate::of(s.host, s.port), connect_by, s.host, s.port),
                                      step::kFailConnect, 5.0f));
        // What the gate left of the connect time-out, in whole seconds.
        const auto left = std::chrono::ceil<std::chrono::seconds>(connect_by - std::chrono::steady_clock::now());
        auto transport = std::make_unique<RdpTransport>(co_await a.phase(
            RdpTransport::connect(s.host, s.port, std::uint64_t(std::max<std::int64_t>(left.count(), 1)), keepalive),
            step::kFailConnect, 5.0f));
        RdpTransport& t = *transport;
        co_await emit_open_step(step::kConnected, 12.0f);

        co_await emit_open_step(step::kNegotiate, 18.0f);
        NegotiationResult neg = co_await a.phase(a.negotiate(t), step::kFailNegotiate, 18.0f);
        pass.reset();

        std::optional<TlsUpgraded> tls;
        if (neg.selected_protocol != PROTOCOL_RDP) {
            co_await emit_open_step(step::kTls, 24.0f);
            std::optional<entity::known_host::Model> row;
            if (gate_ && gate_->known_hosts()) {
                if (auto found = gate_->known_hosts()->find_by_host_port(s.host, s.port)) row = found->get();
            }
            std::optional<std::string> expected = accepted;
            if (!expected && row && row->algorithm == kCertAlgorithm) expected = row->sha256;
            TlsOutcome outcome =
                co_await a.phase(a.read(t.upgrade_tls(s.host, s.ignore_cert, expected)), step::kFailTls, 24.0f);
            if (auto* untrusted = std::get_if<TlsUntrusted>(&outcome)) {
                const std::string fp = untrusted->fingerprint;
                // Drop the first connection before the user's answer leads to a new one.
                transport.reset();
                // Cancellation while waiting ends the open without a failure step.
                auto failure = co_await settle_untrusted(s, fp, row);
                if (failure) {
                    RdpProtocolError e = co_await fail(RdpProtocolError(RdpError::Protocol, *failure), step::kFailTls, 24.0f);
                    throw e;
                }
                accepted = fp;
                continue;
            }
            tls = std::get<TlsUpgraded>(std::move(outcome));
            co_await emit_open_step(step::kTlsDone, 32.0f, json::Value(nlohmann::json(tls->fingerprint)));

            std::uint32_t p = neg.selected_protocol;
            if (p & (PROTOCOL_HYBRID | PROTOCOL_HYBRID_EX | PROTOCOL_RDSAAD | PROTOCOL_RDSTLS)) {
                co_await emit_open_step(step::kNla, 38.0f);
                std::optional<RdpProtocolError> err;
                try {
                    if (!nla_)
                        rdp::fail(RdpError::Authentication, "network-level authentication is not available: {}",
                             protocol_name(p));
                    co_await nla_->authenticate(t, s, p, tls->public_key);
                } catch (const std::exception& e) {
                    err = as_rdp_error(e);
                }
                // Reported by the session open as a password retry, never as a failure step.
                if (err) throw RdpProtocolError(RdpError::Authentication, err->message);
                co_await emit_open_step(step::kNlaDone, 48.0f);
            }
        }

        co_await emit_open_step(step::kMcs, 54.0f);
        McsPhase mcs = co_await a.phase(a.connect_mcs(t, neg), step::kFailMcs, 54.0f);
        co_await emit_open_step(step::kMcsDone, 64.0f);

        co_await emit_open_step(step::kLicense, 70.0f);
        (void)co_await a.phase(a.exchange_license(t, mcs), step::kFailLicense, 70.0f);
        co_await emit_open_step(step::kLicenseDone, 80.0f);

        CapsPhase caps = co_await a.phase(a.exchange_capabilities(t, mcs), step::kFailCaps, 80.0f);
        co_await emit_open_step(step::kCapsDone, 90.0f);

        (void)co_await a.phase(a.finalize(t, mcs, caps.share_id), step::kFailFinalize, 90.0f);

        RdpConnection c;
        c.transport = std::move(transport);
        c.security = std::move(mcs.security);
        c.ids = mcs.ids;
        c.share_id = caps.share_id;
        c.selected_protocol = neg.selected_protocol;
        c.channels = std::move(mcs.channels);
        c.input_flags = caps.input_flags;
        c.desktop_width = caps.desktop_width;
        c.desktop_height = caps.desktop_height;
        c.refresh_rect_supported = caps.refresh_rect;
        c.suppress_output_supported = caps.suppress_output;
        c.frame_acknowledge = caps.frame_ack;
        c.fastpath_reassembly_limit = caps.reassembly_limit;
        c.bulk = std::move(bulk);
        if (tls) c.fingerprint = tls->fingerprint;
        co_return c;
    }
}

}  // namespace velmora::rdp
