#include "ai/tools/records/tool_skill_list.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <vector>

#include "ai/service/service_ai_skill.hpp"
#include "ai/tools/records/record_list.hpp"
#include "ai/tools/tool_manager.hpp"
#include "ai/tools/tool_out_wrap.hpp"
#include "base/system/app_registry.hpp"
#include "core/api/query_page.hpp"
#include "core/entity/json_form.hpp"
#include "core/json/codec_impl.hpp"
#include "core/json/record.hpp"
#include "core/token_util.hpp"
#include "core/utf8_util.hpp"

namespace velmora {
VELMORA_JSON(ToolSkillListArgs, (keyword, page_number, page_size, offset, limit))
VELMORA_JSON_OPTIONS(ToolSkillListArgs, o) { o.defaults({"page_number", "page_size"}); }
}  // namespace velmora
VELMORA_JSON_IMPL(velmora::ToolSkillListArgs);
VELMORA_JSON_IMPL(velmora::QueryPage<velmora::entity::ai_skill::Model>);

namespace velmora {

using boost::asio::awaitable;
using njson = nlohmann::json;
using Skill = entity::ai_skill::Model;

std::string ToolSkillList::description() const {
    return "查询本应用已保存的技能列表，支持分页。不传 keyword、名称/描述模糊命中、或一次命中多条时只返回 id / name / "
           "description，content 为空。仅当 keyword 中含技能 id 且只命中这一条时才返回 content 全文。正文超过输出上限时用 "
           "offset（从 1 起的行号）与 limit（最多行数，默认最多 1000 行）分页，看 showing lines X-Y of Z "
           "继续读，读完再执行；不要把未读完的正文当完整技能。见 @[skill:id] 或用户点名技能时先本工具查到 id，再带该 id "
           "作为 keyword 取 content。技能不是设备目标，不能用本工具查设备。分页字段：total 为技能条数（不受正文分页影响），"
           "page_number 从 0 开始，page_size 为每页条数，rows 为当前页数据；total > page_size 时递增 page_number 继续查。";
}

kiln_agent::Value ToolSkillList::parameters() const {
    return kiln_agent::Value(njson{
        {"type", "object"},
        {"properties",
         {{"keyword",
           {{"type", "string"},
            {"description", "可选关键字，空格分隔多个词。技能 id 仅精确匹配；技能名与 description "
                            "大小写不敏感部分匹配；命中越多越靠前。不传则列出全部（无 content）。只有 keyword 命中唯一技能 id "
                            "时才返回 content。"}}},
          {"page_number", {{"type", "integer"}, {"default", 0}, {"description", "技能列表页码，从 0 开始，默认 0。"}}},
          {"page_size",
           {{"type", "integer"},
            {"default", 5},
            {"description", "每页技能条数，默认 5，上限 20。total 大于 page_size 时需翻页查询。"}}},
          {"offset",
           {{"type", "integer"},
            {"description", "仅在返回 content 时有效：正文起始行号，从 1 开始；负数表示从末尾倒数。不传则从第 1 行开始"}}},
          {"limit",
           {{"type", "integer"}, {"description", "仅在返回 content 时有效：最多返回正文行数，默认最多 1000 行"}}}}},
    });
}

std::string ToolSkillList::page_skill_content(std::string_view text, std::optional<std::int64_t> offset,
                                              std::optional<std::uint64_t> limit) {
    if (text.empty()) return {};
    if (!offset && !limit && token_util::estimate_text_tokens(text) <= kWholeTokens) return std::string(text);
    std::vector<std::string_view> lines;
    for (std::size_t at = 0; at < text.size();) {
        auto end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        auto line = text.substr(at, end - at);
        if (end < text.size() && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        at = end + 1;
    }
    const std::uint64_t n = lines.size();
    std::uint64_t s = 0;
    if (offset && *offset > 0) {
        const auto k = static_cast<std::uint64_t>(*offset);
        if (k > n) throw AiToolError::execution(fmt::format("offset past end of skill content, total lines={}", n));
        s = k - 1;
    } else if (offset && *offset < 0) {
        // -k counts from the end; INT64_MIN has no positive twin, so go by unsigned.
        const std::uint64_t k = 0 - static_cast<std::uint64_t>(*offset);
        s = k >= n ? 0 : n - k;
    }
    const std::uint64_t c = std::min(limit.value_or(kMaxLines), kMaxLines);
    const std::uint64_t e = std::min(s + c, n);
    std::string out;
    for (std::uint64_t i = s; i < e; ++i) {
        if (i > s) out += '\n';
        out.append(lines[i]);
    }
    if (e < n) out += fmt::format("\n\u2026 truncated, showing lines {}-{} of {}", s + 1, e, n);
    return out;
}

awaitable<std::string> ToolSkillList::call(Args args, kiln_agent::ToolContext& ctx) const {
    std::shared_ptr<const AiSkillService::Folded> all;
    std::optional<std::string> failure;
    try {
        all = co_await skills_->find_all_folded();
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) throw AiToolError::execution(std::move(*failure));
    const auto& rows = all->rows;

    // The texts were folded when the cache last changed; only the rows shown are copied.
    const auto words = record_list::fold(device_search::words(args.keyword));
    const auto order = record_list::ranked_folded(all->names, words, [&](std::size_t i) {
        return record_list::hits(words, all->ids[i], {all->names[i], all->descriptions[i]});
    });

    const auto by_id = [&] {
        if (order.size() != 1) return false;
        const auto& id = all->ids[order.front()];
        return std::any_of(words.begin(), words.end(), [&](const auto& w) { return w.text == id; });
    };
    QueryPage<Skill> page;
    if (by_id()) {
        Skill skill = *rows[order.front()].read();
        skill.content = page_skill_content(skill.content, args.offset, args.limit);
        page = QueryPage<Skill>::make(0, 1, {std::move(skill)});
    } else {
        page = record_list::page<Skill>(order, args.page_number, device_search::page_size(args.page_size),
                                        [&](std::size_t i) {
                                            Skill skill = *rows[i].read();
                                            skill.content.clear();
                                            return skill;
                                        });
    }
    co_return record_list::publish(ctx, page);
}

kiln_agent::DynamicTool ToolSkillList::as_kiln_tool(DonePushRef done) const {
    return wrap_builtin(*this, *this, std::move(done));
}

awaitable<void> ToolSkillList::start() {
    manager_->register_tool(std::make_shared<ToolSkillList>(*this));
    co_return;
}

VELMORA_COMPONENT(ToolSkillList, 200, [](AppRegistry& app) {
    return std::make_shared<ToolSkillList>(app.require<ToolManager>(), app.require<AiSkillService>());
});

}  // namespace velmora
