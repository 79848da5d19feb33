// A database found damaged at start stops start-up on the fatal page with
// the reason, and the file stays byte for byte as it was found.
#include <fstream>
#include <functional>

#include "app/process/http_client.hpp"
#include "app/process/process_fixture.hpp"
#include "base/db/data_conn_factory.hpp"
#include "base/db_fixture.hpp"

namespace velmora::test {
namespace damaged_database_process_test {

using namespace std::chrono_literals;
using boost::beast::http::verb;

void overwrite(const fs::path& file, std::size_t at, const std::string& bytes) {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(at));
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The program's output once it showed the fatal page; empty if it did not.
std::string fatal_output(Proc& p) {
    const bool shown = eventually(
        [&] { return p.output().find("fatal error page has been pushed") != std::string::npos; }, 15s);
    if (!shown) return {};
    return p.output();
}

struct Damage {
    const char* name;
    // Damages the file, given its page size and the first page of a table.
    std::function<void(const fs::path&, std::size_t page_size, std::size_t root)> apply;
    const char* reason;
    // How the run before it ended: every page is read only after an abrupt
    // end, the header and the schema always.
    int last_signal;
};

// Where a table's first page lies in the file.
struct Layout {
    std::size_t page_size = 0;
    std::size_t root = 0;
};

class DamagedDatabase : public ProcessTest {
protected:
    // A run on a fresh data directory, ended by `last_signal`; the layout of
    // table ai_chat_item, read while the program held the file (the last
    // close folds the log back).
    Layout run_once(int last_signal) {
        fs::remove_all(data);
        auto& first = launch();
        EXPECT_TRUE(ready(first)) << first.output();
        Layout at;
        {
            RawDb raw(DataConnFactory::db_file(data));
            at.page_size = std::stoul(raw.one("PRAGMA page_size"));
            at.root = std::stoul(raw.one("SELECT rootpage FROM sqlite_schema WHERE name = 'ai_chat_item'"));
        }
        first.signal(last_signal);
        first.wait(15s);
        return at;
    }
};

TEST_F(DamagedDatabase, ADamagedDatabaseStopsStartUpAndIsLeftAsItIs) {
    const std::vector<Damage> damages = {
        {"zeroed header", [](const fs::path& f, std::size_t, std::size_t) { overwrite(f, 0, std::string(16, '\0')); },
         "file is not a database", SIGTERM},
        {"the schema's page overwritten after a clean exit",
         [](const fs::path& f, std::size_t size, std::size_t) { overwrite(f, 100, std::string(size - 100, '\xee')); },
         "malformed", SIGTERM},
        {"a table's page overwritten after an abrupt end",
         [](const fs::path& f, std::size_t size, std::size_t root) {
             overwrite(f, (root - 1) * size, std::string(size, '\xee'));
         },
         "malformed", SIGKILL},
    };
    const auto file = DataConnFactory::db_file(data);
    for (const auto& damage : damages) {
        SCOPED_TRACE(damage.name);
        const auto at = run_once(damage.last_signal);
        ASSERT_EQ(fs::exists(fs::path(file.string() + "-wal")), damage.last_signal == SIGKILL);
        damage.apply(file, at.page_size, at.root);
        const auto damaged = slurp(file);

        auto& p = launch();
        const auto out = fatal_output(p);
        ASSERT_FALSE(out.empty()) << p.output();
        EXPECT_NE(out.find("the database " + file.string() + " is damaged ("), std::string::npos) << out;
        EXPECT_NE(out.find(damage.reason), std::string::npos) << out;
        EXPECT_EQ(out.find("system ready"), std::string::npos) << out;
        p.signal(SIGTERM);
        p.wait(15s);
        EXPECT_TRUE(slurp(file) == damaged) << "the damaged file was changed";
    }
}

// After a clean exit the start reads the schema only; every page is read
// once start-up is over, and damage found then is logged and notified while
// the routes go on serving. A sound file gives neither.
TEST_F(DamagedDatabase, DamageLeftByACleanRunIsFoundOnceStartUpIsOver) {
    const auto file = DataConnFactory::db_file(data);
    const std::string damaged_line = "[db] the database " + file.string() + " is damaged (";
    const std::string notified = "[shell] notification Velmora: the database " + file.string() + " is damaged (";
    const std::string sound_line = "[db] 后台页面检查完成, 未见损坏";
    for (const bool damage : {false, true}) {
        SCOPED_TRACE(damage ? "a table's page overwritten" : "a sound file");
        const auto at = run_once(SIGTERM);
        ASSERT_FALSE(fs::exists(fs::path(file.string() + "-wal")));
        if (damage) overwrite(file, (at.root - 1) * at.page_size, std::string(at.page_size, '\xee'));

        auto& p = launch();
        ASSERT_TRUE(ready(p)) << p.output();
        const std::string awaited = damage ? notified : sound_line;
        ASSERT_TRUE(eventually([&] { return p.output().find(awaited) != std::string::npos; }, 15s)) << p.output();
        const auto text = p.output();
        EXPECT_EQ(text.find(damaged_line) != std::string::npos, damage) << text;
        EXPECT_EQ(text.find(notified) != std::string::npos, damage) << text;
        EXPECT_EQ(text.find(sound_line) != std::string::npos, !damage) << text;
        if (damage) EXPECT_NE(text.find("malformed", text.find(damaged_line)), std::string::npos) << text;
        // The rest of the file still serves.
        const auto answer = http_call(verb::get, "/snippet/select_all");
        EXPECT_EQ(answer.status, 200) << answer.body;
        EXPECT_EQ(data_of(answer), nlohmann::json::array()) << answer.body;
        p.signal(SIGTERM);
        p.wait(15s);
    }
}

// A database that cannot be opened at all ends start-up with the reason,
// not at the first use with none.
TEST_F(ProcessTest, ADatabaseThatCannotBeOpenedStopsStartUpWithTheReason) {
    const auto file = DataConnFactory::db_file(data);
    fs::remove_all(data);
    fs::create_directories(file);  // a folder where the file goes
    auto& p = launch();
    const auto out = fatal_output(p);
    ASSERT_FALSE(out.empty()) << p.output();
    EXPECT_NE(out.find("the database " + file.string() + " cannot be opened ("), std::string::npos) << out;
    EXPECT_EQ(out.find("database not initialized"), std::string::npos) << out;
    EXPECT_EQ(out.find("system ready"), std::string::npos) << out;
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait(15s), 0) << p.output();
}

}  // namespace damaged_database_process_test
}  // namespace velmora::test
