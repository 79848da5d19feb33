// The local target of one remote forward, and the registry through which the
// connection's handler finds it for each forwarded channel the server opens.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

namespace velmora {

class ConnTasks;
class SshConnection;

struct ForwardSink {
    std::string target_host;
    std::uint16_t target_port = 0;
    // The forward's own list: its stop aborts the tasks serving its channels.
    std::shared_ptr<ConnTasks> conn_tasks;
};

// Keyed by the connection as well as the bind address and port: a channel
// reaches only a sink that its own connection registered. The connection is
// held weakly; entries of ended connections are swept on registration.
class ForwardRegistry {
public:
    void put(const std::shared_ptr<SshConnection>& conn, std::string address, std::uint16_t port, ForwardSink sink);
    std::optional<ForwardSink> find(const SshConnection& conn, const std::string& address, std::uint16_t port) const;
    void remove(const SshConnection& conn, const std::string& address, std::uint16_t port);
    std::size_t size() const;

private:
    struct Key {
        std::weak_ptr<const SshConnection> conn;
        std::string address;
        std::uint16_t port = 0;
    };
    struct Less {
        bool operator()(const Key& a, const Key& b) const {
            if (a.conn.owner_before(b.conn)) return true;
            if (b.conn.owner_before(a.conn)) return false;
            return std::tie(a.address, a.port) < std::tie(b.address, b.port);
        }
    };
    mutable std::mutex mutex_;
    std::map<Key, ForwardSink, Less> sinks_;
};

}  // namespace velmora

namespace velmora {

class ClientSessionFactory;

// From now on every forwarded-tcpip channel that `conn`'s server opens is
// looked up in the factory's registry under `conn`: one with a sink is
// accepted and connected to the sink's target, any other refused.
void serve_forwarded_channels(const std::shared_ptr<ClientSessionFactory>& factory,
                              const std::shared_ptr<SshConnection>& conn);

}  // namespace velmora
