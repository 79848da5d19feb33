// The registry of built-in tools: tools register at their start, requests
// take copies of the list, the start and end of every request fan out to all
// tools, and file-writing tools serialise on per-path asynchronous locks.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "ai/tools/tool_base.hpp"
#include "base/base_app.hpp"
#include "base/keyed_lock.hpp"

namespace velmora {

// An empty per-key lock map; a key's lock, once made, stays for the process.
KeyedLocks create_path_locks();

class ToolManager : public BaseApp {
public:
    // Whether a running request's cancellation fired; false for a request not running.
    using CancelledProbe = std::function<bool(const std::string& req_id)>;
    // Cancels the unfinished background work a request started.
    using RequestCancel = std::function<void(const std::string& req_id)>;

    explicit ToolManager(CancelledProbe cancelled = {});
    std::string_view name() const override { return "ToolManager"; }

    // Adds the tool unless it does not run on this platform.
    void register_tool(ToolRef tool);
    // A copy of the list, in registration order.
    ToolList tools() const;
    void on_start(const std::string& req_id) const;
    // Every tool's `on_stop`, then, for a cancelled request, its background work.
    void on_stop(const std::string& req_id) const;
    // Owners of background work add their cancel here when they install.
    void add_request_cancel(RequestCancel cancel);

    // The path text with backslashes as slashes; nothing else is normalised.
    static std::string local_path_key(const std::filesystem::path& path);
    boost::asio::awaitable<KeyedLocks::Guard> lock_path(std::string key) const;
    // Keys that have had a lock.
    std::size_t path_lock_count() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace velmora
