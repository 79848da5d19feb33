// The HTTP transport of the model client: libcurl transfers driven by one
// thread over one connection cache, with bodies handed to asio coroutines.
// A body that is not read stops being read from the socket (the transfer is
// paused, nothing is dropped); dropping a body aborts its transfer.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "kiln/core/http_error.hpp"

namespace velmora::kiln_core {

namespace asio = boost::asio;

struct HttpRequest {
    std::string method = "POST";
    std::string url;
    HeaderMap headers;
    std::string body;
};

// The bound of a body read whole (`LazyBody`) and of texts that grow from bodies.
inline constexpr std::size_t kMaxBodyBytes = std::size_t(64) << 20;

struct Transfer;

// Transport settings of one client; the defaults are those of `shared()`.
struct HttpClientOptions {
    long connect_timeout_ms = 30000;
    // Pooled connections idle longer than this are not reused (0: curl's default).
    long idle_timeout_s = 0;
    // A transfer that receives nothing for this long fails (0: no bound).
    long read_timeout_s = 0;
    // TLS 1.2 to 1.3 only, HTTP/1.1 only, trust anchors from this bundle when set.
    bool tls12_to_13 = false;
    bool http1_only = false;
    std::string ca_file;
};

// The chunks of a response body, in order.
class ChunkStream {
public:
    explicit ChunkStream(std::shared_ptr<Transfer> t);
    ChunkStream(ChunkStream&&) noexcept;
    ChunkStream& operator=(ChunkStream&&) noexcept;
    ~ChunkStream();  // aborts the transfer if it is still running

    // The next chunk, none at the end; throws http_client::Error (Instance) on a transport failure.
    asio::awaitable<std::optional<std::string>> next();
    // As next(), but only when a chunk (or the end) is already there: false
    // when the reader would have to wait, `out` untouched.
    bool try_next(std::optional<std::string>& out);
    // Hands a chunk's buffer back once its bytes are used, to carry a later chunk.
    void recycle(std::string&& chunk);
    // The rest of the body; throws when it passes `limit` bytes.
    asio::awaitable<std::string> read_all(std::size_t limit = kMaxBodyBytes);

private:
    std::shared_ptr<Transfer> t_;
};

struct StreamingResponse {
    std::uint16_t status = 0;
    std::string version;  // "HTTP/1.1"
    HeaderMap headers;
    ChunkStream body;
};

// A body read only when awaited.
class LazyBody {
public:
    explicit LazyBody(ChunkStream body) : body_(std::move(body)) {}
    // Throws http_client::Error (Instance) on a read failure or a body over the bound.
    asio::awaitable<std::string> read() { return body_.read_all(); }

private:
    ChunkStream body_;
};

// A streaming request already handed to the transport; its answer is read
// by `response`. Dropped unread, it aborts the transfer.
class StartedResponse {
public:
    explicit StartedResponse(std::shared_ptr<Transfer> t) : t_(std::move(t)) {}
    // As `HttpClient::send_streaming` answers; once.
    asio::awaitable<StreamingResponse> response() &&;

private:
    std::shared_ptr<Transfer> t_;
};

struct LazyResponse {
    std::uint16_t status = 0;
    std::string version;
    HeaderMap headers;
    LazyBody body;
};

// The platform HTTP client: one libcurl multi handle (so one connection cache)
// and the thread that drives it. Shared by every provider client. A request
// whose address (after name resolution) reaches this program's own listener
// is refused with no connection made.
class HttpClient {
public:
    HttpClient();
    explicit HttpClient(HttpClientOptions options);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // The process-wide client.
    static std::shared_ptr<HttpClient> shared();

    // A 2xx answer with its chunk stream; other statuses throw InvalidStatusCodeWithDetails.
    asio::awaitable<StreamingResponse> send_streaming(HttpRequest request);
    // The same request handed to the transport now, its answer read later on
    // `ex`: what the caller does before it waits goes beside the request.
    // Throws http_client::Error on an invalid header, `request` then untouched.
    StartedResponse start_streaming(HttpRequest&& request, const asio::any_io_executor& ex);
    // The same with a body read on demand.
    asio::awaitable<LazyResponse> send(HttpRequest request);

    // Transfers started since the client was made (tests count requests with it).
    std::uint64_t transfers_started() const noexcept;
    // Connections opened since the client was made (reuse shows as fewer).
    std::uint64_t connections_opened() const noexcept;

private:
    struct Loop;
    std::unique_ptr<Loop> loop_;
};

}  // namespace velmora::kiln_core
