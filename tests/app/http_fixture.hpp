// An in-process local server on an ephemeral port, and a small blocking client.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/http/router.hpp"
#include "app/http/socket_io.hpp"
#include "app/http/web_server.hpp"
#include "base/system/framework.hpp"

namespace velmora::test {

struct HttpReply {
    unsigned status = 0;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
};

// One request on a fresh connection; `Host` defaults to 127.0.0.1:port.
HttpReply http_request(std::uint16_t port, const std::string& method, const std::string& target,
                       const std::vector<std::pair<std::string, std::string>>& headers = {},
                       const std::string& body = {});

// Sends raw bytes and reads whatever comes back until the peer closes.
std::string raw_exchange(std::uint16_t port, const std::string& bytes);

class ServerFixture {
public:
    ServerFixture();
    ~ServerFixture();

    // Starts the serving loop; waits for the first bind unless `expect_bind` is false.
    void start(std::shared_ptr<http::Router> router, http::WebServerOptions options = {}, bool expect_bind = true);
    std::uint16_t port() const { return port_; }
    // The loop's end: its completion text or its error's detailed form.
    std::string wait_end();
    std::shared_ptr<WarmupFlag> warmup = std::make_shared<WarmupFlag>();
    std::shared_ptr<http::SocketIoEndpoint> socket_io;
    // Never destroyed: suspended coroutines hold sessions and sockets bound to
    // it, and the server, like the process's own, is not torn down.
    boost::asio::io_context& io = *new boost::asio::io_context;
    int started_calls = 0;

private:
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::vector<std::thread> threads_;
    std::unique_ptr<http::WebServer> server_;
    std::uint16_t port_ = 0;
    std::promise<std::string> end_;
    std::future<std::string> end_future_ = end_.get_future();
};

// Starts `server` on an ephemeral port with every registered route of `app`,
// start-up complete, and its socket endpoint handing traffic to `listener`.
void start_with_sockets(ServerFixture& server, AppRegistry& app, std::shared_ptr<http::SocketListener> listener);

// A handler that answers `body` as JSON.
http::Handler json_handler(std::string body);

}  // namespace velmora::test
