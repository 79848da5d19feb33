// libFuzzer harness of the SNMP message decoder and the OID text parser: any
// bytes must decode or fail with SnmpError, and whatever decodes must display
// and encode again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "protocol/snmp/error.hpp"
#include "protocol/snmp/pdu.hpp"

using namespace velmora::snmp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        Message m = decode_message(ByteView(data, size));
        for (const auto& vb : m.pdu.varbinds) {
            (void)vb.oid.to_string();
            (void)vb.value.to_string();
        }
        auto again = encode_message(m.version, m.community, m.pdu);
        (void)decode_message(again);
    } catch (const SnmpError&) {
    }
    try {
        (void)Oid::from_str(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const SnmpError&) {
    }
    return 0;
}
