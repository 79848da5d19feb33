// Entity service of table `ai_plan_run`: the run lists with their tasks'
// names, and a run's deletion with its chat. Exposed to the assistant
// (notify code 23).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/dao/dao_ai_plan_run.hpp"
#include "base/dao/dao_ai_plan_task.hpp"
#include "base/service/service_base.hpp"
#include "core/api/ai_records.hpp"

namespace velmora {

class AiChatService;

class AiPlanRunService : public BaseService<AiPlanRunDao> {
public:
    AiPlanRunService(std::shared_ptr<AiPlanRunDao> dao, std::shared_ptr<AiPlanTaskDao> tasks,
                     std::shared_ptr<AiChatService> chats)
        : BaseService(std::move(dao)), tasks_(std::move(tasks)), chats_(std::move(chats)) {}
    std::string_view name() const override { return "AiPlanRunService"; }

    Task<std::vector<Model>> select_recent(std::int64_t limit) const;
    Task<std::vector<Model>> select_by_task_id(std::string task_id) const;
    Task<std::vector<RespPlanRun>> fill_names(std::vector<Model> runs) const;
    // The run, then its chat with everything the chat holds; an unknown id is no error.
    Task<void> delete_run(std::string id) const;

private:
    std::shared_ptr<AiPlanTaskDao> tasks_;
    std::shared_ptr<AiChatService> chats_;
};

}  // namespace velmora
