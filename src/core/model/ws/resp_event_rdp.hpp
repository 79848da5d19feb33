// Everything an RDP session tells its viewer; the outbound message type is
// 80 plus the variant's position.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/json/value.hpp"
#include "core/model/ws/open_step.hpp"

namespace velmora {

struct RespEventRdp {
    struct Opened {};
    struct Closed {};
    struct Error {
        std::string text;
    };
    // Unix milliseconds (8 bytes little-endian), then patch records.
    struct Frame {
        std::vector<std::uint8_t> bytes;
    };
    struct OpenStep {
        OpenRdpStep step;
    };
    struct Pointer {
        std::vector<std::uint8_t> bytes;
    };
    struct DesktopSize {
        RespRdpDesktopSize size;
    };
    struct NetworkBars {
        std::uint8_t bars = 0;
    };
    std::variant<Opened, Closed, Error, Frame, OpenStep, Pointer, DesktopSize, NetworkBars> kind;

    std::int16_t code() const { return static_cast<std::int16_t>(80 + kind.index()); }
    bool is_binary() const {
        return std::holds_alternative<Frame>(kind) || std::holds_alternative<Pointer>(kind);
    }
    // The payload of a text variant; nothing is null.
    std::optional<json::Value> payload() const;
};

}  // namespace velmora
