// A plain HTTP/1.1 client for the process tests: one request per connection.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "support/client_account.hpp"

namespace velmora::test {

struct HttpAnswer {
    unsigned status = 0;
    std::string body;
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// With extra request headers and a time limit of its own.
inline HttpAnswer http_call_with(boost::beast::http::verb method, const std::string& target, const std::string& body,
                                 const HttpHeaders& headers, std::chrono::seconds limit = std::chrono::seconds(10),
                                 const std::string& content_type = "application/json", unsigned short port = 18790) {
    namespace http = boost::beast::http;
    boost::asio::io_context io;
    boost::beast::tcp_stream stream(io);
    stream.expires_after(limit);
    as_client_account(
        [&] { stream.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port)); });
    http::request<http::string_body> req(method, target, 11);
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    for (const auto& [name, value] : headers) req.set(name, value);
    // A POST gets a payload even when the body is empty, so it goes out with a Content-Length of
    // 0. prepare_payload measures the body, so it has to come after the body is set.
    if (!body.empty() || method == http::verb::post) {
        req.set(http::field::content_type, content_type);
        req.body() = body;
        req.prepare_payload();
    }
    http::write(stream, req);
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> res;
    http::read(stream, buffer, res);
    return {res.result_int(), res.body()};
}

inline HttpAnswer http_call(boost::beast::http::verb method, const std::string& target, const std::string& body = {},
                            const std::string& content_type = "application/json", unsigned short port = 18790) {
    return http_call_with(method, target, body, {}, std::chrono::seconds(10), content_type, port);
}

// The data of an answer that must have succeeded.
inline nlohmann::json data_of(const HttpAnswer& a) {
    auto e = nlohmann::json::parse(a.body, nullptr, false);
    // EXPECT records a failure without stopping the caller, which goes on with whatever data came,
    // or with null when the envelope has none.
    EXPECT_EQ(e["code"], 200) << a.status << " " << a.body;
    return e.value("data", nlohmann::json());
}

}  // namespace velmora::test
