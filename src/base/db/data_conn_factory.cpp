#include "base/db/data_conn_factory.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/db/damage.hpp"
#include "base/db/offload.hpp"
#include "base/db/secret_probe.hpp"
#include "base/system/app_registry.hpp"
#include "core/crypto_util.hpp"

namespace velmora {

void DataConnFactory::open(const std::filesystem::path& file) {
    db::DbConn opened;
    try {
        opened = db::Database::open(file);
    } catch (const std::exception& e) {
        throw Error("connect database", e);
    }
    crypto_util::set_stored_value_probe([weak = std::weak_ptr<db::Database>(opened)]() -> std::optional<std::string> {
        auto db = weak.lock();
        if (!db) return std::nullopt;
        return db->with([](db::Connection& c) { return db::find_stored_secret(c); });
    });
    std::lock_guard lock(mutex_);
    db_ = std::move(opened);
}

boost::asio::awaitable<void> DataConnFactory::start() {
    auto file = db_file(data_dir_());
    auto statements = schema();
    co_await db::offload([&] {
        // A damaged file is left as it is for its owner: carrying on would
        // serve, and write over, whatever part of it still reads.
        std::error_code ec;
        if (std::filesystem::file_size(file, ec) > 0 && !ec) {
            // A clean exit folds the log back and removes it: frames left
            // in it mean the last run ended abruptly, and only then is
            // every page read here, a cost that grows with the file; else
            // `check_pages` reads them once the start is over.
            std::error_code log_ec;
            const bool abrupt = std::filesystem::file_size(file.string() + "-wal", log_ec) > 0 && !log_ec;
            if (auto why = db::damage_of(file.string(), abrupt ? db::DamageCheck::Pages : db::DamageCheck::Schema)) {
                fatal(damage_text(file, *why));
            }
            std::lock_guard lock(mutex_);
            pages_read_ = abrupt;
        }
        // A new file is the image, written whole: the schema's dozens of
        // statements cost SQLite several milliseconds, the image one write.
        if (image_ && image_->schema == db::SchemaImage::joined(statements) &&
            db::write_new_database(file.string(), *image_)) {
            std::lock_guard lock(mutex_);
            imaged_ = statements;
        }
        // Nothing works without it: the start-up ends here, saying why,
        // rather than at the first use with no reason.
        try {
            open(file);
        } catch (const FatalError&) {
            throw;
        } catch (const std::exception& e) {
            fatal(fmt::format("the database {} cannot be opened ({})", file.string(), detailed(e)));
        }
    });
}

boost::asio::awaitable<void> DataConnFactory::on_exit() {
    db::DbConn db;
    {
        std::lock_guard lock(mutex_);
        db = db_;
    }
    if (!db) co_return;
    // Statements still running get a moment to finish and hand their connection back.
    auto close = [db] { db->close(std::chrono::milliseconds(1000)); };
    co_await db::offload(std::move(close));
}

std::string DataConnFactory::damage_text(const std::filesystem::path& file, const std::string& why) {
    return fmt::format("the database {} is damaged ({}); it is left as it is: restore it from a backup, "
                       "or move it away to start with an empty one",
                       file.string(), why);
}

std::optional<std::string> DataConnFactory::check_pages() const {
    {
        std::lock_guard lock(mutex_);
        if (pages_read_ || !db_) return std::nullopt;
    }
    const auto file = db_file(data_dir_());
    auto why = db::damage_of(file.string(), db::DamageCheck::Pages);
    if (!why) return std::nullopt;
    return damage_text(file, *why);
}

db::DbConn DataConnFactory::conn() const {
    {
        std::lock_guard lock(mutex_);
        if (db_) return db_;
    }
    fatal("database not initialized, call start() first");
}

void DataConnFactory::declare_schema(std::string statement) {
    std::lock_guard lock(mutex_);
    if (std::find(schema_.begin(), schema_.end(), statement) == schema_.end()) schema_.push_back(std::move(statement));
}

std::vector<std::string> DataConnFactory::schema() const {
    std::vector<std::string> out;
    {
        std::lock_guard lock(mutex_);
        out = schema_;
    }
    auto tables_end = std::partition(out.begin(), out.end(),
                                     [](const std::string& s) { return s.starts_with("CREATE TABLE"); });
    std::sort(out.begin(), tables_end);
    std::sort(tables_end, out.end());
    return out;
}

bool DataConnFactory::made_from_image(const std::vector<std::string>& statements) const {
    std::lock_guard lock(mutex_);
    return !imaged_.empty() && imaged_ == statements;
}

void DataConnFactory::schema_made(std::vector<std::string> statements, bool from_nothing) {
    std::lock_guard lock(mutex_);
    made_ = std::move(statements);
    made_from_nothing_ = from_nothing;
}

bool DataConnFactory::made(const std::string& statement) const {
    std::lock_guard lock(mutex_);
    return std::find(made_.begin(), made_.end(), statement) != made_.end();
}

bool DataConnFactory::made_empty(const std::string& statement) const {
    {
        std::lock_guard lock(mutex_);
        if (!made_from_nothing_) return false;
    }
    return made(statement);
}

}  // namespace velmora

// The data directory comes from the configuration component once it exists.
#if __has_include("base/config/app_config.hpp")
#include "base/config/app_config.hpp"
namespace velmora {
VELMORA_COMPONENT(DataConnFactory, 100, [](AppRegistry& app) {
    auto config = app.require<AppConfig>();
    return std::make_shared<DataConnFactory>([config] { return config->data_dir(); });
});
}  // namespace velmora
#endif
