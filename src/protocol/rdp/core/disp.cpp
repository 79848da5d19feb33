/*
 * Parses the server's display limits and builds the monitor layout message that asks for a new
 * arrangement. Both messages start with a 32-bit type and a 32-bit length. The two functions share
 * no state, so holding a layout against the parsed limits is up to the caller.
 */
#include "protocol/rdp/core/disp.hpp"

#include <limits>

namespace velmora::rdp::disp {

namespace {
constexpr std::uint32_t CAPS_PDU = 5;
constexpr std::uint32_t MONITOR_LAYOUT_PDU = 2;
// Ten 32-bit fields per monitor; must match the writes in the loop below.
constexpr std::uint32_t LAYOUT_SIZE = 40;
constexpr std::uint32_t MIN_SIDE = 200, MAX_SIDE = 8192;
}  // namespace

DisplayCaps parse_caps(ByteView message) {
    ReadCursor r(message);
    const std::uint32_t type = r.read_u32_le();
    const std::uint32_t length = r.read_u32_le();
    if (length < 8) fail(RdpError::Protocol, "disp header too short: {}", length);
    if (type != CAPS_PDU) fail(RdpError::Unsupported, "disp pdu type {} not implemented", type);
    DisplayCaps caps;
    caps.max_monitors = r.read_u32_le();
    ReadCursor factors(r.read_slice(8));
    // Read in its own statement because the operands of a product have no fixed evaluation order.
    // The 64-bit type keeps the product from overflowing.
    const std::uint64_t a = factors.read_u32_le();
    caps.max_monitor_area = a * factors.read_u32_le();
    return caps;
}

Bytes build_monitor_layout(const std::vector<Monitor>& monitors) {
    if (monitors.empty()) fail(RdpError::Protocol, "disp monitor list is empty");
    if (monitors.size() > std::numeric_limits<std::uint32_t>::max())
        fail(RdpError::Encoding, "disp too many monitors: {}", monitors.size());
    const auto count = std::uint32_t(monitors.size());
    auto w = WriteCursor::with_capacity(16 + std::size_t(LAYOUT_SIZE) * count);
    w.write_u32_le(MONITOR_LAYOUT_PDU);
    // The length includes the 16 header bytes: two monitors give 96.
    w.write_u32_le(std::uint32_t(16 + std::uint64_t(LAYOUT_SIZE) * count));
    w.write_u32_le(LAYOUT_SIZE);
    w.write_u32_le(count);
    for (const auto& m : monitors) {
        // Odd widths are rounded down before the range check, so 201 is sent as 200 and 8193
        // passes as 8192. The height is checked and sent unchanged.
        const std::uint32_t width = m.width & ~1u;
        if (width < MIN_SIDE || width > MAX_SIDE) fail(RdpError::Protocol, "disp monitor {} out of range: {}", "width", width);
        if (m.height < MIN_SIDE || m.height > MAX_SIDE)
            fail(RdpError::Protocol, "disp monitor {} out of range: {}", "height", m.height);
        w.write_u32_le(m.is_primary ? 1 : 0);
        // Positions left of or above the origin go out as two's complement.
        w.write_u32_le(std::uint32_t(m.left));
        w.write_u32_le(std::uint32_t(m.top));
        w.write_u32_le(width);
        w.write_u32_le(m.height);
        w.write_u32_le(m.physical_width);
        w.write_u32_le(m.physical_height);
        w.write_u32_le(m.orientation);
        w.write_u32_le(m.desktop_scale_factor);
        w.write_u32_le(m.device_scale_factor);
    }
    return w.take();
}

}  // namespace velmora::rdp::disp
