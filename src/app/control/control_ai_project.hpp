// Controller of "/ai_project": the generic reads, create, rename, delete
// (with the project's chat links) and the ordered list.
#pragma once

#include "ai/service/service_ai_project.hpp"
#include "app/control/control_base.hpp"
#include "core/api/ai_records.hpp"

namespace velmora {

class AiProjectController : public BaseControl<AiProjectService> {
public:
    using BaseControl::BaseControl;
    std::string_view name() const override { return "AiProjectController"; }

    Task<ResultModel<Row>> create(ReqAiProjectCreate req) const;
    Task<ResultModel<>> rename(ReqAiProjectRename req) const;
    Task<ResultModel<>> remove(std::string id) const;
    ResultModel<std::vector<Model>> list() const;
};

}  // namespace velmora
