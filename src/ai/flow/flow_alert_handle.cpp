#include "ai/flow/flow_alert_handle.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "ai/agent/agent_base.hpp"
#include "ai/agent/prompts.hpp"
#include "ai/flow/os_label.hpp"
#include "ai/service/service_ai_chat.hpp"
#include "ai/stream/stream_runner.hpp"
#include "ai/task/task_session.hpp"
#include "core/channel_put.hpp"
#include "base/dao/dao_device.hpp"
#include "base/dao/dao_job_device.hpp"
#include "base/dao/dao_job_indicator.hpp"
#include "base/dao/dao_unit.hpp"
#include "base/system/app_registry.hpp"
#include "base/runtime.hpp"
#include "collect/service/service_job_indicator_value.hpp"
#include "core/alert_hook.hpp"
#include "core/error.hpp"
#include "core/time_util.hpp"
#include "core/utf8_util.hpp"
#include "platform/service/service_config.hpp"
#include "platform/service/service_job_indicator_alert.hpp"

namespace asio = boost::asio;

namespace velmora {

namespace {

constexpr std::string_view kScene =
    "[告警现场]\n"
    "设备：{{device_name}}（device_id={{device_id}}，host={{device_host}}，系统={{device_os}}）\n"
    "指标：{{indicator_name}}，单位 {{indicator_unit}}\n"
    "采集方式：{{indicator_protocol}}，取值命令 {{indicator_command}}\n"
    "解析方式：{{indicator_parser}}，表达式 {{indicator_parse_expr}}\n"
    "触发条件：实测 {{alert_value}} {{alert_op}} 阈值 {{alert_threshold}}\n"
    "触发时间：{{alert_at}}\n"
    "采集是否成功：{{alert_success}}\n"
    "采集报错：{{alert_error}}\n"
    "\n"
    "[设备档案]\n"
    "{{device_profile}}\n"
    "\n"
    "[最近采集样本]\n"
    "{{recent_samples}}\n"
    "\n"
    "请按系统提示的四段结论格式，查清这条告警的根因并给出结论。\n";

constexpr std::string_view kAnalyze =
    "[本次授权] 仅分析。你可以登录设备执行只读命令收集证据，但不允许做任何改动：不要重启服务、不要杀进程、不要改配置、"
    "不要删文件、不要写盘。需要动手的部分一律写进结论的建议里，交给运维执行。\n";
constexpr std::string_view kRepair =
    "[本次授权] 允许修复。先用只读命令确认根因，确认清楚之后可以执行影响面可控、可回滚的修复动作，例如重启单个异常服务、"
    "清理临时文件、释放被占满的日志目录。\n"
    "\n"
    "不允许的动作，不管看起来多有效都不要做：重启或关闭整机、改动网络与防火墙规则、删除业务数据、批量删文件、"
    "动系统关键路径。这类动作只能写进建议交给运维。\n"
    "\n"
    "后台会自动审核每一条要执行的命令，被判拒说明它需要人来确认，不要换个写法绕过去，直接写进建议。\n";

constexpr std::string_view kNoProfile = "（这台设备还没有档案，跑一次指标探索后会自动沉淀）";
constexpr std::string_view kNoSamples = "（内存里还没有历史样本）";
constexpr std::string_view kNone = "无";

constexpr std::int16_t kAnalyzeMode = 1;
constexpr std::int16_t kRepairMode = 2;
constexpr std::uint8_t kAlertChat = 3;
constexpr std::int16_t kAlertOrigin = 4;

bool blank(std::string_view text) { return utf8_util::trim(text).empty(); }

// Non-blank text as stored, else "无".
std::string or_none(const std::optional<std::string>& text) {
    if (!text || blank(*text)) return std::string(kNone);
    return *text;
}

std::string_view mode_name(std::int16_t mode) { return mode == kRepairMode ? "RepairConfirm" : "Analyze"; }

// The device as the prompt shows it.
struct SceneDevice {
    std::string id;
    std::string name = "未知设备";
    std::string host;
    std::string os = "未识别";
    std::string profile = std::string(kNoProfile);
};

// The 18 keys in their order; built outside the coroutine, whose frame
// must not hold a braced list of texts.
std::string render_scene(const entity::job_indicator_alert::Model& row, const entity::job_indicator::Model& indicator,
                         const SceneDevice& device, const entity::job_indicator::IndicatorArg& arg,
                         const entity::job_indicator_alert::JobIndicatorValue& fired,
                         const FlowAlertHandle::Samples& samples, std::int64_t now) {
    const prompts::Vars vars{
        {"device_os", device.os},
        {"device_id", device.id},
        {"device_name", device.name},
        {"device_host", device.host},
        {"device_profile", device.profile},
        {"indicator_name", indicator.name},
        {"indicator_unit", or_none(arg.unit)},
        {"alert_at", FlowAlertHandle::ago(row.alert_at, now)},
        {"indicator_command", or_none(arg.value)},
        {"alert_op", std::string(FlowAlertHandle::op_label(row.alert_rule_op))},
        {"alert_value", or_none(row.alert_value)},
        {"alert_threshold", row.alert_threshold},
        {"recent_samples", FlowAlertHandle::format_samples(samples, now)},
        {"alert_success", fired.success ? "成功" : "失败"},
        {"indicator_parse_expr", or_none(indicator.parse_expr)},
        {"indicator_parser", std::string(FlowAlertHandle::parser_label(indicator.parser_type))},
        {"indicator_protocol", std::string(FlowAlertHandle::protocol_label(indicator.protocol))},
        {"alert_error", or_none(fired.error)},
    };
    return prompts::render(kScene, vars);
}

}  // namespace

// ---- the queue

struct DiagnoseQueue::State {
    explicit State(asio::any_io_executor ex) : wake(std::move(ex), 1) {}
    std::mutex mu;
    std::deque<std::string> items;
    bool closed = false;
    // One pending wake-up is enough: the worker drains the deque.
    asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
};

DiagnoseQueue::Receiver::~Receiver() {
    if (!state_) return;
    std::lock_guard lk(state_->mu);
    state_->closed = true;
    state_->items.clear();
}

asio::awaitable<std::string> DiagnoseQueue::Receiver::next() {
    for (;;) {
        {
            std::lock_guard lk(state_->mu);
            if (!state_->items.empty()) {
                std::string id = std::move(state_->items.front());
                state_->items.pop_front();
                co_return id;
            }
        }
        co_await state_->wake.async_receive(asio::use_awaitable);
    }
}

bool DiagnoseQueue::send(std::string alert_id) const {
    {
        std::lock_guard lk(state->mu);
        if (state->closed) return false;
        state->items.push_back(std::move(alert_id));
    }
    channel_wake(state->wake);
    return true;
}

std::shared_ptr<DiagnoseQueue> create_diagnose_queue() {
    auto queue = std::make_shared<DiagnoseQueue>();
    queue->state = std::make_shared<DiagnoseQueue::State>(runtime::io().get_executor());
    queue->receiver.emplace(queue->state);
    return queue;
}

// ---- the component

asio::awaitable<void> FlowAlertHandle::start() {
    alert_hook::register_alert_enqueue([self = *this](const std::string& alert_id) { self.enqueue(alert_id); });
    std::optional<DiagnoseQueue::Receiver> receiver;
    {
        std::lock_guard lk(p_.queue->slot_mu);
        receiver = std::move(p_.queue->receiver);
        p_.queue->receiver.reset();
    }
    if (receiver) asio::co_spawn(runtime::io(), work(*this, std::move(*receiver)), asio::detached);
    co_return;
}

void FlowAlertHandle::enqueue(const std::string& alert_id) const {
    if (!p_.queue->send(alert_id)) spdlog::warn("[ai] 诊断队列已关闭，丢弃 alert_id={}", alert_id);
}

asio::awaitable<void> FlowAlertHandle::work(FlowAlertHandle self, DiagnoseQueue::Receiver receiver) {
    for (;;) {
        std::string alert_id = co_await receiver.next();
        std::optional<std::string> failed;
        try {
            co_await self.diagnose(alert_id);
        } catch (const std::exception& e) {
            failed = detailed(e);
        }
        if (failed) spdlog::warn("[ai] 诊断失败 alert_id={} error={}", alert_id, *failed);
    }
}

asio::awaitable<void> FlowAlertHandle::diagnose(std::string alert_id) const {
    namespace alert = entity::job_indicator_alert;
    auto found = co_await p_.alerts->find_by_id(alert_id);
    if (!found) co_return;
    const alert::Model row = found->get();
    found.reset();

    auto indicator_row = co_await p_.indicators->find_by_id(row.job_indicator_id);
    if (!indicator_row) co_return;
    const entity::job_indicator::Model indicator = indicator_row->get();
    indicator_row.reset();
    const std::int16_t mode = indicator.alert_ai_on;
    if (mode != kAnalyzeMode && mode != kRepairMode) co_return;

    auto config = co_await p_.config->select_config();
    std::optional<std::string> provide_id;
    if (config && config->job_alert_ai_provide_id && !blank(*config->job_alert_ai_provide_id)) {
        provide_id = std::string(utf8_util::trim(*config->job_alert_ai_provide_id));
    }
    if (!provide_id) {
        spdlog::warn("[ai] 未配置告警诊断模型，跳过 alert_id={}", alert_id);
        co_return;
    }

    // The chat and the alert's pointer to it are written with one commit; the
    // chat stays when the alert's part fails or the alert has gone.
    const auto chat = AiChatService::task_chat(fmt::format("告警诊断 · {}", indicator.name), kAlertChat);
    std::optional<alert::Model> pointed;
    std::exception_ptr read_error;
    try {
        if (auto again = co_await p_.alerts->find_by_id(alert_id)) {
            pointed = again->get();
            pointed->ai_chat_id = chat.id;
            pointed->job_indicator = std::nullopt;
        }
    } catch (...) {
        read_error = std::current_exception();
    }
    {
        const auto chats = p_.chats->get_dao();
        std::vector<dao_unit::Step> steps;
        steps.push_back(dao_unit::insert_row(*chats, chat));
        if (pointed) steps.push_back(p_.alerts->alert_dao()->update_step(std::move(*pointed)));
        const dao_unit::Kept kept = co_await dao_unit::run_keeping(chats->get_conn(), std::move(steps));
        if (kept.steps >= 1) p_.chats->announce_task_chat(chat);
        if (kept.error) std::rethrow_exception(kept.error);
    }
    if (read_error) std::rethrow_exception(read_error);
    if (!pointed) co_return;

    SceneDevice device;
    if (auto job_device = co_await p_.job_devices->find_by_id(row.job_device_id)) {
        device.id = job_device->read()->device_id;
        job_device.reset();
        if (auto found_device = co_await p_.devices->find_by_id(device.id)) {
            auto d = found_device->get();
            device.name = d.name;
            device.host = d.host;
            device.os = std::string(os_label(d.os_type));
            device.profile = profile_text(d.profile);
        }
    }
    const auto arg = entity::job_indicator::get_arg(indicator).value_or(entity::job_indicator::IndicatorArg{});
    const auto fired = alert::get_job_indicator_value(row).value_or(alert::JobIndicatorValue{});
    const auto samples = p_.values->list_by_range(row.job_device_id, row.job_indicator_id, 0);
    const std::int64_t now = time_util::now_millis();

    std::string prompt = render_scene(row, indicator, device, arg, fired, samples, now);
    spdlog::info("[ai] 开始诊断 alert_id={} chat_id={} 授权={}", alert_id, chat.id, mode_name(mode));

    auto request = std::make_shared<ReqChatContext>();
    request->message = prompt;
    request->ai_chat_id = chat.id;
    request->ai_provide_id = *provide_id;
    request->origin = kAlertOrigin;
    request->confirm_mode = mode == kRepairMode ? ConfirmMode::Auto : ConfirmMode::Silent;
    CancellationToken cancel;
    const AiTaskRun run = co_await p_.session->open(std::move(request), cancel);

    std::vector<kiln_core::Message> addon;
    addon.push_back(kiln_core::Message::user(std::string(authorisation_text(mode))));
    const auto language = co_await p_.config->select_system_language();
    addon.push_back(kiln_core::Message::user(prompts::output_language_text(static_cast<std::int32_t>(language))));
    if (mode == kRepairMode && indicator.alert_ai_repair_message && !blank(*indicator.alert_ai_repair_message)) {
        addon.push_back(kiln_core::Message::user(
            fmt::format("[用户修复说明]\n{}", utf8_util::trim(*indicator.alert_ai_repair_message))));
    }

    std::optional<std::string> answer;
    std::exception_ptr error;
    std::optional<std::string> shown;
    try {
        answer = co_await p_.session->run(run, p_.agent, std::move(prompt), std::move(addon));
    } catch (const std::exception& e) {
        error = std::current_exception();
        if (!StreamErrorEmitted::displayed(e)) shown = detailed(e);
    }
    co_await p_.session->close(run, std::move(shown));

    if (cancel.is_cancelled()) {
        spdlog::info("[ai] 诊断已中断，不写结论 alert_id={}", alert_id);
        co_return;
    }
    if (error) std::rethrow_exception(error);

    const std::string summary(utf8_util::trim(*answer));
    if (summary.empty()) co_return;
    auto again = co_await p_.alerts->find_by_id(alert_id);
    if (!again) co_return;
    alert::Model update = again->get();
    again.reset();
    update.ai_summary = summary;
    update.job_indicator = std::nullopt;
    co_await p_.alerts->update(std::move(update));
    spdlog::info("[ai] 诊断结论已写回 alert_id={}", alert_id);
}

// ---- the scene prompt's parts

std::string FlowAlertHandle::profile_text(const std::optional<std::string>& profile) {
    if (!profile || blank(*profile)) return std::string(kNoProfile);
    return std::string(utf8_util::trim(*profile));
}

std::string FlowAlertHandle::format_samples(const Samples& samples, std::int64_t now_ms) {
    if (samples.empty()) return std::string(kNoSamples);
    const std::size_t from = samples.size() > kSamplesShown ? samples.size() - kSamplesShown : 0;
    std::string out;
    for (std::size_t i = from; i < samples.size(); ++i) {
        const auto& s = samples[i];
        if (i > from) out += '\n';
        out += fmt::format("{}：{}", ago(s.updated_at, now_ms), s.value ? std::string_view(*s.value) : "无值");
        if (s.error) out += fmt::format("（采集出错：{}）", *s.error);
    }
    return out;
}

std::string FlowAlertHandle::ago(std::int64_t at_ms, std::int64_t now_ms) {
    const std::int64_t d = now_ms > at_ms ? now_ms - at_ms : 0;
    if (d < 60000) return fmt::format("{} 秒前", d / 1000);
    if (d < 3600000) return fmt::format("{} 分钟前", d / 60000);
    if (d < 86400000) return fmt::format("{} 小时前", d / 3600000);
    return fmt::format("{} 天前", d / 86400000);
}

std::string_view FlowAlertHandle::op_label(std::int16_t op) {
    switch (op) {
        case 1: return "大于";
        case 2: return "大于等于";
        case 3: return "小于";
        case 4: return "小于等于";
        case 5: return "等于";
        default: return "未知条件";
    }
}

std::string_view FlowAlertHandle::parser_label(std::int16_t parser_type) {
    switch (parser_type) {
        case 1: return "取退出码";
        case 2: return "正则提取";
        case 3: return "JSONPath 提取";
        default: return "未知解析方式";
    }
}

std::string_view FlowAlertHandle::protocol_label(std::int16_t protocol) {
    switch (protocol) {
        case 1: return "SSH 执行命令";
        case 2: return "Telnet 执行命令";
        case 3: return "ICMP 探测";
        default: return "未知方式";
    }
}

std::string_view FlowAlertHandle::authorisation_text(std::int16_t mode) {
    return mode == kRepairMode ? kRepair : kAnalyze;
}

VELMORA_COMPONENT(FlowAlertHandle, 200, [](AppRegistry& app) {
    FlowAlertHandle::Parts p;
    p.agent = app.require<AgentAlert>();
    p.devices = app.require<DeviceDao>();
    p.config = app.require<ConfigService>();
    p.job_devices = app.require<JobDeviceDao>();
    p.session = app.require<AiTaskSession>();
    p.chats = app.require<AiChatService>();
    p.indicators = app.require<JobIndicatorDao>();
    p.alerts = app.require<JobIndicatorAlertService>();
    p.values = app.require<JobIndicatorValueService>();
    p.queue = create_diagnose_queue();
    return std::make_shared<FlowAlertHandle>(std::move(p));
});

}  // namespace velmora
