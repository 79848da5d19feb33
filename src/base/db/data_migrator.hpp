// The schema migrator: brings an older `app.db` up to the current schema version.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/base_app.hpp"

namespace velmora {

class DataConnFactory;
namespace db {
class Connection;
}

struct MigrationStep {
    int version;
    std::string_view sql;
    // The table came after the oldest files: one that lacks it gets it whole
    // with the schema after the steps, and the step is only stamped.
    bool later_table = false;
};

class DataMigrator : public BaseApp {
public:
    static constexpr int kCurrentVersion = 24;

    explicit DataMigrator(std::shared_ptr<DataConnFactory> factory) : factory_(std::move(factory)) {}

    std::int16_t phase() const override { return 15; }
    std::string_view name() const override { return "DataMigrator"; }
    // Never returns an error: a failed migration is fatal, so no DAO starts on
    // an incomplete schema.
    boost::asio::awaitable<void> start() override;

    static std::span<const MigrationStep> steps();
    // Runs the steps above the stored version, each in its own transaction,
    // then creates what is missing of `schema` in one transaction. A new
    // database gets the whole schema and the current version in one.
    // Whether the database had no table before.
    static bool run_migrations(db::Connection& conn, std::span<const MigrationStep> steps = DataMigrator::steps(),
                               std::span<const std::string> schema = {});
    // Table and column of an "ALTER TABLE t ADD COLUMN c ..." statement.
    static std::optional<std::pair<std::string_view, std::string_view>> add_column(std::string_view sql);

private:
    static void migrate_steps(db::Connection& conn, std::span<const MigrationStep> steps, int stored);

    std::shared_ptr<DataConnFactory> factory_;
};

}  // namespace velmora
