// Keeps one opened headless SSH shell (an anchor) per SSH session key of the
// monitored devices between collection runs, so that the runs' own shells
// ride on its shared connection instead of logging in each time. Bounded in
// size (least recently used go first) and in idle time (swept every second).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/base_app.hpp"
#include "collect/collector/pool/anchor_map.hpp"
#include "remote/ssh/client_session_factory.hpp"

namespace velmora {

class ClientSshShell;
class ConfigService;

class SshAnchorPool : public BaseApp {
public:
    using Clients = AnchorMap<ClientSshShell>;

    SshAnchorPool(std::shared_ptr<ConfigService> config, std::shared_ptr<ClientSessionFactory> factory);
    std::string_view name() const override { return "SshAnchorPool"; }
    boost::asio::awaitable<void> start() override;
    boost::asio::awaitable<void> on_exit() override;

    // The device's full SSH session key as text ("user@host:port", then
    // " via {jump device id}" for a jump route); none for a blank host or
    // SSH base settings that do not decode.
    static std::optional<std::string> client_key(const SshContext& context);

    // Refreshes the key's anchor, or opens and stores one. Never fails.
    boost::asio::awaitable<void> touch(std::string key, std::shared_ptr<SshContext> context) const;
    boost::asio::awaitable<void> evict_overflow() const;
    boost::asio::awaitable<void> close_client(std::string key, std::string reason) const;
    boost::asio::awaitable<void> sweep_expired() const;

    const Clients& clients() const { return *clients_; }

private:
    std::shared_ptr<ConfigService> config_;
    std::shared_ptr<Clients> clients_;
    std::shared_ptr<ClientSessionFactory> factory_;
};

}  // namespace velmora
