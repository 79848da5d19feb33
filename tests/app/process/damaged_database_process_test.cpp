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

TEST_F(ProcessTest, ADamagedDatabaseStopsStartUpAndIsLeftAsItIs) {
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
        fs::remove_all(data);
        auto& first = launch();
        ASSERT_TRUE(ready(first)) << first.output();
        // Read while the program holds the file: the last close would fold the log back.
        std::size_t page_size = 0, root = 0;
        {
            RawDb raw(file);
            page_size = std::stoul(raw.one("PRAGMA page_size"));
            root = std::stoul(raw.one("SELECT rootpage FROM sqlite_schema WHERE name = 'ai_chat_item'"));
        }
        first.signal(damage.last_signal);
        first.wait(15s);
        ASSERT_EQ(fs::exists(fs::path(file.string() + "-wal")), damage.last_signal == SIGKILL);
        damage.apply(file, page_size, root);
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
