#include "ai/tools/records/tool_mail_send.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "core/race.hpp"

#include "ai/dto/ai_run_context.hpp"
#include "ai/runtime/tool_call_done_push.hpp"
#include "ai/session/chat_session_cache_manager.hpp"
#include "ai/session/tool_cancel.hpp"
#include "ai/tools/support/abandonable.hpp"
#include "ai/tools/support/gated_call.hpp"
#include "ai/tools/tool_manager.hpp"
#include "ai/tools/tool_out_wrap.hpp"
#include "base/system/app_registry.hpp"
#include "core/error.hpp"
#include "core/json/codec_impl.hpp"
#include "core/json/record.hpp"
#include "core/utf8_util.hpp"
#include "platform/service/service_notify_mail.hpp"

namespace velmora {
VELMORA_JSON(ToolMailSendArgs, (to, subject, body, internal_call_id))
VELMORA_JSON_OPTIONS(ToolMailSendArgs, o) { o.rename("internal_call_id", "__internal_call_id"); }
}  // namespace velmora
VELMORA_JSON_IMPL(velmora::ToolMailSendArgs);

namespace velmora {

using boost::asio::awaitable;
using njson = nlohmann::json;

namespace {

bool valid_address(std::string_view entry) {
    const auto at = entry.find('@');
    if (at == std::string_view::npos) return false;
    const auto local = entry.substr(0, at);
    const auto domain = entry.substr(at + 1);
    if (local.empty() || domain.empty()) return false;
    if (local.find(' ') != std::string_view::npos || domain.find(' ') != std::string_view::npos) return false;
    if (domain.find('.') == std::string_view::npos || domain.front() == '.') return false;
    return !entry.ends_with('.');
}

// The send's text, or its failure in the alternate form (message and causes).
struct SendOutcome {
    std::optional<std::string> sent;
    std::optional<std::string> failed;
};

awaitable<SendOutcome> send(std::shared_ptr<const NotifyMailService> mail, std::vector<std::string> to,
                            std::string subject, std::string body) {
    SendOutcome out;
    try {
        co_await mail->send_mail(to, std::move(subject), std::move(body));
        out.sent = fmt::format("sent={}\nok: {}", to.size(), fmt::join(to, ", "));
    } catch (const std::exception& e) {
        out.failed = detailed(e);
    }
    co_return out;
}

}  // namespace

std::string ToolMailSend::description() const {
    return "批量发送邮件。用户明确要求把结果/告警/事件/日志等等可发送内容发到一个或多个邮箱时使用。to 一次传入全部地址（最多 20 "
           "个），不要拆成多封各调一次。用户没给出邮箱地址时，先 entity_call：entity=config op=list，读 "
           "notify_email；有值再调本工具，没有或为空就停并说明没配通知邮箱，不要猜、不要改用其它地址。subject 写邮件标题。body "
           "写完整 HTML 片段，不要 <!DOCTYPE>/<html>/<body>，系统会套进邮件模板；不要 Markdown，不要只写一句「任务完成」。"
           "必须同时兼容 PC 和手机：样式全部写在标签 style 上；外层宽度 100%、最大约 "
           "600px；栏和数据表用 table，表头有底色，单元格有内边距和边框；关键数字和状态用对比色；正文字号不小于 "
           "14px；禁止纯 pre 或无样式堆砌。标题和正文默认语言遵循 "
           "[输出语言]；用户点名这封邮件用某种语言时，标题和正文都按指定语言写。定时任务/计划任务里写了「完成后发简报」的，"
           "做完立刻发。";
}

kiln_agent::Value ToolMailSend::parameters() const {
    return kiln_agent::Value(njson{
        {"type", "object"},
        {"properties",
         {{"to",
           {{"type", "array"},
            {"description", "收件人邮箱，一次传全部，最多 20 个"},
            {"minItems", 1},
            {"maxItems", kMaxRecipients},
            {"items", {{"type", "string"}}}}},
          {"subject",
           {{"type", "string"}, {"description", "邮件标题。默认语言遵循 [输出语言]；用户指定邮件语言时按指定写"}}},
          {"body",
           {{"type", "string"},
            {"description", "邮件正文，HTML 片段，不要 Markdown，不要完整 html 文档。inline style，table "
                            "布局，PC/手机都能看。语言规则同标题"}}}}},
        {"required", {"to", "subject", "body"}},
    });
}

std::vector<std::string> ToolMailSend::parse_to(const std::vector<std::string>& to) {
    if (to.empty()) throw AiToolError::execution("to is empty");
    std::vector<std::string> out;
    for (const auto& raw : to) {
        std::string entry(utf8_util::trim(raw));
        if (entry.empty()) throw AiToolError::execution("to contains empty address");
        if (!valid_address(entry)) throw AiToolError::execution(fmt::format("invalid email: {}", entry));
        if (std::find(out.begin(), out.end(), entry) != out.end()) {
            throw AiToolError::execution(fmt::format("duplicate email: {}", entry));
        }
        out.push_back(std::move(entry));
    }
    if (out.size() > kMaxRecipients) {
        throw AiToolError::execution(fmt::format("too many recipients: {} exceeds {}", out.size(), kMaxRecipients));
    }
    return out;
}

std::string ToolMailSend::parse_text(std::string_view text, std::string_view field) {
    std::string out(utf8_util::trim(text));
    if (out.empty()) throw AiToolError::execution(fmt::format("{} is empty", field));
    return out;
}

std::string ToolMailSend::push_cancelled(const ToolCallDonePush& done, const AiRunContext& run,
                                         const std::string& call_id) {
    std::string text(kCancelled);
    done.push_tool_call_done_event(run, call_id, text);
    return text;
}

awaitable<std::string> ToolMailSend::call(Args args, kiln_agent::ToolContext& ctx) const {
    using namespace velmora::race_ops;
    const AiRunContext& run = require_run_context(ctx);
    const std::string call_id = gated_call::call_id_of(args.internal_call_id);
    auto to = parse_to(args.to);
    auto body = parse_text(args.body, "body");
    const CancellationToken run_cancel = run.cancel;
    auto subject = parse_text(args.subject, "subject");
    const CancellationToken call_cancel = require_tool_cancel(*sessions_, run.req_id, run.run_id, call_id);

    std::optional<SendOutcome> outcome;
    if (!call_cancel.is_cancelled() && !run_cancel.is_cancelled()) {
        auto sending = abandonable::detach(send(mail_, std::move(to), std::move(subject), std::move(body)));
        auto woke = co_await (call_cancel.wait() || run_cancel.wait() || std::move(sending));
        if (woke.index() == 2) outcome = std::move(std::get<2>(woke));
    }
    // Looked at in this order: the call's token, the run's, then the send.
    if (call_cancel.is_cancelled() || run_cancel.is_cancelled() || !outcome) {
        auto text = push_cancelled(*done_, run, call_id);
        co_return gated_call::publish_text(ctx, std::move(text));
    }
    if (outcome->failed) throw AiToolError::execution(std::move(*outcome->failed));
    done_->push_tool_call_done_event(run, call_id, *outcome->sent);
    co_return gated_call::publish_text(ctx, std::move(*outcome->sent));
}

kiln_agent::DynamicTool ToolMailSend::as_kiln_tool(DonePushRef done) const {
    return wrap_builtin(*this, *this, std::move(done));
}

awaitable<void> ToolMailSend::start() {
    manager_->register_tool(std::make_shared<ToolMailSend>(*this));
    co_return;
}

VELMORA_COMPONENT(ToolMailSend, 200, [](AppRegistry& app) {
    return std::make_shared<ToolMailSend>(app.require<ToolCallDonePush>(), app.require<NotifyMailService>(),
                                          app.require<ToolManager>(), app.require<ChatSessionCacheManager>());
});

}  // namespace velmora
