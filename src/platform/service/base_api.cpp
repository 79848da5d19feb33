/*
 * Keeps the account-service client's process-wide state and carries its requests through libcurl.
 * A request is put together from the stored address, version and token; the exchange then checks
 * it, performs it on the blocking pool over a shared curl handle, and gathers the answer through
 * the body and header callbacks. Before the answer goes back, its headers are searched for the
 * settings version, and a change is announced on the event channel. The state sits in
 * function-local statics, and the version has to be set before the first request is built.
 */
#include "platform/service/base_api.hpp"

#include <curl/curl.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <charconv>
#include <mutex>
#include <shared_mutex>

#include "base/runtime.hpp"
#include "core/own_listener.hpp"

namespace velmora {

namespace {

// One mutex guards all three fields. Readers copy what they need under it and let go before doing
// anything slow.
struct ClientSettings {
    std::mutex mutex;
    std::string base;
    std::chrono::milliseconds timeout = BaseApiService::kDefaultTimeout;
    std::optional<std::string> version;
};
ClientSettings& settings() {
    static ClientSettings s;
    return s;
}

// Kept apart from the settings, with a shared mutex, so that requests can read the token side by
// side and only a replacement shuts them out.
struct TokenCell {
    std::shared_mutex mutex;
    std::optional<std::string> token;
};
TokenCell& token_cell() {
    static TokenCell t;
    return t;
}

// The last settings version seen in an answer, or 0 while none is known.
std::atomic<std::int64_t> g_config_version{0};

Broadcast<ApiEvent>& events() {
    static Broadcast<ApiEvent> channel(8);
    return channel;
}

// The shared HTTP client: one connection cache (and DNS and TLS session
// caches) for every request of the process.
class Client {
public:
    static Client& get() {
        static Client c;
        return c;
    }
    CURLSH* share() const { return share_; }

private:
    // The global set-up has to come before any other curl handle is made here. The share needs its
    // lock callbacks because requests run on several pool threads at once, and `this` is what curl
    // hands back to them as `self`.
    Client() {
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) fatal("build api client");
        share_ = curl_share_init();
        if (!share_) fatal("build api client");
        curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Client::lock);
        curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Client::unlock);
        curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
        for (auto data : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION})
            curl_share_setopt(share_, CURLSHOPT_SHARE, data);
    }
    // One mutex for each kind of shared data, so a DNS lookup does not hold up the connection
    // cache. The access mode is ignored: readers also exclude each other.
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        static_cast<Client*>(self)->mutexes_[data % kLocks].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self) {
        static_cast<Client*>(self)->mutexes_[data % kLocks].unlock();
    }
    static constexpr int kLocks = CURL_LOCK_DATA_LAST;
    CURLSH* share_ = nullptr;
    std::mutex mutexes_[kLocks];
};

// Called once for each chunk, hence the append. Returning any count other than the one received
// would make curl abort the transfer.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

// Header lines of the final answer; a new status line starts over.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* out) {
    auto* headers = static_cast<std::vector<std::pair<std::string, std::string>>*>(out);
    std::string_view line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // An interim answer brings its own status line: after "HTTP/1.1 100 Continue" and then
    // "HTTP/1.1 200 OK", only the fields of the second remain.
    if (line.starts_with("HTTP/")) {
        headers->clear();
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        // The value keeps the blank after the colon: "X-Config-Version: 7" is stored with " 7",
        // which parse_version trims. The blank line that ends a head has no colon and is dropped.
        headers->emplace_back(line.substr(0, colon), line.substr(colon + 1));
    }
    return size * n;
}

// A line break would end the header early, and a zero byte would cut it short, since exchange
// passes each line on as a C string.
bool header_value_ok(std::string_view v) {
    for (char c : v)
        if (c == '\r' || c == '\n' || c == '\0') return false;
    return true;
}

// Header names compare without regard to case. Only A to Z are folded, so the result does not
// depend on the locale.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// "+9", " 8 ", "-3": an optional sign and digits, as a signed 64-bit number.
std::optional<std::int64_t> parse_version(std::string_view v) {
    // Runs before the trimming, so a control or non-ASCII byte anywhere refuses the whole value.
    for (char c : v) {
        const auto u = static_cast<unsigned char>(c);
        if (c != '\t' && (u < 0x20 || u > 0x7E)) return std::nullopt;
    }
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    bool negative = false;
    if (!v.empty() && (v.front() == '+' || v.front() == '-')) {
        negative = v.front() == '-';
        v.remove_prefix(1);
    }
    if (v.empty()) return std::nullopt;
    // The one permitted sign is already gone, so "+-5", "1 2" and "1.5" all end here.
    for (char c : v)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), magnitude);
    if (ec != std::errc{} || end != v.data() + v.size()) return std::nullopt;
    if (negative) {
        // The negative side reaches one further than the positive: 9223372036854775808 is accepted
        // after "-" but refused without it.
        if (magnitude > static_cast<std::uint64_t>(INT64_MAX) + 1) return std::nullopt;
        // Subtracting as unsigned wraps instead of overflowing: for "-3", 0 - 3 gives 2^64 - 3,
        // which converts to -3. The smallest 64-bit number passes the same way.
        return static_cast<std::int64_t>(0 - magnitude);
    }
    if (magnitude > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}

// Owns the parsed address. In exchange it lives in the coroutine's frame, because curl uses the
// handle during the transfer and does not take it over.
struct CurlUrl {
    CURLU* h = curl_url();
    ~CurlUrl() { curl_url_cleanup(h); }
};

}  // namespace

// The header is appended, not replaced, so call this once per request. The text is not checked for
// being JSON.
ApiRequest& ApiRequest::json_body(std::string text) {
    body = std::move(text);
    headers.emplace_back("Content-Type", "application/json");
    return *this;
}

void BaseApiService::api_configure(std::string base, std::chrono::milliseconds timeout) {
    auto& s = settings();
    std::lock_guard g(s.mutex);
    s.base = std::move(base);
    s.timeout = timeout;
}

// The first call wins; a later value is dropped silently.
void BaseApiService::api_set_version(std::string version) {
    auto& s = settings();
    std::lock_guard g(s.mutex);
    if (!s.version) s.version = std::move(version);
}

std::optional<std::string> BaseApiService::api_version() {
    auto& s = settings();
    std::lock_guard g(s.mutex);
    return s.version;
}

// The view points into the stored string, so the copy is made while the lock is still held. A base
// ending in "//" loses both slashes.
std::string BaseApiService::api_base() {
    auto& s = settings();
    std::lock_guard g(s.mutex);
    std::string_view base = s.base;
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    return std::string(base);
}

// Returns a copy, so a request already built keeps its token when the account changes.
std::optional<std::string> BaseApiService::api_token() {
    auto& t = token_cell();
    std::shared_lock g(t.mutex);
    return t.token;
}

void BaseApiService::api_set_token(std::optional<std::string> token) {
    auto& t = token_cell();
    std::unique_lock g(t.mutex);
    t.token = std::move(token);
}

ApiRequest BaseApiService::api_request(std::string_view method, std::string_view path,
                                       std::optional<std::string> token) {
    // Copied in a scope of its own: api_base locks the same mutex, which is not recursive, so
    // holding it across that call would deadlock.
    std::optional<std::string> version;
    {
        auto& s = settings();
        std::lock_guard g(s.mutex);
        version = s.version;
    }
    if (!version) fatal("api version not initialized");
    ApiRequest r;
    r.method = method;
    r.url = api_base();
    // Nothing is put between base and path, so the path has to bring its leading "/".
    r.url += path;
    r.headers.emplace_back("X-Client-Version", std::move(*version));
    if (token) r.headers.emplace_back("Authorization", "Bearer " + *token);
    return r;
}

BaseApiService::Receiver BaseApiService::subscribe_events() { return events().subscribe(); }

void BaseApiService::send_event(ApiEvent event) { events().send(event); }

void BaseApiService::api_observe_config_version(const std::vector<std::pair<std::string, std::string>>& headers) {
    for (const auto& [name, value] : headers) {
        if (!iequals(name, "X-Config-Version")) continue;
        auto version = parse_version(value);
        // An unreadable value leaves the stored version as it was.
        if (!version) return;
        // Swapping in one step lets a change be announced once: if two answers bring 6 after 5,
        // the first gets 5 back and sends the event, the second gets 6 and stays quiet.
        const std::int64_t old = g_config_version.exchange(*version);
        // 0 means "no version known", on either side of the exchange.
        if (old != 0 && *version != 0 && old != *version) {
            spdlog::info("[api] 服务端配置版本变化 {} -> {}", old, *version);
            // A named event: sent as a temporary, gcc 12 at -O3 keeps the other
            // alternative's destructor on its path and warns that its string may be
            // uninitialized, a branch the variant's index rules out.
            const ApiEvent event{ApiEvent::ConfigVersionChanged{old, *version}};
            send_event(event);
        }
        return;  // only the first such header counts
    }
}

Error BaseApiService::parse_error(const std::string& path, const std::exception& cause) {
    return Error("parse " + path, cause);
}

// Failures come back as values. `path` is filled for the caller's own error texts and must outlive
// the coroutine; it stays as it was when the request is refused before sending.
boost::asio::awaitable<Fallible<ApiAnswer>> BaseApiService::exchange(ApiRequest request, std::string& path) {
    // Build: an address curl can parse, header values without line breaks.
    CurlUrl url;
    if (auto rc = curl_url_set(url.h, CURLUPART_URL, request.url.c_str(), 0); rc != CURLUE_OK) {
        co_return Error("build api request", Error(curl_url_strerror(rc)));
    }
    for (const auto& [name, value] : request.headers) {
        if (!header_value_ok(name) || !header_value_ok(value)) {
            // Names the header but leaves out its value, which may be the bearer token.
            co_return Error("build api request", Error("invalid HTTP header value of " + name));
        }
    }
    char* raw_path = nullptr;
    // The path part excludes the query, so query values do not reach the error texts. Curl
    // allocates the string, hence curl_free.
    if (curl_url_get(url.h, CURLUPART_PATH, &raw_path, 0) == CURLUE_OK && raw_path) {
        path = raw_path;
        curl_free(raw_path);
    }
    std::chrono::milliseconds timeout;
    {
        auto& s = settings();
        // The inner scope releases the lock before the coroutine suspends.
        std::lock_guard g(s.mutex);
        timeout = request.timeout.value_or(s.timeout);
    }
    CURLSH* share = Client::get().share();

    struct Outcome {
        CURLcode code = CURLE_OK;
        std::string error;
        ApiAnswer answer;
    };
    // Capturing by reference works because this frame stays suspended, with its locals alive,
    // until the blocking call has returned.
    Outcome out = co_await runtime::blocking([&]() {
        Outcome o;
        CURL* easy = curl_easy_init();
        if (!easy) {
            o.code = CURLE_FAILED_INIT;
            return o;
        }
        char errbuf[CURL_ERROR_SIZE] = {};
        curl_slist* list = nullptr;
        for (const auto& [name, value] : request.headers) list = curl_slist_append(list, (name + ": " + value).c_str());
        // A POST without a body goes out without a content type.
        if (request.method != "GET" && !request.body) list = curl_slist_append(list, "Content-Type:");
        curl_easy_setopt(easy, CURLOPT_SHARE, share);
        curl_easy_setopt(easy, CURLOPT_CURLU, url.h);
        // This sets only the method's word. The POST option below makes curl send a body, so a PUT
        // with a body goes out as PUT by the same route.
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        if (request.method == "POST" || request.body) {
            curl_easy_setopt(easy, CURLOPT_POST, 1L);
            const std::string& body = request.body ? *request.body : std::string();
            // The size has to be set before the copy below; otherwise curl would measure the body
            // up to its first zero byte.
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
            curl_easy_setopt(easy, CURLOPT_COPYPOSTFIELDS, body.c_str());
        }
        // Curl keeps only the pointer, so the list is freed after the handle is cleaned up.
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
        curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
        curl_easy_setopt(easy, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);
        // Limits the whole transfer, connecting included, not just a silence between bytes.
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
        // Keeps curl from using signals for time-outs, which does not go with several threads.
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &o.answer.body);
        curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
        curl_easy_setopt(easy, CURLOPT_HEADERDATA, &o.answer.headers);
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
        own_listener::CurlGuard guard;
        own_listener::refuse_in(easy, request.url, guard);
        o.code = curl_easy_perform(easy);
        if (o.code == CURLE_OK) curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &o.answer.status);
        // The guard's refusal goes first, then curl's detailed message, then the general text for
        // the code. The buffer starts zeroed, so an empty first byte means curl wrote no detail.
        o.error = guard.refused ? own_listener::kUrlRefusal : errbuf[0] ? errbuf : curl_easy_strerror(o.code);
        curl_easy_cleanup(easy);
        curl_slist_free_all(list);
        return o;
    });
    // Whatever arrived of an answer carries its settings version.
    if (!out.answer.headers.empty()) api_observe_config_version(out.answer.headers);
    // Only transport failures count here. An HTTP status such as 500 is returned as an ordinary
    // answer, for the caller to read its envelope.
    if (out.code != CURLE_OK) {
        // A head arrived but its body broke off: a body that cannot be read.
        if (!out.answer.headers.empty()) co_return Error("parse " + path, Error(out.error));
        co_return Error("request " + path, Error(out.error));
    }
    co_return std::move(out.answer);
}

}  // namespace velmora
