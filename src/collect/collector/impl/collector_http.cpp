/*
 * Measures how long a web server takes to deliver the head of its final response and turns that
 * into one sample. `collection` trims and checks the URL, then `head_millis` runs a libcurl
 * transfer inside `runtime::blocking`. The transfer and its header callback share a `Probe`: the
 * callback records the time and aborts the transfer, so a libcurl error with `head_done` set is
 * the normal success path. A bad URL leaves `collection` as an exception, while a failed probe
 * becomes a sample with success false.
 */
#include "collect/collector/impl/collector_http.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <strings.h>

#include <mutex>

#include "base/runtime.hpp"
#include "base/system/app_registry.hpp"
#include "collect/collector/collector_agent.hpp"
#include "core/error.hpp"
#include "core/own_listener.hpp"

namespace velmora {

namespace {

constexpr std::string_view kSpace = " \t\r\n\f\v";

struct Probe {
    CURL* easy = nullptr;
    bool has_location = false;  // of the response being read
    bool head_done = false;
    std::chrono::steady_clock::time_point head_at;
};

// Called per header line; the blank line ends a response head. The final
// head (not an interim 1xx, not a redirect being followed) ends the transfer
// so that the body is never read.
size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* probe = static_cast<Probe*>(user);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
        // Each response of a redirect chain starts with its own status line, so a Location seen in
        // an earlier head must not count for this one.
        probe->has_location = false;
        return size * n;
    }
    // The name is 9 characters long. A value of blanks only does not count, so a 302 with an empty
    // Location is taken as the final response.
    if (line.size() > 9 && strncasecmp(line.data(), "location:", 9) == 0 &&
        line.substr(9).find_first_not_of(kSpace) != std::string_view::npos) {
        probe->has_location = true;
        return size * n;
    }
    if (line != "\r\n" && line != "\n") return size * n;
    long status = 0;
    curl_easy_getinfo(probe->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200) return size * n;
    if (status >= 300 && status < 400 && probe->has_location) return size * n;  // followed
    probe->head_done = true;
    probe->head_at = std::chrono::steady_clock::now();
    return 0;  // stop here: a short count aborts the transfer
}

size_t on_body(char*, size_t, size_t, void*) { return 0; }

// The system's trust store, read once and shared by every probe: concurrent
// loads of the bundle race inside the TLS library, and reading it per probe
// would cost more than the probe itself.
X509_STORE* system_trust() {
    // A function-local static is built once even when threads arrive together. It is never freed,
    // so it stays valid for every later transfer.
    static X509_STORE* store = [] {
        X509_STORE* s = X509_STORE_new();
        X509_STORE_load_file(s, X509_get_default_cert_file());
        return s;
    }();
    return store;
}

// `set1` takes a reference of its own, so freeing a transfer's SSL context leaves the shared store
// alive.
CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void*) {
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ssl_ctx), system_trust());
    return CURLE_OK;
}

}  // namespace


boost::asio::awaitable<void> CollectorHttp::start() {
    agent_->register_collector(std::make_shared<CollectorHttp>(*this));
    co_return;
}

IndicatorArgTemplate CollectorHttp::get_arg_template() const {
    return {"http-url", 1, "job.indicator.arg.http.url", 5};
}

Collector::Task<double> CollectorHttp::head_millis(std::string url, std::chrono::milliseconds limit) {
    static std::once_flag curl_ready;
    // Global setup has to finish before the first handle is created; probes that arrive meanwhile
    // wait here.
    std::call_once(curl_ready, [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        system_trust();
    });
    // Captures by reference: the coroutine frame outlives the blocking call.
    double ms = co_await runtime::blocking([&]() -> double {
        Probe probe;
        std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
        if (!easy) throw Error("failed to build the HTTP client");
        probe.easy = easy.get();
        char errbuf[CURL_ERROR_SIZE] = {0};
        CURL* e = easy.get();
        curl_easy_setopt(e, CURLOPT_URL, url.c_str());
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
        curl_easy_setopt(e, CURLOPT_PROXY, "");  // the system's proxy settings are ignored
        // Limits the whole transfer, redirects included, not each hop.
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
        // Keeps libcurl from using signals for its timeouts, which would disturb other threads.
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
        // No bundle or directory is loaded per handle; `on_ssl_ctx` puts the shared store in their
        // place.
        curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
        curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &on_ssl_ctx);
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, &probe);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
        // Has to outlive the transfer, because `refused` is read once it has ended.
        own_listener::CurlGuard guard;
        own_listener::refuse_in(e, url, guard);
        // Name lookup, connecting, the TLS handshake and followed redirects all fall inside the
        // measured time.
        const auto began = std::chrono::steady_clock::now();
        CURLcode rc = curl_easy_perform(e);
        // Tested before `rc`: the deliberate stop in `on_header` makes `rc` an error as well.
        if (!probe.head_done) {
            // A final head without a blank line, or one with no body to stop.
            if (rc == CURLE_OK) {
                probe.head_done = true;
                probe.head_at = std::chrono::steady_clock::now();
            } else if (guard.refused) {
                throw Error(own_listener::kUrlRefusal);
            } else {
                // The buffer starts empty, so the generic text is used when libcurl wrote nothing
                // more specific.
                throw Error(errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
            }
        }
        long status = 0;
        curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
        // Any other final status counts as an answer, for example 204, or 304 without a Location.
        if (status >= 400 && status <= 599) throw Error(fmt::format("HTTP {}", status));
        return std::chrono::duration<double>(probe.head_at - began).count() * 1000.0;
    });
    co_return ms;
}

Collector::Task<std::vector<JobIndicatorValue>> CollectorHttp::collection(const CollectContext& ctx) const {
    // `raw` is a view of the argument's text, so `arg` must live until `url` has been copied out.
    auto arg = ctx.arg();
    std::string_view raw = arg ? std::string_view(arg->value) : std::string_view();
    auto b = raw.find_first_not_of(kSpace);
    if (b == std::string_view::npos) {
        throw Error("collection argument requires a full URL, e.g. https://example.com/health");
    }
    std::string url(raw.substr(b, raw.find_last_not_of(kSpace) - b + 1));
    if (!url.starts_with("http://") && !url.starts_with("https://")) {
        throw Error(fmt::format("URL must start with http:// or https://: {}", url));
    }
    JobIndicatorValue sample;
    try {
        auto ms = co_await head_millis(url, kRequestLimit);
        sample = ctx.new_value(fmt::format("{:.2f}", ms), true, std::nullopt);
    } catch (const std::exception& e) {
        sample = ctx.new_value(std::nullopt, false, fmt::format("HTTP probe failed: {}", e.what()));
    }
    if (spdlog::should_log(spdlog::level::debug)) {
        spdlog::debug("[collect] job_id={} url={} success={} value={}", ctx.job_id(), url, sample.success,
                      sample.value ? fmt::format("Some(\"{}\")", *sample.value) : "None");
    }
    std::vector<JobIndicatorValue> out;
    out.push_back(std::move(sample));
    co_return out;
}

VELMORA_COMPONENT(CollectorHttp, 200, [](AppRegistry& app) {
    return std::make_shared<CollectorHttp>(app.require<AgentCollector>());
});

}  // namespace velmora
