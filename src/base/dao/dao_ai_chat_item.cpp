#include "base/dao/dao_ai_chat_item.hpp"

#include "base/dao/dao_component.hpp"
#include "core/utf8_util.hpp"

namespace velmora {

template class BaseDao<entity::ai_chat_item::Model>;
VELMORA_DAO_COMPONENT(AiChatItemDao, 120);

AiChatItemDao::Task<std::vector<std::string>> AiChatItemDao::find_chat_ids_by_keyword(std::string keyword) {
    const auto q = utf8_util::trim(keyword);
    if (q.empty()) co_return std::vector<std::string>{};
    std::string pattern = "%";
    for (char ch : q) {
        if (ch == '\\' || ch == '%' || ch == '_') pattern += '\\';
        pattern += ch;
    }
    pattern += '%';
    auto db = get_conn();
    co_return co_await db::offload([&] {
        return db->with([&](db::Connection& c) {
            auto st = c.cached(R"(SELECT DISTINCT "chat_id" FROM "ai_chat_item" )"
                               R"(WHERE "type" IN (65, 71) AND "context" LIKE ?1 ESCAPE '\')");
            st->bind(1, pattern);
            std::vector<std::string> out;
            while (st->step()) out.emplace_back(st->column_text(0));
            return out;
        });
    });
}

}  // namespace velmora
