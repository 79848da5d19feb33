// The application component framework: configuration, registry, plug-ins,
// installers and schedulers, brought up by `run` on the runtime.
#pragma once

#include <memory>
#include <string>

#include "base/system/framework.hpp"

namespace velmora {

class FrameworkApp : public Framework {
public:
    // Parses the configuration text; throws Error when it is not valid TOML.
    explicit FrameworkApp(const std::string& config_text);
    ~FrameworkApp() override;

    AppRegistry& registry() override;
    const toml::table& config() const override;
    boost::asio::io_context& io() override;
    void add_scheduler(std::function<boost::asio::awaitable<void>()> task) override;

    // Logging, plug-ins, installers, then every scheduler as its own task;
    // returns when all schedulers have ended or when installation failed.
    boost::asio::awaitable<void> run();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmora
