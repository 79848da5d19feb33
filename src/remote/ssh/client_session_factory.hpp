// The process-wide SSH session factory: every SSH connection of the program is
// made here (jump route, TCP connect, handshake, host-key trust, log-in), shared
// connections are cached under their session key, channels are registered by
// id, and prompt answers are routed to the open that waits for them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/base_app.hpp"
#include "core/entity/config_ssh.hpp"
#include "core/entity/device.hpp"
#include "core/model/shell/context_shell.hpp"
#include "core/model/ws/ssh_prompt.hpp"
#include "core/shared.hpp"

namespace velmora {

class SshOpenCallback;
class SshAuthInbox;
class SshConnection;
class SshChannel;
struct SshHostKey;
struct SshDisconnect;
class DeviceService;
class ConfigSshService;
class KnownHostService;
class ConfigKeyPairService;
class ForwardRegistry;
struct ForwardSink;

using SshContext = ContextBase<entity::config_ssh::Model, Shared<entity::device::Model>>;

enum class SshChannelKind : std::uint8_t {
    PtyShell = 0,  // interactive terminal: pty and shell
    Session = 1,   // bare session channel (headless shells run execs on it)
    Sftp = 2,      // the "sftp" subsystem
    Anchor = 3,    // no channel: the record alone holds the connection (port forwards)
};

struct SshSession {
    std::string channel_id;
    std::shared_ptr<SshChannel> channel;  // none for an anchor
    std::shared_ptr<SshConnection> connection;
};

// The limit of devices on one route, the target included.
inline constexpr std::size_t kJumpChainLimit = 8;

class ClientSessionFactory : public BaseApp, public std::enable_shared_from_this<ClientSessionFactory> {
public:
    struct State;

    ClientSessionFactory(std::shared_ptr<DeviceService> devices, std::shared_ptr<ConfigSshService> configs,
                         std::shared_ptr<KnownHostService> known_hosts, std::shared_ptr<ConfigKeyPairService> key_pairs);
    ~ClientSessionFactory() override;
    std::string_view name() const override { return "ClientSessionFactory"; }

    // Connects (or reuses a shared connection) and opens a channel of `kind`.
    // reuse_mode 0: own connection; 1: shared; 2: shared when the profile says so.
    boost::asio::awaitable<SshSession> connect(std::shared_ptr<SshContext> context, SshOpenCallback callback,
                                               std::uint8_t reuse_mode, SshChannelKind kind);
    // Releases a channel id; the last channel of a connection disconnects it.
    boost::asio::awaitable<void> close(std::string channel_id);
    void cancel_connect(const std::string& request_id);
    std::shared_ptr<SshAuthInbox> auth_inbox(const std::string& request_id);
    // Routes a prompt answer to the one open whose prompt (or open) it names.
    boost::asio::awaitable<void> notify_auth_updated(std::string request_id, SshAuthAnswer answer);
    // As above; false, where that throws, when no open waits for the answer.
    bool answer_auth(std::string request_id, SshAuthAnswer answer);
    std::optional<SshSessionKey> resolve_reuse_key(const SshContext& context, std::uint8_t reuse_mode) const;
    std::size_t count_channels_on_handle(const std::shared_ptr<SshConnection>& conn) const;
    // Removes every channel record and shared connection whose connection ended.
    boost::asio::awaitable<void> purge_closed();

    // Remote forwards: the local target of each forwarded channel, kept per
    // connection, so that a channel only reaches a target its own connection
    // registered. A second sink under the same key replaces the first.
    void register_forward(const std::shared_ptr<SshConnection>& conn, std::string address, std::uint16_t port,
                          ForwardSink sink);
    std::optional<ForwardSink> lookup_forward(const SshConnection& conn, const std::string& address,
                                              std::uint16_t port) const;
    void deregister_forward(const SshConnection& conn, const std::string& address, std::uint16_t port);

    // What the registries hold, for the operators' views and tests.
    struct Counts {
        std::size_t channels = 0, inboxes = 0, auth_requests = 0, pending = 0, shared = 0, hops = 0;
    };
    Counts counts() const;

    // A prompt of an open: emits `step` with `data` and waits for one of
    // `accepted` under `prompt_id` (a headless open fails at once).
    boost::asio::awaitable<SshAuthAnswer> prompt_and_wait_auth_answer(const std::string& open_request_id,
                                                                      const std::string& prompt_id,
                                                                      std::uint16_t step, float progress,
                                                                      nlohmann::json data,
                                                                      std::vector<SshAuthAnswer> accepted,
                                                                      const SshOpenCallback& callback);

private:
    struct Hop;
    boost::asio::awaitable<std::shared_ptr<SshConnection>> acquire_shared(SshSessionKey key,
                                                                          std::shared_ptr<SshContext> context,
                                                                          SshOpenCallback callback,
                                                                          std::string request_id,
                                                                          std::vector<std::string> chain);
    boost::asio::awaitable<std::shared_ptr<SshConnection>> acquire_independent(std::shared_ptr<SshContext> context,
                                                                               SshOpenCallback callback,
                                                                               std::string request_id,
                                                                               std::vector<std::string> chain);
    boost::asio::awaitable<std::shared_ptr<SshConnection>> connect_and_auth(std::shared_ptr<SshContext> context,
                                                                            SshOpenCallback callback,
                                                                            std::string request_id,
                                                                            std::vector<std::string> chain);
    boost::asio::awaitable<Hop> connect_via_jump(std::string jump_id, std::vector<std::string> chain,
                                                 std::string host, std::uint16_t port, SshOpenCallback callback);
    boost::asio::awaitable<std::shared_ptr<SshConnection>> acquire_jump_handle(std::vector<std::string> chain,
                                                                               std::shared_ptr<SshContext> context,
                                                                               SshOpenCallback callback,
                                                                               std::string hop_id);
    boost::asio::awaitable<bool> check_server_key(const std::string& host, std::uint16_t port, const SshHostKey& key,
                                                  const std::string& request_id, const SshOpenCallback& callback);
    // User authentication (remote/ssh/auth).
    struct AuthRun;
    boost::asio::awaitable<void> authenticate(std::shared_ptr<SshConnection> conn, std::shared_ptr<SshContext> context,
                                              const SshOpenCallback& callback, const std::string& request_id);
    void watch_disconnect(const std::shared_ptr<SshConnection>& conn);
    boost::asio::awaitable<void> release_hop_of(const SshConnection* inner);
    void done_inflight(const std::shared_ptr<SshConnection>& conn);

    std::shared_ptr<DeviceService> devices_;
    std::shared_ptr<ConfigSshService> configs_;
    std::shared_ptr<KnownHostService> known_hosts_;
    std::shared_ptr<ConfigKeyPairService> key_pairs_;
    std::shared_ptr<State> state_;
    std::shared_ptr<ForwardRegistry> forwards_;
};

}  // namespace velmora
