// A real app.db in a temporary data directory, with the database component,
// the migrator and the DAOs built the way start-up builds them.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <thread>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/config/app_config.hpp"
#include "base/db/data_conn_factory.hpp"
#include "base/db/data_migrator.hpp"
#include "base/system/app_registry.hpp"
#include "core/crypto_util.hpp"
#include "core/key_store.hpp"
#include "support/log_capture.hpp"

namespace velmora::test {

// Runs one coroutine to its end on a private io_context and returns its value.
template <class T>
T run(boost::asio::awaitable<T> task) {
    boost::asio::io_context io;
    std::exception_ptr error;
    std::optional<T> out;
    boost::asio::co_spawn(
        io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(task)); },
        [&](std::exception_ptr e) { error = e; });
    io.run();
    if (error) std::rethrow_exception(error);
    return std::move(*out);
}

inline void run(boost::asio::awaitable<void> task) {
    boost::asio::io_context io;
    std::exception_ptr error;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) { error = e; });
    io.run();
    if (error) std::rethrow_exception(error);
}

// The error a task ends with ("fatal: " before a fatal one), or "no error".
template <class T>
std::string error_of(boost::asio::awaitable<T> task) {
    try {
        run(std::move(task));
    } catch (const FatalError& e) {
        return std::string("fatal: ") + e.what();
    } catch (const std::exception& e) {
        return detailed(e);
    }
    return "no error";
}

// A raw sqlite3 handle on the same file, for looking past the DAOs.
class RawDb {
public:
    explicit RawDb(const std::filesystem::path& file) {
        if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db_));
        sqlite3_busy_timeout(db_, 5000);
    }
    ~RawDb() { sqlite3_close_v2(db_); }
    RawDb(const RawDb&) = delete;
    RawDb& operator=(const RawDb&) = delete;

    void exec(const std::string& sql) {
        char* err = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
            std::string msg = err ? err : "?";
            sqlite3_free(err);
            throw std::runtime_error(msg);
        }
    }
    // The first column of every row, as text ("NULL" for SQL NULL).
    std::vector<std::string> column(const std::string& sql) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db_));
        std::vector<std::string> out;
        while (sqlite3_step(st) == SQLITE_ROW) {
            auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
            out.emplace_back(t ? t : "NULL");
        }
        sqlite3_finalize(st);
        return out;
    }
    std::string one(const std::string& sql) {
        auto v = column(sql);
        if (v.empty()) throw std::runtime_error("no row: " + sql);
        return v.front();
    }
    sqlite3* handle() { return db_; }

private:
    sqlite3* db_ = nullptr;
};

inline std::filesystem::path fresh_dir() {
    static std::mt19937_64 gen{std::random_device{}()};
    auto dir = std::filesystem::temp_directory_path() / ("velmora-db-" + std::to_string(gen()));
    std::filesystem::create_directories(dir);
    return dir;
}

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline std::filesystem::path fixture(const std::string& name) {
    return std::filesystem::path(VELMORA_SOURCE_DIR) / "tests/base/fixtures" / name;
}

class DbTest : public ::testing::Test {
protected:
    void SetUp() override {
        crypto_util::set_key_store(std::make_shared<MemoryKeyStore>());
        dir = fresh_dir();
        file = DataConnFactory::db_file(dir);
        factory = std::make_shared<DataConnFactory>([d = dir] { return d; });
        app.add(factory);
    }
    void TearDown() override { remove_data(); }
    // Also for fixtures whose own TearDown does not call this one: by now
    // their members, which may hold the database, are gone.
    ~DbTest() override { remove_data(); }

    void remove_data() {
        app = AppRegistry{};
        factory.reset();
        if (dir.empty()) return;
        // A task that outlived its test may still add a file while the folder
        // is being removed.
        std::error_code ec;
        for (int i = 0; i < 50 && std::filesystem::remove_all(dir, ec) == static_cast<std::uintmax_t>(-1); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        dir.clear();
    }

    // Loads an older database written as SQL text.
    void seed(const std::string& fixture_name) {
        RawDb raw(file);
        raw.exec(read_file(fixture(fixture_name)));
    }

    void start_database() {
        run(factory->start());
        run(app.require<DataMigrator>()->start());
    }

    // `AppConfig` started on this test's data directory.
    std::shared_ptr<AppConfig> started_app_config() {
        struct FixedDir : AppDataDirResolver {
            std::filesystem::path dir;
            std::filesystem::path app_data_dir() const override { return dir; }
        };
        auto resolver = std::make_shared<FixedDir>();
        resolver->dir = dir;
        auto config = std::make_shared<AppConfig>(resolver);
        run(config->start());
        return config;
    }

    template <class Dao>
    std::shared_ptr<Dao> dao() {
        return app.require<Dao>();
    }

    template <class Dao>
    std::shared_ptr<Dao> started() {
        auto d = dao<Dao>();
        run(d->start());
        return d;
    }

    std::filesystem::path dir;
    std::filesystem::path file;
    std::shared_ptr<DataConnFactory> factory;
    AppRegistry app;
};

}  // namespace velmora::test
