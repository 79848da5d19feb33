// Display control on its dynamic channel: the server's capabilities and the
// monitor layout with which the client asks for a new desktop size.
#pragma once

#include <cstdint>
#include <vector>

#include "protocol/rdp/core/cursor.hpp"
#include "protocol/rdp/core/gcc.hpp"

namespace velmora::rdp::disp {

// What a DISPLAYCONTROL_CAPS_PDU announces.
struct DisplayCaps {
    std::uint32_t max_monitors = 0;
    // MaxMonitorAreaFactorA x MaxMonitorAreaFactorB: the most pixels one
    // monitor of a layout may cover (the layout's whole area is at most that
    // many times MaxNumMonitors).
    std::uint64_t max_monitor_area = 0;
};
DisplayCaps parse_caps(ByteView message);
// DISPLAYCONTROL_MONITOR_LAYOUT_PDU; widths go down to even, nothing is clamped.
Bytes build_monitor_layout(const std::vector<Monitor>& monitors);

}  // namespace velmora::rdp::disp
