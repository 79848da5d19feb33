// Indicator discovery runs: a start makes the discovery's chat and row and
// registers the run, whose task waits for one of the configured slots, runs
// the discovery agent on the device's prompt, and writes the end (finished,
// failed or cancelled) and, on success, the device's profile. The registry
// finds a run by its chat (cancel) or by its agent request (the draft tool).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/base_app.hpp"
#include "base/keyed_lock.hpp"
#include "core/entity/job_discover.hpp"
#include "kiln/core/completion/message.hpp"

namespace velmora {

class AgentDiscover;
class AiChatService;
class AiTaskSession;
class ChatSessionCacheManager;
class ConfigService;
class ConfigSnmpService;
class ConfigSshService;
class ConfigTelnetService;
class DeviceDao;
class JobDevice2IndicatorService;
class JobDeviceDao;
class JobDiscoverService;
class JobIndicatorDao;
class CancelToken;

// A first-come counting gate: permits go to waiters in the order they were started.
class DiscoverSlots;
// A run's place in that gate's line.
class DiscoverPlace;

class FlowJobDiscover : public BaseApp {
public:
    static constexpr std::uint8_t kChatType = 2;
    static constexpr std::int16_t kOrigin = 5;

    struct Parts {
        std::shared_ptr<DeviceDao> devices;
        std::shared_ptr<const AgentDiscover> agent;
        std::shared_ptr<const ConfigService> config;
        std::shared_ptr<JobDeviceDao> job_devices;
        std::shared_ptr<const AiChatService> chats;
        std::shared_ptr<const AiTaskSession> session;
        std::shared_ptr<JobIndicatorDao> indicators;
        std::shared_ptr<const ConfigSshService> ssh;
        std::shared_ptr<const JobDiscoverService> discovers;
        std::shared_ptr<const ConfigSnmpService> snmp;
        std::shared_ptr<const ConfigTelnetService> telnet;
        std::shared_ptr<const ChatSessionCacheManager> sessions;
        std::shared_ptr<const JobDevice2IndicatorService> links;
    };

    explicit FlowJobDiscover(Parts parts);
    std::string_view name() const override { return "FlowJobDiscover"; }
    // Fixes the number of runs that explore at once.
    boost::asio::awaitable<void> start() override;

    // The new discovery row (status 1); its run goes on in a task of its own.
    boost::asio::awaitable<entity::job_discover::Model> start_discover(std::string job_device_id) const;
    boost::asio::awaitable<std::string> resolve_device_name(const std::string& job_device_id) const;
    void bind_req_id(const std::string& chat_id, const std::string& req_id) const;
    // (discover id, job device id) of the run whose agent request this is.
    std::optional<std::pair<std::string, std::string>> running_discover(const std::string& req_id) const;
    // 40055 when no run is registered under the chat.
    void cancel(const std::string& chat_id) const;
    // The body of one run, from its place in the slots' line: the final answer, or the run's error.
    boost::asio::awaitable<std::string> execute(std::string ai_provide_id, std::string chat_id,
                                                std::string job_device_id, CancelToken cancel,
                                                std::shared_ptr<DiscoverPlace> place) const;

    // "ssh / telnet / snmp" as far as the device has them, or the no-protocol sentence.
    std::string protocol_text(const std::string& device_id) const;
    // Why the run never reached its device, judged from its history; none when it did.
    static std::optional<std::string> login_tool_error(const std::vector<kiln_core::Message>& messages);
    static std::string login_output_message(const std::string& text);

private:
    struct Run;
    struct Registry;

    static boost::asio::awaitable<void> run_task(FlowJobDiscover self, std::string chat_id, std::string job_device_id,
                                                 std::string ai_provide_id, CancelToken cancel,
                                                 std::shared_ptr<DiscoverPlace> place);
    boost::asio::awaitable<void> write_profile(const std::string& job_device_id, const std::string& summary) const;
    boost::asio::awaitable<std::string> build_prompt(const std::string& job_device_id) const;

    Parts p_;
    std::shared_ptr<Registry> registry_;
    KeyedLocks starts_;
};

}  // namespace velmora
