// DAOs of the chat tables that are read from the database every time and
// looked up by chat: their start adds an index on `chat_id`.
#pragma once

#include <string>

#include "base/dao/dao_base.hpp"

namespace velmora {

template <entity::Entity M>
class ChatIndexedDao : public BaseDao<M> {
public:
    explicit ChatIndexedDao(std::shared_ptr<DataConnFactory> factory) : BaseDao<M>(std::move(factory)) {
        this->declare_schema(BaseDao<M>::Table::create_index_sql(index_name(), "chat_id"));
    }

    bool cache_all() const override { return false; }
    boost::asio::awaitable<void> start() override {
        co_await this->init();
        co_await init_chat_id_index();
    }
    boost::asio::awaitable<void> init_chat_id_index() { co_await this->create_index(index_name(), "chat_id"); }

private:
    static std::string index_name() { return "idx_" + std::string(M::table) + "_chat_id"; }
};

}  // namespace velmora
