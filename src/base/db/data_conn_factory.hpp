// The database component: opens `app.db` in the data directory and hands out its pool.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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

    // A table or index some DAO needs ("... IF NOT EXISTS ..."), declared as
    // the DAO is made, so that the migrator can create the whole schema in one
    // transaction instead of one commit per table. The same statement twice
    // is kept once; they run in the order declared.
    void declare_schema(std::string statement);
    std::vector<std::string> schema() const;

    // The migrator's word that the first `statements` of the schema have
    // been created; `from_nothing` when the database had no table before
    // them, so that every table they made is still empty.
    void schema_made(std::size_t statements, bool from_nothing);
    // Whether `statement` was part of the schema the migrator created.
    bool made(const std::string& statement) const;
    // Whether `statement` made a table from nothing, which therefore holds no row yet.
    bool made_empty(const std::string& statement) const;

private:
    DataDir data_dir_;
    mutable std::mutex mutex_;
    db::DbConn db_;
    std::vector<std::string> schema_;
    std::size_t made_ = 0;  // the first statements of schema_ that the migrator ran
    bool made_from_nothing_ = false;
};

}  // namespace velmora
