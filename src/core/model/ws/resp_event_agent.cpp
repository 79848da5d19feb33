#include "core/model/ws/resp_event_agent.hpp"

#include <nlohmann/json.hpp>

#include <array>

#include "core/error.hpp"
#include "core/id_factory.hpp"
#include "core/json/codec_impl.hpp"
#include "core/time_util.hpp"

VELMORA_JSON_IMPL(velmora::RespAgentBase);
VELMORA_JSON_IMPL(velmora::RespAgentOpen);
VELMORA_JSON_IMPL(velmora::RespAgentUser);
VELMORA_JSON_IMPL(velmora::RespAgentDelta);
VELMORA_JSON_IMPL(velmora::RespAgentError);
VELMORA_JSON_IMPL(velmora::RespAgentImage);
VELMORA_JSON_IMPL(velmora::RespAgentStatus);
VELMORA_JSON_IMPL(velmora::RespAgentToolCall);
VELMORA_JSON_IMPL(velmora::RespAgentToolCallChunk);
VELMORA_JSON_IMPL(velmora::RespAgentToolCallDone);
VELMORA_JSON_IMPL(velmora::RespAgentToolSupervise);
VELMORA_JSON_IMPL(velmora::RespAgentConflict);
VELMORA_JSON_IMPL(velmora::RespAgentConflictAnswered);
VELMORA_JSON_IMPL(velmora::RespAgentQuestionAnswered);
VELMORA_JSON_IMPL(velmora::RespAgentQuestion);
VELMORA_JSON_IMPL(velmora::RespAgentSubagentOpen);
VELMORA_JSON_IMPL(velmora::RespAgentSubagentToolCall);
VELMORA_JSON_IMPL(velmora::RespAgentSubagentToolDone);
VELMORA_JSON_IMPL(velmora::RespAgentShellDaemonRow);
VELMORA_JSON_IMPL(velmora::RespAgentShellDaemon);
VELMORA_JSON_IMPL(velmora::RespAgentShellDaemonChunk);

namespace velmora {

RespAgentStatus RespAgentStatus::stage_of(std::string req_id, std::string stage) {
    RespAgentStatus s;
    s.head.req_id = std::move(req_id);
    s.stage = std::move(stage);
    return s;
}

RespAgentStatus RespAgentStatus::memory_trimmed(std::string req_id, std::uint64_t before, std::uint64_t after) {
    auto s = stage_of(std::move(req_id), "memoryTrimmed");
    s.tokens_before = before;
    s.tokens_after = after;
    return s;
}

RespAgentStatus RespAgentStatus::retrying(std::string req_id, std::uint64_t attempt, std::uint64_t max_attempts) {
    auto s = stage_of(std::move(req_id), "retrying");
    s.attempt = attempt;
    s.max_attempts = max_attempts;
    return s;
}

std::optional<RespAgentQuestionAnswered> RespAgentQuestion::answered() const {
    if (!state) return std::nullopt;
    return RespAgentQuestionAnswered{call_id, *state, answers};
}

namespace {

// The record (its index in RespEventAgent::Record) of each kind.
constexpr std::array<std::size_t, 24> kRecordOfKind = {0, 0, 1, 0, 2, 3, 4, 4, 5, 6, 7, 4,
                                                       4, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18};

}  // namespace

RespEventAgent::RespEventAgent(Kind kind, Record record) : kind_(kind), record_(std::move(record)) {
    if (kRecordOfKind[static_cast<std::size_t>(kind)] != record_.index()) {
        throw Error("agent event record does not match its kind");
    }
}

std::int16_t RespEventAgent::type() const {
    return entity::ai_chat_item::kItemKinds[static_cast<std::size_t>(kind_)].code;
}

bool RespEventAgent::is_stored(std::int16_t type) {
    const int bit = type - 61;
    return bit >= 0 && bit <= 20 && ((0x1F3D9F >> bit) & 1);
}

const RespAgentBase* RespEventAgent::head() const {
    return std::visit(
        [](const auto& r) -> const RespAgentBase* {
            if constexpr (requires { r.head; }) {
                return &r.head;
            } else {
                return nullptr;
            }
        },
        record_);
}

std::optional<std::string> RespEventAgent::req_id() const {
    // QuestionAnswered has no head of its own.
    const auto* h = head();
    if (!h) return std::nullopt;
    return h->req_id;
}

void RespEventAgent::set_parent_req_id(std::string parent) {
    if (auto* h = const_cast<RespAgentBase*>(head())) h->parent_req_id = std::move(parent);
}

nlohmann::json RespEventAgent::to_payload() const {
    return std::visit([](const auto& r) { return std::move(json::to_value(r).raw()); }, record_);
}

entity::ai_chat_item::Model RespEventAgent::to_ai_chat_item(std::string chat_id, std::optional<std::string> item_id,
                                                            std::optional<std::string> pid) const {
    entity::ai_chat_item::Model row;
    row.id = item_id ? std::move(*item_id) : id_factory::uuid();
    row.type = type();
    row.chat_id = std::move(chat_id);
    row.timestamp = time_util::now_millis();
    row.context = to_payload();
    row.pid = std::move(pid);
    return row;
}

}  // namespace velmora
