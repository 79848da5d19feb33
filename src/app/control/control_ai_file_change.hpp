// Controller of "/ai_file_change": the generic reads, the per-file review of
// a chat, and accept and revert of one file.
#pragma once

#include "ai/service/service_ai_file_change.hpp"
#include "app/control/control_base.hpp"
#include "core/api/ai_records.hpp"

namespace velmora {

class AiFileChangeController : public BaseControl<AiFileChangeService> {
public:
    using BaseControl::BaseControl;
    std::string_view name() const override { return "AiFileChangeController"; }

    Task<ResultModel<>> accept(ReqAiFileChangeAction req) const;
    Task<ResultModel<>> revert(ReqAiFileChangeAction req) const;
    Task<ResultModel<std::vector<RespAiFileChangeView>>> select_view_by_chat_id(std::string chat_id) const;
};

}  // namespace velmora
