// The file manager's side of the socket channel (types 40-55): per-socket
// sessions and their clients, one local-disk client for every socket, and
// one error event (51) for every failed message. Messages are taken in
// order; each operation then runs as a task of its own, so that answers and
// cancels never wait behind a long operation.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/base_app.hpp"
#include "base/dao/sharded_map.hpp"
#include "base/sync.hpp"
#include "platform/web/ws/handle/handle_base.hpp"
#include "remote/sftp/client_transfer.hpp"
#include "remote/sftp/handle_file_edit.hpp"

namespace velmora {

class WsManager;
class SftpService;
class DeviceService;
class ConfigSshService;
class ConfigFtpService;
class ClientTransferLocal;
class SftpTransferInbox;

// The private temporary folder of the file manager: <temp>/velmora-<uid>,
// made with mode 0700; one that is a link, not ours or open to others is
// refused with "unsafe temp dir: {}".
std::filesystem::path sftp_temp_root();
// Where remote files opened for editing, and exported files, are copied.
std::filesystem::path sftp_edit_root_dir();
std::filesystem::path sftp_export_root_dir();

// One side of a file-manager operation.
struct SessionClient {
    std::shared_ptr<const ClientTransfer> client;
    bool local = false;
    bool ftp = false;
    const ClientTransfer* operator->() const { return client.get(); }
};

class HandleSftp : public BaseApp, public HandleBase, public std::enable_shared_from_this<HandleSftp> {
public:
    template <class V>
    using Level = std::shared_ptr<dao::ShardedMap<V>>;
    template <class V>
    using Map2 = dao::ShardedMap<Level<V>>;
    template <class V>
    using Map3 = dao::ShardedMap<Level<Level<V>>>;

    HandleSftp(std::shared_ptr<WsManager> ws, std::shared_ptr<SftpService> service,
               std::shared_ptr<DeviceService> devices, std::shared_ptr<ConfigSshService> configs,
               std::shared_ptr<ClientSessionFactory> factory,
               std::shared_ptr<ConfigFtpService> ftp_configs = nullptr);

    std::string_view name() const override { return "HandleSftp"; }
    boost::asio::awaitable<void> start() override;

    bool contains_type(std::int16_t type) const override { return type >= 40 && type <= 55; }
    boost::asio::awaitable<void> handle_open(WsSocketPtr socket) override;
    boost::asio::awaitable<void> handle_close(WsSocketPtr socket) override;
    boost::asio::awaitable<void> handle_msg(WsSocketPtr socket, WsMessage msg) override;

    SessionClient resolve_client(const std::string& socket_id, const std::string& client_transfer_id) const;
    WsSocketPtr resolve_socket_by_session(const std::string& session_id) const;
    std::string local_client_transfer_id() const;
    // The local-disk side every socket shares.
    SessionClient local_session_client() const;

    // The operation of one message, run on its own task.
    // Runs one transfer under its own cancel, registered under the socket and
    // `sideSessionId`; `force_overwrite` absent asks the user (type 54).
    boost::asio::awaitable<void> do_execute_transfer(WsSocketPtr socket, WsMessage msg, SftpTransferData data,
                                                     std::optional<bool> force_overwrite);
    // As above; a transfer that fails or is stopped (its failure is then the
    // cancellation, whatever the side said as it stopped) is handed to
    // `answer` before it leaves the running transfers, so that a close
    // waiting for it is answered after it.
    boost::asio::awaitable<void> do_execute_transfer(WsSocketPtr socket, WsMessage msg, SftpTransferData data,
                                                     std::optional<bool> force_overwrite,
                                                     std::function<void(const Error&)> answer);

    // A transfer (the page's, a paste's, a drag's) whose end it hears from the transfer itself: a
    // failure or a stop answered with 51 on the message's session. True
    // when it finished.
    boost::asio::awaitable<bool> answered_transfer(WsSocketPtr socket, WsMessage msg, SftpTransferData data);

    // An open's own cancel, set by a close of its session or the socket's end.
    struct OpenTicket {
        std::uint64_t gen = 0;
        CancelToken token;
    };
    boost::asio::awaitable<void> dispatch_msg(WsSocketPtr socket, WsMessage msg,
                                              std::optional<OpenTicket> open = std::nullopt);

private:
    struct State;
    boost::asio::awaitable<void> run_reporting(WsSocketPtr socket, WsMessage msg, std::optional<OpenTicket> open);
    void report_failure(const WsSocketPtr& socket, const WsMessage& msg, std::string message);
    void reply(const WsSocketPtr& socket, const WsMessage& msg, const RespEventSftp& ev);

    boost::asio::awaitable<void> handle_open_session(WsSocketPtr socket, WsMessage msg, OpenTicket open);
    boost::asio::awaitable<void> open_remote_session(WsSocketPtr socket, WsMessage msg, std::string device_id,
                                                     OpenTicket open, bool ftp = false);
    boost::asio::awaitable<void> open_local_session(WsSocketPtr socket, std::string session_id, OpenTicket open);
    boost::asio::awaitable<void> store_remote_client(const std::string& socket_id, const std::string& session_id,
                                                     const std::string& client_transfer_id, SessionClient client);
    boost::asio::awaitable<void> close_sftp_remote_client(const std::string& socket_id, const std::string& session_id,
                                                          const std::string& client_transfer_id);
    boost::asio::awaitable<void> cleanup_sftp_client(WsSocketPtr socket, std::string socket_id, WsMessage msg,
                                                     bool reply);
    // A cleanup's first steps, taken in message order: the session's client id
    // and lock as they are now, its pending work cancelled.
    struct CleanupTicket {
        std::optional<std::string> client_transfer_id;
        std::shared_ptr<AsyncMutex> lock;
        // A local pane's: its side is shared and stays open.
        bool local = false;
        std::vector<std::string> stopped;
    };
    CleanupTicket prepare_cleanup(const std::string& socket_id, const std::string& session_id);
    boost::asio::awaitable<void> finish_cleanup(WsSocketPtr socket, std::string socket_id, WsMessage msg, bool reply,
                                                CleanupTicket ticket);
    boost::asio::awaitable<void> cleanup_sftp_socket(WsSocketPtr socket);
    void cancel_sftp_client_pending(const std::string& socket_id, const std::string& session_id);
    std::optional<std::string> lookup_sftp_client_transfer_id(const std::string& socket_id,
                                                              const std::string& session_id) const;

    boost::asio::awaitable<void> handle_home_dir(WsSocketPtr socket, WsMessage msg);
    boost::asio::awaitable<void> handle_list_dir(WsSocketPtr socket, WsMessage msg);
    boost::asio::awaitable<void> handle_stat(WsSocketPtr socket, WsMessage msg);
    boost::asio::awaitable<void> handle_stat_properties(WsSocketPtr socket, WsMessage msg);
    boost::asio::awaitable<void> handle_rename(WsSocketPtr socket, WsMessage msg);
    boost::asio::awaitable<void> handle_chmod(WsSocketPtr socket, WsMessage msg);
    boost::asio::awaitable<void> handle_create(WsSocketPtr socket, WsMessage msg);
    boost::asio::awaitable<void> handle_delete(WsSocketPtr socket, WsMessage msg);
    boost::asio::awaitable<void> do_execute_delete(WsSocketPtr socket, WsMessage msg, SftpDeleteData req,
                                                   std::string resp_id, std::shared_ptr<CancelSession> cancel);
    boost::asio::awaitable<std::vector<PlannedDelete>> prepare_delete_plan(
        WsSocketPtr socket, WsMessage msg, SessionClient side, SftpDeleteData req,
        std::shared_ptr<CancelSession> cancel);
    boost::asio::awaitable<void> handle_transfer(WsSocketPtr socket, WsMessage msg);
    boost::asio::awaitable<void> handle_export_to_temp(WsSocketPtr socket, WsMessage msg);
    boost::asio::awaitable<void> handle_transfer_answer(WsSocketPtr socket, WsMessage msg);
    boost::asio::awaitable<void> handle_cancel(WsSocketPtr socket, WsMessage msg, bool transfer);

    std::shared_ptr<WsManager> ws_;
    std::shared_ptr<SftpService> service_;
    std::shared_ptr<DeviceService> devices_;
    std::shared_ptr<ConfigSshService> configs_;
    std::shared_ptr<ClientSessionFactory> factory_;
    std::shared_ptr<ConfigFtpService> ftp_configs_;
    std::shared_ptr<ClientTransferLocal> client_transfer_local_;
    std::shared_ptr<State> state_;

    // Remote files opened for editing (handle_file_edit.cpp).
    struct EditRun;
    boost::asio::awaitable<void> handle_file_open(WsSocketPtr socket, WsMessage msg);
    boost::asio::awaitable<void> run_edit_uploads(std::shared_ptr<const EditRun> run,
                                                  std::shared_ptr<EditSignals> signals, CancelToken abort);
    boost::asio::awaitable<void> fail_file_edit_session(const EditRun& run, const CancelToken& abort,
                                                        const Error& error);
    // Ends the edit sessions of a socket, or of one of its sessions.
    void close_file_edit_sessions(const std::string& socket_id, const std::optional<std::string>& session_id);
    std::shared_ptr<FileEditRegistry> file_edits_ = new_file_edit_registry();
};

}  // namespace velmora
