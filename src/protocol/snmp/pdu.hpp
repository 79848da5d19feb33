// SNMP v1/v2c messages: the PDU record and its encoder and decoder.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/snmp/ber.hpp"
#include "protocol/snmp/value.hpp"

namespace velmora::snmp {

enum class PduType : std::uint8_t { Get = 0, GetNext = 1, Response = 2, GetBulk = 3 };

// 0xA0, 0xA1, 0xA2 or 0xA5.
std::uint8_t pdu_tag(PduType type) noexcept;

struct Pdu {
    PduType pdu_type = PduType::Get;
    std::int32_t request_id = 0;
    std::int32_t error_status = 0;  // non-repeaters in GetBulk
    std::int32_t error_index = 0;   // max-repetitions in GetBulk
    std::vector<VarBind> varbinds;
};

struct Message {
    std::int64_t version = 0;
    std::string community;  // invalid UTF-8 replaced by U+FFFD
    Pdu pdu;
};

std::vector<std::uint8_t> encode_message(std::int64_t version, std::string_view community, const Pdu& pdu);
// Throws SnmpError (Decode) on malformed bytes; trailing octets are ignored.
Message decode_message(ByteView datagram);
SnmpValue read_value(std::uint8_t tag, ByteView content);

}  // namespace velmora::snmp
