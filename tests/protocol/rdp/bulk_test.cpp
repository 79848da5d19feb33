/*
 * Checks the decoders for compressed RDP data: the bulk::decompress dispatcher, the MPPC, NCRUSH
 * and XCRUSH decoders, the separate ZGFX decoder and the bit reader. Round-trip tests feed an
 * encoder's packets to a decoder and compare the result with the input; edge tests build packets
 * by hand and check exact bytes, error texts and context fields. A context carries history from
 * one packet to the next, so encoder and decoder must handle the same packets in the same order.
 * In the flags byte the low four bits pick the algorithm, 0x20 marks compressed data, 0x40 moves
 * the write position back and 0x80 flushes.
 */
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "protocol/rdp/codec/bitstream.hpp"
#include "protocol/rdp/codec/bulk.hpp"
#include "protocol/rdp/codec/zgfx.hpp"
#include "protocol/rdp/bulk_encoders.hpp"
#include "protocol/rdp/rdp_test_util.hpp"

namespace velmora::rdp {
namespace bulk_test {

using test::BitWriter;
using test::bytes;

// Copies the view into an owned buffer, so borrowed and decoded results compare the same way and
// the bytes no longer depend on the context or the input.
Bytes as_bytes(const BulkOutput& o) { return Bytes(o.view().begin(), o.view().end()); }

TEST(Bulk, dispatcher_passes_plain_data_and_refuses_unknown_types) {
    BulkContext ctx;
    Bytes data = bytes({1, 2, 3});
    // None of these values has the 0x20 bit, so the type in the low four bits is not looked at:
    // even 0x0F and 0x1F pass. With 0x20 added, as in 0x24 and 0x2F below, the same kind of type
    // is refused.
    for (int flags : {0x00, 0x01, 0x04, 0x0F, 0x1F}) {
        auto out = bulk::decompress(ctx, data, std::uint8_t(flags));
        EXPECT_TRUE(out.is_borrowed());
        // Equal pointers show that nothing was copied, so the input must outlive the output.
        EXPECT_EQ(out.view().data(), data.data());
    }
    EXPECT_RDP_ERROR(bulk::decompress(ctx, data, 0x24), RdpError::Unsupported,
                     "server used an unadvertised compression type: 0x04");
    EXPECT_RDP_ERROR(bulk::decompress(ctx, data, 0x2F), RdpError::Unsupported,
                     "server used an unadvertised compression type: 0x0f");
}

TEST(BitStream, leading_runs_are_capped_at_the_unread_bits) {
    Bytes in = bytes({0xFF, 0xF0});
    BitStream bs(in);
    // Eight 1 bits from 0xFF and four from 0xF0 make 12; the four zeros left over are what the
    // call after skip(12) counts.
    EXPECT_EQ(bs.leading(true), 12u);
    EXPECT_EQ(bs.leading(false), 0u);
    bs.skip(12);
    EXPECT_EQ(bs.leading(false), 4u);  // zeros past the end do not count
    Bytes zeros(8, 0);
    BitStream z(zeros);
    // 64 zero bits are unread, yet the count stops at 32, the most one call reports.
    EXPECT_EQ(z.leading(false), 32u);
}

TEST(Mppc, round_trips_over_packets_sharing_history) {
    for (bool rdp5 : {false, true}) {
        BulkContext ctx;
        test::MppcEncoder enc;
        // The 40 packets hold 103,420 bytes, more than even the 64K history can take at once.
        // Every third packet is random and barely compressible; neighbouring screen packets share
        // the argument p / 4, which gives later packets something to match in earlier ones.
        for (unsigned p = 0; p < 40; ++p) {
            Bytes data = p % 3 == 2 ? test::random_bytes(700 + p * 13, p) : test::screen_like(1500 + p * 97, p / 4);
            std::uint8_t flags;
            Bytes packet = enc.compress(data, rdp5, flags);
            auto out = bulk::decompress(ctx, packet, flags);
            // ASSERT ends the test at the first mismatch, because each later packet builds on the
            // same history and would only repeat the failure.
            ASSERT_EQ(as_bytes(out), data) << "rdp5 " << rdp5 << " packet " << p;
        }
    }
}

TEST(Mppc, history_edges) {
    MppcContext ctx;
    // 'x' then distance 1 length 10: eleven 'x'.
    BitWriter w;
    test::mppc_literal(w, 0x78);
    test::mppc_match(w, 1, 10, true);
    Bytes p1 = w.take();
    // Source and destination overlap, so the copy has to go byte by byte: each 0x78 written is the
    // source of the next. A block copy would read nine bytes not written yet.
    EXPECT_EQ(as_bytes(mppc::decompress(ctx, p1, 0x21, true)), Bytes(11, 0x78));

    // 8K and 64K share one buffer: an 8K packet copies what a 64K packet wrote.
    BitWriter w2;
    // The first packet left the write offset at 11, so distance 11 reaches index 0, the first
    // 0x78.
    test::mppc_match(w2, 11, 4, false);
    Bytes p2 = w2.take();
    EXPECT_EQ(as_bytes(mppc::decompress(ctx, p2, 0x20, false)), Bytes(4, 0x78));
    // The size follows the mode of the latest packet, although the buffer itself stays at 64K.
    EXPECT_EQ(ctx.history_size, 8192u);

    // A source before the start of the history comes from its end.
    ctx.history[65535] = 0xAB;
    // Three different bytes at the very end of the buffer show both where a wrapped source starts
    // and in which order it is read.
    ctx.history[65534] = 0xCD;
    ctx.history[65533] = 0xEF;
    BitWriter w3;
    test::mppc_match(w3, 3, 3, true);
    Bytes p3 = w3.take();
    // The 0x40 in 0x61 rewinds the write offset to 0 but keeps the contents. Distance 3 from 0
    // then gives 65536 - 3 = 65533, so EF, CD and AB are read in that order.
    EXPECT_EQ(as_bytes(mppc::decompress(ctx, p3, 0x61, true)), bytes({0xEF, 0xCD, 0xAB}));
    BitWriter w4;
    test::mppc_match(w4, 2, 3, true);  // would run past the end: never wraps within one copy
    Bytes p4 = w4.take();
    // The rewind puts the offset at 0 again, so the source starts at 65534 and a third byte would
    // need index 65536, one past the buffer.
    EXPECT_RDP_ERROR(mppc::decompress(ctx, p4, 0x61, true), RdpError::Protocol,
                     "mppc match read out of bounds: distance 2 length 3");

    // A flush without compression zeroes and rewinds; the input comes back.
    Bytes raw = bytes({9, 9});
    // 0x81 lacks 0x20, yet the flush still takes effect: the 0xAB planted at 65535 is gone
    // afterwards, while the packet itself is handed back without a copy.
    auto out = mppc::decompress(ctx, raw, 0x81, true);
    EXPECT_TRUE(out.is_borrowed());
    EXPECT_EQ(ctx.history_offset, 0u);
    EXPECT_EQ(ctx.history[65535], 0);
    // A compressed packet with no bytes is an empty result, not an error.
    EXPECT_TRUE(as_bytes(mppc::decompress(ctx, Bytes{}, 0x21, true)).empty());

    // 8K after 64K packets: an offset already at 8192 cannot take a token.
    ctx.history_offset = 8192;
    Bytes lit = bytes({0x41});
    EXPECT_RDP_ERROR(mppc::decompress(ctx, lit, 0x20, false), RdpError::Protocol,
                     "mppc history buffer out of bounds: 8192 >= 8192");
    // Distance 100 puts the source at 65430, well inside the buffer, so only the write bound can
    // fail here: 65530 + 10 = 65540.
    ctx.history_offset = 65530;
    BitWriter w5;
    test::mppc_match(w5, 100, 10, true);
    Bytes p5 = w5.take();
    EXPECT_RDP_ERROR(mppc::decompress(ctx, p5, 0x21, true), RdpError::Protocol,
                     "mppc match write out of bounds: 65530+10 > 65536");

    // Length-of-match prefixes longer than the mode allows.
    for (auto mode : {std::pair{false, 12u}, std::pair{true, 15u}}) {
        // The longest valid prefix has 11 ones in the 8K mode and 14 in the 64K mode, so 12 and 15
        // are the first runs that have no meaning.
        const bool rdp5 = mode.first;
        MppcContext c;
        // A literal, a distance-1 copy offset, then `mode.second` 1 bits and a 0.
        BitWriter w6;
        test::mppc_literal(w6, 1);
        // The shortest copy-offset form starts with five ones in the 64K mode and four in the 8K
        // mode, followed by six bits of distance. The same bits would be read differently in the
        // other mode.
        if (rdp5) w6.put(0x1F, 5), w6.put(1, 6);
        else w6.put(0xF, 4), w6.put(1, 6);
        for (unsigned i = 0; i < mode.second; ++i) w6.bit(1);
        w6.bit(0);
        // Leaves unread bits behind the prefix, so that the prefix is what fails and not the end
        // of the input.
        w6.put(0, 16);
        Bytes p = w6.take();
        EXPECT_RDP_ERROR(mppc::decompress(c, p, rdp5 ? 0x21 : 0x20, rdp5), RdpError::Protocol,
                         "mppc invalid LengthOfMatch encoding");
    }
}

// The RDP 6.0 worked example: two literals, a copy offset, a literal, a copy
// offset, then literals each followed by the cached offset, and end of stream.
TEST(Ncrush, decodes_the_worked_example_through_the_dispatcher) {
    BulkContext ctx;
    Bytes packet = bytes({0x24, 0x91, 0x8b, 0x74, 0x9e, 0x26, 0x4c, 0x06, 0xf3, 0x7f, 0x01});
    // Traced through: 01 00, then 00 00 from distance 1, then 0a and 00 0a 00 from distance 2. The
    // literals 20 and 80 follow, each with three bytes from the cached distance 2, for 16 bytes in
    // total.
    EXPECT_EQ(as_bytes(bulk::decompress(ctx, packet, 0x22)),
              bytes({0x01, 0, 0, 0, 0x0a, 0, 0x0a, 0, 0x20, 0, 0x20, 0, 0x80, 0, 0x80, 0}));
    EXPECT_EQ(ctx.ncrush.history_ptr, 16u);
    // The newest offset comes first. Reusing distance 2 from the cache adds no second entry, or
    // slot 1 would no longer hold 1.
    EXPECT_EQ(ctx.ncrush.offset_cache[0], 2u);
    EXPECT_EQ(ctx.ncrush.offset_cache[1], 1u);
}

TEST(Ncrush, flags_history_bounds_and_symbols) {
    using test::LsbBitWriter;
    namespace t = ncrush::tables;
    // Runs a writer and pads the result to 4 bytes. Compressed packets below that size are refused
    // outright, so an unpadded short stream would hit the length error instead of the one its case
    // is about.
    auto stream = [](auto write) {
        LsbBitWriter w;
        write(w);
        Bytes out = w.take();
        if (out.size() < 4) out.resize(4, 0);
        return out;
    };
    // Writes the bare code of a length symbol without extra bits, so a case can send symbols 30
    // and 31, which the decoder must refuse, or supply the extra bits itself.
    auto lom = [](LsbBitWriter& w, unsigned sym) { w.put(t::lom_codes[sym], t::lom_lengths[sym]); };
    const Bytes end_only = stream([](LsbBitWriter& w) { test::ncrush_end(w); });

    // One row of the table: `before` prepares a fresh context, the packet is decoded with `flags`,
    // and then either `want` or `kind` and `error` must match. An empty `error` means success is
    // expected.
    struct Case {
        const char* name;
        std::function<void(NcrushContext&)> before;
        Bytes packet;
        std::uint8_t flags;
        Bytes want;  // when `error` is empty
        std::string error;
        // Ignored when success is expected. Rows are filled by position, so those with an `after`
        // check still have to spell it out.
        RdpError kind = RdpError::Protocol;
        // Runs after expected errors too, which lets a case check what a refused packet left in
        // the context.
        std::function<void(const NcrushContext&)> after = nullptr;
    };
    const Bytes raw = bytes({9, 8, 7});
    // Gives neighbouring history bytes different values, so a move by the wrong distance shows.
    // The pointer and the cache are non-zero so that a reset shows as well.
    auto filled = [](NcrushContext& c) {
        for (std::size_t i = 0; i < c.history.size(); ++i) c.history[i] = std::uint8_t(i * 7 + 1);
        c.history_ptr = 40000;
        std::uint32_t cache[4] = {5, 6, 7, 8};
        std::copy(cache, cache + 4, c.offset_cache);
    };
    auto at = [](std::size_t ptr) { return [ptr](NcrushContext& c) { c.history_ptr = ptr; }; };
    const Case cases[] = {
        {"flushed alone clears history and cache, the input comes back", filled, raw, 0x82, raw, "",
         RdpError::Protocol, [](const NcrushContext& c) {
             EXPECT_EQ(c.history_ptr, 0u);
             EXPECT_EQ(std::count(c.history.begin(), c.history.end(), 0), 65536);
             for (auto v : c.offset_cache) EXPECT_EQ(v, 0u);
         }},
        {"at front needs more than 32768 bytes", at(32768), raw, 0x42, {},
         "ncrush PACKET_AT_FRONT insufficient history: offset=32768 (-1002)"},
        {"at front moves the 32768 bytes before the pointer", [&](NcrushContext& c) {
             filled(c);
             // One more than the pointer refused in the case above. The 32768 bytes kept then
             // start at index 1, so history[0] must change from 1 to 8.
             c.history_ptr = 32769;
         },
         raw, 0x42, raw, "", RdpError::Protocol, [](const NcrushContext& c) {
             EXPECT_EQ(c.history_ptr, 32768u);
             EXPECT_EQ(c.history[0], std::uint8_t(1 * 7 + 1));
             // The old byte at 32768 has the value 1 (32768 * 7 + 1, low byte); without the move
             // this index would still hold 250.
             EXPECT_EQ(c.history[32767], std::uint8_t(32768 * 7 + 1));
             EXPECT_EQ(std::count(c.history.begin() + 32768, c.history.end(), 0), 32768);
             EXPECT_EQ(c.offset_cache[0], 5u);  // the cache stays
         }},
        {"a compressed packet of 3 bytes", nullptr, bytes({0, 0, 0}), 0x22, {}, "ncrush input shorter than 4 bytes: 3",
         RdpError::Underrun},
        {"end of stream first", filled, end_only, 0x22, {}, "", RdpError::Protocol,
         [](const NcrushContext& c) {
             // Nothing is written before the end symbol, so both the pointer and the byte under it
             // stay as they were.
             EXPECT_EQ(c.history_ptr, 40000u);
             EXPECT_EQ(c.history[40000], std::uint8_t(40000 * 7 + 1));
         }},
        {"a cached offset reuses the one just decoded", nullptr, stream([](LsbBitWriter& w) {
             test::ncrush_literal(w, 'a');
             test::ncrush_literal(w, 'b');
             test::ncrush_copy_offset(w, 2);
             test::ncrush_length(w, 5);
             // Symbols from 289 up name cache slots: 289 is slot 0 and 292 is slot 3. Two
             // literals, a match of 5 and a match of 3 give the ten bytes expected.
             test::ncrush_symbol(w, 289);
             test::ncrush_length(w, 3);
             test::ncrush_end(w);
         }),
         0x22, Bytes{'a', 'b', 'a', 'b', 'a', 'b', 'a', 'b', 'a', 'b'}, "", RdpError::Protocol,
         [](const NcrushContext& c) { EXPECT_EQ(c.offset_cache[0], 2u); }},
        {"the other cached offsets swap with the first", [](NcrushContext& c) {
             c.history[0] = 'p', c.history[1] = 'q', c.history[2] = 'r';
             c.history_ptr = 3;
             // Slot 3 holds distance 3, which from pointer 3 reaches index 0 and yields p and q.
             // It must then trade places with slot 0; moving it to the front and shifting the rest
             // would leave 8 in slot 3.
             std::uint32_t cache[4] = {1, 9, 8, 3};
             std::copy(cache, cache + 4, c.offset_cache);
         },
         stream([](LsbBitWriter& w) {
             test::ncrush_symbol(w, 292);
             test::ncrush_length(w, 2);
             test::ncrush_end(w);
         }),
         0x22, Bytes{'p', 'q'}, "", RdpError::Protocol, [](const NcrushContext& c) {
             EXPECT_EQ(c.offset_cache[0], 3u);
             EXPECT_EQ(c.offset_cache[3], 1u);
         }},
        {"a match may end at 65534", at(65530), stream([](LsbBitWriter& w) {
             // Writes indexes 65530 to 65534 and leaves the pointer at 65535. The far distance
             // keeps the source away from both ends, so only the write bound is tested.
             test::ncrush_copy_offset(w, 30000);
             test::ncrush_length(w, 5);
             test::ncrush_end(w);
         }),
         0x22, Bytes(5, 0), "", RdpError::Protocol,
         [](const NcrushContext& c) { EXPECT_EQ(c.history_ptr, 65535u); }},
        {"a match may not end at 65535", at(65530), stream([](LsbBitWriter& w) {
             test::ncrush_copy_offset(w, 30000);
             // One byte longer than the case above, so the last byte would land on 65535, which
             // may not be written.
             test::ncrush_length(w, 6);
             test::ncrush_end(w);
         }),
         0x22, {}, "ncrush match write out of bounds (-1006)"},
        {"a literal at 65534", at(65534), stream([](LsbBitWriter& w) {
             test::ncrush_literal(w, 0x5A);
             test::ncrush_end(w);
         }),
         0x22, Bytes{0x5A}, ""},
        {"a literal at 65535", at(65535), stream([](LsbBitWriter& w) {
             test::ncrush_literal(w, 0x5A);
             test::ncrush_end(w);
         }),
         0x22, {}, "ncrush HistoryPtr out of bounds (-1003)", RdpError::Protocol,
         [](const NcrushContext& c) { EXPECT_EQ(c.history[65535], 0); }},
        {"a match at 65535", at(65535), stream([](LsbBitWriter& w) {
             // Needs no end symbol, since the match is refused before the decoder looks for
             // another one.
             test::ncrush_copy_offset(w, 1);
             test::ncrush_length(w, 2);
         }),
         0x22, {}, "ncrush match write out of bounds (-1006)"},
        {"LOM symbol 30", nullptr, stream([&](LsbBitWriter& w) {
             test::ncrush_copy_offset(w, 1);
             lom(w, 30);
         }),
         0x22, {}, "ncrush LOM extra bits index out of range: 30"},
        {"LOM symbol 31", nullptr, stream([&](LsbBitWriter& w) {
             test::ncrush_copy_offset(w, 1);
             lom(w, 31);
         }),
         0x22, {}, "ncrush LOM extra bits index out of range: 31"},
        {"LOM symbols 28 and 29: base 2 and 14 extra bits", nullptr, stream([&](LsbBitWriter& w) {
             test::ncrush_literal(w, 'z');
             test::ncrush_copy_offset(w, 1);
             lom(w, 28);
             // The length is 2 + 998 = 1000. With the literal before it and the second match of 2
             // + 0 bytes, that makes 1003.
             w.put(998, 14);
             test::ncrush_symbol(w, 289);
             lom(w, 29);
             w.put(0, 14);
             test::ncrush_end(w);
         }),
         0x22, Bytes(1003, 'z'), ""},
        {"a zero copy offset from a fresh cache", nullptr, stream([](LsbBitWriter& w) {
             test::ncrush_literal(w, 'x');
             // Distance 0 makes the source equal to the destination, so the copy leaves the zeros
             // of the fresh history in place and returns them.
             test::ncrush_symbol(w, 289);
             test::ncrush_length(w, 3);
             test::ncrush_end(w);
         }),
         0x22, Bytes{'x', 0, 0, 0}, ""},
        {"offset-cache symbol 293", nullptr, stream([](LsbBitWriter& w) { test::ncrush_symbol(w, 293); }), 0x22, {},
         "ncrush OffsetCache index out of range: 4 (-1004)"},
        {"a source before the start comes from the end", [](NcrushContext& c) {
             c.history[65534] = 0xCD, c.history[65535] = 0xAB;
         },
         stream([](LsbBitWriter& w) {
             // The source starts at 65534 and wraps to index 0 in mid-copy, where it reads the CD
             // and AB this match has just written. MPPC refuses a copy that crosses the end;
             // NCRUSH does not.
             test::ncrush_copy_offset(w, 2);
             test::ncrush_length(w, 4);
             test::ncrush_end(w);
         }),
         0x22, Bytes{0xCD, 0xAB, 0xCD, 0xAB}, ""},
        {"the largest copy offset, 65535 back", [](NcrushContext& c) {
             // 10 - 65535 + 65536 = 11, so the source lies one byte ahead of the write position
             // and has to be read in ascending order.
             c.history_ptr = 10;
             c.history[11] = 0x11, c.history[12] = 0x12;
         },
         stream([](LsbBitWriter& w) {
             test::ncrush_copy_offset(w, 65535);
             test::ncrush_length(w, 2);
             test::ncrush_end(w);
         }),
         0x22, Bytes{0x11, 0x12}, ""},
        {"bits run out before the end of stream", nullptr, bytes({0, 0, 0, 0}), 0x22, {},
         "ncrush failed to fetch bits", RdpError::Underrun},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new context for each row keeps the cases independent of one another and of their
        // order.
        NcrushContext ctx;
        if (c.before) c.before(ctx);
        if (c.error.empty()) {
            EXPECT_EQ(as_bytes(ncrush::decompress(ctx, c.packet, c.flags)), c.want);
        } else {
            EXPECT_RDP_ERROR(ncrush::decompress(ctx, c.packet, c.flags), c.kind, c.error);
        }
        if (c.after) c.after(ctx);
    }
}

// Text, a screen-like bitmap, random bytes (sent as they are, flushed), runs
// past 514 bytes and matches reaching nearly 64 KiB back, over packets that
// cross PACKET_AT_FRONT and PACKET_FLUSHED.
TEST(Ncrush, round_trips_over_packets_of_several_kinds) {
    // The fixed seed and the left-to-right evaluation of the braced packet list make the same data
    // on each run. Adding a draw, or moving a packet that draws, changes the contents of those
    // after it.
    std::mt19937 rng(7);
    auto text = [&](std::size_t n) { return test::text_like(n, unsigned(rng())); };
    auto runs = [&](std::size_t n) {
        Bytes out;
        for (std::size_t len : {600u, 1000u, 20000u, 515u, 3u})
            out.insert(out.end(), len, std::uint8_t(rng()));
        // The runs add up to 22,118 bytes; the rest is filled with 0x42. A smaller n would cut the
        // last runs off.
        out.resize(n, 0x42);
        return out;
    };
    const Bytes far = test::random_bytes(1500, 99);
    // After the random packet flushes, `far` comes back 62,500 bytes later.
    std::vector<Bytes> packets = {text(5000),
                                  test::screen_like(12000, 1),
                                  runs(24000),
                                  test::screen_like(20000, 2),
                                  text(30000),
                                  test::random_bytes(4000, 5),
                                  test::concat(far, text(2000)),
                                  test::screen_like(30000, 3),
                                  text(29000),
                                  test::concat(far, test::screen_like(1000, 4)),
                                  text(2000),
                                  test::screen_like(32000, 4),
                                  runs(30000),
                                  test::random_bytes(100, 6),
                                  Bytes{},
                                  text(65535)};
    // Packets 4, 9 and 14 of this group are random and the others are 9000-byte screens. The
    // text(65535) before them is as long as an empty history can take, since 65534 is the last
    // index that may be written.
    for (unsigned i = 0; i < 16; ++i) packets.push_back(i % 5 == 4 ? test::random_bytes(900, i) : test::screen_like(9000, i));

    BulkContext ctx;
    test::NcrushEncoder enc;
    int at_front = 0, flushed = 0;
    for (std::size_t p = 0; p < packets.size(); ++p) {
        std::uint8_t flags;
        Bytes packet = enc.compress(packets[p], flags);
        at_front += (flags & 0x40) != 0;
        flushed += (flags & 0x80) != 0;
        ASSERT_EQ(as_bytes(bulk::decompress(ctx, packet, flags)), packets[p]) << "packet " << p;
    }
    // These bounds guard the test itself: a change to the data or the encoder could leave the
    // round trips passing without the front moves, flushes, far matches and cache hits they are
    // meant to cover.
    EXPECT_GE(at_front, 2);
    EXPECT_GE(flushed, 3);
    EXPECT_GT(enc.used.max_distance, 60000u);
    EXPECT_GT(enc.used.max_length, 16000u);
    EXPECT_GT(enc.used.cache_hits, 100u);
}

// The level-1 history is allocated on first use: unwritten history still reads
// as zeros, with and without a flush on that first packet.
TEST(Xcrush, a_fresh_history_reads_as_zeros) {
    // One match of 4 bytes from history offset 16 at output offset 0, then 'z'.
    const Bytes packet = bytes({0x01, 0x00, 0x01, 0x00, 4, 0, 0, 0, 16, 0, 0, 0, 'z'});
    // Neither value has 0x20, and the packet is decoded all the same: its own first two bytes say
    // how level 1 and level 2 are coded. After them come a 16-bit match count and, for each match,
    // a 16-bit length, a 16-bit output offset and a 32-bit history offset, all little-endian.
    for (std::uint8_t flags : {std::uint8_t(0x03), std::uint8_t(0x83)}) {
        SCOPED_TRACE(int(flags));
        XcrushContext ctx;
        EXPECT_EQ(as_bytes(xcrush::decompress(ctx, packet, flags)), bytes({0, 0, 0, 0, 'z'}));
        EXPECT_EQ(ctx.history.size(), XcrushContext::kHistory);
    }
}

TEST(Xcrush, level_one_records_and_limits) {
    XcrushContext ctx;
    EXPECT_RDP_ERROR(xcrush::decompress(ctx, bytes({0x01}), 0x23), RdpError::Underrun, "xcrush packet too short: 1");
    EXPECT_RDP_ERROR(xcrush::decompress(ctx, bytes({0x01, 0x00, 0x05}), 0x23), RdpError::Underrun,
                     "xcrush match count field underrun: 1");
    EXPECT_RDP_ERROR(xcrush::decompress(ctx, bytes({0x01, 0x00}), 0x23), RdpError::Underrun,
                     "xcrush level-1 data is empty");
    EXPECT_RDP_ERROR(xcrush::decompress(ctx, bytes({0x08, 0x00, 1}), 0x23), RdpError::Protocol,
                     "xcrush unexpected level-1 compression flags: 0x08");
    // Match count 0: everything after it is a trailing literal.
    EXPECT_EQ(as_bytes(xcrush::decompress(ctx, bytes({0x01, 0x00, 0x00, 0x00, 'a', 'b', 'c', 'd'}), 0x23)),
              bytes({'a', 'b', 'c', 'd'}));
    // Two literals then a match of 6 from history offset 0 (overlapping, repeats "abcd").
    Bytes rec = bytes({0x01, 0x00, 0x01, 0x00, 6, 0, 2, 0, 0, 0, 0, 0, 'x', 'y', 'z'});
    // The earlier "abcd" fills history 0 to 3 and this packet puts x and y at 4 and 5. The match
    // therefore reads a, b, c, d and then x, y, and z is the trailing literal. The history offset
    // goes from 4 to 13, the value in a message below.
    EXPECT_EQ(as_bytes(xcrush::decompress(ctx, rec, 0x23)), bytes({'x', 'y', 'a', 'b', 'c', 'd', 'x', 'y', 'z'}));
    // Two matches need 2 + 2 * 8 = 18 bytes, counting the count field; after the two flag bytes
    // only 4 are there.
    EXPECT_RDP_ERROR(xcrush::decompress(ctx, bytes({0x01, 0x00, 0x02, 0x00, 1, 0}), 0x23), RdpError::Underrun,
                     "xcrush match details underrun: need 18 have 4");
    Bytes past = bytes({0x01, 0x00, 0x01, 0x00, 4, 0, 0, 0, 0x80, 0x84, 0x1E, 0x00});  // history 2,000,000
    // A start of exactly 2,000,000 passes the check on the offset and fails in the check on the
    // copy; 2,000,001, in the next packet, already fails the first one.
    EXPECT_RDP_ERROR(xcrush::decompress(ctx, past, 0x23), RdpError::Protocol,
                     "xcrush match copy out of bounds: offset=13 history=2000000 length=4");
    Bytes beyond = bytes({0x01, 0x00, 0x01, 0x00, 4, 0, 0, 0, 0x81, 0x84, 0x1E, 0x00});
    EXPECT_RDP_ERROR(xcrush::decompress(ctx, beyond, 0x23), RdpError::Protocol,
                     "xcrush match out of bounds: length=4 history=2000001");
    // The first match sits at output offset 5 and is 3 long, so the output has reached 8 when the
    // second one asks for 4. The five q bytes added next are the literals that must fill the gap
    // before the first match.
    Bytes back = bytes({0x01, 0x00, 0x02, 0x00, 3, 0, 5, 0, 0, 0, 0, 0, 3, 0, 4, 0, 0, 0, 0, 0});
    back.resize(back.size() + 5, 'q');
    EXPECT_RDP_ERROR(xcrush::decompress(ctx, back, 0x23), RdpError::Protocol,
                     "xcrush match output offset moved backwards: 4 < 8");

    // A literal may end at 1,999,999 but not at 2,000,000.
    XcrushContext edge;
    // Level-1 flag 0x02 means literals only, but they still go into the history and so obey its
    // bound. The offset is set again below because the accepted packet has moved it.
    edge.history_offset = 1999999 - 3;
    EXPECT_EQ(as_bytes(xcrush::decompress(edge, bytes({0x02, 0x00, 1, 2, 3}), 0x03)).size(), 3u);
    edge.history_offset = 1999999 - 3;
    EXPECT_RDP_ERROR(xcrush::decompress(edge, bytes({0x02, 0x00, 1, 2, 3, 4}), 0x03), RdpError::Protocol,
                     "xcrush trailing literal out of bounds: offset=1999996 length=4");

    // Level 2 over MPPC; a level-2 flush acts only when level 2 is compressed.
    XcrushContext two;
    // A marker byte and a non-zero offset, so that a flush of the level-2 history could not go
    // unnoticed.
    two.mppc.history[0] = 0x77;
    two.mppc.history_offset = 1;
    BitWriter w;
    test::mppc_literal(w, 'm');
    Bytes inner = w.take();
    // The second byte is handed to level 2 as MPPC flags: 0x21 is compressed data in the 64K mode.
    Bytes packet = bytes({0x02, 0x21});
    packet.insert(packet.end(), inner.begin(), inner.end());
    EXPECT_EQ(as_bytes(xcrush::decompress(two, packet, 0x03)), bytes({'m'}));
    EXPECT_EQ(two.mppc.history_offset, 2u);
    EXPECT_EQ(as_bytes(xcrush::decompress(two, bytes({0x02, 0x81, 'p'}), 0x03)), bytes({'p'}));  // 0x81: not compressed
    // mppc::decompress would rewind and clear on 0x81, as the MPPC test shows. Here the level-2
    // state must survive, or later packets would be decoded against the wrong history.
    EXPECT_EQ(two.mppc.history_offset, 2u);
    EXPECT_EQ(two.mppc.history[0], 0x77);
}

TEST(Xcrush, round_trips_over_packets_sharing_both_histories) {
    BulkContext ctx;
    test::XcrushEncoder enc;
    std::size_t in_total = 0, wire_total = 0;
    for (unsigned p = 0; p < 30; ++p) {
        // Only three different screens are used, so from the fourth packet on, the screens repeat
        // earlier ones and level 1 can match them.
        Bytes data = p % 5 == 4 ? test::random_bytes(2000, p) : test::screen_like(16000, p % 3);
        std::uint8_t flags;
        Bytes packet = enc.compress(data, flags);
        in_total += data.size();
        wire_total += packet.size();
        auto out = bulk::decompress(ctx, packet, flags);
        ASSERT_EQ(as_bytes(out), data) << "packet " << p;
    }
    // The data comes to 396,000 bytes, so the packets must stay below 99,000 in total.
    EXPECT_LT(wire_total * 4, in_total);  // the packets really carry matches
}

TEST(Zgfx, framing_and_segment_edges) {
    ZgfxContext ctx;
    EXPECT_EQ(zgfx::decompress(ctx, bytes({0xE0, 0x04, 0x61, 0x62, 0x63})), bytes({0x61, 0x62, 0x63}));
    // Uncompressed data enters the history as well, since later matches may refer to it.
    EXPECT_EQ(ctx.position(), 3u);
    EXPECT_TRUE(zgfx::decompress(ctx, bytes({0xE1, 0, 0, 0, 0, 0, 0})).empty());

    struct Bad {
        Bytes in;
        RdpError kind;
        std::string msg;
    };
    // One segment of 4 bytes, its header and "abc", so 3 bytes come out against a declared total
    // of 5; `over` is the same with a total of 2.
    Bytes declared5 = bytes({0xE1, 0x01, 0x00, 0x05, 0, 0, 0, 0x04, 0, 0, 0, 0x04, 'a', 'b', 'c'});
    Bytes over = bytes({0xE1, 0x01, 0x00, 0x02, 0, 0, 0, 0x04, 0, 0, 0, 0x04, 'a', 'b', 'c'});
    // For 264: 0x84 followed by a 0 bit reads as 100001000, nine bits that match no prefix. The
    // last byte of a compressed segment is its count of padding bits, so with only 0x84 before it
    // the ninth bit does not exist.
    const Bad bad[] = {
        {Bytes{}, RdpError::Underrun, "need 1 bytes, have 0"},
        {bytes({0xE0}), RdpError::Protocol, "zgfx segment too short: 0"},
        {bytes({0xE0, 0x04}), RdpError::Protocol, "zgfx segment too short: 1"},
        {bytes({0xE2}), RdpError::Protocol, "unknown zgfx descriptor: 0xe2"},
        {bytes({0xE1, 0x01}), RdpError::Underrun, "need 2 bytes, have 1"},
        {bytes({0xE1, 0x01, 0x00, 0x05}), RdpError::Underrun, "need 4 bytes, have 1"},
        {declared5, RdpError::Protocol, "zgfx total segment length mismatch: 3 != 5"},
        {over, RdpError::Protocol, "zgfx total segment length exceeds declared size: 3 > 2"},
        {bytes({0xE1, 0x01, 0x00, 0, 0, 0, 0, 0x09, 0, 0, 0, 0x04}), RdpError::Underrun, "need 9 bytes, have 1"},
        // 4 GiB over 65,535 segments: refused from the header.
        {bytes({0xE1, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), RdpError::Protocol,
         "zgfx declared size exceeds limit: 4294967295"},
        {bytes({0xE0, 0x24, 0x00, 9}), RdpError::Protocol, "zgfx invalid padding bit count: 9 > 8"},
        {bytes({0xE0, 0x24, 0x84, 0x00, 0}), RdpError::Protocol, "zgfx unknown prefix code: 264"},
        {bytes({0xE0, 0x24, 0x84, 0}), RdpError::Protocol, "zgfx bit stream exhausted"},  // 9th bit missing
    };
    for (const auto& b : bad) EXPECT_RDP_ERROR(zgfx::decompress(ctx, b.in), b.kind, b.msg);

    // Padding equal to the bit count: empty output.
    EXPECT_TRUE(zgfx::decompress(ctx, bytes({0xE0, 0x24, 0xAB, 8})).empty());

    // 0x78, then distance 1 length 10.
    BitWriter w;
    test::zgfx_literal(w, 0x78);
    test::zgfx_match(w, 1, 10);
    Bytes seg = test::zgfx_segment(w);
    // zgfx_segment returns a bare segment; the 0xE0 descriptor for a single one has to be put in
    // front.
    seg.insert(seg.begin(), 0xE0);
    EXPECT_EQ(zgfx::decompress(ctx, seg), Bytes(11, 0x78));

    // Sixteen 1 bits in a match length.
    BitWriter l;
    test::zgfx_literal(l, 1);
    l.put(0b10001, 5);
    l.put(1, 5);
    // The first 1 bit gives a base length of 4 and each further one doubles it: 4 * 2^15 = 131072.
    // The zeros that follow end the prefix and add nothing to the length.
    for (int i = 0; i < 16; ++i) l.bit(1);
    l.put(0, 20);
    Bytes longlen = test::zgfx_segment(l);
    longlen.insert(longlen.begin(), 0xE0);
    EXPECT_RDP_ERROR(zgfx::decompress(ctx, longlen), RdpError::Protocol, "zgfx match length out of range: 131072");

    // Distances beyond the ring and outputs beyond a segment.
    auto segment_of = [](auto write) {
        BitWriter b;
        write(b);
        Bytes seg = test::zgfx_segment(b);
        seg.insert(seg.begin(), 0xE0);
        return seg;
    };
    EXPECT_RDP_ERROR(zgfx::decompress(ctx, segment_of([](BitWriter& b) { test::zgfx_match(b, 3000000, 3); })),
                     RdpError::Protocol, "zgfx match distance exceeds history buffer: 3000000");
    // A segment may produce 65,536 bytes, and each kind of token checks this: 65535 + 3 for a
    // match, 65536 + 1 for a literal and 65535 + 2 for an unencoded run. What the matches copy
    // does not matter here.
    EXPECT_RDP_ERROR(zgfx::decompress(ctx, segment_of([](BitWriter& b) {
                         test::zgfx_match(b, 1, 65535);
                         test::zgfx_match(b, 1, 3);
                     })),
                     RdpError::Protocol, "zgfx match length exceeds segment limit");
    EXPECT_RDP_ERROR(zgfx::decompress(ctx, segment_of([](BitWriter& b) {
                         test::zgfx_match(b, 1, 65536);
                         test::zgfx_literal(b, 7);
                     })),
                     RdpError::Protocol, "zgfx decompressed output exceeds segment limit");
    EXPECT_RDP_ERROR(zgfx::decompress(ctx, segment_of([](BitWriter& b) {
                         test::zgfx_match(b, 1, 65535);
                         test::zgfx_raw(b, bytes({1, 2}));
                     })),
                     RdpError::Protocol, "zgfx literal data exceeds segment limit");

    // Uncompressed segments: 65,536 data bytes pass, one more fails.
    Bytes big(65537, 0x11);
    // Descriptor and header take two of the 65,537 bytes, so the first call carries 65,535 bytes
    // of data and each push_back adds one.
    big[0] = 0xE0;
    big[1] = 0x04;
    EXPECT_EQ(zgfx::decompress(ctx, big).size(), 65535u);
    big.push_back(0x11);
    EXPECT_EQ(zgfx::decompress(ctx, big).size(), 65536u);
    big.push_back(0x11);
    EXPECT_RDP_ERROR(zgfx::decompress(ctx, big), RdpError::Protocol, "zgfx uncompressed segment too large: 65537");

    // An unencoded run and its bounds.
    BitWriter r;
    test::zgfx_raw(r, bytes({5, 6, 7}));
    Bytes raw = test::zgfx_segment(r);
    raw.insert(raw.begin(), 0xE0);
    EXPECT_EQ(zgfx::decompress(ctx, raw), bytes({5, 6, 7}));
    BitWriter r2;
    r2.put(0b10001, 5);
    // Distance 0 introduces an unencoded run: a 15-bit length, then raw bytes from the next byte
    // boundary. 40 bytes are announced and one is present.
    r2.put(0, 5);
    r2.put(40, 15);
    r2.align();
    r2.byte_aligned(1);
    Bytes cut = test::zgfx_segment(r2);
    cut.insert(cut.begin(), 0xE0);
    EXPECT_RDP_ERROR(zgfx::decompress(ctx, cut), RdpError::Protocol, "zgfx literal data exceeds remaining bits");
}

TEST(Zgfx, matches_across_the_ring_wrap_and_messages) {
    ZgfxContext ctx;
    // Fill up to 5 bytes before the end of the ring.
    Bytes chunk(65536, 0);
    std::size_t left = ZgfxContext::kHistory - 5;
    std::uint8_t v = 0;
    while (left) {
        // No segment may carry more than 65,536 bytes, so the fill goes in pieces.
        std::size_t n = std::min<std::size_t>(left, 65536);
        Bytes seg = {0xE0, 0x04};
        for (std::size_t i = 0; i < n; ++i) seg.push_back(v++);
        zgfx::decompress(ctx, seg);
        left -= n;
    }
    Bytes tail5 = bytes({0xE0, 0x04, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xB1, 0xB2});
    zgfx::decompress(ctx, tail5);  // wraps: A1..A5 end the ring, B1 B2 start it
    EXPECT_EQ(ctx.position(), 2u);
    BitWriter w;
    // Distance 7 from position 2 leads back to 5 bytes before the end of the ring, so both the
    // write above and this read cross the wrap.
    test::zgfx_match(w, 7, 7);
    Bytes seg = test::zgfx_segment(w);
    seg.insert(seg.begin(), 0xE0);
    EXPECT_EQ(zgfx::decompress(ctx, seg), bytes({0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xB1, 0xB2}));

    // Round trips over messages that refer back to earlier ones; the two
    // streams of a session keep separate contexts.
    ZgfxContext gfx, dvc;
    test::ZgfxEncoder enc;
    for (unsigned m = 0; m < 12; ++m) {
        Bytes data = m % 4 == 3 ? test::random_bytes(3000, m) : test::screen_like(20000 + 1000 * m, m / 3);
        Bytes msg = enc.compress_segment(data);
        msg.insert(msg.begin(), 0xE0);
        ASSERT_EQ(zgfx::decompress(gfx, msg), data) << m;
    }
    Bytes first = test::screen_like(4000, 99);
    test::ZgfxEncoder e2;
    Bytes m1 = e2.compress_segment(first);
    // Must be compressed after m1 by the same encoder, and decoded after it, since it refers to
    // m1's bytes.
    Bytes m2 = e2.compress_segment(first);  // all matches into the first message
    m1.insert(m1.begin(), 0xE0);
    m2.insert(m2.begin(), 0xE0);
    EXPECT_EQ(zgfx::decompress(dvc, m1), first);
    EXPECT_EQ(zgfx::decompress(dvc, m2), first);
    EXPECT_LT(m2.size(), 100u);
    ZgfxContext other;
    // Decoding without the history raises no error, it just yields other bytes, so mixing up
    // contexts shows only in the data.
    EXPECT_NE(zgfx::decompress(other, m2), first);  // without the first message's history

    // Multipart: segments in order, the total as declared.
    Bytes a = enc.compress_segment(test::screen_like(5000, 7));
    // Both parts continue the history of `enc`, which `gfx` has followed message by message, so
    // they have to be compressed in the order in which they are sent.
    Bytes b = enc.compress_segment(test::screen_like(6000, 8));
    Bytes multi = bytes({0xE1, 0x02, 0x00});
    std::uint32_t total = 11000;
    // Low byte first: 11000 is 0x2AF8 and goes out as F8 2A 00 00. Each part below gets its size
    // in the same form and no descriptor of its own.
    for (int s = 0; s < 4; ++s) multi.push_back(std::uint8_t(total >> (8 * s)));
    for (const Bytes* part : {&a, &b}) {
        for (int s = 0; s < 4; ++s) multi.push_back(std::uint8_t(part->size() >> (8 * s)));
        multi.insert(multi.end(), part->begin(), part->end());
    }
    Bytes want = test::screen_like(5000, 7);
    Bytes second = test::screen_like(6000, 8);
    want.insert(want.end(), second.begin(), second.end());
    EXPECT_EQ(zgfx::decompress(gfx, multi), want);
}

}  // namespace
}  // namespace velmora::rdp
