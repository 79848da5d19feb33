/*
 * Holds the parsed configuration, the component registry and the scheduler list, and runs start-up
 * over them. Plug-ins receive this object and may add components and schedulers; run then installs
 * the remaining components and waits on the schedulers collected by that point.
 */
#include "base/system/framework_app.hpp"

#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/spdlog.h>
#include <toml++/toml.h>

#include "base/runtime.hpp"
#include "base/system/logging.hpp"
#include "core/when_all.hpp"
#include "core/error.hpp"

namespace asio = boost::asio;

namespace velmora {

struct FrameworkApp::Impl {
    toml::table config;
    AppRegistry registry;
    std::vector<std::function<asio::awaitable<void>()>> schedulers;
};

FrameworkApp::FrameworkApp(const std::string& config_text) : impl_(std::make_unique<Impl>()) {
    try {
        impl_->config = toml::parse(config_text);
    } catch (const toml::parse_error& e) {
        throw Error(fmt::format("configuration is not valid TOML: {} (line {}, column {})", e.description(),
                                e.source().begin.line, e.source().begin.column));
    }
}

// Defined here because unique_ptr needs the complete Impl to destroy it.
FrameworkApp::~FrameworkApp() = default;

AppRegistry& FrameworkApp::registry() { return impl_->registry; }
const toml::table& FrameworkApp::config() const { return impl_->config; }
asio::io_context& FrameworkApp::io() { return runtime::io(); }

void FrameworkApp::add_scheduler(std::function<asio::awaitable<void>()> task) {
    impl_->schedulers.push_back(std::move(task));
}

asio::awaitable<void> FrameworkApp::run() {
    configure_logging(impl_->config);
    try {
        for (auto& plugin : plugin_entries()) plugin.build(*this);
        // A component that a plug-in has already added is found in the registry, so its installer
        // is not run.
        impl_->registry.install_all();
    } catch (const std::exception& e) {
        spdlog::error("[system] 组件装配失败: {}", detailed(e));
        co_return;
    }

    // Each scheduler runs as its own task; a failing one is logged and the others go on.
    auto wrap = [](std::function<asio::awaitable<void>()> task) -> asio::awaitable<void> {
        try {
            // The callable is a by-value parameter, so it lives in this coroutine's frame and a
            // lambda's captures last until its task ends.
            co_await task();
        } catch (const std::exception& e) {
            spdlog::error("[system] {}", detailed(e));
        }
    };
    std::vector<WhenAllTask> tasks;
    // A strand each: one scheduler's handlers never overlap, while different schedulers can run in
    // parallel. A scheduler added after this loop is not started.
    for (auto& task : impl_->schedulers) tasks.push_back({asio::make_strand(runtime::io()), wrap(task)});
    co_await when_all(std::move(tasks));
}

}  // namespace velmora
