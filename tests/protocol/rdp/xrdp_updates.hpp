// An active session with the xrdp fixture whose server updates go through
// reassembly, decompression, the update decoders and the order consumer,
// while a script sends input. Everything the server sent is also recorded,
// so a benchmark can replay it from memory.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/race.hpp"
#include "protocol/rdp/update/input.hpp"
#include "protocol/rdp/update/update.hpp"
#include "protocol/rdp/xrdp_sequence.hpp"

namespace velmora::rdp {

// What one frame carried once the security layer is off.
struct RecordedFrame {
    // Chooses the branch in UpdateDecoder::frame; slow-path data still starts with its share
    // control header.
    bool fast_path = false;
    Bytes data;  // fast-path updates, or the slow-path PDU on the I/O channel
};

// The table is indexed by the variant's active alternative, so the names must stay in the order of
// DrawOrder's alternatives, and a new alternative needs a name here.
inline const char* draw_order_name(const DrawOrder& o) {
    static const char* names[] = {"DstBlt", "PatBlt", "ScrBlt",  "OpaqueRect", "MultiOpaqueRect",
                                  "LineTo", "Polyline", "MemBlt", "Mem3Blt",    "Glyph"};
    return names[o.index()];
}

// The decoding side of one connection, fed frame by frame.
struct UpdateDecoder {
    explicit UpdateDecoder(std::uint32_t max_fragment, Rect desktop) : assembler(max_fragment), desktop(desktop) {}

    // Shared by the fast path and the slow path. Decompression depends on data that came before,
    // so frames of both kinds must go through one decoder in the order they arrived.
    BulkContext bulk;
    FastPathAssembler assembler;
    // Lives as long as the connection: cache orders fill it and later updates are decoded and
    // drawn against it.
    UpdateState state;
    Rect desktop;
    std::map<std::string, int> seen;  // update kinds and order types
    std::vector<std::string> errors;
    std::vector<CursorMessage> cursors;
    std::size_t wire_bytes = 0;
    // Turns off the per-order, fast-path and slow-path tallies, which build string keys; bitmap
    // rects and surface commands are counted either way.
    bool stats = true;  // off when only the decoding is measured

    void outcome(UpdateOutcome o) {
        if (auto* orders = std::get_if<UpdateOutcome::Orders>(&o.value)) {
            if (stats)
                for (const OrderItem& item : orders->orders)
                    std::visit(
                        [&](const auto& v) {
                            using T = std::decay_t<decltype(v)>;
                            if constexpr (std::is_same_v<T, Order::Draw>) ++seen[std::string("order ") + draw_order_name(v.order)];
                            else if constexpr (std::is_same_v<T, Order::CacheBitmap>) ++seen["order CacheBitmap"];
                            else if constexpr (std::is_same_v<T, Order::CacheBrush>) ++seen["order CacheBrush"];
                            else if constexpr (std::is_same_v<T, Order::CacheGlyph>) ++seen["order CacheGlyph"];
                            else ++seen["order FrameMarker"];
                        },
                        to_order(item).value);
            // Runs with stats off too, because later orders can refer to cache entries that these
            // orders store.
            update::consume_orders(orders->orders, state);
        } else if (auto* c = std::get_if<UpdateOutcome::Cursor>(&o.value)) {
            cursors.push_back(c->message);
        } else if (auto* b = std::get_if<UpdateOutcome::Bitmaps>(&o.value)) {
            seen["bitmap rects"] += int(b->rects.size());
        } else if (std::holds_alternative<UpdateOutcome::SurfaceCommands>(o.value)) {
            ++seen["surface commands"];
        } else if (auto* u = std::get_if<UpdateOutcome::Unreadable>(&o.value)) {
            // An update reported as unreadable does not throw, so it is added here to the same
            // list as the caught exceptions.
            errors.push_back(u->reason);
        }
    }

    // Any decoding error is noted and the update dropped, as the session would.
    void frame(const RecordedFrame& f) {
        // Measured after the security layer is removed and before decompression.
        wire_bytes += f.data.size();
        try {
            if (f.fast_path) {
                // The callback runs once for each update the assembler completes, so one frame may
                // yield several updates, or none while a fragmented one is still open.
                assembler.push(f.data, bulk, [&](const FastPathView& u) {
                    if (stats) ++seen["fastpath code " + std::to_string(u.code)];
                    try {
                        outcome(update::decode_fastpath(u.code, u.data, state, desktop));
                    } catch (const RdpProtocolError& e) {
                        // Caught inside the callback so that one bad update does not cost the
                        // others in the same frame; errors thrown by the assembler itself reach
                        // the outer catch.
                        std::string hex;  // the start of the update, to tell which order failed
                        for (std::size_t i = 0; i < u.data.size() && i < 48; ++i) hex += fmt::format(" {:02x}", u.data[i]);
                        errors.push_back(fmt::format("{} (fast-path code {}:{})", e.message, u.code, hex));
                    }
                });
                return;
            }
            // The headers must be read in this order, since each read moves the cursor to the next
            // one. PDUs other than data PDUs, and data PDUs other than updates and pointers, are
            // passed over without an error.
            ReadCursor r(f.data);
            if (pdu::read_share_control_header(r).pdu_type != PDUTYPE_DATA) return;
            auto h = pdu::read_share_data_header(r);
            BulkOutput body = pdu::read_data_pdu_body(r, h, bulk);
            // This cursor reads from body's view, so body has to stay alive until the decoders
            // below are done.
            ReadCursor b(body.view());
            if (h.pdu_type2 == PDUTYPE2_UPDATE) {
                // Takes the two-byte type off the front, so decode_slowpath gets the cursor just
                // past it; the pointer branch hands over the body from its start.
                std::uint16_t type = b.read_u16_le();
                if (stats) ++seen["slowpath update " + std::to_string(type)];
                outcome(update::decode_slowpath(type, b, state));
            } else if (h.pdu_type2 == PDUTYPE2_POINTER) {
                if (stats) ++seen["slowpath pointer"];
                outcome(update::decode_pointer(b, state));
            }
        } catch (const RdpProtocolError& e) {
            errors.push_back(e.message);
        }
    }
};

// Holds what is needed after activation. The reader unwraps with the same security object that the
// script uses to wrap its input, so both must work on this one session and not on copies.
struct XrdpSession {
    RdpTransport transport;
    RdpSecurity security;
    McsResult mcs;
    DemandActive demand;
    ClientCapabilityConfig config;
};

// Connection, Client Info with the given credentials (empty: the login
// screen), licensing, and the client's half of the activation.
inline Task<XrdpSession> xrdp_active_session(std::uint16_t port, ClientInfoSettings info) {
    NegotiationResult neg;
    auto t = co_await negotiated(port, PROTOCOL_SSL, neg);
    co_await t.upgrade_tls("127.0.0.1", true, std::nullopt);
    // The transport moves into the session before the remaining phases, which all use s.transport;
    // t must not be used after this.
    XrdpSession s{std::move(t), RdpSecurity{}, {}, {}, {}};
    s.mcs = co_await mcs_phase(s.transport, neg);
    // Follows the channel joins because it needs the server data and user id they return. At
    // encryption level 0 it sends nothing and returns an empty RdpSecurity.
    s.security = co_await security_exchange(s.transport, s.mcs);
    co_await send_pdu(s.transport, s.security, s.mcs, SEC_INFO_PKT, info::build_client_info(info));
    LicenseState state;
    state.user_name = info.user_name;
    // Declared outside the loop because the Demand Active that ends the loop is parsed after it.
    Bytes pdu;
    for (;;) {
        pdu = co_await read_pdu(s.transport, s.security);
        ReadCursor r(pdu);
        // Byte 2 is the low byte of the share control header's little-endian type field, whose low
        // four bits hold the PDU type: 0x11 & 0x0F gives 1. The size test comes first so that the
        // index is in range.
        if (pdu.size() >= 4 && (pdu[2] & 0x0F) == PDUTYPE_DEMANDACTIVE) break;
        auto outcome = license::process(state, pdu);
        // The end of licensing does not end the loop: the Demand Active still has to be read.
        if (std::holds_alternative<LicenseDone>(outcome)) continue;
        co_await send_pdu(s.transport, s.security, s.mcs, SEC_LICENSE_PKT, std::get<LicenseReply>(outcome).bytes);
    }
    ReadCursor r(pdu);
    pdu::read_share_control_header(r);
    s.demand = activation::parse_demand_active(r);
    // Must come before the first PDU is wrapped below, so that Confirm Active already uses the MAC
    // form the server announced.
    s.security.set_salted_mac(s.demand.capabilities.salted_checksum);
    s.config = client_config(s.demand.capabilities, s.mcs.user_id);
    std::uint32_t share = s.demand.share_id;
    std::uint16_t me = s.mcs.user_id;
    auto& tr = s.transport;
    // The six PDUs go out without waiting for replies. The server's answers, the Font Map
    // included, are left for the reader in xrdp_run, and UpdateDecoder::frame ignores them.
    co_await send_pdu(tr, s.security, s.mcs, 0, activation::build_confirm_active(share, me, s.config));
    co_await send_pdu(tr, s.security, s.mcs, 0, activation::build_synchronize(share, me, s.mcs.server.io_channel_id));
    co_await send_pdu(tr, s.security, s.mcs, 0, activation::build_control(share, me, CTRLACTION_COOPERATE));
    co_await send_pdu(tr, s.security, s.mcs, 0, activation::build_control(share, me, CTRLACTION_REQUEST_CONTROL));
    co_await send_pdu(tr, s.security, s.mcs, 0, activation::build_persistent_key_list(share, me, PersistentKeyLists{}));
    co_await send_pdu(tr, s.security, s.mcs, 0, activation::build_font_list(share, me));
    co_return s;
}

inline Task<void> sleep_for(std::chrono::milliseconds d) {
    // The timer runs on the current coroutine's executor and suspends instead of blocking, so
    // frames are still read while a script sleeps.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

// Connects, calls `on_active`, then reads frames into `sink` until `script`
// returns; the script sends input.
inline Task<void> xrdp_run(std::uint16_t port, ClientInfoSettings info, std::function<void(XrdpSession&)> on_active,
                           std::function<void(RecordedFrame)> sink, std::function<Task<void>(XrdpSession&)> script) {
    using namespace velmora::race_ops;
    XrdpSession s = co_await xrdp_active_session(port, std::move(info));
    // Comes before the first read, so a sink may rely on whatever this callback sets up.
    on_active(s);
    auto reader = [&]() -> Task<void> {
        for (;;) {
            auto frame = co_await s.transport.read_frame();
            if (auto* x = std::get_if<X224Frame>(&frame)) {
                auto ind = parse_send_data_indication(x->payload);
                Bytes plain = s.security.unwrap(ind.data);
                // Data of other channels is unwrapped first and then dropped; skipping the unwrap
                // would put the security layer's stream out of step.
                if (ind.channel_id == s.mcs.server.io_channel_id) sink({false, std::move(plain)});
            } else {
                auto& fp = std::get<FastPathFrame>(frame);
                sink({true, s.security.unwrap_fastpath(fp.flags, fp.payload)});
            }
        }
    };
    // The reader has no normal end, so the race finishes when the script returns or when either
    // side throws.
    co_await (script(s) || reader());
}

// Fast-path input PDUs for the events, sent as they are.
inline Task<void> send_input(XrdpSession& s, const std::vector<Bytes>& events) {
    // The events are protected while the PDUs are built, so these go straight to the transport and
    // not through send_pdu, which would wrap them again.
    for (auto& pdu : fastpath::build_input_pdus(events, s.security)) co_await s.transport.send(pdu);
}

}  // namespace velmora::rdp
