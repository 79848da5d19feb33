#include "ai/tools/remote/tool_device_profile_update.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/approval/tool_conflict_manager.hpp"
#include "ai/dto/ai_run_context.hpp"
#include "ai/tools/tool_manager.hpp"
#include "ai/tools/tool_out_wrap.hpp"
#include "base/system/app_registry.hpp"
#include "core/error.hpp"
#include "core/json/codec_impl.hpp"
#include "core/json/record.hpp"
#include "core/model/ws/resp_event.hpp"
#include "core/utf8_util.hpp"
#include "platform/service/service_device.hpp"
#include "platform/web/ws/ws_manager.hpp"

namespace velmora {
VELMORA_JSON(ToolDeviceProfileUpdateArgs, (device_id, profile, internal_call_id))
VELMORA_JSON_OPTIONS(ToolDeviceProfileUpdateArgs, o) { o.rename("internal_call_id", "__internal_call_id"); }
}  // namespace velmora
VELMORA_JSON_IMPL(velmora::ToolDeviceProfileUpdateArgs);

namespace velmora {

using boost::asio::awaitable;
using njson = nlohmann::json;

namespace {

std::size_t scalar_count(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t at = 0; at < text.size(); at += utf8_util::decode_at(text, at).len) ++n;
    return n;
}

}  // namespace

std::string ToolDeviceProfileUpdate::description() const {
    return "沉淀或更新设备档案（device.profile）。档案是对这台已登记设备长期有效的认知，会自动带入后续所有涉及它的对话、"
           "计划任务与告警诊断。传 device_id 与 profile，profile 整体替换旧档案，所以调用前必须先拿到现有档案（聊天引用注入的 "
           "profile 字段，或 select_all_device 查询结果），在旧档案基础上合并提炼：保留仍然有效的内容，改正被实践证伪的，"
           "并入新发现；禁止只写本次结论把旧档案冲掉。在设备上完成部署/安装/迁移或域名、端口、证书等配置变更后，"
           "必须在收尾汇报前主动调用本工具沉淀新的服务路径、端口、域名、启动方式，不要等用户提醒。只沉淀长期事实："
           "机器角色、关键服务与部署路径、组网与跳板关系、运维约定、已知坑的结论、用户明确交代的指导性信息（如「配置在 "
           "/opt/app 下，别去 /etc 找」）。与技能分工：档案记结论性事实，操作步骤与排障过程归技能，"
           "技能里已有的内容最多留一句结论，禁止整段复制。不要写入一次性操作过程、瞬时状态（当日磁盘占用、临时进程列表、"
           "文件大小、依赖个数）、密码或密钥等任何凭据。本次没有产生新的长期认知就不要调用。宿主机（本应用所在机器）"
           "的档案用固定 device_id `000000`，现有内容在上下文的 [Host Profile] "
           "里；它仍然不是远程设备，远程工具不接受这个 id。执行前会把新档案全文展示给用户请求确认。";
}

kiln_agent::Value ToolDeviceProfileUpdate::parameters() const {
    return kiln_agent::Value(njson{
        {"type", "object"},
        {"properties",
         {{"device_id",
           {{"type", "string"},
            {"description", "目标设备 id（已登记设备，来自聊天引用或 select_all_device；宿主机固定为 000000）"}}},
          {"profile",
           {{"type", "string"},
            {"description", "合并提炼后的新档案全文，纯文本，整体替换旧档案，语言遵循 [输出语言]。建议按 角色 / "
                            "关键服务与路径 / 运维约定 / 已知坑 组织，上限 4000 字符。"}}}}},
        {"required", {"device_id", "profile"}},
    });
}

awaitable<std::string> ToolDeviceProfileUpdate::call(Args args, kiln_agent::ToolContext& ctx) const {
    const std::string device_id(utf8_util::trim(args.device_id));
    if (device_id.empty()) throw AiToolError::execution("device_id is empty");
    const std::string profile(utf8_util::trim(args.profile));
    if (profile.empty()) throw AiToolError::execution("profile content is empty; clearing the profile is not allowed");
    const std::size_t count = scalar_count(profile);
    if (count > kMaxChars) {
        throw AiToolError::execution(fmt::format(
            "the profile should be distilled long-term knowledge, at most {} characters, got {}", kMaxChars, count));
    }
    const AiRunContext& run = require_run_context(ctx);
    if (!args.internal_call_id) throw AiToolError::execution("internal_call_id of the tool call is missing");

    Args shown{device_id, profile, std::nullopt};
    co_await gate_->confirm_before_execute(run, *args.internal_call_id, std::string(kName), shown);

    std::optional<std::string> failure;
    try {
        co_await devices_->update_profile(device_id, profile);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) throw AiToolError::execution(std::move(*failure));
    ws_->broadcast_all(RespEventEntityNotify{1}.to_resp());
    auto text = fmt::format("已沉淀设备 {} 的档案, 共 {} 字符", device_id, count);
    publish_items(ctx, {WrapItem::wrap_item(std::nullopt, text)});
    co_return text;
}

kiln_agent::DynamicTool ToolDeviceProfileUpdate::as_kiln_tool(DonePushRef done) const {
    return wrap_builtin(*this, *this, std::move(done));
}

awaitable<void> ToolDeviceProfileUpdate::start() {
    manager_->register_tool(std::make_shared<ToolDeviceProfileUpdate>(*this));
    co_return;
}

VELMORA_COMPONENT(ToolDeviceProfileUpdate, 200, [](AppRegistry& app) {
    auto ws = app.require<WsManager>();
    auto manager = app.require<ToolManager>();
    auto devices = app.require<DeviceService>();
    auto gate = app.require<ToolConflictManager>();
    return std::make_shared<ToolDeviceProfileUpdate>(std::move(ws), std::move(manager), std::move(devices),
                                                     std::move(gate));
});

}  // namespace velmora
