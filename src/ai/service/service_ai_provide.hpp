// Entity service of table `ai_provide`: the stored model rows merged with the
// account service's cloud rows, the model check before a row is written, the
// assist model, token limits and the provider templates.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai/provide/provide_template.hpp"
#include "base/dao/dao_ai_provide.hpp"
#include "base/service/service_base.hpp"
#include "core/error.hpp"

namespace velmora {

class ConfigService;

class AiProvideService : public BaseService<AiProvideDao> {
public:
    using Templates = std::vector<provide_template::RespAiProviderInfo>;

    AiProvideService(std::shared_ptr<AiProvideDao> dao, std::shared_ptr<ConfigService> config);

    std::string_view name() const override { return "AiProvideService"; }
    // Starts the fetch of the cloud rows (a failure is logged) without
    // waiting for it, and the listener that refreshes them after each
    // settings change. Never fails.
    Task<void> start() override;
    Task<void> on_exit() override;

    // Cloud rows first (their list's order), then stored rows by display name and model.
    Task<std::vector<Row>> find_all() const override;
    // A cloud row with the id wins over a stored one.
    Task<std::optional<Row>> find_by_id(std::string id) const override;
    // All run the model check first (40001, nothing written); a batch is
    // written only when every row passes.
    Task<Row> insert(Model row) const override;
    Task<std::vector<Row>> insert_batch(std::vector<Model> rows) const override;
    Task<Row> update(Model row) const override;

    Task<std::optional<Model>> resolve_assist() const;
    // max_token, else the template's window; neither: 40085.
    std::uint32_t resolve_token_limit(const Model& row) const;
    std::string resolve_provider_name(const Model& row) const;
    const provide_template::RespAiProviderInfo* get_template_provider_info(std::int16_t code) const;
    const Templates& template_providers() const { return *templates_; }

    // The account service's offer as new rows pointing at its model proxy.
    Task<std::vector<Row>> fetch_cloud_models() const;
    // The same with the account service's failure as a value.
    Task<Fallible<std::vector<Row>>> try_fetch_cloud_models() const;
    // Replaces the cloud list (kept on failure) and answers find_all.
    Task<std::vector<Row>> refresh_cloud() const;
    // One "ping" to the row's model; any answer passes, anything else is 40001
    // with the cause in its message ("model check failed: HTTP 401 from {url}:
    // {vendor's text}", "model check failed: cannot connect to {url}: {error}"),
    // never the key.
    Task<void> verify_model_available(const Model& row) const;

private:
    void replace_cloud(std::vector<Row> rows) const;

    std::shared_ptr<ConfigService> config_;
    std::shared_ptr<const Templates> templates_;
    std::shared_ptr<const bool> alive_ = std::make_shared<const bool>(true);
};

}  // namespace velmora
