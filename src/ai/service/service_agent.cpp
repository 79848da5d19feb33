#include "ai/service/service_agent.hpp"

#include <spdlog/spdlog.h>

#include <nlohmann/json.hpp>

#include "ai/agent/agent_build.hpp"
#include "ai/agent/role_output.hpp"
#include "ai/flow/flow_agent_skill.hpp"
#include "ai/service/service_ai_chat_item.hpp"
#include "ai/service/service_ai_chat_memory.hpp"
#include "ai/session/chat_session_cache_manager.hpp"
#include "ai/session/history_strip.hpp"
#include "ai/session/round_gate.hpp"
#include "base/dao/dao_unit.hpp"
#include "base/system/app_registry.hpp"
#include "core/api/result_model.hpp"
#include "core/error.hpp"
#include "core/json/codec.hpp"
#include "core/json/format.hpp"
#include "core/id_factory.hpp"
#include "core/time_util.hpp"
#include "platform/web/ws/ws_manager.hpp"

namespace velmora {

namespace {

// The row as its JSON object with sorted keys, around its context's text.
void append_item_text(std::string& out, const entity::ai_chat_item::Model& item, std::string_view context) {
    out += R"({"chat_id":)";
    json::format::append_quoted(out, item.chat_id);
    out += R"(,"context":)";
    out += context;
    out += R"(,"id":)";
    json::format::append_quoted(out, item.id);
    out += R"(,"pid":)";
    if (item.pid) json::format::append_quoted(out, *item.pid);
    else out += "null";
    out += R"(,"timestamp":)";
    out += std::to_string(item.timestamp);
    out += R"(,"type":)";
    out += std::to_string(item.type);
    out += '}';
}

}  // namespace

void AgentService::handler_agent_event(RespEventAgent event, std::string chat_id, std::optional<std::string> item_id,
                                       std::optional<std::string> pid, std::optional<std::int64_t> timestamp) const {
    (void)handle(std::move(event), std::move(chat_id), std::move(item_id), std::move(pid), timestamp, false);
}

std::optional<AiChatItemDao::TextRow> AgentService::handler_agent_event_row(RespEventAgent event, std::string chat_id,
                                                                           std::optional<std::string> item_id) const {
    return handle(std::move(event), std::move(chat_id), std::move(item_id), std::nullopt, std::nullopt, true);
}

std::optional<AiChatItemDao::TextRow> AgentService::handle(RespEventAgent event, std::string chat_id,
                                                           std::optional<std::string> item_id,
                                                           std::optional<std::string> pid,
                                                           std::optional<std::int64_t> timestamp, bool keep_row) const {
    std::shared_ptr<RoundGate> gate;
    if (auto req_id = event.req_id()) {
        auto entry = sessions_->get(*req_id);
        const auto kind = event.kind();
        if (!entry) {
            // A background task or process outlives its round: its output, its
            // end and its images still reach the card and the history. Anything
            // else of a closed round is late.
            if (kind != RespEventAgent::Kind::ToolCallDone && kind != RespEventAgent::Kind::Image &&
                kind != RespEventAgent::Kind::ToolCallChunk) {
                return std::nullopt;
            }
        } else {
            // Once the room is told of the cancel, the stream's later events
            // stay unsent, even before its token is cancelled; the cards the
            // cancel ended still get their close (once per call).
            if (kind == RespEventAgent::Kind::Cancel) entry->mark_cancel_told();
            if ((entry->cancel_token.is_cancelled() || entry->cancel_told()) && kind != RespEventAgent::Kind::Cancel &&
                kind != RespEventAgent::Kind::Done && kind != RespEventAgent::Kind::ToolCallDone) {
                return std::nullopt;
            }
            if (auto parent = entry->parent_req_id()) event.set_parent_req_id(std::move(*parent));
            if (const auto& shut = entry->gate(); shut && !shut->open()) gate = shut;
        }
    }
    // The row without its context tree: the payload's text serves the room,
    // and the cache reads it into the row only when the cache is read.
    entity::ai_chat_item::Model item;
    item.id = item_id ? std::move(*item_id) : id_factory::uuid();
    item.type = event.type();
    item.chat_id = chat_id;
    item.timestamp = timestamp ? *timestamp : time_util::now_millis();
    item.pid = std::move(pid);
    std::string context;
    // A live chunk is mostly its output: room for it up front, not grown per byte.
    if (const auto* chunk = std::get_if<RespAgentToolCallChunk>(&event.record())) {
        context.reserve(chunk->delta.size() + chunk->delta.size() / 8 + 256);
    }
    std::visit([&](const auto& record) { json::append_sorted_text(context, record); }, event.record());
    const bool broadcast_only = event.is_broadcast_only();
    if (gate) {
        gate->pass([this, chat_id = std::move(chat_id), item = std::move(item), context = std::move(context),
                    broadcast_only]() mutable {
            (void)deliver(std::move(chat_id), std::move(item), std::move(context), broadcast_only, false);
        });
        return std::nullopt;
    }
    return deliver(std::move(chat_id), std::move(item), std::move(context), broadcast_only, keep_row);
}

std::optional<AiChatItemDao::TextRow> AgentService::deliver(std::string chat_id, entity::ai_chat_item::Model item,
                                                            std::string context, bool broadcast_only,
                                                            bool keep_row) const {
    ws_->broadcast_kept(chat_id, item.type, chat_id,
                        [&](std::string& out) { append_item_text(out, item, context); });
    // A deleted chat's events reach the room only: neither its table nor its
    // cache takes them back.
    if (broadcast_only || sessions_->is_deleting(chat_id)) return std::nullopt;
    if (!RespEventAgent::is_stored(item.type)) {
        items_->push_item_2_cache(chat_id, std::move(item), std::move(context));
        return std::nullopt;
    }
    // The table keeps the text the room got: the item is serialised once.
    items_->push_item_2_cache(chat_id, item, context);
    // A deletion may come between the look above and the write: the write
    // looks again, and the hold keeps the mark until it has.
    auto dropped = [hold = sessions_->hold(chat_id)] { return hold.chat_deleted(); };
    if (keep_row) {
        item.chat_id = std::move(chat_id);
        return AiChatItemDao::TextRow{std::move(item), std::move(context), std::move(dropped)};
    }
    items_->persist(std::move(chat_id), std::move(item), std::move(context), std::move(dropped));
    return std::nullopt;
}

boost::asio::awaitable<std::optional<std::string>> AgentService::save_run_memory(std::string req_id) const {
    co_return co_await save_memory(std::move(req_id), std::nullopt);
}

boost::asio::awaitable<std::optional<std::string>> AgentService::save_run_memory(std::string req_id,
                                                                                 dao_unit::Step along) const {
    co_return co_await save_memory(std::move(req_id), std::move(along));
}

// No memory goes with the caller's write: it goes alone, its outcome its own.
boost::asio::awaitable<void> AgentService::write_alone(std::optional<dao_unit::Step> along) const {
    if (!along) co_return;
    std::vector<dao_unit::Step> steps;
    steps.push_back(std::move(*along));
    (void)co_await dao_unit::run_keeping(memory_->get_dao()->get_conn(), std::move(steps));
}

boost::asio::awaitable<std::optional<std::string>> AgentService::save_memory(
    std::string req_id, std::optional<dao_unit::Step> along) const {
    auto entry = sessions_->get(req_id);
    if (!entry) {
        spdlog::warn("[ai] 未知 req_id: {} ,错误1.", req_id);
        co_await write_alone(std::move(along));
        co_return std::nullopt;
    }
    auto previous = entry->turns();
    auto scene = entry->scene();
    auto summary = entry->summary();
    auto stripped = strip_images(strip_synthetic(entry->messages_without_addon()));
    const std::string item_id = entry->item_id;
    const std::string chat_id = entry->chat_id();
    entry.reset();
    if (sessions_->is_deleting(chat_id)) {
        co_await write_alone(std::move(along));
        co_return std::nullopt;
    }

    std::vector<nlohmann::json> messages;
    messages.reserve(stripped.size());
    for (const auto& m : stripped) messages.push_back(std::move(json::to_value(m).raw()));
    const auto count = messages.size();
    const auto summary_chars = char_count(summary);
    auto turns = split_run_turn(chat_id, std::move(previous), std::move(messages), item_id);
    const auto turn_count = turns.size();

    std::optional<std::string> failed;
    try {
        // Built before the wait: a braced temporary inside the awaited call
        // does not survive the suspension with this compiler.
        std::vector<dao_unit::Step> steps;
        steps.push_back(unless_deleted(
            sessions_->hold(chat_id),
            memory_->save_step(chat_id, AiChatMemoryService::LoadedMemory{std::move(summary), std::move(turns),
                                                                         std::move(scene)})));
        if (along) {
            steps.push_back(std::move(*along));
            along.reset();
        }
        // The run's last items, still waiting for the table, go in the same commit.
        auto errors = co_await items_->write_with_queued(std::move(steps));
        if (errors.front()) std::rethrow_exception(errors.front());
    } catch (const std::exception& e) {
        failed = loggable(e);
    }
    // When the memory's write could not be built, the caller's goes alone.
    co_await write_alone(std::move(along));
    if (failed) {
        spdlog::warn("[ai] 保存ai_chat_memory 失败: chat_id=[{}] error={}", chat_id, *failed);
    } else {
        spdlog::info("[ai] 保存ai_chat_memory 成功: chat_id=[{}] 分组:{} 数量:{} 摘要:{}.", chat_id, turn_count, count,
                     summary_chars);
    }

    items_->remove_transient_from_cache(chat_id);
    // The items taken along are in by now, failed or not.
    auto items_failed = items_->take_write_failure(chat_id);
    co_return failed ? failed : items_failed;
}

void AgentService::cancel_generate_skill(const std::string& task_id) const {
    if (!skill_) throw to_error(ResultCode::SkillGenerationNotRunning);
    skill_->cancel_task(task_id);
}

VELMORA_COMPONENT(AgentService, 200, [](AppRegistry& app) {
    auto ws = app.require<WsManager>();
    auto skill = app.require<FlowAgentSkill>();
    return std::make_shared<AgentService>(std::move(ws), app.require<AiChatItemService>(),
                                          app.require<AiChatMemoryService>(), app.require<ChatSessionCacheManager>(),
                                          std::move(skill));
});

}  // namespace velmora
