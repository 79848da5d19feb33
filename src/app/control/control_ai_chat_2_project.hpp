// Controller of "/ai_chat_2_project": a chat put into a project or taken out,
// and every link.
#pragma once

#include "ai/service/service_ai_chat_2_project.hpp"
#include "app/control/control_base.hpp"
#include "core/api/ai_records.hpp"

namespace velmora {

class AiChat2ProjectController : public BaseControl<AiChat2ProjectService> {
public:
    using BaseControl::BaseControl;
    std::string_view name() const override { return "AiChat2ProjectController"; }

    Task<ResultModel<>> set(ReqAiChat2ProjectSet req) const;
    Task<ResultModel<>> unset(std::string chat_id) const;
    ResultModel<std::vector<Model>> list() const;
};

}  // namespace velmora
