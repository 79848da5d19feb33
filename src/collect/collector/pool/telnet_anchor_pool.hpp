// Keeps logged-in headless Telnet shells between collection runs, one per
// device login (gate key and login user), so that runs do not log in each
// time. A pooled shell holds one of its host and port's gate slots: the sweep
// hands it back as soon as anybody waits at the gate, and closes idle ones.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/base_app.hpp"
#include "collect/collector/pool/anchor_map.hpp"
#include "remote/telnet/shell/client_telnet_shell.hpp"

namespace velmora {

class ConfigService;

struct TelnetPoolClient {
    std::shared_ptr<ClientTelnetShell> shell;
    std::string gate_key;  // "host:port", where the slot is counted
};

class TelnetAnchorPool : public BaseApp {
public:
    using Clients = AnchorMap<TelnetPoolClient>;
    static constexpr std::chrono::seconds kGateWait{60};

    struct Key {
        std::string pool;  // "{user}@{host}:{port}"
        std::string gate;  // "{host}:{port}"
    };

    explicit TelnetAnchorPool(std::shared_ptr<ConfigService> config);
    std::string_view name() const override { return "TelnetAnchorPool"; }
    boost::asio::awaitable<void> start() override;
    boost::asio::awaitable<void> on_exit() override;

    // Error "device Telnet host address is empty", or the base settings' error.
    static Key client_key(const TelnetTarget& target);

    std::shared_ptr<TelnetPoolClient> hit(const std::string& key) const { return clients_->hit(key); }
    void touch(const std::string& key) const { clients_->touch(key); }

    // The command's output; none when a scheduled run finds no free slot.
    // Error for everything else.
    boost::asio::awaitable<std::optional<std::string>> exec(const TelnetTarget& target, std::string command,
                                                            std::chrono::steady_clock::duration timeout,
                                                            bool manual) const;
    // A logged-in pooled shell for `key`; none without a slot (scheduled runs).
    boost::asio::awaitable<std::shared_ptr<ClientTelnetShell>> open_client(const TelnetTarget& target, const Key& key,
                                                                           bool manual) const;
    boost::asio::awaitable<void> evict_overflow() const;
    // Closes the key's shell (only if it is `expected`, when given).
    boost::asio::awaitable<void> close_client(std::string key, std::string reason,
                                              std::shared_ptr<TelnetPoolClient> expected = nullptr) const;
    boost::asio::awaitable<void> sweep() const;

    const Clients& clients() const { return *clients_; }

private:
    std::shared_ptr<ConfigService> config_;
    std::shared_ptr<Clients> clients_;
};

}  // namespace velmora
