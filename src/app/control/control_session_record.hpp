// Routes of the terminal recordings: list, play back and delete.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/control/control_component.hpp"
#include "core/api/terminal_records.hpp"
#include "platform/service/service_session_record.hpp"

namespace velmora {

class SessionRecordController : public Controller {
public:
    using Model = entity::session_record::Model;

    explicit SessionRecordController(std::shared_ptr<SessionRecordService> records) : records_(std::move(records)) {}
    std::string_view name() const override { return "SessionRecordController"; }

    // Newest first; recordings of the same millisecond keep the table's order.
    boost::asio::awaitable<ResultModel<std::vector<Model>>> list() const;
    // The whole recording file as text.
    boost::asio::awaitable<ResultModel<std::string>> content(std::string id) const;
    boost::asio::awaitable<ResultModel<bool>> remove(std::string id) const;
    boost::asio::awaitable<ResultModel<std::uint64_t>> delete_batch(ReqSessionRecordDeleteBatch req) const;
    // Deletes the recordings that started strictly before the limit.
    boost::asio::awaitable<ResultModel<std::uint64_t>> delete_before(ReqSessionRecordDeleteBefore req) const;

private:
    std::shared_ptr<SessionRecordService> records_;
};

}  // namespace velmora
