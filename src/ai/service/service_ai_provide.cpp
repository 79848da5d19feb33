/*
 * Serves model rows from two sources, the table and a shared in-memory list of cloud rows, and
 * lets insert, insert_batch and update write only after the row's model has answered a test
 * prompt. A lookup by id tries the cloud list before the DAO. The cloud list is replaced as a
 * whole: once by the fetch that start launches, then by refresh_cloud after a settings change. A
 * fetch that fails leaves the former list in place.
 */
#include "ai/service/service_ai_provide.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "ai/provide/provide_factory.hpp"
#include "base/runtime.hpp"
#include "core/secret_text.hpp"
#include "base/task_hub.hpp"
#include "base/system/app_registry.hpp"
#include "core/api/result_model.hpp"
#include "core/cloud_provide.hpp"
#include "core/entity/config_ops.hpp"
#include "core/entity/json_form.hpp"
#include "core/json/codec_impl.hpp"
#include "core/utf8_util.hpp"
#include "kiln/agent/drive.hpp"
#include "kiln/agent/result.hpp"
#include "platform/service/base_api.hpp"
#include "platform/service/service_config.hpp"

namespace velmora {

namespace {

std::shared_ptr<const AiProvideService::Templates> build_templates() {
    auto list = std::make_shared<AiProvideService::Templates>();
    for (auto kind : provide_template::all_kinds()) list->push_back(provide_template::build_one(kind));
    return list;
}

// What the vendor said in an error answer: the message of its JSON error
// ({"error":{"message"}}, {"error":"..."} or {"message"}), else the body.
std::string vendor_text(std::string_view body) {
    // The false argument turns parse exceptions off: a body that is not JSON gives a discarded
    // value, which is no object, so an HTML error page falls through to the plain text below.
    auto j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_object()) {
        auto e = j.find("error");
        if (e != j.end() && e->is_object() && e->contains("message") && (*e)["message"].is_string())
            return (*e)["message"].get<std::string>();
        if (e != j.end() && e->is_string()) return e->get<std::string>();
        if (auto m = j.find("message"); m != j.end() && m->is_string()) return m->get<std::string>();
    }
    // Also reached by a JSON object that has none of the three forms; its whole text is then
    // shown.
    std::string text(utf8_util::trim(utf8_util::to_lossy(body)));
    return text.empty() ? "no error text" : text;
}

// Why a check's prompt failed, naming the endpoint it went to.
std::string check_failure(const std::exception& e, const std::string& url) {
    using kiln_core::CompletionError;
    const CompletionError* c = dynamic_cast<const CompletionError*>(&e);
    // A completion error may come bare or wrapped in a PromptError. Either way c ends up pointing
    // at it and the same tests apply; if it stays null, only the general message at the end is
    // left.
    if (const auto* p = dynamic_cast<const kiln_agent::PromptError*>(&e); p && p->completion_error())
        c = &*p->completion_error();
    if (c) {
        auto status_answer = [&](std::uint16_t status, std::string_view body) {
            return fmt::format("HTTP {} from {}: {}", status, url, vendor_text(body));
        };
        if (const auto& h = c->http_error()) {
            if (h->is_status()) return status_answer(h->status(), h->payload());
            if (h->kind() == kiln_core::http_client::Error::Kind::Instance)
                return fmt::format("cannot connect to {}: {}", url, h->payload());
        }
        // Only a status outside 200 to 299 is reported as an HTTP failure. An error recorded with
        // status 200 is not, since the fault then lies in the answer's content.
        if (const auto& r = c->provider_response_error(); r && r->status && (*r->status < 200 || *r->status > 299))
            return status_answer(*r->status, r->body);
        // Some connection failures arrive only as text, recognised by this prefix. The prefix is
        // cut off, so "Http client error: timed out" ends as "cannot connect to {url}: timed out".
        constexpr std::string_view kTransport = "Http client error: ";
        if (c->kind() == CompletionError::Kind::ProviderError && c->payload_text().starts_with(kTransport))
            return fmt::format("cannot connect to {}: {}", url, c->payload_text().substr(kTransport.size()));
    }
    return fmt::format("invalid answer from {}: {}", url, e.what());
}

std::string proxy_url() {
    // Trailing slashes are dropped because the path appended below starts with one.
    std::string base = BaseApiService::api_base();
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base + "/api/aiProxyApi/v1";
}

}  // namespace

AiProvideService::AiProvideService(std::shared_ptr<AiProvideDao> dao, std::shared_ptr<ConfigService> config)
    : BaseService(std::move(dao)), config_(std::move(config)) {
    // Built at the first construction and shared by later ones, so the templates exist once per
    // process.
    static const auto templates = build_templates();
    templates_ = templates;
}

// A row without a provider and a row whose code matches no template both become "Custom". find_all
// sorts by this name, so such rows stand together among the others.
std::string AiProvideService::resolve_provider_name(const Model& row) const {
    if (row.provider) {
        if (const auto* info = get_template_provider_info(*row.provider)) return info->name;
    }
    return "Custom";
}

// The pointer leads into the shared template list and must not outlive it; nullptr stands for an
// unknown code.
const provide_template::RespAiProviderInfo* AiProvideService::get_template_provider_info(std::int16_t code) const {
    for (const auto& info : *templates_) {
        if (info.provide_id == code) return &info;
    }
    return nullptr;
}

std::uint32_t AiProvideService::resolve_token_limit(const Model& row) const {
    // A stored 0 counts as not set, just like a missing value: 8000 is returned as it is, while 0
    // goes on to the template's window for the row's model.
    if (row.max_token && *row.max_token != 0) return *row.max_token;
    if (auto kind = provide_template::kind_of(row.provider)) {
        if (auto window = provide_template::resolve_max_token(*kind, row.model)) return static_cast<std::uint32_t>(*window);
    }
    throw Error(fmt::format("model provider {} has no max_token, and its kind gives no context size for model \"{}\"",
                            row.id, row.model),
                to_error(ResultCode::TokenLimitUnknown));
}

AiProvideService::Task<std::vector<AiProvideService::Row>> AiProvideService::find_all() const {
    auto dao = get_dao();
    std::vector<Row> stored = co_await dao->find_all();
    // The sort keys are copied out once per row, so the comparisons need neither read access to
    // the rows nor repeated template lookups.
    struct Keyed {
        std::string name;
        std::string model;
        Row row;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(stored.size());
    for (auto& r : stored) {
        auto g = r.read();
        keyed.push_back({resolve_provider_name(*g), g->model, r});
    }
    // std::string compares bytes as unsigned chars: UTF-8 byte order, prefixes first.
    std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        if (a.name != b.name) return a.name < b.name;
        return a.model < b.model;
    });
    std::vector<Row> out;
    {
        // The inner block gives up the read access as soon as the row handles are copied.
        auto list = cloud_provide::cloud_list().read();
        out.assign(list->begin(), list->end());
    }
    for (auto& k : keyed) out.push_back(std::move(k.row));
    co_return out;
}

AiProvideService::Task<std::optional<AiProvideService::Row>> AiProvideService::find_by_id(std::string id) const {
    {
        // The block ends this read access before the DAO is awaited, so a suspended lookup does
        // not hold up replace_cloud.
        auto list = cloud_provide::cloud_list().read();
        for (const auto& entry : *list) {
            if (entry.read()->id == id) co_return entry;
        }
    }
    auto dao = get_dao();
    co_return co_await dao->find_by_id(std::move(id));
}

AiProvideService::Task<AiProvideService::Row> AiProvideService::insert(Model row) const {
    co_await verify_model_available(row);
    // The qualified call goes straight to the base version; an unqualified one would be this
    // override again.
    co_return co_await BaseService::insert(std::move(row));
}

AiProvideService::Task<std::vector<AiProvideService::Row>> AiProvideService::insert_batch(std::vector<Model> rows) const {
    // Every row passes before any is written, and the rows go in one transaction.
    for (const Model& row : rows) co_await verify_model_available(row);
    co_return co_await BaseService::insert_batch(std::move(rows));
}

AiProvideService::Task<AiProvideService::Row> AiProvideService::update(Model row) const {
    co_await verify_model_available(row);
    co_return co_await BaseService::update(std::move(row));
}

// Each failure caught here ends as nullopt, which the log lines describe as falling back to the
// chat model. A failed settings read or an unset choice is silent; a chosen id that cannot be
// loaded or found is logged.
AiProvideService::Task<std::optional<AiProvideService::Model>> AiProvideService::resolve_assist() const {
    // Two levels: the outer is empty when no settings value was obtained, the inner when the
    // settings name no assist model.
    std::optional<std::optional<std::string>> picked;
    try {
        picked = co_await config_->select_field(
            [](const entity::config::Model& row) { return entity::config::resolve_assist_provide_id(row); });
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
    if (!picked || !*picked) co_return std::nullopt;
    const auto& id = *picked;
    std::optional<Row> found;
    try {
        found = co_await find_by_id(*id);
    } catch (const std::exception& e) {
        spdlog::warn("[ai] 解析辅助模型失败, 回退对话模型 provide_id={} error={}", *id, e.what());
        co_return std::nullopt;
    }
    if (!found) {
        spdlog::warn("[ai] 辅助模型未在可用模型里找到, 回退对话模型 provide_id={}", *id);
        co_return std::nullopt;
    }
    co_return found->get();
}

AiProvideService::Task<std::vector<AiProvideService::Row>> AiProvideService::fetch_cloud_models() const {
    co_return value_or_throw(co_await try_fetch_cloud_models());
}

AiProvideService::Task<Fallible<std::vector<AiProvideService::Row>>> AiProvideService::try_fetch_cloud_models() const {
    // Read once before the request, so the rows of one fetch all carry the same key.
    auto token = BaseApiService::api_token();
    auto fetched =
        co_await BaseApiService::try_api_data<std::vector<Model>>(BaseApiService::api_get("/api/aiProvideApi/selectAll"));
    if (auto* error = std::get_if<Error>(&fetched)) co_return std::move(*error);
    auto& records = std::get<0>(fetched);
    const std::string url = proxy_url();
    std::vector<Row> rows;
    rows.reserve(records.size());
    for (auto& r : records) {
        // Whatever url and key the record came with are overwritten: its calls go to the account
        // service's proxy and carry the account's token.
        r.url = url;
        r.key = token;
        rows.push_back(Row(std::move(r)));
    }
    co_return std::move(rows);
}

void AiProvideService::replace_cloud(std::vector<Row> rows) const {
    // Declared outside the block so that the replaced rows are destroyed after the write access
    // has ended, not during it.
    std::vector<Row> old;
    {
        auto list = cloud_provide::cloud_list().write();
        old = std::exchange(*list, std::move(rows));
    }
}

AiProvideService::Task<std::vector<AiProvideService::Row>> AiProvideService::refresh_cloud() const {
    // The fetch is evaluated first; if it throws, replace_cloud is not reached.
    replace_cloud(co_await fetch_cloud_models());
    co_return co_await find_all();
}

AiProvideService::Task<void> AiProvideService::verify_model_available(const Model& row) const {
    // Filled by the first stage that fails. If the agent cannot be built, nothing is sent and the
    // cause is the exception's own text; if the prompt fails, check_failure adds the endpoint.
    // Still empty at the end means the model passed.
    std::optional<std::string> cause;
    std::optional<kiln_agent::Agent> agent;
    try {
        agent.emplace(ProvideFactory::finish_agent(row, "", {}, std::nullopt, ProvideFactory::id_params(row)));
    } catch (const std::exception& e) {
        cause = e.what();
    }
    if (agent) {
        try {
            // Only completion without an exception counts; the answer's content is not looked at.
            co_await kiln_agent::PromptRequest(
                kiln_agent::AgentRunner::from_agent(*agent, kiln_core::Message::user("ping")))
                .send();
        } catch (const std::exception& e) {
            cause = check_failure(e, ProvideFactory::endpoint(row));
        }
    }
    if (!cause) co_return;
    std::string message = "model check failed: " + *cause;
    // A vendor may quote the key it refused.
    if (row.key) secret_text::blot(message, {*row.key}, "***");
    throw BizError(static_cast<std::int32_t>(ResultCode::ModelCheckFailed), std::move(message)).to_error();
}

AiProvideService::Task<void> AiProvideService::start() {
    // The background tasks work on a copy of the service. It shares the DAO, the settings service
    // and the templates by pointer, and the cloud list lives outside the object, so rows fetched
    // through the copy are seen through this one too.
    auto self = std::make_shared<AiProvideService>(*this);
    // The start-up does not wait for the account service's offer: the fetch
    // runs beside it, bounded by the request's own time limit. Offline or not
    // signed in, it fails as expected.
    TaskGroup::global().spawn([](std::shared_ptr<AiProvideService> self, std::weak_ptr<const bool> alive) -> Task<void> {
        // The service is passed as a parameter, not captured: the coroutine frame keeps its
        // parameters, while captures would vanish with the temporary lambda after the spawn
        // statement. The outcome is stored in these two variables so that success and failure meet
        // the same check before anything is logged or replaced.
        std::optional<std::string> failure;
        std::vector<Row> rows;
        try {
            auto fetched = co_await self->try_fetch_cloud_models();
            if (auto* error = std::get_if<Error>(&fetched)) failure = error->what();
            else rows = std::move(std::get<0>(fetched));
        } catch (const std::exception& e) {
            failure = e.what();
        }
        // Stopped by the exit, or the service is gone: the outcome is dropped.
        auto state = co_await boost::asio::this_coro::cancellation_state;
        if (alive.expired() || state.cancelled() != boost::asio::cancellation_type::none) co_return;
        if (failure) spdlog::warn("[ai] fetch cloud models failed: {}", *failure);
        else self->replace_cloud(std::move(rows));
    }(self, alive_));
    // Here captures work, because co_spawn receives the lambda itself and keeps it until the
    // coroutine ends.
    boost::asio::co_spawn(
        runtime::io(),
        [self, alive = std::weak_ptr<const bool>(alive_)]() -> boost::asio::awaitable<void> {
            auto changes = ConfigService::subscribe_config_changed();
            for (;;) {
                auto got = co_await changes.recv();
                if (std::holds_alternative<BroadcastClosed>(got) || alive.expired()) co_return;
                // Caught inside the loop, so a failed refresh costs one round and the next
                // settings change tries again. The merged list that refresh_cloud returns is not
                // needed here.
                try {
                    co_await self->refresh_cloud();
                } catch (const std::exception& e) {
                    spdlog::warn("[ai] 配置版本变化后刷新云端模型失败: {}", e.what());
                }
            }
        },
        boost::asio::detached);
    co_return;
}

AiProvideService::Task<void> AiProvideService::on_exit() {
    // The listener ends at its next wake-up; the runtime's stop ends a waiting one.
    alive_.reset();
    co_return;
}

VELMORA_COMPONENT(AiProvideService, 200, [](AppRegistry& app) {
    return std::make_shared<AiProvideService>(app.require<AiProvideDao>(), app.require<ConfigService>());
});

}  // namespace velmora
