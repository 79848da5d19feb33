// Entity service of table `command_rule`:
// exposed to the assistant (notify code 24). Besides the generic rows it
// answers which rule decides a command, and creates rules from words.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/dao/dao_command_rule.hpp"
#include "base/dao/kept_index.hpp"
#include "base/dao/dao_unit.hpp"
#include "base/service/service_base.hpp"

namespace velmora {

// The rule that decides a command: 1 allow, 2 ask, 3 forbid.
struct RuleHit {
    std::string rule_id;
    std::string justification;
    std::string prefix;  // the command words the rule's positions covered
    std::int16_t decision = 0;
    friend bool operator==(const RuleHit&, const RuleHit&) = default;
};

class CommandRuleService : public BaseService<CommandRuleDao> {
public:
    using BaseService::BaseService;
    std::string_view name() const override { return "CommandRuleService"; }

    // The strictest rule matching the command's words on these devices, the
    // oldest among equals. Reads the cache only.
    std::optional<RuleHit> evaluate(const std::vector<std::string>& tokens,
                                    const std::vector<std::string>& device_ids) const;
    // One input word as a pattern element: "a|B" gives ["a","b"], "a" gives "a".
    static nlohmann::json pattern_value(std::string_view word);
    // Throws "rule pattern must not be empty", "invalid rule decision: {}" or the insert's error.
    Task<Model> create(std::vector<std::string> tokens, std::int16_t decision, std::string device_id,
                       std::string justification) const;
    // An allow rule for the words on the device, unless an equal one exists.
    Task<void> remember_allow(std::string device_id, std::vector<std::string> tokens) const;
    // The same as one step of a larger write; none when the rule exists.
    std::optional<dao_unit::Step> remember_allow_step(const std::string& device_id,
                                                      std::vector<std::string> tokens) const;
    db::DbConn conn() const { return dao()->get_conn(); }

    struct Compiled;

private:
    // The checked row of `create`, not yet stored.
    static Model new_rule(std::vector<std::string> tokens, std::int16_t decision, std::string device_id,
                          std::string justification);
    // The rules parsed once per change of the cache, indexed by first word.
    std::shared_ptr<const Compiled> compiled() const;
    dao::KeptIndex<Compiled> compiled_;
};

}  // namespace velmora
