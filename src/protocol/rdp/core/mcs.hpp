// MCS (T.125) PDUs of the connection sequence and of every later slow-path
// PDU: BER connect initial/response, PER domain PDUs.
#pragma once

#include <array>

#include "protocol/rdp/core/cursor.hpp"

namespace velmora::rdp {

struct DomainParameters {
    std::uint32_t max_channel_ids, max_user_ids, max_token_ids, num_priorities, min_throughput, max_height,
        max_mu_size, protocol_version;
    Bytes encode() const;
};

struct SendDataIndication {
    std::uint16_t channel_id = 0;
    Bytes data;
};

Bytes wrap_x224_data(ByteView pdu);
Bytes build_connect_initial(ByteView gcc_data);
Bytes parse_connect_response(ByteView payload);
Bytes build_erect_domain_request();
Bytes build_attach_user_request();
std::uint16_t parse_attach_user_confirm(ByteView payload);
Bytes build_channel_join_request(std::uint16_t user_id, std::uint16_t channel_id);
std::uint16_t parse_channel_join_confirm(ByteView payload);
Bytes build_send_data_request(std::uint16_t user_id, std::uint16_t channel_id, ByteView data);
SendDataIndication parse_send_data_indication(ByteView payload);

}  // namespace velmora::rdp
