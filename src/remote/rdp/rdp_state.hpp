// What the tasks and threads of one RDP session share: the protocol state,
// the viewer's focus rectangle and the frame acknowledgement figures.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "base/sync.hpp"
#include "protocol/rdp/channel/cliprdr.hpp"
#include "protocol/rdp/codec/region.hpp"
#include "protocol/rdp/core/channel.hpp"
#include "protocol/rdp/core/drdynvc.hpp"
#include "protocol/rdp/core/info.hpp"
#include "protocol/rdp/core/security.hpp"

namespace velmora::rdp {

struct RdpConnection;

// Written by the viewer, read by the decode thread; the generation tells the
// reader when to copy the rectangle again.
class FocusRegion {
public:
    std::atomic<std::uint64_t> generation{0};

    void set(std::optional<Rect> rect) {
        {
            std::lock_guard g(mutex_);
            rect_ = rect;
        }
        generation.fetch_add(1);
    }
    std::optional<Rect> rect() const {
        std::lock_guard g(mutex_);
        return rect_;
    }

private:
    mutable std::mutex mutex_;
    std::optional<Rect> rect_;
};

struct FrameStats {
    std::atomic<std::uint64_t> last_sent_ms{0};  // 0: nothing unacknowledged
    std::atomic<std::uint64_t> last_acked_ms{0};
    std::atomic<std::uint64_t> latency_ms{0};
    std::atomic<std::uint8_t> bars{0};
};

// One monitor layout of the desktop: sides rounded down to even.
struct DesktopLayout {
    std::uint16_t width = 0, height = 0, dpi = 0;
    bool operator==(const DesktopLayout&) const = default;
};

// The layouts the viewer asks for, one at a time: a server applies each as
// a reactivation of about a second, so while one is applied only the latest
// asked waits, and a window drag costs a few of them instead of one a size.
struct LayoutGate {
    using Clock = std::chrono::steady_clock;
    // A server that never applies a layout holds the next one this long.
    static constexpr Clock::duration kApplyLimit = std::chrono::seconds(3);

    std::optional<DesktopLayout> wanted;  // asked, not sent yet
    std::optional<DesktopLayout> sent;    // the last one sent (at first the open's)
    std::optional<Clock::time_point> applying_until;

    // The server changed its desktop: the layout sent is in place.
    void applied() { applying_until.reset(); }
    // When a layout waits behind one being applied, the time the latter is given up.
    std::optional<Clock::time_point> due() const { return wanted ? applying_until : std::nullopt; }
    // The layout to send now, taken as being applied: none while another one
    // is, and none when what waits is the one sent last and the desktop,
    // `width`x`height`, has its size.
    std::optional<DesktopLayout> take(std::uint16_t width, std::uint16_t height, Clock::time_point now);
};

// Behind a short lock that nobody holds across a wait.
struct RdpState {
    ChannelTable channels;
    std::uint32_t vc_chunk_size = CHANNEL_CHUNK_LENGTH;
    DynamicChannels dynamic_channels;
    cliprdr::ClipboardState clipboard{std::string()};
    std::unique_ptr<RdpSecurity> security;  // only while standard security encrypts
    std::optional<AutoReconnectCookie> arc_cookie;
    std::uint32_t monitor_limit = 0;  // until the server announces display control
    std::uint64_t max_desktop_area = 0;  // the pixels its one-monitor layouts may cover, as announced
    std::uint32_t share_id = 0;
    std::uint16_t user_channel_id = 0, io_channel_id = 0, message_channel_id = 0;
    std::uint16_t desktop_width = 0, desktop_height = 0;
    std::uint16_t input_flags = 0;
    std::uint8_t refresh_rect_support = 0, suppress_output_support = 0, frame_ack_enabled = 0;
    LayoutGate layouts;

    // The failure of a layout of this size beyond the area the server
    // announced, naming the size; none while it fits or nothing is announced.
    std::optional<std::string> beyond_server(std::uint32_t width, std::uint32_t height) const;

    // Takes the connection's channel table and security state.
    static RdpState from_connection(RdpConnection& conn, std::string local_clipboard_text);
};

struct SharedRdpState {
    std::mutex mutex;
    RdpState state;
    // Held from a layout's take to its write: layouts reach the server in
    // the order they were taken.
    AsyncMutex layout_order;
};

}  // namespace velmora::rdp
