// Our Model Context Protocol client: JSON-RPC 2.0 over a child's standard
// input and output (one message per line) or over streamable HTTP (each
// message a POST, answered with JSON or an event stream). A session is owned
// by one `McpSession`; `McpClient` handles are cheap clones of it that any
// task may use at once, answers being matched to requests by id.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

struct ExecCommand;
enum class SandboxKind : std::uint8_t;

namespace mcp {

// Who we say we are in the handshake.
struct ClientIdentity {
    std::string name = "velmora";
    std::string version = "0.1.0";
    std::string protocol_version = "2025-11-25";
};

// Whether a server may answer the handshake with this protocol revision.
bool supported_revision(std::string_view revision);

struct Core;

class McpClient {
public:
    McpClient() = default;
    explicit McpClient(std::shared_ptr<Core> core) : core_(std::move(core)) {}

    // The result of one request; throws Error with the server's error or the
    // transport's failure (a closed session fails at once).
    boost::asio::awaitable<nlohmann::json> request(std::string method, nlohmann::json params) const;
    void notify(std::string method, nlohmann::json params) const;
    // The items under `key` of every page of a listing, pages in order, until
    // a page without a next cursor.
    boost::asio::awaitable<std::vector<nlohmann::json>> list_all(std::string method, std::string key) const;
    boost::asio::awaitable<nlohmann::json> call_tool(std::string name, nlohmann::json arguments) const;
    boost::asio::awaitable<nlohmann::json> get_prompt(std::string name, std::optional<nlohmann::json> arguments) const;

    // Whether the session has ended: every request would fail at once.
    bool ended() const;
    // The server's initialize result; null before the handshake.
    nlohmann::json initialize_result() const;
    explicit operator bool() const { return core_ != nullptr; }

private:
    std::shared_ptr<Core> core_;
};

// The owner of one session. Dropping it only starts the end: a child gets its
// standard input closed and SIGTERM at once, SIGKILL after 2 s from the
// blocking pool; an HTTP session gets a DELETE queued.
class McpSession {
public:
    // Starts the child from argv, never through a shell, in a sandbox of
    // `kind` (Server keeps Unix sockets). Throws Error with the system's text
    // when it cannot be started.
    static std::unique_ptr<McpSession> open_stdio(const ExecCommand& cmd, SandboxKind kind);
    // An http or https endpoint; every request carries `headers` (names must
    // be HTTP tokens, values free of CR, LF and NUL). Throws Error otherwise.
    static std::unique_ptr<McpSession> open_http(std::string url, std::map<std::string, std::string> headers);

    explicit McpSession(std::shared_ptr<Core> core);
    ~McpSession();
    McpSession(const McpSession&) = delete;
    McpSession& operator=(const McpSession&) = delete;

    // initialize, its result, then the initialized notification. Throws Error
    // with the client's text.
    boost::asio::awaitable<void> handshake(const ClientIdentity& identity);
    McpClient client() const { return McpClient(core_); }
    // `tell` runs once with the reason when the session ends by itself (the
    // child's output closed, the server ended it), at once when it has ended
    // already; never for the end that dropping this session starts.
    void on_end(std::function<void(const std::string&)> tell);
    // The child's process id; -1 over HTTP.
    int pid() const;

private:
    std::shared_ptr<Core> core_;
};

// A request's outcome as a value: `||` waits for the first branch to
// succeed, so a request raced against a timer or a token must not throw.
struct Answered {
    nlohmann::json result;
    std::optional<std::string> error;  // the failure's detailed text
};
boost::asio::awaitable<Answered> answered(boost::asio::awaitable<nlohmann::json> request);

// The first header that cannot go into a request: a name that is no HTTP
// token, or a value holding CR, LF or NUL.
std::optional<std::string> invalid_header(const std::map<std::string, std::string>& headers);
// The first of `headers` that would say where the request goes or came from
// (`Host`, `Forwarded`, `Via`, `X-Forwarded-*` and the like): the program
// sends its own, never a row's.
std::optional<std::string> routing_header(const std::map<std::string, std::string>& headers);

}  // namespace mcp
}  // namespace velmora
