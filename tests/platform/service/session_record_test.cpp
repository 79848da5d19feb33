#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>

#include <nlohmann/json.hpp>

#include "base/db_fixture.hpp"
#include "base/runtime.hpp"
#include "support/async.hpp"
#include "platform/service/service_session_record.hpp"

namespace velmora::test {
namespace session_record_test {

namespace fs = std::filesystem;

class SessionRecordTest : public DbTest {
protected:
    void SetUp() override {
        // A recording's start and stop run to their end on the workers.
        runtime::start();
        DbTest::SetUp();
        start_database();
        auto config = started_app_config();
        service = std::make_shared<SessionRecordService>(config, started<SessionRecordDao>());
    }
    std::vector<std::string> row_ids() { return RawDb(file).column("SELECT id FROM session_record ORDER BY started_at"); }
    std::vector<fs::path> files() {
        std::vector<fs::path> out;
        std::error_code ec;
        for (auto& e : fs::directory_iterator(dir / "recordings", ec)) out.push_back(e.path());
        return out;
    }
    std::vector<nlohmann::json> lines(const fs::path& p) {
        std::vector<nlohmann::json> out;
        std::ifstream in(p);
        std::string line;
        while (std::getline(in, line)) out.push_back(nlohmann::json::parse(line));
        return out;
    }
    std::shared_ptr<SessionRecordService> service;
};

TEST_F(SessionRecordTest, a_session_with_typing_is_kept_as_an_asciicast_file) {
    run(service->start("s1", "shell", "linux.bash", 120, 40));
    service->append("s1", "$ ");
    service->mark_input("s1", "l");
    service->append("s1", "ls\r\n\x1b[0mfile\r\n");
    run(service->stop("s1"));

    auto ids = row_ids();
    ASSERT_EQ(ids.size(), 1u);
    auto row = run(service->find_record(ids[0]));
    EXPECT_EQ(row.file_name, ids[0] + ".cast");
    EXPECT_EQ(row.protocol, "shell");
    EXPECT_EQ(row.width, 120);
    EXPECT_EQ(row.height, 40);
    EXPECT_GT(row.ended_at, 0);
    auto path = dir / "recordings" / row.file_name;
    EXPECT_EQ(row.size_bytes, static_cast<std::int64_t>(fs::file_size(path)));
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto text = read_file(path);
    auto first = text.substr(0, text.find('\n'));
    EXPECT_EQ(first.rfind(R"({"height":40,"timestamp":)", 0), 0u) << first;
    EXPECT_NE(first.find(R"("title":"linux.bash · shell","version":2,"width":120})"), std::string::npos) << first;
    EXPECT_NE(text.find(R"(,"o","ls\r\n\u001b[0mfile\r\n"])"), std::string::npos);

    auto all = lines(path);
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0]["version"], 2);
    EXPECT_EQ(all[2], nlohmann::json::array({all[2][0], "m", ""}));
    double last = 0;
    for (std::size_t i = 1; i < all.size(); ++i) {
        ASSERT_TRUE(all[i].is_array() && all[i].size() == 3 && all[i][0].is_number_float()) << all[i];
        EXPECT_GE(all[i][0].get<double>(), last);
        last = all[i][0].get<double>();
    }
}

// A held mark has its time and its place when it is taken: output recorded
// while the typed key goes to the terminal (the echo) comes after it in the
// file, in time order, though the mark's line is written only as the hold ends.
TEST_F(SessionRecordTest, a_held_input_mark_keeps_its_place_before_the_echo) {
    run(service->start("s1", "shell", "linux.bash", 80, 24));
    service->append("s1", "$ ");
    {
        auto mark = service->hold_input_mark("s1", "l");
        service->append("s1", "l");
        service->append("s1", "s");
    }
    auto reply = service->hold_input_mark("s1", "\x1b[12;40R");  // the terminal answering: no mark
    service->append("s1", "\r\n");
    run(service->stop("s1"));

    auto ids = row_ids();
    ASSERT_EQ(ids.size(), 1u);
    auto all = lines(dir / "recordings" / (ids[0] + ".cast"));
    ASSERT_EQ(all.size(), 6u);
    std::vector<std::string> kinds, texts;
    for (std::size_t i = 1; i < all.size(); ++i) {
        kinds.push_back(all[i][1]);
        texts.push_back(all[i][2]);
        if (i > 1) EXPECT_GE(all[i][0].get<double>(), all[i - 1][0].get<double>()) << i;
    }
    EXPECT_EQ(kinds, (std::vector<std::string>{"o", "m", "o", "o", "o"}));
    EXPECT_EQ(texts, (std::vector<std::string>{"$ ", "", "l", "s", "\r\n"}));
}

TEST_F(SessionRecordTest, a_session_without_typing_leaves_nothing) {
    run(service->start("s1", "ssh", "web", 80, 24));
    service->append("s1", "banner\r\n");
    service->mark_input("s1", "\x1b[12;40R");  // the terminal answering by itself
    service->mark_input("s1", "\x1b[?1;2c");
    run(service->stop("s1"));
    EXPECT_TRUE(row_ids().empty());
    EXPECT_TRUE(files().empty());
    // Events before start and after stop leave no trace either.
    service->append("s1", "late");
    service->mark_input("s1", "x");
    run(service->stop("s1"));
    EXPECT_TRUE(files().empty());
}

// Output events end wherever the terminal's reads end: a character cut there
// is recorded whole, in the event that completes it; bytes that never become
// one are recorded as U+FFFD, also when the recording stops on them.
TEST_F(SessionRecordTest, characters_cut_between_chunks_are_recorded_whole) {
    struct Case {
        std::vector<std::string> chunks;
        std::vector<std::string> events;
    };
    const std::string bad = "\xef\xbf\xbd";
    const std::vector<Case> cases = {
        {{"\xe4\xb8", "\xad!"}, {"\xe4\xb8\xad!"}},
        {{"a\xf0", "\x9f", "\x98\x80", "b"}, {"a", "\xf0\x9f\x98\x80", "b"}},
        {{"\xc3", "x"}, {bad + "x"}},
        {{"ok\xe2\x82"}, {"ok", bad}},
        {{"\xff\xc3\xa9", "\x80"}, {bad + "\xc3\xa9", bad}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        auto session = "c" + std::to_string(i);
        run(service->start(session, "serial", "/dev/ttyUSB0", 80, 24));
        service->mark_input(session, "a");
        for (const auto& chunk : cases[i].chunks) service->append(session, chunk);
        run(service->stop(session));
        auto ids = RawDb(file).column("SELECT id FROM session_record WHERE ended_at > 0 ORDER BY started_at DESC LIMIT 1");
        ASSERT_EQ(ids.size(), 1u);
        auto all = lines(dir / "recordings" / (ids[0] + ".cast"));
        std::vector<std::string> events;
        for (std::size_t k = 2; k < all.size(); ++k) events.push_back(all[k][2]);
        EXPECT_EQ(events, cases[i].events);
        run(service->remove(ids[0]));
    }
}

TEST_F(SessionRecordTest, a_second_start_finishes_the_first) {
    run(service->start("s1", "serial", "/dev/ttyUSB0", 80, 24));
    service->mark_input("s1", "a");
    service->append("s1", "first\xe4\xb8");
    run(service->start("s1", "serial", "/dev/ttyUSB0", 80, 24));
    service->append("s1", "\xad second");
    run(service->stop("s1"));

    auto ids = row_ids();
    ASSERT_EQ(ids.size(), 1u);  // the second had no typing
    auto all = lines(dir / "recordings" / (ids[0] + ".cast"));
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[2][2], "first");
    EXPECT_EQ(all[3][2], "\xef\xbf\xbd");  // the first's cut character does not reach the second
}

// A write of the recording refused (as by a full disk: here the file-size
// limit of the process, above the database's files) ends the recording: the
// file keeps its whole lines, the row is finished with the file's size, and
// later output is not recorded.
TEST_F(SessionRecordTest, a_refused_write_ends_the_recording_with_whole_lines) {
    runtime::start();  // the end is run on the workers
    run(service->start("s1", "shell", "linux.bash", 80, 24));
    service->mark_input("s1", "a");
    const std::string kept(4 << 20, 'k');
    service->append("s1", kept);
    ASSERT_TRUE(eventually([&] { return files().size() == 1 && fs::file_size(files()[0]) > kept.size(); }));
    const auto file = files()[0];
    const auto whole = fs::file_size(file);

    auto* old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit was{};
    ::getrlimit(RLIMIT_FSIZE, &was);
    rlimit small = was;
    small.rlim_cur = whole + 100;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    service->append("s1", std::string(4000, 'x'));
    // Each event after the failed write goes unrecorded and ends the recording.
    const bool ended = eventually([&] {
        service->append("s1", ".");
        auto ids = row_ids();
        return ids.size() == 1 && run(service->find_record(ids[0])).ended_at > 0;
    });
    ::setrlimit(RLIMIT_FSIZE, &was);
    std::signal(SIGXFSZ, old_handler);
    ASSERT_TRUE(ended);

    auto row = run(service->find_record(row_ids()[0]));
    EXPECT_EQ(row.size_bytes, static_cast<std::int64_t>(whole));
    EXPECT_EQ(fs::file_size(file), whole);
    auto all = lines(file);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[2][2], kept);
}

// A recording that cannot start leaves no row behind: a row is a recording
// that can be played.
TEST_F(SessionRecordTest, a_recording_that_cannot_start_leaves_no_row) {
    // The folder cannot be made: a file stands in its place.
    std::ofstream(dir / "recordings") << "in the way";
    run(service->start("s1", "shell", "linux.bash", 80, 24));
    service->mark_input("s1", "a");
    service->append("s1", "lost");
    run(service->stop("s1"));
    EXPECT_TRUE(row_ids().empty());

    // Once the way is clear, the next one records.
    fs::remove(dir / "recordings");
    run(service->start("s1", "shell", "linux.bash", 80, 24));
    service->mark_input("s1", "a");
    run(service->stop("s1"));
    EXPECT_EQ(row_ids().size(), 1u);
    EXPECT_EQ(files().size(), 1u);
}

TEST_F(SessionRecordTest, deletes_rows_and_files_and_refuses_foreign_names) {
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i) {
        run(service->start("s" + std::to_string(i), "telnet", "router", 80, 24));
        service->mark_input("s" + std::to_string(i), "x");
        run(service->stop("s" + std::to_string(i)));
    }
    ids = row_ids();
    ASSERT_EQ(ids.size(), 3u);
    fs::remove(dir / "recordings" / (ids[0] + ".cast"));  // file already gone: the row still goes
    EXPECT_EQ(run(service->delete_batch({" ", "", ids[0], ids[1]})), 2u);
    EXPECT_EQ(row_ids(), std::vector<std::string>{ids[2]});
    try {
        run(service->remove("nope"));
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "session record not found: nope");
    }

    // A row naming a file outside the folder is never followed.
    RawDb(file).exec("UPDATE session_record SET file_name = '../app.db' WHERE id = '" + ids[2] + "'");
    run(dao<SessionRecordDao>()->load());
    EXPECT_THROW(run(service->remove(ids[2])), Error);
    EXPECT_TRUE(fs::exists(file));
}

}  // namespace
}  // namespace velmora::test
