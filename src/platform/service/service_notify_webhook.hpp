// The chat-webhook channel of alert notices: four body formats, each answer
// judged by its kind.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/base_app.hpp"

namespace velmora {

class NotifyWebhookService : public BaseApp {
public:
    // A hung receiver must not hold the collection that fired the alert.
    static constexpr std::chrono::seconds kRequestLimit{10};

    std::string_view name() const override { return "NotifyWebhookService"; }

    boost::asio::awaitable<void> send(std::int16_t kind, std::string url, std::optional<std::string> extra,
                                      std::string message) const;
    // The compact JSON text of the body, members sorted by name.
    static std::string build_body(std::int16_t kind, const std::optional<std::string>& extra, std::string_view message);
    static void ensure_ok(std::int16_t kind, std::string_view answer);
};

}  // namespace velmora
