// Controller of "/ai_skill": the generic routes, with insert and update
// checking the skill first (insert_batch stores rows as sent).
#pragma once

#include "app/control/control_base.hpp"
#include "ai/service/service_ai_skill.hpp"

namespace velmora {

class AiSkillController : public BaseControl<AiSkillService> {
public:
    using BaseControl::BaseControl;
    std::string_view name() const override { return "AiSkillController"; }

    Task<ResultModel<Row>> create(Model row) const { return result_of(get_service().create_skill(std::move(row))); }
    Task<ResultModel<Row>> change(Model row) const { return result_of(get_service().update_skill(std::move(row))); }
};

}  // namespace velmora
