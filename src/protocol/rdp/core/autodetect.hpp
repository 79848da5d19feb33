// The message channel: auto-detect requests (RTT, bandwidth), heartbeats and
// multitransport offers, which the client always declines.
#pragma once

#include <chrono>
#include <optional>

#include "protocol/rdp/core/cursor.hpp"

namespace velmora::rdp {

struct AutoDetectState {
    std::optional<std::chrono::steady_clock::time_point> started_at;
    std::uint32_t byte_count = 0;
};

namespace autodetect {

using Clock = std::chrono::steady_clock;

// The reply to send back on the message channel, if any.
std::optional<Bytes> process(AutoDetectState& state, ByteView data, Clock::time_point now = Clock::now());
Bytes build_rtt_response(std::uint16_t sequence);
Bytes build_bandwidth_results(AutoDetectState& state, std::uint16_t sequence, std::uint16_t response_type,
                              Clock::time_point now);
std::uint16_t read_measure_payload(ReadCursor& r);
void expect_header_length(std::uint8_t expected, std::uint8_t actual);
Bytes handle_multitransport_request(ReadCursor& r);

}  // namespace autodetect

}  // namespace velmora::rdp
