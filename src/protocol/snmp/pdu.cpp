#include "protocol/snmp/pdu.hpp"

#include <fmt/format.h>

#include "core/utf8_util.hpp"
#include "protocol/snmp/error.hpp"

namespace velmora::snmp {

namespace {

ByteView view(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

std::string text(ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

void write_value(BerWriter& w, const SnmpValue& v) {
    switch (v.kind) {
    case SnmpKind::Integer: w.write_integer(v.integer); return;
    case SnmpKind::OctetString: w.write_tlv(0x04, view(v.bytes)); return;
    case SnmpKind::Null: w.write_tlv(0x05, {}); return;
    case SnmpKind::ObjectIdentifier: w.write_oid(v.oid); return;
    case SnmpKind::IpAddress: w.write_tlv(0x40, view(v.bytes)); return;
    case SnmpKind::Counter32: w.write_unsigned(0x41, v.unsigned_value); return;
    case SnmpKind::Gauge32: w.write_unsigned(0x42, v.unsigned_value); return;
    case SnmpKind::TimeTicks: w.write_unsigned(0x43, v.unsigned_value); return;
    case SnmpKind::Opaque: w.write_tlv(0x44, view(v.bytes)); return;
    case SnmpKind::Counter64: w.write_unsigned(0x46, v.unsigned_value); return;
    case SnmpKind::NoSuchObject: w.write_tlv(0x80, {}); return;
    case SnmpKind::NoSuchInstance: w.write_tlv(0x81, {}); return;
    case SnmpKind::EndOfMibView: w.write_tlv(0x82, {}); return;
    }
}

}  // namespace

std::uint8_t pdu_tag(PduType type) noexcept {
    switch (type) {
    case PduType::Get: return 0xA0;
    case PduType::GetNext: return 0xA1;
    case PduType::Response: return 0xA2;
    case PduType::GetBulk: return 0xA5;
    }
    return 0xA0;
}

std::vector<std::uint8_t> encode_message(std::int64_t version, std::string_view community, const Pdu& pdu) {
    BerWriter list;
    for (const VarBind& vb : pdu.varbinds) {
        BerWriter one;
        one.write_oid(vb.oid);
        write_value(one, vb.value);
        list.write_tlv(0x30, one.bytes());
    }
    BerWriter body;
    body.write_integer(pdu.request_id);
    body.write_integer(pdu.error_status);
    body.write_integer(pdu.error_index);
    body.write_tlv(0x30, list.bytes());

    BerWriter msg;
    msg.write_integer(version);
    msg.write_tlv(0x04, view(community));
    msg.write_tlv(pdu_tag(pdu.pdu_type), body.bytes());
    BerWriter out;
    out.write_tlv(0x30, msg.bytes());
    return out.take();
}

Message decode_message(ByteView datagram) {
    BerReader outer(datagram);
    BerReader msg(outer.expect_tlv(0x30));
    Message m;
    m.version = msg.read_integer();
    m.community = utf8_util::to_lossy(text(msg.expect_tlv(0x04)));
    Tlv pdu_tlv = msg.read_tlv();
    switch (pdu_tlv.tag) {
    case 0xA0: m.pdu.pdu_type = PduType::Get; break;
    case 0xA1: m.pdu.pdu_type = PduType::GetNext; break;
    case 0xA2: m.pdu.pdu_type = PduType::Response; break;
    case 0xA5: m.pdu.pdu_type = PduType::GetBulk; break;
    default: throw SnmpError::decode(fmt::format("unknown PDU tag: 0x{:02X}", pdu_tlv.tag));
    }
    BerReader pdu(pdu_tlv.content);
    // The three header integers keep their low-order 32 bits.
    m.pdu.request_id = static_cast<std::int32_t>(static_cast<std::uint32_t>(pdu.read_integer()));
    m.pdu.error_status = static_cast<std::int32_t>(static_cast<std::uint32_t>(pdu.read_integer()));
    m.pdu.error_index = static_cast<std::int32_t>(static_cast<std::uint32_t>(pdu.read_integer()));
    BerReader list(pdu.expect_tlv(0x30));
    while (!list.empty()) {
        BerReader binding(list.expect_tlv(0x30));
        VarBind vb;
        vb.oid = BerReader::decode_oid(binding.expect_tlv(0x06));
        Tlv value = binding.read_tlv();
        vb.value = read_value(value.tag, value.content);
        m.pdu.varbinds.push_back(std::move(vb));
    }
    return m;
}

SnmpValue read_value(std::uint8_t tag, ByteView content) {
    switch (tag) {
    case 0x02: return SnmpValue::of_integer(integer_content(content));
    case 0x04: return SnmpValue::of_bytes(SnmpKind::OctetString, text(content));
    case 0x05: return SnmpValue::of(SnmpKind::Null);
    case 0x06: return SnmpValue::of_oid(BerReader::decode_oid(content));
    case 0x40:
        if (content.size() != 4) throw SnmpError::decode(fmt::format("invalid IpAddress length: {}", content.size()));
        return SnmpValue::of_bytes(SnmpKind::IpAddress, text(content));
    case 0x41: return SnmpValue::of_unsigned(SnmpKind::Counter32, unsigned_content(content) & 0xFFFFFFFFu);
    case 0x42: return SnmpValue::of_unsigned(SnmpKind::Gauge32, unsigned_content(content) & 0xFFFFFFFFu);
    case 0x43: return SnmpValue::of_unsigned(SnmpKind::TimeTicks, unsigned_content(content) & 0xFFFFFFFFu);
    case 0x44: return SnmpValue::of_bytes(SnmpKind::Opaque, text(content));
    case 0x46: return SnmpValue::of_unsigned(SnmpKind::Counter64, unsigned_content(content));
    case 0x80: return SnmpValue::of(SnmpKind::NoSuchObject);
    case 0x81: return SnmpValue::of(SnmpKind::NoSuchInstance);
    case 0x82: return SnmpValue::of(SnmpKind::EndOfMibView);
    default: throw SnmpError::decode(fmt::format("unknown value tag: 0x{:02X}", tag));
    }
}

}  // namespace velmora::snmp
