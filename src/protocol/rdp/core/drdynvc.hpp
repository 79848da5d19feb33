// Dynamic virtual channels on the "drdynvc" static channel: capabilities,
// create and close, reassembly of fragmented and ZGFX-compressed data. Only
// the graphics pipeline and display control channels are ever accepted.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "protocol/rdp/core/cursor.hpp"

namespace velmora::rdp {

class ZgfxContext;

namespace drdynvc {

inline constexpr std::string_view GRAPHICS_CHANNEL = "Microsoft::Windows::RDS::Graphics";
inline constexpr std::string_view DISPLAY_CONTROL_CHANNEL = "Microsoft::Windows::RDS::DisplayControl";
// A message the server declares above this is refused: the reassembly buffer
// grows with what arrives, and this bounds what a server can make us hold.
inline constexpr std::uint64_t MAX_MESSAGE = 64u << 20;
// The static channel chunk length; outgoing data is never fragmented.
inline constexpr std::size_t MAX_CHUNK = 1600;

}  // namespace drdynvc

struct DynamicChannel {
    std::uint32_t id = 0;
    std::string name;
    std::optional<Bytes> pending;
    std::uint64_t declared_length = 0;
    std::unique_ptr<ZgfxContext> zgfx;  // created on the first compressed PDU

    DynamicChannel();
    DynamicChannel(std::uint32_t id, std::string name);
    DynamicChannel(DynamicChannel&&) noexcept;
    DynamicChannel& operator=(DynamicChannel&&) noexcept;
    ~DynamicChannel();
};

struct DynamicChannels {
    std::vector<DynamicChannel> channels;

    std::optional<std::uint32_t> channel_id(std::string_view name) const;
};

struct DynamicOutcome {
    std::vector<Bytes> replies;
    std::optional<std::pair<Bytes, std::string>> message;
    std::optional<std::string> opened;
};

namespace drdynvc {

// One whole reassembled "drdynvc" static-channel payload.
DynamicOutcome process(DynamicChannels& channels, ByteView payload);
// One DYNVC_DATA PDU carrying the data whole.
Bytes build_data(std::uint32_t channel_id, ByteView data);

}  // namespace drdynvc
}  // namespace velmora::rdp
