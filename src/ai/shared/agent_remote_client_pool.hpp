// The assistant's remote clients per request: the SSH command shell, SFTP,
// Telnet command shell and FTP client that a request's tool calls opened on
// a device, kept so that the request logs in to each device once. A caller
// holds a lease while it uses a client; clients are closed when the request
// is released, when a request holds more than eight of one kind (the oldest
// unleased go) and at exit.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "base/base_app.hpp"

namespace velmora {

class ClientSessionFactory;
class ClientSshShell;
class ClientTelnetShell;
class ClientTransfer;
class ConfigFtpService;
class ConfigSshService;
class ConfigTelnetService;
class DeviceService;

// Client kinds, numbered as the cache keys write them.
inline constexpr std::int8_t kClientSshShell = 0;
inline constexpr std::int8_t kClientSftp = 1;
inline constexpr std::int8_t kClientTelnet = 2;
inline constexpr std::int8_t kClientFtp = 3;

// One pooled client; the variant's index is its kind. Copies share the client.
struct CachedClient {
    struct SshShell {
        std::shared_ptr<ClientSshShell> client;
    };
    struct Sftp {
        std::shared_ptr<const ClientTransfer> client;
    };
    struct Telnet {
        std::shared_ptr<ClientTelnetShell> client;
    };
    struct Ftp {
        std::shared_ptr<const ClientTransfer> client;
    };
    std::variant<SshShell, Sftp, Telnet, Ftp> client;
    std::chrono::steady_clock::time_point opened_at;

    std::int8_t kind() const { return static_cast<std::int8_t>(client.index()); }
};

// Time limits of the pool; tests lower them.
struct AgentRemoteClientPoolLimits {
    std::chrono::steady_clock::duration telnet_gate_wait = std::chrono::seconds(60);
    std::chrono::steady_clock::duration exit_wait = std::chrono::seconds(3);
    // How long a released request key is remembered, so that an open still
    // running at its release closes its client instead of caching it.
    std::chrono::steady_clock::duration released_memory = std::chrono::minutes(10);
    // How many released keys are remembered at most, the oldest forgotten
    // first: rounds come faster than the time above forgets them.
    std::size_t released_count = 256;
};

// "{kind}:{device id}".
std::string cache_key(std::int8_t kind, const std::string& device_id);

class AgentRemoteClientPool : public BaseApp {
public:
    template <class T>
    using Task = boost::asio::awaitable<T>;

    static constexpr std::size_t kPerKindLimit = 8;
    static constexpr std::string_view kKindMismatch = "agent remote client kind mismatch";

    using Limits = AgentRemoteClientPoolLimits;

    struct State;

    // A borrowed client. While any lease of a client lives, eviction passes it
    // over; release and exit close it all the same.
    class Lease {
    public:
        Lease() = default;
        Lease(Lease&&) noexcept = default;
        Lease& operator=(Lease&& o) noexcept;
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        ~Lease();

        const CachedClient& client() const { return client_; }
        std::int8_t kind() const { return client_.kind(); }
        // The handle of the kind asked for; AiToolError kind mismatch otherwise.
        std::shared_ptr<ClientSshShell> ssh_shell() const;
        std::shared_ptr<const ClientTransfer> transfer(std::int8_t kind) const;
        std::shared_ptr<ClientTelnetShell> telnet() const;
        // Gives the client back now.
        void reset();

    private:
        friend class AgentRemoteClientPool;
        struct Hold;
        Lease(CachedClient client, std::shared_ptr<Hold> hold) : client_(std::move(client)), hold_(std::move(hold)) {}
        CachedClient client_;
        std::shared_ptr<Hold> hold_;
    };

    AgentRemoteClientPool(std::shared_ptr<DeviceService> devices, std::shared_ptr<ConfigFtpService> ftp_configs,
                          std::shared_ptr<ConfigSshService> ssh_configs,
                          std::shared_ptr<ConfigTelnetService> telnet_configs,
                          std::shared_ptr<ClientSessionFactory> factory, Limits limits = {});
    std::string_view name() const override { return "AgentRemoteClientPool"; }
    Task<void> on_exit() override;

    // The request's client of that kind for the device, opened on first use.
    // Throws AiToolError (Execution) with the open's own text.
    Task<Lease> get_or_open(std::string request_key, std::string device_id, std::int8_t kind) const;
    // `get_or_open` of kind 1, checked to be an SFTP client.
    Task<Lease> get_or_open_sftp(std::string request_key, std::string device_id) const;
    // Closes the request's oldest unleased clients of the kind beyond eight.
    void evict_overflow(const std::string& request_key, std::int8_t kind) const;
    // Closes every client of the request in the background; returns at once.
    void release(const std::string& request_key) const;
    // Closes the client in a detached task.
    void spawn_close(CachedClient client) const;

    // One new, logged-in client; never cached here.
    Task<CachedClient> open_client(std::string device_id, std::int8_t kind) const;
    // Closes one client; a failure is logged at warn level and dropped.
    static Task<void> close_cached(CachedClient client);

    // Clients cached for the request (all kinds).
    std::size_t cached_count(const std::string& request_key) const;

private:
    std::shared_ptr<DeviceService> devices_;
    std::shared_ptr<ConfigFtpService> ftp_configs_;
    std::shared_ptr<ConfigSshService> ssh_configs_;
    std::shared_ptr<ConfigTelnetService> telnet_configs_;
    std::shared_ptr<ClientSessionFactory> factory_;
    Limits limits_;
    std::shared_ptr<State> state_;
};

}  // namespace velmora
