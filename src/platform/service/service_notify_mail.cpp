#include "platform/service/service_notify_mail.hpp"

#include <nlohmann/json.hpp>

#include "base/system/app_registry.hpp"
#include "core/api/result_model.hpp"
#include "core/json/codec_impl.hpp"
#include "platform/service/base_api.hpp"
#include "platform/service/service_account_token.hpp"

namespace velmora {

boost::asio::awaitable<json::Value> NotifyMailService::send_mail(std::vector<std::string> to, std::string subject,
                                                                 std::string body) const {
    auto dao = tokens_->get_dao();
    auto row = co_await dao->find_by_id("000000");
    if (!row || row->read()->token.empty()) throw to_error(ResultCode::AccountTokenMissing);
    // Members in the order body, subject, to (sorted by name).
    nlohmann::json request = {{"to", to}, {"subject", subject}, {"body", body}};
    auto answer = co_await BaseApiService::api_result<json::Value>(
        BaseApiService::api_post("/api/notifyApi/sendMail")
            .json_body(request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
    co_return answer ? std::move(*answer) : json::Value();
}

VELMORA_COMPONENT(NotifyMailService, 200, [](AppRegistry& app) {
    return std::make_shared<NotifyMailService>(app.require<AccountTokenService>());
});

}  // namespace velmora
