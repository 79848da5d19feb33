// Every parser of the RDP wire core on hostile bytes: the first byte picks
// the parser. Only RdpProtocolError may leave a parser; anything else (or a
// sanitizer report) is a finding.
#include <cstdint>
#include <cstdlib>

#include "protocol/rdp/core/asn1.hpp"
#include "protocol/rdp/core/channel.hpp"
#include "protocol/rdp/core/gcc.hpp"
#include "protocol/rdp/core/mcs.hpp"
#include "protocol/rdp/core/x224.hpp"
#include "protocol/rdp/crypto/certificate.hpp"

using namespace velmora::rdp;

namespace {

// Splits the input into records of a channel byte, a little-endian u16 length and the chunk. The
// bytes 02 05 00 mean channel 1006 and five bytes, or fewer if the input ends first. Each round
// uses at least three bytes, so the loop ends.
void reassemble_all(ByteView data) {
    auto table = ChannelTable::create({1004, 1005, 1006, 1007});
    ReadCursor r(data);
    while (r.remaining() >= 3) {
        std::uint16_t id = std::uint16_t(1004 + (r.read_u8() & 3));
        std::uint16_t len = r.read_u16_le();
        ByteView pdu = r.read_slice(std::min<std::size_t>(len, r.remaining()));
        // Caught for each record, so a bad chunk does not stop the run and later chunks meet the
        // table as earlier ones left it.
        try {
            auto chunk = channel::parse_chunk(pdu);
            table.reassemble(id, chunk);
        } catch (const RdpProtocolError&) {
        }
    }
}

// Visits sibling elements in a loop and nested ones by recursion. Bit 0x20 marks a constructed
// element: a SEQUENCE (0x30) is entered, an INTEGER (0x02) is not. The depth limit bounds the
// stack on deeply nested input, and content below it is left unread.
void walk_der(ByteView data, int depth) {
    der::DerReader r(data);
    while (r.remaining()) {
        auto e = r.next_element();
        if (depth < 8 && (e.tag & 0x20)) walk_der(e.content, depth + 1);
    }
}

void run(std::uint8_t which, ByteView data) {
    ReadCursor r(data);
    switch (which % 14) {
    case 0: parse_connection_confirm(data); break;
    case 1: parse_connect_response(data); break;
    case 2: parse_attach_user_confirm(data); break;
    case 3: parse_channel_join_confirm(data); break;
    case 4: parse_send_data_indication(data); break;
    case 5: gcc::parse_conference_create_response(data); break;
    case 6: gcc::parse_server_data_blocks(data); break;
    case 7: certificate::parse_server_certificate(data); break;
    case 8: certificate::extract_public_key_pkcs1(data); break;
    case 9: reassemble_all(data); break;
    case 10: walk_der(data, 0); break;
    case 11: {
        static constexpr std::uint8_t id[] = {0x7F, 0x66};
        ber::BerReader(data).read_identified(id);
        break;
    }
    case 12:
        // The five reads share one cursor, so each starts where the one before stopped, and one
        // that throws keeps the rest from running.
        per::read_length(r);
        per::read_integer(r);
        per::read_integer16(r, 1001);
        per::read_octet_string(r, 4);
        per::read_object_identifier(r, per::ObjectId{0, 0, 20, 124, 0, 1});
        break;
    case 13: {
        // A certificate that parsed gets its key used as the client would.
        auto key = certificate::parse_server_certificate(data);
        // The size limits bound the cost of the exponentiation: the modulus may have at most 512
        // bytes (4096 bits) and the exponent 8. The message is cut to the modulus length when that
        // is under 32 bytes.
        if (key.modulus.size() <= 512 && key.exponent.size() <= 8) {
            std::uint8_t random[32] = {1};
            rsa::public_encrypt(ByteView(random, std::min<std::size_t>(32, key.modulus.size())), key.modulus,
                                key.exponent);
        }
        break;
    }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    try {
        run(data[0], ByteView(data + 1, size - 1));
    } catch (const RdpProtocolError&) {
    }
    return 0;
}
