// Entity service of table `ai_skill`: the checked create and update of a
// skill; cloud-sync participant of type 12 and exposed to the assistant
// (notify code 12), both of which store rows unchecked.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/dao/dao_ai_skill.hpp"
#include "base/dao/kept_index.hpp"
#include "base/service/service_base.hpp"
#include "base/service/service_base_sync.hpp"

namespace velmora {

class AiSkillService : public BaseService<AiSkillDao>,
                       public SyncParticipant<AiSkillService, 12> {
public:
    static constexpr std::size_t kDescriptionChars = 255;

    using BaseService::BaseService;
    std::string_view name() const override { return "AiSkillService"; }

    // Name, content and description trimmed: 40044 blank name, 40045 blank
    // content, 40046 a description over 255 characters; the row is left as
    // it was on failure.
    static void normalize_skill(Model& row);
    Task<Row> create_skill(Model row) const;
    Task<Row> update_skill(Model row) const;

    // find_all's rows beside their ids and their lowercased names and
    // descriptions, what a keyword listing reads; over the row cache it is
    // made once per change of the cache, not per listing.
    struct Folded {
        std::vector<Row> rows;
        std::vector<std::string> ids, names, descriptions;
    };
    Task<std::shared_ptr<const Folded>> find_all_folded() const;

private:
    static Folded fold(std::vector<Row> rows);
    dao::KeptIndex<Folded> folded_;
};

}  // namespace velmora
