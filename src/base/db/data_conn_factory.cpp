#include "base/db/data_conn_factory.hpp"

#include <algorithm>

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
    co_await db::offload([&] { open(file); });
}

boost::asio::awaitable<void> DataConnFactory::on_exit() {
    db::DbConn db;
    {
        std::lock_guard lock(mutex_);
        db = db_;
    }
    if (!db) co_return;
    // Statements still running get a moment to finish and hand their connection back.
    co_await db::offload([db] { db->close(std::chrono::milliseconds(1000)); });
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
    std::lock_guard lock(mutex_);
    return schema_;
}

void DataConnFactory::schema_made(std::size_t statements, bool from_nothing) {
    std::lock_guard lock(mutex_);
    made_ = std::min(statements, schema_.size());
    made_from_nothing_ = from_nothing;
}

bool DataConnFactory::made(const std::string& statement) const {
    std::lock_guard lock(mutex_);
    auto end = schema_.begin() + static_cast<std::ptrdiff_t>(made_);
    return std::find(schema_.begin(), end, statement) != end;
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
