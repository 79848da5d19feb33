// Runs the stored port-forward rules: the table of running forwards by rule
// id, each rule's live status (0 stopped, 1 running, 2 failed) and the
// messages 70 to 73 that every window receives about it.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/base_app.hpp"
#include "core/entity/port_forward.hpp"
#include "core/model/ws/socket_context.hpp"
#include "remote/forward/resp_event_forward.hpp"
#include "remote/ssh/client_session_factory.hpp"

namespace velmora {

class WsManager;
class DeviceService;
class ConfigSshService;
class PortForwardService;
class ClientForward;

class ForwardManager : public BaseApp, public std::enable_shared_from_this<ForwardManager> {
public:
    using Rule = entity::port_forward::Model;

    ForwardManager(std::shared_ptr<WsManager> ws, std::shared_ptr<DeviceService> devices,
                   std::shared_ptr<ConfigSshService> configs, std::shared_ptr<PortForwardService> forwards,
                   std::shared_ptr<ClientSessionFactory> factory);
    ~ForwardManager() override;

    std::string_view name() const override { return "ForwardManager"; }
    // Starts every enabled rule in a task of its own and returns at once.
    boost::asio::awaitable<void> start() override;

    // Writes the status into the live map and sends the event to every window.
    void notify(const std::string& rule_id, std::int16_t status, RespEventForward event) const;
    ForwardEventHandler make_handler(std::string rule_id) const;
    static RespSocketContext build_resp(std::string rule_id, RespEventForward event);
    boost::asio::awaitable<std::shared_ptr<SshContext>> build_context(const Rule& rule) const;

    // Stops an earlier run, then starts the rule; the outcome goes out as
    // status and event only.
    boost::asio::awaitable<void> start_rule(Rule rule) const;
    boost::asio::awaitable<void> stop_existing(std::string rule_id) const;

    boost::asio::awaitable<void> start_unstarted_enabled(std::set<std::string> skip) const;
    boost::asio::awaitable<void> sync_rule(Rule rule) const;
    boost::asio::awaitable<void> stop_rule(std::string rule_id) const;
    boost::asio::awaitable<void> stop_by_device_id(std::string device_id) const;

    bool is_running(const std::string& rule_id) const;
    std::size_t running_count() const;

private:
    struct Clients;
    std::shared_ptr<WsManager> ws_;
    std::shared_ptr<DeviceService> devices_;
    std::shared_ptr<ConfigSshService> configs_;
    std::shared_ptr<PortForwardService> forwards_;
    std::shared_ptr<ClientSessionFactory> factory_;
    std::shared_ptr<Clients> clients_;
};

}  // namespace velmora
