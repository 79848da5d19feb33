#include "kiln/core/http_client.hpp"

#include <curl/curl.h>
#include <pthread.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <optional>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/own_listener.hpp"

namespace velmora::kiln_core {
namespace {

// What the driving thread hands to the reader of a body, in order: the head
// once, then chunks, then the end or a failure.
struct Piece {
    enum Kind : std::uint8_t { Head, Chunk, End, Fail } kind = Chunk;
    std::string data;
};

using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, Piece)>;

// Chunks a reader may have waiting before the transfer pauses.
constexpr std::size_t kChannelCapacity = 8;
// curl hands the body on 16 KiB at a time; the pieces of one read are joined
// up to this before they go to the reader (one hand-over, not sixteen).
constexpr std::size_t kGather = std::size_t(256) << 10;
// A paused transfer goes on once the reader has left this many.
constexpr int kLowWater = static_cast<int>(kChannelCapacity / 2);

}  // namespace

struct Transfer {
    explicit Transfer(const asio::any_io_executor& ex) { channel.emplace(ex, kChannelCapacity); }

    // Lives in the reader's execution context, so the readers end it (close()):
    // the driving thread may hold the transfer after that context is gone.
    std::optional<Channel> channel;
    std::mutex channel_mu;
    HttpRequest request;
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    char errbuf[CURL_ERROR_SIZE] = {};
    std::atomic<std::uint64_t>* connects = nullptr;  // the client's count
    own_listener::CurlGuard guard;  // what the own-listener checks found

    // Written by the driving thread before the head is sent; read after it arrives.
    std::uint16_t status = 0;
    std::string version;
    HeaderMap headers;

    // Driving thread only.
    bool head_sent = false;
    bool paused = false;
    bool done = false;
    std::deque<Piece> backlog;  // pieces waiting for room in the channel
    // Body bytes taken from curl in this pass, sent before curl is polled
    // again (or once kGather is reached); they go ahead of the backlog.
    std::string gathered;

    // Set while the driving thread waits for room in the channel; only then
    // does a reader wake it after taking a piece, and only once the channel
    // has drained to kLowWater pieces: one wake-up refills several.
    std::atomic<bool> wants_room{false};
    // Pieces in the channel (may be one or two high while a send is tried).
    std::atomic<int> queued{0};
    bool try_send(Piece&& p) {
        std::lock_guard lk(channel_mu);
        if (!channel) return true;  // no reader is left to take it
        queued.fetch_add(1);
        if (channel->try_send(boost::system::error_code{}, std::move(p))) return true;
        queued.fetch_sub(1);
        return false;
    }
    // The last reader has let go.
    void close() {
        cancelled = true;
        {
            std::lock_guard lk(channel_mu);
            channel.reset();
        }
        wake_unless_retired();
    }
    // A reader's let-go wakes the driving thread only while it still drives
    // the transfer: one read to its end has nothing left to release.
    void wake_unless_retired() {
        if (wake && !retired.load()) wake();
    }
    std::atomic<bool> resume{false};
    std::atomic<bool> cancelled{false};
    // Set by the driving thread once the transfer has left its list for good.
    std::atomic<bool> retired{false};
    std::function<void()> wake;

    // Chunk buffers the reader is done with, refilled by the driving thread:
    // no allocation (nor fresh pages) per chunk, nothing freed across threads.
    std::mutex spare_mu;
    std::vector<std::string> spare;

    std::string take_spare() {
        std::lock_guard lk(spare_mu);
        if (spare.empty()) return {};
        std::string s = std::move(spare.back());
        spare.pop_back();
        s.clear();  // still holds the bytes of the chunk it carried
        return s;
    }
    void give_back(std::string&& s) {
        if (s.capacity() < kMinSpare) return;
        std::lock_guard lk(spare_mu);
        if (spare.size() < kChannelCapacity + 2) spare.push_back(std::move(s));
    }
    // Smaller buffers are not worth keeping.
    static constexpr std::size_t kMinSpare = 4096;
};

struct HttpClient::Loop {
    CURLM* multi = nullptr;
    std::thread thread;
    std::mutex mu;
    std::vector<std::shared_ptr<Transfer>> incoming;  // under mu
    bool stop = false;                                // under mu
    std::vector<std::shared_ptr<Transfer>> active;    // driving thread only
    std::atomic<std::uint64_t> started{0};
    std::atomic<std::uint64_t> connects{0};
    HttpClientOptions options;

    explicit Loop(HttpClientOptions o) : options(std::move(o)) {
        static std::once_flag once;
        std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
        multi = curl_multi_init();
        thread = std::thread([this] { run(); });
    }
    ~Loop() {
        {
            std::lock_guard lk(mu);
            stop = true;
        }
        curl_multi_wakeup(multi);
        thread.join();
        for (auto& t : active) release(*t);
        curl_multi_cleanup(multi);
    }

    void wake() { curl_multi_wakeup(multi); }

    void add(std::shared_ptr<Transfer> t) {
        t->wake = [this] { wake(); };
        {
            std::lock_guard lk(mu);
            incoming.push_back(std::move(t));
        }
        wake();
    }

    static curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* addr) {
        auto& t = *static_cast<Transfer*>(user);
        // Whatever it is for (a provider, an MCP server, embeddings), the
        // program answering itself would serve the request as its owner's.
        if (t.guard.refused || own_listener::reaches(&addr->addr)) {
            t.guard.refused = true;
            return CURL_SOCKET_BAD;
        }
        t.connects->fetch_add(1);
        return ::socket(addr->family, addr->socktype, addr->protocol);
    }

    static size_t on_header(char* data, size_t size, size_t n, void* user) {
        auto& t = *static_cast<Transfer*>(user);
        std::string_view line(data, size * n);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
        if (line.starts_with("HTTP/")) {
            // A new status line (after 1xx or a redirect) starts a new head.
            t.headers = {};
            t.version = std::string(line.substr(0, line.find(' ')));
            return size * n;
        }
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) return size * n;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        t.headers.append(std::string(line.substr(0, colon)), std::string(value));
        return size * n;
    }

    static size_t on_body(char* data, size_t size, size_t n, void* user) {
        auto& t = *static_cast<Transfer*>(user);
        if (t.cancelled.load()) return 0;
        t.wants_room = true;
        if (!send_head(t) || !t.backlog.empty()) {
            t.paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        if (n * size == 0) return 0;
        if (!t.gathered.empty() && t.gathered.size() + size * n > kGather && !send_gathered(t)) {
            // No room: these bytes are not taken, curl hands them again once resumed.
            t.paused = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        // An empty string still has room for a few bytes: a kept buffer is taken whenever one is there.
        if (t.gathered.empty()) {
            if (std::string spare = t.take_spare(); spare.capacity() > t.gathered.capacity()) t.gathered = std::move(spare);
        }
        t.gathered.append(data, size * n);
        t.wants_room = false;
        return size * n;
    }

    static bool send_gathered(Transfer& t) {
        if (t.gathered.empty()) return true;
        Piece piece{Piece::Chunk, std::move(t.gathered)};
        if (t.try_send(std::move(piece))) {
            t.gathered = {};
            return true;
        }
        // Not sent (the piece is still ours).
        t.gathered = std::move(piece.data);
        return false;
    }

    static bool send_head(Transfer& t) {
        if (t.head_sent) return true;
        long code = 0;
        curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
        t.status = static_cast<std::uint16_t>(code);
        if (!t.try_send(Piece{Piece::Head, {}})) return false;
        t.head_sent = true;
        return true;
    }

    static void flush(Transfer& t) {
        t.wants_room = true;
        if (!send_gathered(t)) return;
        while (!t.backlog.empty()) {
            if (!t.try_send(Piece(t.backlog.front()))) return;
            t.backlog.pop_front();
        }
        t.wants_room = t.paused;
    }

    void start(Transfer& t) {
        started.fetch_add(1);
        t.easy = curl_easy_init();
        CURL* e = t.easy;
        for (const auto& [name, value] : t.request.headers.entries()) {
            t.header_list = curl_slist_append(t.header_list, (name + ": " + value).c_str());
        }
        // curl adds its own Expect and Accept unless told not to.
        t.header_list = curl_slist_append(t.header_list, "Expect:");
        if (!t.request.headers.contains("accept")) t.header_list = curl_slist_append(t.header_list, "Accept:");
        curl_easy_setopt(e, CURLOPT_URL, t.request.url.c_str());
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, t.request.method.c_str());
        if (t.request.method != "GET") {
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.request.body.size()));
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.request.body.data());
        }
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list);
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        // Larger reads: fewer hand-overs to the reader per megabyte.
        curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 256L * 1024);
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, options.connect_timeout_ms);
        if (options.idle_timeout_s > 0) curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, options.idle_timeout_s);
        if (options.read_timeout_s > 0) {
            // Less than one byte a second over the window: the peer has gone quiet.
            curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
            curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, options.read_timeout_s);
        }
        if (options.tls12_to_13) {
            curl_easy_setopt(e, CURLOPT_SSLVERSION, long{CURL_SSLVERSION_TLSv1_2} | long{CURL_SSLVERSION_MAX_TLSv1_3});
        }
        if (options.http1_only) curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        if (!options.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, options.ca_file.c_str());
        own_listener::route_to_own_directly(e, t.request.url, t.guard);
        curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &on_open_socket);
        t.connects = &connects;
        curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &t);
        curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
        curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
        curl_multi_add_handle(multi, e);
    }

    void release(Transfer& t) {
        if (t.easy) {
            curl_multi_remove_handle(multi, t.easy);
            curl_easy_cleanup(t.easy);
            t.easy = nullptr;
        }
        if (t.header_list) curl_slist_free_all(t.header_list);
        t.header_list = nullptr;
    }

    void finish(Transfer& t, CURLcode rc) {
        t.done = true;
        if (rc == CURLE_OK) {
            if (!t.head_sent) {
                long code = 0;
                curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
                t.status = static_cast<std::uint16_t>(code);
                t.backlog.push_back(Piece{Piece::Head, {}});
                t.head_sent = true;
            }
            t.backlog.push_back(Piece{Piece::End, {}});
        } else {
            std::string why = t.errbuf[0] ? t.errbuf : curl_easy_strerror(rc);
            if (t.guard.refused) why = own_listener::kUrlRefusal;
            t.backlog.push_back(Piece{Piece::Fail, std::move(why)});
        }
        release(t);
        flush(t);
    }

    void run() {
        pthread_setname_np(pthread_self(), "kiln-http");
        for (;;) {
            {
                std::lock_guard lk(mu);
                if (stop) return;
                for (auto& t : incoming) {
                    start(*t);
                    active.push_back(std::move(t));
                }
                incoming.clear();
            }
            for (auto& t : active) {
                if (t->cancelled.load()) {
                    release(*t);
                    t->done = true;
                    t->backlog.clear();
                    t->gathered = {};
                    continue;
                }
                if (t->resume.exchange(false)) {
                    flush(*t);
                    if (t->paused && t->easy && t->backlog.empty() && t->gathered.empty()) {
                        t->paused = false;
                        curl_easy_pause(t->easy, CURLPAUSE_CONT);
                    }
                }
            }
            int running = 0;
            curl_multi_perform(multi, &running);
            // What this pass read goes to the readers now; none waits for the next read.
            for (auto& t : active) {
                if (!t->gathered.empty() && !t->cancelled.load()) flush(*t);
            }
            int left = 0;
            while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
                if (m->msg != CURLMSG_DONE) continue;
                Transfer* t = nullptr;
                curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &t);
                if (t) finish(*t, m->data.result);
            }
            std::erase_if(active, [](const std::shared_ptr<Transfer>& t) {
                const bool gone = t->done && ((t->backlog.empty() && t->gathered.empty()) || t->cancelled.load());
                if (gone) t->retired = true;
                return gone;
            });
            curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        }
    }
};

// ---- bodies

ChunkStream::ChunkStream(std::shared_ptr<Transfer> t) : t_(std::move(t)) {}
ChunkStream::ChunkStream(ChunkStream&&) noexcept = default;
ChunkStream& ChunkStream::operator=(ChunkStream&& o) noexcept {
    if (this != &o) {
        if (t_) {
            t_->cancelled = true;
            t_->wake_unless_retired();
        }
        t_ = std::move(o.t_);
    }
    return *this;
}
ChunkStream::~ChunkStream() {
    if (t_) {
        t_->cancelled = true;
        t_->wake_unless_retired();
    }
}

namespace {

// A piece was taken: let a transfer that waits for room go on once the
// channel is low.
void made_room(Transfer& t) {
    const int left = t.queued.fetch_sub(1) - 1;
    if (left <= kLowWater && t.wants_room.load()) {
        t.resume = true;
        if (t.wake) t.wake();
    }
}

asio::awaitable<Piece> receive(Transfer& t) {
    Piece p = co_await t.channel->async_receive(asio::use_awaitable);
    made_room(t);
    co_return p;
}

// A received piece as a chunk; the end or a failure lets go of the transfer.
std::optional<std::string> take(std::shared_ptr<Transfer>& t, Piece p) {
    switch (p.kind) {
        case Piece::Chunk: return std::move(p.data);
        case Piece::Fail: {
            t.reset();
            throw http_client::Error::instance(std::move(p.data));
        }
        default: t.reset(); return std::nullopt;
    }
}

}  // namespace

asio::awaitable<std::optional<std::string>> ChunkStream::next() {
    if (!t_) co_return std::nullopt;
    Piece p = co_await receive(*t_);
    co_return take(t_, std::move(p));
}

bool ChunkStream::try_next(std::optional<std::string>& out) {
    if (!t_) {
        out.reset();
        return true;
    }
    std::optional<Piece> got;
    boost::system::error_code error;
    t_->channel->try_receive([&](boost::system::error_code ec, Piece p) {
        error = ec;
        got = std::move(p);
    });
    if (!got) return false;
    if (error) throw boost::system::system_error(error);
    made_room(*t_);
    out = take(t_, std::move(*got));
    return true;
}

void ChunkStream::recycle(std::string&& chunk) {
    if (t_) t_->give_back(std::move(chunk));
}

asio::awaitable<std::string> ChunkStream::read_all(std::size_t limit) {
    std::string out;
    while (auto chunk = co_await next()) {
        if (out.size() + chunk->size() > limit) {
            t_.reset();
            throw http_client::Error::instance("response body exceeds " + std::to_string(limit >> 20) + " MiB");
        }
        out += *chunk;
        recycle(std::move(*chunk));
    }
    co_return out;
}

// ---- client

HttpClient::HttpClient() : loop_(std::make_unique<Loop>(HttpClientOptions{})) {}
HttpClient::HttpClient(HttpClientOptions options) : loop_(std::make_unique<Loop>(std::move(options))) {}
HttpClient::~HttpClient() = default;

std::shared_ptr<HttpClient> HttpClient::shared() {
    static const std::shared_ptr<HttpClient> client = std::make_shared<HttpClient>();
    return client;
}

std::uint64_t HttpClient::transfers_started() const noexcept { return loop_->started.load(); }
std::uint64_t HttpClient::connections_opened() const noexcept { return loop_->connects.load(); }

asio::awaitable<StreamingResponse> HttpClient::send_streaming(HttpRequest request) {
    auto ex = co_await asio::this_coro::executor;
    StartedResponse started = start_streaming(std::move(request), ex);
    co_return co_await std::move(started).response();
}

StartedResponse HttpClient::start_streaming(HttpRequest&& request, const asio::any_io_executor& ex) {
    for (const auto& [name, value] : request.headers.entries()) {
        if (!valid_header_value(value) || name.find_first_of(":\r\n") != std::string::npos) {
            throw http_client::Error::protocol("invalid header value of `" + name + "`");
        }
    }
    auto core = std::make_shared<Transfer>(ex);
    core->request = std::move(request);
    loop_->add(core);
    // The readers' handle: when the last copy goes, the channel goes with it.
    return StartedResponse(std::shared_ptr<Transfer>(core.get(), [core](Transfer* p) mutable {
        p->close();
        core.reset();
    }));
}

asio::awaitable<StreamingResponse> StartedResponse::response() && {
    std::shared_ptr<Transfer> t = std::move(t_);
    ChunkStream body(t);
    Piece head = co_await receive(*t);
    if (head.kind == Piece::Fail) throw http_client::Error::instance(std::move(head.data));
    StreamingResponse resp{t->status, t->version, t->headers, std::move(body)};
    if (resp.status >= 200 && resp.status <= 299) co_return resp;
    std::string text;
    try {
        text = co_await resp.body.read_all();
    } catch (const std::exception& e) {
        text = std::string("failed to read error response body: ") + e.what();
    }
    throw http_client::Error::invalid_status_with_details(resp.status, resp.headers, std::move(text));
}

asio::awaitable<LazyResponse> HttpClient::send(HttpRequest request) {
    StreamingResponse r = co_await send_streaming(std::move(request));
    co_return LazyResponse{r.status, std::move(r.version), std::move(r.headers), LazyBody(std::move(r.body))};
}

}  // namespace velmora::kiln_core
