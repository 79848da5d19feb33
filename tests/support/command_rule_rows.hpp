// Command rules stored as sent, the way the generic row routes store them.
#pragma once

#include <cstdint>
#include <string>

#include "base/db_fixture.hpp"
#include "platform/service/service_command_rule.hpp"

namespace velmora::test {

inline std::string store_rule(const CommandRuleService& rules, std::string pattern, std::int16_t decision,
                              std::int64_t created_at, std::string device = "", std::string justification = "") {
    entity::command_rule::Model r;
    r.pattern = std::move(pattern);
    r.decision = decision;
    r.device_id = std::move(device);
    r.created_at = created_at;
    r.justification = std::move(justification);
    return run(rules.insert(std::move(r))).get().id;
}

}  // namespace velmora::test
