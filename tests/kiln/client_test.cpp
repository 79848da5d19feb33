// The provider client over the shared HTTP client, against the scripted peer.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <thread>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kiln/core/client.hpp"
#include "support/async.hpp"
#include "support/model_peer.hpp"

namespace velmora::kiln_core {
namespace client_test {

using test::ModelPeer;
using test::Transcript;
using test::run_async;

TEST(ProviderClient, build_uri_joins_base_and_path) {
    struct Case {
        const char* base;
        const char* path;
        const char* uri;
    };
    const Case cases[] = {
        {"https://api.example.com/v1", "/chat/completions", "https://api.example.com/v1/chat/completions"},
        {"https://api.example.com/v1/", "/chat/completions", "https://api.example.com/v1/chat/completions"},
        {"https://api.example.com/v1", "//x", "https://api.example.com/v1/x"},
        {"http://h:11434", "api/chat", "http://h:11434/api/chat"},
        {"", "///a/b", "a/b"},
        {"b", "", "b/"},
    };
    for (const auto& c : cases) EXPECT_EQ(build_uri(c.base, c.path), c.uri) << c.base << " + " << c.path;
}

TEST(ProviderClient, credential_headers_are_checked_and_explicit_ones_win) {
    struct Case {
        ApiKey key;
        const char* explicit_auth;
        std::optional<std::string> authorization;
        std::optional<std::string> x_api_key;
        bool fails;
    };
    const Case cases[] = {
        {ApiKey::bearer("sk-1"), nullptr, "Bearer sk-1", std::nullopt, false},
        {ApiKey::bearer("sk\t1"), nullptr, "Bearer sk\t1", std::nullopt, false},
        {ApiKey::bearer("sk\n1"), nullptr, std::nullopt, std::nullopt, true},
        {ApiKey::bearer("sk\x7f"), nullptr, std::nullopt, std::nullopt, true},
        {ApiKey::bearer("sk-1"), "Bearer mine", "Bearer mine", std::nullopt, false},
        {ApiKey::ollama(std::nullopt), nullptr, std::nullopt, std::nullopt, false},
        {ApiKey::ollama("k"), nullptr, "Bearer k", std::nullopt, false},
        {ApiKey::anthropic("ak"), nullptr, std::nullopt, "ak", false},
    };
    for (const auto& c : cases) {
        ClientBuilder b("http://127.0.0.1:1/v1", c.key);
        if (c.explicit_auth) b.header("Authorization", c.explicit_auth);
        if (c.fails) {
            try {
                std::move(b).build();
                ADD_FAILURE() << "built";
            } catch (const http_client::Error& e) {
                EXPECT_EQ(e.kind(), http_client::Error::Kind::InvalidHeaderValue);
                // The refused key never reaches the error text.
                EXPECT_EQ(std::string(e.what()).find("sk"), std::string::npos) << e.what();
            }
            continue;
        }
        Client client = std::move(b).build();
        auto get = [&](const char* n) {
            auto v = client.headers().get(n);
            return v ? std::optional<std::string>(*v) : std::nullopt;
        };
        EXPECT_EQ(get("authorization"), c.authorization);
        EXPECT_EQ(get("x-api-key"), c.x_api_key);
        EXPECT_EQ(client.headers().entries().size(), (c.authorization ? 1u : 0u) + (c.x_api_key ? 1u : 0u));
    }

    ClientBuilder failing("http://x", ApiKey::none());
    failing.fail(http_client::Error::protocol("earlier step"));
    EXPECT_THROW(std::move(failing).build(), http_client::Error);
    EXPECT_THROW(ClientBuilder("http://[bad", ApiKey::none()).build().post("x"), http_client::Error);
}

TEST(ProviderClient, posts_with_default_headers_and_reads_the_body_lazily) {
    ModelPeer peer;
    peer.script({Transcript::load("openai_chat_completion.json")});
    Client client = ClientBuilder(peer.url() + "/v1", ApiKey::bearer("sk-test")).build();
    HttpRequest req = client.post("/chat/completions");
    req.headers.set("content-type", "application/json");
    req.body = R"({"model":"m"})";
    auto [status, body, requests_before_read] = run_async([&]() -> asio::awaitable<std::tuple<int, std::string, std::size_t>> {
        LazyResponse r = co_await client.http_client().send(req);
        const std::size_t before = peer.requests().size();
        std::string b = co_await r.body.read();
        co_return std::tuple<int, std::string, std::size_t>{r.status, b, before};
    }());
    EXPECT_EQ(status, 200);
    EXPECT_EQ(requests_before_read, 1u);
    EXPECT_EQ(body, Transcript::load("openai_chat_completion.json").body());
    auto seen = peer.requests().at(0);
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.target, "/v1/chat/completions");
    EXPECT_EQ(seen.header("authorization"), "Bearer sk-test");
    EXPECT_EQ(seen.header("content-type"), "application/json");
    EXPECT_EQ(seen.body, R"({"model":"m"})");
}

TEST(ProviderClient, error_statuses_carry_status_headers_and_body) {
    struct Case {
        Transcript answer;
        int status;
        const char* retry_after;
    };
    Transcript not_found;
    not_found.status = 404;
    not_found.framing = Transcript::Framing::Close;
    not_found.pieces = {{R"({"error":{"message":"no such model"}})"}};
    const Case cases[] = {
        {not_found, 404, nullptr},
        {Transcript::load("openai_rate_limited.json"), 429, "2"},
        {Transcript::load("openai_server_error.json"), 500, "1"},
    };
    for (const auto& c : cases) {
        ModelPeer peer;
        peer.script({c.answer});
        Client client = ClientBuilder(peer.url(), ApiKey::bearer("sk-secret")).build();
        try {
            run_async([&]() -> asio::awaitable<void> { co_await client.http_client().send(client.post("x")); }());
            ADD_FAILURE() << "no error";
        } catch (const http_client::Error& e) {
            EXPECT_EQ(e.kind(), http_client::Error::Kind::InvalidStatusCodeWithDetails);
            EXPECT_EQ(e.status(), c.status);
            EXPECT_EQ(e.payload(), c.answer.body());
            EXPECT_EQ(std::string(e.what()), "Invalid status code " + status_text(c.status) + " with message: " + c.answer.body());
            if (c.retry_after) EXPECT_EQ(e.headers()->get("retry-after"), c.retry_after);
            EXPECT_EQ(std::string(e.debug()).find("sk-secret"), std::string::npos);
        }
    }
}

TEST(ProviderClient, transport_failures_are_instance_errors) {
    ModelPeer peer;
    Transcript cut;
    cut.framing = Transcript::Framing::Length;
    cut.pieces = {{std::string(1000, 'x')}};
    cut.cut_after = 100;
    cut.cut_with_rst = true;
    peer.script({cut});
    Client client = ClientBuilder(peer.url(), ApiKey::none()).build();
    try {
        run_async([&]() -> asio::awaitable<void> {
            LazyResponse r = co_await client.http_client().send(client.post("x"));
            co_await r.body.read();
        }());
        ADD_FAILURE() << "no error";
    } catch (const http_client::Error& e) {
        EXPECT_EQ(e.kind(), http_client::Error::Kind::Instance) << e.what();
    }

    // Nobody listens on the port of a closed peer.
    std::string dead;
    {
        ModelPeer gone;
        dead = gone.url();
    }
    Client nowhere = ClientBuilder(dead, ApiKey::none()).build();
    EXPECT_THROW(run_async([&]() -> asio::awaitable<void> { co_await nowhere.http_client().send(nowhere.post("x")); }()),
                 http_client::Error);
}

TEST(ProviderClient, a_body_over_the_bound_ends_the_call) {
    ModelPeer peer;
    Transcript big;
    big.framing = Transcript::Framing::Chunked;
    big.endless = Transcript::Piece{std::string(1 << 20, 'a'), 0};
    peer.script({big});
    Client client = ClientBuilder(peer.url(), ApiKey::none()).build();
    try {
        run_async([&]() -> asio::awaitable<void> {
            LazyResponse r = co_await client.http_client().send(client.post("x"));
            co_await r.body.read();
        }());
        ADD_FAILURE() << "no error";
    } catch (const http_client::Error& e) {
        EXPECT_STREQ(e.what(), "Http client error: response body exceeds 64 MiB");
    }
}

TEST(ProviderClient, an_unread_body_stops_the_transfer_and_loses_nothing) {
    ModelPeer peer;
    Transcript big;
    for (int i = 0; i < 64; ++i) big.pieces.push_back({std::string(1 << 20, static_cast<char>('a' + i % 26)), 0});
    peer.script({big});
    Client client = ClientBuilder(peer.url(), ApiKey::none()).build();
    auto [written_while_paused, body] = run_async([&]() -> asio::awaitable<std::pair<std::size_t, std::string>> {
        StreamingResponse r = co_await client.http_client().send_streaming(client.post("x"));
        std::string got = *co_await r.body.next();
        // Nobody reads: curl pauses, socket buffers fill, the peer's writes stall.
        asio::steady_timer wait(co_await asio::this_coro::executor, std::chrono::milliseconds(300));
        co_await wait.async_wait(asio::use_awaitable);
        const std::size_t written = peer.body_bytes_written();
        got += co_await r.body.read_all(std::size_t(128) << 20);
        co_return std::pair<std::size_t, std::string>{written, std::move(got)};
    }());
    EXPECT_LT(written_while_paused, std::size_t(32) << 20);
    EXPECT_EQ(body.size(), std::size_t(64) << 20);
    EXPECT_TRUE(body == big.body()) << "the body arrived changed";
}

TEST(ProviderClient, dropping_a_body_aborts_its_transfer) {
    ModelPeer peer;
    Transcript endless;
    endless.endless = Transcript::Piece{std::string(64 << 10, 'e'), 1};
    peer.script({endless});
    Client client = ClientBuilder(peer.url(), ApiKey::none()).build();
    run_async([&]() -> asio::awaitable<void> {
        StreamingResponse r = co_await client.http_client().send_streaming(client.post("x"));
        co_await r.body.next();
    }());
    // The body is gone: the connection closes and the peer's writes stop.
    ASSERT_TRUE(test::eventually([&] {
        const std::size_t before = peer.body_bytes_written();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return peer.body_bytes_written() == before;
    }));
}

}  // namespace
}  // namespace velmora::kiln_core
