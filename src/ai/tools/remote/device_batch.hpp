// The runner every multi-device tool shares: it cleans the model's device
// list, runs one per-device operation over it with a bound on how many run at
// once (devices start in list order) and answers one row per device, in list
// order. A device that fails or is cancelled only fills its own row.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/sync.hpp"
#include "core/api/device_records.hpp"

namespace velmora {

class DeviceService;

inline constexpr std::size_t kDeviceBatchLimit = 50;

// Produces one device's row; invoked at most once per device, several at a time.
using DeviceOperation = std::function<boost::asio::awaitable<RespAiSshBatchItem>(std::string device_id)>;

// Trimmed, blanks dropped, duplicates dropped in first-seen order (exact
// comparison), 1 to 50 ids; AiToolError "device_ids is empty" or
// "device_ids allows at most 50 devices, got {}".
std::vector<std::string> normalize_device_ids(const std::vector<std::string>& ids);

// One row per id, row i for id i. `limit` 0 counts as 1. A device whose turn
// comes after either token fired is not run and answers a cancelled row
// without name and host.
boost::asio::awaitable<std::vector<RespAiSshBatchItem>> run_device_batch(std::vector<std::string> device_ids,
                                                                         std::size_t limit, CancelToken call_cancel,
                                                                         CancelToken run_cancel,
                                                                         DeviceOperation operation);

// (name, host) of the device; Error "device not found: {}" or the lookup's own error.
boost::asio::awaitable<std::pair<std::string, std::string>> device_label(const DeviceService& devices,
                                                                         std::string device_id);

RespAiSshBatchItem cancelled_item(std::string device_id, std::string name, std::string host);
// A row that failed before it ran: not ok, no output, no exit code.
RespAiSshBatchItem failed_item(std::string device_id, std::string name, std::string host, std::string error);

}  // namespace velmora
