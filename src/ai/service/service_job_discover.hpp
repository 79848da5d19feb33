// Entity service of table `job_discover`: indicator discovery jobs, their
// status and outcome, their candidate indicators, and their deletion with
// candidates and chats; event 92 per changed job. Exposed to the assistant
// (notify code 25).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/dao/dao_job_discover.hpp"
#include "base/dao/dao_job_discover_item.hpp"
#include "base/service/service_base.hpp"
#include "core/entity/job_indicator.hpp"

namespace velmora {

class WsManager;
class AiChatService;
class JobIndicatorService;

class JobDiscoverService : public BaseService<JobDiscoverDao> {
public:
    using Item = entity::job_discover_item::Model;

    JobDiscoverService(std::shared_ptr<WsManager> ws, std::shared_ptr<AiChatService> chats,
                       std::shared_ptr<JobDiscoverDao> dao, std::shared_ptr<JobDiscoverItemDao> items,
                       std::shared_ptr<const JobIndicatorService> indicators = nullptr)
        : BaseService(std::move(dao)),
          ws_(std::move(ws)),
          chats_(std::move(chats)),
          items_(std::move(items)),
          indicators_(std::move(indicators)) {}
    std::string_view name() const override { return "JobDiscoverService"; }

    // A new job of status 1 for the chat; event 92.
    Task<Model> create_run(std::string chat_id, std::string job_device_id, std::string ai_provide_id) const;
    // The chat's job: its status, the summary when one is given, the error as
    // given (none clears it), and the end time once past running. No job: nothing.
    Task<void> update_status(std::string chat_id, std::uint8_t status, std::optional<std::string> summary,
                             std::optional<std::string> error) const;
    // New ids, now and status 1, all in one transaction; the number stored.
    Task<std::size_t> add_candidates(std::vector<Item> items) const;
    // Oldest first.
    std::vector<Item> list_items(const std::string& discover_id) const;
    // An unsaved indicator of the candidate: collecting, alerting off.
    static entity::job_indicator::Model build_indicator(const Item& item);
    // Each candidate still proposed becomes an indicator on its job device
    // and is marked accepted; unknown and accepted ones are skipped.
    Task<void> accept(std::vector<std::string> ids) const;
    // The jobs found and their candidates in one unit, then their chats; the number found.
    Task<std::size_t> delete_by_ids(std::vector<std::string> ids) const;
    void emit_changed(std::string id) const;

private:
    std::shared_ptr<WsManager> ws_;
    std::shared_ptr<AiChatService> chats_;
    std::shared_ptr<JobDiscoverItemDao> items_;
    std::shared_ptr<const JobIndicatorService> indicators_;
};

}  // namespace velmora
