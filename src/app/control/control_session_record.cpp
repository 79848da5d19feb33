#include "app/control/control_session_record.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/runtime.hpp"
#include "core/error.hpp"
#include "core/json/format.hpp"
#include "core/utf8_util.hpp"

namespace velmora {

namespace asio = boost::asio;

namespace {

// The file as UTF-8 text. A link in the folder is not followed: the recording
// is the folder's own file or nothing.
std::string read_record_file(const std::filesystem::path& path) {
    auto failed = [&] { return Error("read record file " + json::format::debug_quoted(path.string())); };
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) throw failed();
    std::string text;
    char buf[64 * 1024];
    for (;;) {
        auto n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            throw failed();
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!utf8_util::is_valid(text)) throw failed();
    return text;
}

}  // namespace

asio::awaitable<ResultModel<std::vector<SessionRecordController::Model>>> SessionRecordController::list() const {
    auto newest_first = [](std::shared_ptr<SessionRecordService> records) -> asio::awaitable<std::vector<Model>> {
        auto rows = co_await records->find_all();
        std::stable_sort(rows.begin(), rows.end(),
                         [](const Model& a, const Model& b) { return a.started_at > b.started_at; });
        co_return rows;
    };
    co_return co_await result_of(newest_first(records_));
}

asio::awaitable<ResultModel<std::string>> SessionRecordController::content(std::string id) const {
    auto read = [](std::shared_ptr<SessionRecordService> records, std::string id) -> asio::awaitable<std::string> {
        auto row = co_await records->find_record(std::move(id));
        // The stored file name is checked to stay inside the folder.
        auto path = records->record_path(row);
        co_return co_await runtime::blocking([&] { return read_record_file(path); });
    };
    co_return co_await result_of(read(records_, std::move(id)));
}

asio::awaitable<ResultModel<bool>> SessionRecordController::remove(std::string id) const {
    auto remove = [](std::shared_ptr<SessionRecordService> records, std::string id) -> asio::awaitable<bool> {
        co_await records->remove(std::move(id));
        co_return true;
    };
    co_return co_await result_of(remove(records_, std::move(id)));
}

asio::awaitable<ResultModel<std::uint64_t>> SessionRecordController::delete_batch(ReqSessionRecordDeleteBatch req) const {
    co_return co_await result_of(records_->delete_batch(std::move(req.ids)));
}

asio::awaitable<ResultModel<std::uint64_t>> SessionRecordController::delete_before(
    ReqSessionRecordDeleteBefore req) const {
    auto older = [](std::shared_ptr<SessionRecordService> records,
                    std::int64_t limit) -> asio::awaitable<std::uint64_t> {
        std::vector<std::string> ids;
        for (auto& row : co_await records->find_all())
            if (row.started_at < limit) ids.push_back(std::move(row.id));
        co_return co_await records->delete_batch(std::move(ids));
    };
    co_return co_await result_of(older(records_, req.started_before_millis));
}

VELMORA_COMPONENT(SessionRecordController, 422, [](AppRegistry& app) {
    return std::make_shared<SessionRecordController>(app.require<SessionRecordService>());
});

namespace {

using Records = SessionRecordController;

void session_record_routes(http::RouteSet& set) {
    set.get("/list", http::enveloped([](http::Request& req) { return controller_of<Records>(req)->list(); }));
    set.get("/content/{id}", http::enveloped([](http::Request& req) {
        return controller_of<Records>(req)->content(std::string(req.param("id")));
    }));
    set.del("/delete/{id}", http::enveloped([](http::Request& req) {
        return controller_of<Records>(req)->remove(std::string(req.param("id")));
    }));
    set.post("/delete_batch",
             http::with_json<ReqSessionRecordDeleteBatch>([](http::Request& req, ReqSessionRecordDeleteBatch body) {
                 return controller_of<Records>(req)->delete_batch(std::move(body));
             }));
    set.post("/delete_before",
             http::with_json<ReqSessionRecordDeleteBefore>([](http::Request& req, ReqSessionRecordDeleteBefore body) {
                 return controller_of<Records>(req)->delete_before(std::move(body));
             }));
}

}  // namespace

VELMORA_ROUTES("/session_record", session_record_routes);

}  // namespace velmora
