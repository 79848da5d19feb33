// The mail channel of alert notices: the account service sends the mail.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>
#include <vector>

#include "base/base_app.hpp"
#include "core/json/value.hpp"

namespace velmora {

class AccountTokenService;

class NotifyMailService : public BaseApp {
public:
    explicit NotifyMailService(std::shared_ptr<AccountTokenService> tokens) : tokens_(std::move(tokens)) {}
    std::string_view name() const override { return "NotifyMailService"; }

    // The `data` of the service's answer; 40020 without a signed-in account.
    boost::asio::awaitable<json::Value> send_mail(std::vector<std::string> to, std::string subject,
                                                  std::string body) const;

private:
    std::shared_ptr<AccountTokenService> tokens_;
};

}  // namespace velmora
