// The monitoring pipeline in the benchmark's own process: a database in a
// directory of its own, the settings row, the DAOs the pipeline reads, and a
// socket manager; the scheduler and collectors are started by the caller.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <memory>
#include <string>

#include <unistd.h>

#include "base/config/app_config.hpp"
#include "base/dao/dao_config.hpp"
#include "base/dao/dao_device.hpp"
#include "base/dao/dao_job_indicator_alert.hpp"
#include "base/db/data_conn_factory.hpp"
#include "base/db/data_migrator.hpp"
#include "base/runtime.hpp"
#include "base/system/app_registry.hpp"
#include "core/crypto_util.hpp"
#include "core/key_store.hpp"
#include "platform/service/service_config.hpp"
#include "platform/web/ws/ws_manager.hpp"

namespace velmora::bench {

template <class T>
T wait(boost::asio::awaitable<T> task) {
    namespace asio = boost::asio;
    return asio::co_spawn(asio::make_strand(runtime::io()), std::move(task), asio::use_future).get();
}

struct MonitorApp {
    struct Dir : AppDataDirResolver {
        std::filesystem::path dir;
        std::filesystem::path app_data_dir() const override { return dir; }
    };

    AppRegistry app;
    std::filesystem::path dir;
    std::shared_ptr<WsManager> ws = std::make_shared<WsManager>();

    explicit MonitorApp(const std::string& name)
        : dir(std::filesystem::temp_directory_path() / ("velmora-bench-" + name + "-" + std::to_string(::getpid()))) {
        runtime::start();
        crypto_util::set_key_store(std::make_shared<MemoryKeyStore>());
        std::filesystem::create_directories(dir);
        auto factory = std::make_shared<DataConnFactory>([d = dir] { return d; });
        app.add(factory);
        wait(factory->start());
        wait(app.require<DataMigrator>()->start());
        auto resolver = std::make_shared<Dir>();
        resolver->dir = dir;
        auto config = std::make_shared<AppConfig>(resolver);
        wait(config->start());
        app.add(config);
        wait(app.require<ConfigDao>()->start());
        wait(app.require<DeviceDao>()->start());
        wait(app.require<JobIndicatorAlertDao>()->start());
        wait(app.require<ConfigService>()->ensure_default_config());
        app.add(ws);
        entity::device::Model device = entity::device::make_default();
        device.id = "bench";
        device.host = "127.0.0.1";
        wait([](std::shared_ptr<DeviceDao> dao, entity::device::Model row) -> boost::asio::awaitable<void> {
            co_await dao->insert(std::move(row));
        }(app.require<DeviceDao>(), device));
    }
    ~MonitorApp() { std::filesystem::remove_all(dir); }
};

}  // namespace velmora::bench
