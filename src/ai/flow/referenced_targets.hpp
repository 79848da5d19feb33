// The "[Referenced Chat Targets]" message of a turn: the devices, groups and
// local paths that the user's message references, resolved against the
// inventory and the file system, as compact JSON for the model.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "core/api/chat_records.hpp"

namespace velmora {

class DeviceService;
class GroupService;

namespace referenced_targets {

inline constexpr std::string_view kHeader = "[Referenced Chat Targets]";

// None when the message references no device, group or local path (then
// nothing is read). Throws the first failing read, then the first token
// that does not resolve, in message order.
boost::asio::awaitable<std::optional<std::string>> build_referenced_targets_message(std::string message,
                                                                                   const DeviceService& devices,
                                                                                   const GroupService& groups);

// An existing absolute file or folder (links followed); throws the reason.
ReqRefPath resolve_local_path(std::string_view id);

}  // namespace referenced_targets
}  // namespace velmora
