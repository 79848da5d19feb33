#include "platform/service/service_notify_webhook.hpp"

#include <boost/beast/http/status.hpp>
#include <curl/curl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/runtime.hpp"
#include "base/system/app_registry.hpp"
#include "core/error.hpp"
#include "core/own_listener.hpp"
#include "core/utf8_util.hpp"

namespace velmora {

namespace {

using nlohmann::json;

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

// A JSON number without fraction or exponent whose value is 0.
bool integer_zero(const json& answer, const char* key) {
    auto it = answer.find(key);
    if (it == answer.end()) return false;
    return (it->is_number_integer() || it->is_number_unsigned()) && it->get<std::int64_t>() == 0;
}

std::string status_text(long status) {
    auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
    return fmt::format("{} {}", status, std::string_view(reason.data(), reason.size()));
}

struct Exchange {
    CURLcode code = CURLE_OK;
    std::string error;
    long status = 0;
    std::string body;
};

}  // namespace

std::string NotifyWebhookService::build_body(std::int16_t kind, const std::optional<std::string>& extra,
                                             std::string_view message) {
    json body;
    switch (kind) {
        case 1:
        case 2:
            body = {{"msgtype", "text"}, {"text", {{"content", message}}}};
            break;
        case 3:
            body = {{"msg_type", "text"}, {"content", {{"text", message}}}};
            break;
        case 4: {
            auto chat = extra ? std::string(utf8_util::trim(*extra)) : std::string();
            if (chat.empty()) throw Error("telegram chat_id is empty");
            body = {{"chat_id", chat}, {"text", message}};
            break;
        }
        default:
            throw Error(fmt::format("unknown webhook kind: {}", kind));
    }
    // nlohmann's objects keep their members sorted by name.
    return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

void NotifyWebhookService::ensure_ok(std::int16_t kind, std::string_view answer) {
    json parsed;
    try {
        parsed = json::parse(answer);
    } catch (const std::exception& e) {
        throw Error("parse webhook response", Error(e.what()));
    }
    bool ok = false;
    if (parsed.is_object()) {
        switch (kind) {
            case 1:
            case 2:
                ok = integer_zero(parsed, "errcode");
                break;
            case 3:
                ok = integer_zero(parsed, "code") || integer_zero(parsed, "StatusCode");
                break;
            case 4: {
                auto it = parsed.find("ok");
                ok = it != parsed.end() && it->is_boolean() && it->get<bool>();
                break;
            }
            default:
                break;
        }
    }
    if (!ok) throw Error(std::string(answer));
}

boost::asio::awaitable<void> NotifyWebhookService::send(std::int16_t kind, std::string url,
                                                        std::optional<std::string> extra, std::string message) const {
    auto body = build_body(kind, extra, message);
    Exchange out = co_await runtime::blocking([&]() {
        Exchange o;
        CURL* easy = curl_easy_init();
        if (!easy) {
            o.code = CURLE_FAILED_INIT;
            o.error = curl_easy_strerror(o.code);
            return o;
        }
        char errbuf[CURL_ERROR_SIZE] = {};
        curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(kRequestLimit.count() * 1000));
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        // Only web addresses: a stored URL must not reach files or other schemes.
        curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &o.body);
        curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
        own_listener::CurlGuard guard;
        own_listener::refuse_in(easy, url, guard);
        o.code = curl_easy_perform(easy);
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &o.status);
        o.error = guard.refused ? own_listener::kUrlRefusal : errbuf[0] ? errbuf : curl_easy_strerror(o.code);
        curl_easy_cleanup(easy);
        curl_slist_free_all(headers);
        return o;
    });
    if (out.code != CURLE_OK) {
        // A head that arrived with a body that broke off is a failed read.
        if (out.status > 0) throw Error("read webhook response", Error(out.error));
        throw Error("request webhook", Error(out.error));
    }
    auto text = utf8_util::to_lossy(out.body);
    if (out.status < 200 || out.status > 299) throw Error(fmt::format("webhook http {}: {}", status_text(out.status), text));
    ensure_ok(kind, text);
}

VELMORA_COMPONENT(NotifyWebhookService, 200, [](AppRegistry&) { return std::make_shared<NotifyWebhookService>(); });

}  // namespace velmora
