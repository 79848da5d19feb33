// A stand-in for the account service on loopback: a Boost.Beast server on an
// ephemeral port of 127.0.0.1, answering each request with what the test's
// handler returns (an envelope, a header, a delay, or a dropped connection).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace velmora::test {

class FakeAccountService {
public:
    struct Request {
        std::string method;
        std::string target;
        std::map<std::string, std::string> headers;  // names lower-cased
        std::string body;
    };
    struct Reply {
        unsigned status = 200;
        std::string body;
        std::vector<std::pair<std::string, std::string>> headers;
        std::chrono::milliseconds delay{0};
        bool drop = false;  // close the connection without answering
    };
    using Handler = std::function<Reply(const Request&)>;

    static Reply envelope(int code, std::string message, std::optional<std::string> data_json = std::nullopt) {
        std::string body = R"({"code":)" + std::to_string(code) + R"(,"message":")" + message + '"';
        if (data_json) body += R"(,"data":)" + *data_json;
        body += '}';
        return Reply{200, body, {}};
    }

    FakeAccountService() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
        boost::asio::co_spawn(io_, accept_loop(), boost::asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~FakeAccountService() {
        io_.stop();
        thread_.join();
    }

    unsigned short port() const { return acceptor_.local_endpoint().port(); }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port()); }
    // Where nothing listens. A freed port of ours may be taken by a test running beside.
    static std::string down_base() { return "http://127.0.0.1:1"; }

    void on(Handler h) {
        std::lock_guard g(mutex_);
        handler_ = std::move(h);
    }
    std::vector<Request> requests() const {
        std::lock_guard g(mutex_);
        return requests_;
    }
    std::size_t count(const std::string& target) const {
        std::lock_guard g(mutex_);
        std::size_t n = 0;
        for (auto& r : requests_) n += r.target == target;
        return n;
    }

private:
    boost::asio::awaitable<void> accept_loop() {
        for (;;) {
            auto socket = co_await acceptor_.async_accept(boost::asio::use_awaitable);
            boost::asio::co_spawn(io_, serve(std::move(socket)), boost::asio::detached);
        }
    }

    boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket) {
        namespace http = boost::beast::http;
        boost::beast::flat_buffer buffer;
        try {
            for (;;) {
                http::request<http::string_body> req;
                co_await http::async_read(socket, buffer, req, boost::asio::use_awaitable);
                Request seen{std::string(req.method_string()), std::string(req.target()), {}, req.body()};
                for (auto& f : req) {
                    std::string name(f.name_string());
                    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                    seen.headers[name] = std::string(f.value());
                }
                Handler h;
                {
                    std::lock_guard g(mutex_);
                    requests_.push_back(seen);
                    h = handler_;
                }
                Reply reply = h ? h(seen) : envelope(404, "no handler");
                if (reply.delay.count() > 0) {
                    boost::asio::steady_timer t(io_, reply.delay);
                    co_await t.async_wait(boost::asio::use_awaitable);
                }
                if (reply.drop) co_return;
                http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
                res.set(http::field::content_type, "application/json");
                for (auto& [k, v] : reply.headers) res.set(k, v);
                res.body() = reply.body;
                res.keep_alive(req.keep_alive());
                res.prepare_payload();
                co_await http::async_write(socket, res, boost::asio::use_awaitable);
                if (!req.keep_alive()) co_return;
            }
        } catch (...) {
        }
    }

    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::thread thread_;
    mutable std::mutex mutex_;
    Handler handler_;
    std::vector<Request> requests_;
};

}  // namespace velmora::test
