// The viewer's controls on a running session: input, window size, visibility,
// focus area, frame acknowledgements and prompt answers. Each works on the
// parts of the session it needs, so the session object stays a thin caller.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/model/ws/req_payload.hpp"
#include "protocol/rdp/core/cursor.hpp"
#include "protocol/rdp/core/transport.hpp"
#include "remote/rdp/rdp_state.hpp"

namespace velmora::rdp {

struct SessionWriter;

inline constexpr std::string_view kDisplayControlChannel = "Microsoft::Windows::RDS::DisplayControl";

// Every run of consecutive absolute moves becomes its last move.
std::vector<RdpInput> fold_move_events(const std::vector<RdpInput>& events);
// Fast-path form when the server takes fast-path input (0x0008 or 0x0020),
// slow-path otherwise; the builders' refusals are thrown unchanged.
Bytes encode_input(const RdpInput& event, std::uint16_t input_flags);
// How many keys, characters, buttons and wheel turns a batch holds, for the
// log ("key=2 char=5"), never which; nothing when the batch holds only moves
// and lock states.
std::optional<std::string> describe_input(const std::vector<RdpInput>& events);

// What a control needs of a running session.
struct ControlLink {
    std::shared_ptr<SharedRdpState> state;
    std::shared_ptr<SessionWriter> writer;
    bool follow_window_size = false;
};

// Folds, encodes and writes one batch; one refused event sends nothing.
Task<void> send_input(const ControlLink& link, const std::vector<RdpInput>& events);
// A monitor layout when the desktop follows the window, else one Refresh
// Rect. The layout waits, replaced by any asked after it, while the server
// applies the one before it and until it announces display control.
Task<void> send_window_size(const ControlLink& link, const WindowSize& size);
// The layout that waits, when nothing holds it back any more.
Task<void> send_next_layout(const ControlLink& link);
Task<void> send_refresh(const ControlLink& link);
Task<void> send_suppress_output(const ControlLink& link, bool visible);

// Stores the area (checked) or clears it; a bad rectangle leaves the old one.
void set_focus(FocusRegion& focus, const std::optional<RdpFocus>& area);

// Records one acknowledged frame; gives the new signal bars when they changed.
std::optional<std::uint8_t> acknowledge_frame(FrameStats& stats, std::uint64_t stamp, std::uint64_t now_ms);
std::uint64_t unix_now_ms();

}  // namespace velmora::rdp
