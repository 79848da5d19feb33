#include "platform/service/service_command_rule.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <unordered_map>

#include "base/service/ai_crud_service.hpp"
#include "base/service/service_component.hpp"
#include "core/error.hpp"
#include "core/time_util.hpp"
#include "core/utf8_util.hpp"

namespace velmora {

struct CommandRuleService::Compiled {
    struct Rule {
        std::string id;
        std::string justification;
        std::string device_id;
        std::int16_t decision = 0;
        std::vector<std::vector<std::string>> positions;
    };
    std::vector<Rule> rules;  // oldest first
    // First-position alternative to the rules offering it, in rule order.
    std::unordered_map<std::string, std::vector<std::uint32_t>> by_first;
};

std::shared_ptr<const CommandRuleService::Compiled> CommandRuleService::compiled() const {
    auto dao_handle = dao();
    return compiled_.get(dao_handle->cache_map(), [&] {
        Compiled made;
        for (auto& rule : dao_handle->list_cached()) {
            auto positions = entity::command_rule::pattern_tokens(rule);
            if (!positions) continue;
            const auto index = static_cast<std::uint32_t>(made.rules.size());
            for (const auto& alt : positions->front()) {
                auto& list = made.by_first[alt];
                if (list.empty() || list.back() != index) list.push_back(index);
            }
            made.rules.push_back({std::move(rule.id), std::move(rule.justification), std::move(rule.device_id),
                                  rule.decision, std::move(*positions)});
        }
        return made;
    });
}

std::optional<RuleHit> CommandRuleService::evaluate(const std::vector<std::string>& tokens,
                                                    const std::vector<std::string>& device_ids) const {
    if (tokens.empty()) return std::nullopt;
    const auto c = compiled();
    const auto found = c->by_first.find(tokens.front());
    if (found == c->by_first.end()) return std::nullopt;
    const Compiled::Rule* best = nullptr;
    for (const auto index : found->second) {
        const auto& rule = c->rules[index];
        if (!rule.device_id.empty() &&
            std::find(device_ids.begin(), device_ids.end(), rule.device_id) == device_ids.end())
            continue;
        if (rule.positions.size() > tokens.size()) continue;
        bool match = true;
        for (std::size_t i = 1; match && i < rule.positions.size(); ++i) {
            const auto& alts = rule.positions[i];
            match = std::find(alts.begin(), alts.end(), tokens[i]) != alts.end();
        }
        if (!match) continue;
        if (!best || rule.decision > best->decision) best = &rule;
    }
    if (!best) return std::nullopt;
    RuleHit hit{best->id, best->justification, {}, best->decision};
    for (std::size_t i = 0; i < best->positions.size(); ++i) {
        if (i) hit.prefix += ' ';
        hit.prefix += tokens[i];
    }
    return hit;
}

nlohmann::json CommandRuleService::pattern_value(std::string_view word) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (;;) {
        const auto bar = word.find('|', start);
        auto piece = utf8_util::to_lower(utf8_util::trim(word.substr(start, bar - start)));
        if (!piece.empty()) pieces.push_back(std::move(piece));
        if (bar == std::string_view::npos) break;
        start = bar + 1;
    }
    if (pieces.size() == 1) return pieces.front();
    return nlohmann::json(pieces);
}

CommandRuleService::Model CommandRuleService::new_rule(std::vector<std::string> tokens, std::int16_t decision,
                                                      std::string device_id, std::string justification) {
    if (tokens.empty()) throw Error("rule pattern must not be empty");
    if (decision < 1 || decision > 3) throw Error(fmt::format("invalid rule decision: {}", decision));
    auto pattern = nlohmann::json::array();
    for (const auto& word : tokens) pattern.push_back(pattern_value(word));
    Model row;
    row.pattern = pattern.dump();
    row.decision = decision;
    row.device_id = std::move(device_id);
    row.justification = std::string(utf8_util::trim(justification));
    row.created_at = time_util::now_millis();
    return row;
}

CommandRuleService::Task<CommandRuleService::Model> CommandRuleService::create(std::vector<std::string> tokens,
                                                                               std::int16_t decision,
                                                                               std::string device_id,
                                                                               std::string justification) const {
    auto row = new_rule(std::move(tokens), decision, std::move(device_id), std::move(justification));
    auto stored = co_await insert(std::move(row));
    co_return stored.get();
}

std::optional<dao_unit::Step> CommandRuleService::remember_allow_step(const std::string& device_id,
                                                                      std::vector<std::string> tokens) const {
    for (auto& word : tokens) word = utf8_util::to_lower(word);
    for (const auto& rule : dao()->list_cached()) {
        if (rule.decision != 1 || rule.device_id != device_id) continue;
        const auto positions = entity::command_rule::pattern_tokens(rule);
        if (!positions || positions->size() != tokens.size()) continue;
        bool same = true;
        for (std::size_t i = 0; same && i < tokens.size(); ++i)
            same = fmt::format("{}", fmt::join((*positions)[i], "|")) == tokens[i];
        if (same) return std::nullopt;
    }
    return dao_unit::insert_row(*dao(), new_rule(std::move(tokens), 1, device_id, std::string()));
}

CommandRuleService::Task<void> CommandRuleService::remember_allow(std::string device_id,
                                                                  std::vector<std::string> tokens) const {
    auto step = remember_allow_step(device_id, std::move(tokens));
    if (!step) co_return;
    std::vector<dao_unit::Step> steps;
    steps.push_back(std::move(*step));
    co_await dao_unit::run(conn(), std::move(steps));
}

VELMORA_SERVICE_COMPONENT(CommandRuleService, CommandRuleDao);
VELMORA_AI_CRUD_OVER(CommandRuleService, 24);

}  // namespace velmora
