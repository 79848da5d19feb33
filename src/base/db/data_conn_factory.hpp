// The database component: opens `app.db` in the data directory and hands out its pool.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

#include "base/base_app.hpp"
#include "base/db/database.hpp"

namespace velmora {

class DataConnFactory : public BaseApp {
public:
    using DataDir = std::function<std::filesystem::path()>;

    explicit DataConnFactory(DataDir data_dir) : data_dir_(std::move(data_dir)) {}

    std::int16_t phase() const override { return 10; }
    std::string_view name() const override { return "Database"; }
    // Opens `app.db` in the data directory; failure is Error "connect database" over the cause.
    boost::asio::awaitable<void> start() override;
    // Checkpoints and closes the pool, so that `app.db` alone is whole after the exit.
    boost::asio::awaitable<void> on_exit() override;

    // The shared pool. Before a successful start this is fatal:
    // "database not initialized, call start() first".
    db::DbConn conn() const;

    // Opens `file` and fills the slot (what `start` does with the data directory).
    void open(const std::filesystem::path& file);

    static std::filesystem::path db_file(const std::filesystem::path& data_dir) { return data_dir / "app.db"; }

private:
    DataDir data_dir_;
    mutable std::mutex mutex_;
    db::DbConn db_;
};

}  // namespace velmora
