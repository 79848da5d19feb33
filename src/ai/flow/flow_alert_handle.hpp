// The assistant's diagnosis of fired alerts: the ids queue up unbounded and
// one worker diagnoses them one at a time, each in a chat of its own, and
// writes the alert agent's conclusion back into the alert.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/base_app.hpp"
#include "core/entity/job_indicator_alert.hpp"

namespace velmora {

class AgentAlert;
class DeviceDao;
class ConfigService;
class JobDeviceDao;
class AiTaskSession;
class AiChatService;
class JobIndicatorDao;
class JobIndicatorAlertService;
class JobIndicatorValueService;

// The alert ids waiting for their diagnosis, in arrival order.
struct DiagnoseQueue {
    struct State;
    // The consuming half; once dropped, the queue is closed.
    class Receiver {
    public:
        explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {}
        Receiver(Receiver&&) = default;
        Receiver& operator=(Receiver&&) = default;
        ~Receiver();
        // The next id; waits while the queue is empty.
        boost::asio::awaitable<std::string> next();

    private:
        std::shared_ptr<State> state_;
    };

    std::shared_ptr<State> state;
    std::mutex slot_mu;
    std::optional<Receiver> receiver;  // until the first start takes it

    // False when the queue is closed; never waits.
    bool send(std::string alert_id) const;
};
std::shared_ptr<DiagnoseQueue> create_diagnose_queue();

class FlowAlertHandle : public BaseApp {
public:
    using Samples = std::vector<entity::job_indicator_alert::JobIndicatorValue>;
    static constexpr std::size_t kSamplesShown = 12;

    struct Parts {
        std::shared_ptr<const AgentAlert> agent;
        std::shared_ptr<DeviceDao> devices;
        std::shared_ptr<const ConfigService> config;
        std::shared_ptr<JobDeviceDao> job_devices;
        std::shared_ptr<const AiTaskSession> session;
        std::shared_ptr<const AiChatService> chats;
        std::shared_ptr<JobIndicatorDao> indicators;
        std::shared_ptr<DiagnoseQueue> queue;
        std::shared_ptr<const JobIndicatorAlertService> alerts;
        std::shared_ptr<const JobIndicatorValueService> values;
    };

    explicit FlowAlertHandle(Parts parts) : p_(std::move(parts)) {}
    std::string_view name() const override { return "FlowAlertHandle"; }
    // Registers the alert hook and spawns the worker; returns at once.
    boost::asio::awaitable<void> start() override;

    // Queues the id without waiting; a closed queue drops it with a warning.
    void enqueue(const std::string& alert_id) const;
    // One diagnosis; vanished rows, a switched-off indicator, no model and an
    // interrupted run end it without error.
    boost::asio::awaitable<void> diagnose(std::string alert_id) const;

    // ---- the scene prompt's parts
    static std::string profile_text(const std::optional<std::string>& profile);
    static std::string format_samples(const Samples& samples, std::int64_t now_ms);
    static std::string ago(std::int64_t at_ms, std::int64_t now_ms);
    static std::string_view op_label(std::int16_t op);
    static std::string_view parser_label(std::int16_t parser_type);
    static std::string_view protocol_label(std::int16_t protocol);
    // The authorisation text of Analyze (1) or RepairConfirm (2).
    static std::string_view authorisation_text(std::int16_t mode);

private:
    static boost::asio::awaitable<void> work(FlowAlertHandle self, DiagnoseQueue::Receiver receiver);

    Parts p_;
};

}  // namespace velmora
