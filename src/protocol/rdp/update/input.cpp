#include <algorithm>
#include "protocol/rdp/update/input.hpp"

#include "protocol/rdp/core/pdu.hpp"

namespace velmora::rdp {

namespace {

constexpr std::uint16_t PTRFLAGS_MOVE = 0x0800;
constexpr std::uint16_t PTRFLAGS_DOWN = 0x8000;
constexpr std::uint16_t PTRFLAGS_WHEEL = 0x0200;
constexpr std::uint16_t PTRFLAGS_HWHEEL = 0x0400;
constexpr std::uint16_t PTRFLAGS_WHEEL_NEGATIVE = 0x0100;

void check_scancode(std::uint16_t scancode) {
    if (scancode > 0xFF) fail(RdpError::Encoding, "scancode exceeds single-byte range: {}", scancode);
}
void require(std::uint16_t flags, std::uint16_t bit, const char* what) {
    if (!(flags & bit)) fail(RdpError::Unsupported, "server did not negotiate {}", what);
}

std::uint16_t wheel_flags(std::int16_t delta, bool horizontal, std::uint16_t input_flags) {
    std::uint16_t base = PTRFLAGS_WHEEL;
    if (horizontal) {
        require(input_flags, INPUT_FLAG_MOUSE_HWHEEL, "horizontal wheel events");
        base = PTRFLAGS_HWHEEL;
    }
    if (delta < 0) return std::uint16_t(base | PTRFLAGS_WHEEL_NEGATIVE | (std::uint16_t(delta) & 0xFF));
    return std::uint16_t(base | (std::uint16_t(delta) & 0x1FF));
}

Bytes fp_mouse(std::uint8_t header, std::uint16_t flags, std::uint16_t x, std::uint16_t y) {
    return {header, std::uint8_t(flags), std::uint8_t(flags >> 8), std::uint8_t(x), std::uint8_t(x >> 8),
            std::uint8_t(y), std::uint8_t(y >> 8)};
}

Bytes sp_event(std::uint16_t type, std::uint16_t a, std::uint16_t b, std::uint16_t c) {
    return {0, 0, 0, 0, std::uint8_t(type), std::uint8_t(type >> 8), std::uint8_t(a), std::uint8_t(a >> 8),
            std::uint8_t(b), std::uint8_t(b >> 8), std::uint8_t(c), std::uint8_t(c >> 8)};
}

std::uint8_t lock_flags(bool scroll, bool num, bool caps, bool kana) {
    return std::uint8_t((scroll ? 1 : 0) | (num ? 2 : 0) | (caps ? 4 : 0) | (kana ? 8 : 0));
}

}  // namespace

namespace input {

std::pair<bool, std::uint16_t> pointer_button(std::uint8_t button, bool pressed, std::uint16_t input_flags) {
    const std::uint16_t down = pressed ? PTRFLAGS_DOWN : 0;
    switch (button) {
    case 0: return {false, std::uint16_t(0x1000 | down)};
    case 1: return {false, std::uint16_t(0x2000 | down)};
    case 2: return {false, std::uint16_t(0x4000 | down)};
    case 3:
    case 4:
        require(input_flags, INPUT_FLAG_MOUSEX, "extended mouse events");
        return {true, std::uint16_t((button == 3 ? 0x0001 : 0x0002) | down)};
    default: fail(RdpError::Protocol, "unknown mouse button: {}", button);
    }
}

Bytes scancode_event(std::uint16_t scancode, bool pressed, bool extended) {
    check_scancode(scancode);
    return {std::uint8_t((pressed ? 0 : 0x01) | (extended ? 0x02 : 0)), std::uint8_t(scancode)};
}

Bytes unicode_event(std::uint16_t code_unit, bool pressed, std::uint16_t input_flags) {
    require(input_flags, INPUT_FLAG_UNICODE, "unicode input");
    return {std::uint8_t(pressed ? 0x80 : 0x81), std::uint8_t(code_unit), std::uint8_t(code_unit >> 8)};
}

Bytes button_event(std::uint8_t button, bool pressed, std::uint16_t x, std::uint16_t y, std::uint16_t input_flags) {
    auto [extended, flags] = pointer_button(button, pressed, input_flags);
    return fp_mouse(extended ? 0x40 : 0x20, flags, x, y);
}

Bytes move_event(std::uint16_t x, std::uint16_t y) { return fp_mouse(0x20, PTRFLAGS_MOVE, x, y); }

Bytes move_relative_event(std::int16_t dx, std::int16_t dy, std::uint16_t input_flags) {
    require(input_flags, INPUT_FLAG_MOUSE_RELATIVE, "relative mouse events");
    return fp_mouse(0xA0, PTRFLAGS_MOVE, std::uint16_t(dx), std::uint16_t(dy));
}

Bytes wheel_event(std::int16_t delta, bool horizontal, std::uint16_t x, std::uint16_t y, std::uint16_t input_flags) {
    return fp_mouse(0x20, wheel_flags(delta, horizontal, input_flags), x, y);
}

Bytes sync_event(bool scroll_lock, bool num_lock, bool caps_lock, bool kana_lock) {
    return {std::uint8_t(0x60 | lock_flags(scroll_lock, num_lock, caps_lock, kana_lock))};
}

Bytes slowpath_scancode_event(std::uint16_t scancode, bool pressed, bool extended) {
    check_scancode(scancode);
    return sp_event(0x0004, std::uint16_t((pressed ? 0 : 0x8000) | (extended ? 0x0100 : 0)), scancode, 0);
}

Bytes slowpath_unicode_event(std::uint16_t code_unit, bool pressed, std::uint16_t input_flags) {
    require(input_flags, INPUT_FLAG_UNICODE, "unicode input");
    return sp_event(0x0005, pressed ? 0 : 0x8000, code_unit, 0);
}

Bytes slowpath_button_event(std::uint8_t button, bool pressed, std::uint16_t x, std::uint16_t y,
                            std::uint16_t input_flags) {
    auto [extended, flags] = pointer_button(button, pressed, input_flags);
    return sp_event(extended ? 0x8002 : 0x8001, flags, x, y);
}

Bytes slowpath_move_event(std::uint16_t x, std::uint16_t y) { return sp_event(0x8001, PTRFLAGS_MOVE, x, y); }

Bytes slowpath_move_relative_event(std::int16_t dx, std::int16_t dy, std::uint16_t input_flags) {
    require(input_flags, INPUT_FLAG_MOUSE_RELATIVE, "relative mouse events");
    return sp_event(0x8004, PTRFLAGS_MOVE, std::uint16_t(dx), std::uint16_t(dy));
}

Bytes slowpath_wheel_event(std::int16_t delta, bool horizontal, std::uint16_t x, std::uint16_t y,
                           std::uint16_t input_flags) {
    return sp_event(0x8001, wheel_flags(delta, horizontal, input_flags), x, y);
}

Bytes slowpath_sync_event(bool scroll_lock, bool num_lock, bool caps_lock, bool kana_lock) {
    std::uint8_t t = lock_flags(scroll_lock, num_lock, caps_lock, kana_lock);
    return {0, 0, 0, 0, 0, 0, 0, 0, t, 0, 0, 0};
}

std::vector<Bytes> build_slowpath_input_pdus(std::uint32_t share_id, std::uint16_t source,
                                             const std::vector<Bytes>& events) {
    if (events.empty()) fail(RdpError::Protocol, "slowpath input event list is empty");
    std::vector<Bytes> out;
    out.reserve(events.size());
    for (const auto& e : events) {
        WriteCursor w = WriteCursor::with_capacity(4 + e.size());
        w.write_u16_le(1);
        w.write_u16_le(0);
        w.write_slice(e);
        out.push_back(pdu::build_data_pdu(share_id, source, PDUTYPE2_INPUT, w.bytes()));
    }
    return out;
}

}  // namespace input

namespace fastpath {

std::vector<Bytes> build_input_pdus(const std::vector<Bytes>& events, RdpSecurity& security) {
    if (events.empty()) fail(RdpError::Protocol, "fastpath input event list is empty");
    std::vector<Bytes> out;
    out.reserve((events.size() + 14) / 15);
    Bytes batch;
    for (std::size_t first = 0; first < events.size(); first += 15) {
        std::size_t n = std::min<std::size_t>(15, events.size() - first);
        batch.clear();
        for (std::size_t i = first; i < first + n; ++i) batch.insert(batch.end(), events[i].begin(), events[i].end());
        auto [sec_flags, body] = security.wrap_fastpath(batch);
        std::size_t total = 3 + body.size();
        if (total > 32767) fail(RdpError::Encoding, "fastpath input PDU too long: {}", total);
        Bytes pdu(total);
        pdu[0] = std::uint8_t((n << 2) | (std::size_t(sec_flags) << 6));
        pdu[1] = std::uint8_t(0x80 | (total >> 8));
        pdu[2] = std::uint8_t(total);
        std::copy(body.begin(), body.end(), pdu.begin() + 3);
        out.push_back(std::move(pdu));
    }
    return out;
}

}  // namespace fastpath
}  // namespace velmora::rdp
