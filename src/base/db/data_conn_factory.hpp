// The database component: opens `app.db` in the data directory and hands out its pool.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/base_app.hpp"
#include "base/db/database.hpp"
#include "base/db/schema_image.hpp"

namespace velmora {

class DataConnFactory : public BaseApp {
public:
    using DataDir = std::function<std::filesystem::path()>;

    // `image`: the new database made ahead, written in place of an empty file
    // when the data directory has none and it holds the schema declared.
    explicit DataConnFactory(DataDir data_dir, const db::SchemaImage* image = db::built_schema_image())
        : data_dir_(std::move(data_dir)), image_(image) {}

    std::int16_t phase() const override { return 10; }
    std::string_view name() const override { return "Database"; }
    // Opens `app.db` in the data directory, made from the image when it is new;
    // failure is Error "connect database" over the cause.
    boost::asio::awaitable<void> start() override;
    // Checkpoints and closes the pool, so that `app.db` alone is whole after the exit.
    boost::asio::awaitable<void> on_exit() override;

    // The shared pool. Before a successful start this is fatal:
    // "database not initialized, call start() first".
    db::DbConn conn() const;

    // Opens `file` and fills the slot (what `start` does with the data directory).
    void open(const std::filesystem::path& file);

    static std::filesystem::path db_file(const std::filesystem::path& data_dir) { return data_dir / "app.db"; }
    // What the fatal page says of a database file found damaged.
    static std::string damage_text(const std::filesystem::path& file, const std::string& why);
    // Reads every page of the database in use, as SQLite's quick check does,
    // unless the start already did: the damage in the fatal page's words,
    // else nothing. Its cost grows with the file, so it runs off the start.
    std::optional<std::string> check_pages() const;

    // A table or index some DAO needs ("... IF NOT EXISTS ..."), declared as
    // the DAO is made, so that the migrator can create the whole schema in one
    // transaction instead of one commit per table. The same statement twice
    // is kept once.
    void declare_schema(std::string statement);
    // The statements in the order they are created, whatever order the DAOs
    // were made in: the tables, then their indexes, each set by its text. A
    // new file is then the same page for page, and the image made at build
    // time holds what the migrator would make.
    std::vector<std::string> schema() const;
    // Whether `start` wrote the image as the new database and it holds
    // exactly `statements`.
    bool made_from_image(const std::vector<std::string>& statements) const;

    // The migrator's word that `statements` have been created; `from_nothing`
    // when the database had no table before them, so that every table they
    // made is still empty.
    void schema_made(std::vector<std::string> statements, bool from_nothing);
    // Whether `statement` was part of the schema the migrator created.
    bool made(const std::string& statement) const;
    // Whether `statement` made a table from nothing, which therefore holds no row yet.
    bool made_empty(const std::string& statement) const;

private:
    DataDir data_dir_;
    const db::SchemaImage* image_;
    mutable std::mutex mutex_;
    db::DbConn db_;
    std::vector<std::string> schema_;
    std::vector<std::string> imaged_;  // what the image written at start holds
    std::vector<std::string> made_;    // what the migrator ran
    bool made_from_nothing_ = false;
    bool pages_read_ = false;  // the start read every page
};

}  // namespace velmora
