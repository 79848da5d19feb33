// Recordings of terminals still open when the real program ends: a stop
// finishes them, and a start finishes those an abrupt end left open.
#include <nlohmann/json.hpp>

#include <fstream>

#include "base/db/data_conn_factory.hpp"
#include "base/db_fixture.hpp"
#include "core/time_util.hpp"
#include "http_client.hpp"
#include "process_fixture.hpp"
#include "sshd_device.hpp"
#include "support/node_client.hpp"
#include "support/ws_bridge.hpp"

namespace velmora::test {
namespace recording_process_test {

using nlohmann::json;
using boost::beast::http::verb;

constexpr const char* kPassword = "pw-Record-4Kt";

class RecordingProcess : public SshdProcessTest {
protected:
    void SetUp() override {
        if (!NodeClient::available()) GTEST_SKIP() << "socket.io-client is not installed: run npm install in tests/peers";
    }
    static json list() {
        auto answer = json::parse(http_call(verb::get, "/session_record/list").body, nullptr, false);
        EXPECT_EQ(answer["code"], 200) << answer;
        return answer["data"];
    }
    static std::optional<json> row_of(const json& rows, const std::string& id) {
        for (const auto& r : rows)
            if (r["id"] == id) return r;
        return std::nullopt;
    }
    // The id of the one row not among `known`.
    static std::string new_row(const std::vector<std::string>& known) {
        for (const auto& r : list()) {
            const std::string id = r["id"];
            if (std::find(known.begin(), known.end(), id) == known.end()) return id;
        }
        return {};
    }
    fs::path cast_of(const json& row) const { return data / "recordings" / row["file_name"].get<std::string>(); }
};

// A typed-in terminal and an idle one are open when the program ends, by
// SIGTERM and then by SIGKILL. The typed one's row comes back finished: by
// the stop (its end time, its size), or by the next start from its file (the
// time of its last frame, its size, a line the end cut short cut off). The
// idle one is not kept, as when it is closed.
TEST_F(RecordingProcess, TerminalsOpenAtTheEndLeaveFinishedRecordings) {
    Sshd sshd("Match User root\n  PermitRootLogin yes\n  PasswordAuthentication yes\n", kPassword);
    if (!sshd.ok()) GTEST_SKIP() << sshd.why();
    auto* proc = &launch_trusting(sshd);
    ASSERT_FALSE(HasFailure());
    const std::string device = sshd_device(sshd, "rec", kPassword);

    std::vector<std::string> known;
    for (int sig : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGKILL");
        const std::string typed_session = "typed-" + std::to_string(sig), idle_session = "idle-" + std::to_string(sig);
        NodeClient c(18790);
        ASSERT_TRUE(c.wait([](const json& l) { return l.contains("connected"); }));
        c.emit(term_msg(20, typed_session, json{{"size", term_size(24, 80)}, {"deviceId", device}}));
        ASSERT_TRUE(c.wait_msg(20, typed_session, 30s)) << json(c.lines()).dump();
        ASSERT_TRUE(eventually([&] { return !new_row(known).empty(); }));
        const std::string typed = new_row(known);
        known.push_back(typed);
        c.emit(term_msg(20, idle_session, json{{"size", term_size(24, 80)}, {"deviceId", device}}));
        ASSERT_TRUE(c.wait_msg(20, idle_session, 30s));
        ASSERT_TRUE(eventually([&] { return !new_row(known).empty(); }));
        const std::string idle = new_row(known);
        known.push_back(idle);

        const auto typed_at = time_util::now_millis();
        c.emit(term_msg(22, typed_session, "echo rec-$((6*7))\r"));
        ASSERT_TRUE(c.wait_bytes(23, typed_session, "rec-42"));
        const auto opened = *row_of(list(), typed);
        EXPECT_EQ(opened["ended_at"], 0);

        const auto end_at = time_util::now_millis();
        proc->signal(sig);
        const auto code = proc->wait(15s);
        ASSERT_TRUE(code) << proc->output();
        if (sig == SIGTERM) {
            EXPECT_EQ(*code, 0) << proc->output();
            // Finished by the stop itself, before any start.
            RawDb raw(DataConnFactory::db_file(data));
            const auto ended = std::stoll(raw.one("SELECT ended_at FROM session_record WHERE id = '" + typed + "'"));
            EXPECT_GE(ended, end_at);
            EXPECT_EQ(raw.one("SELECT size_bytes FROM session_record WHERE id = '" + typed + "'"),
                      std::to_string(fs::file_size(cast_of(opened))));
            EXPECT_EQ(raw.one("SELECT count(*) FROM session_record WHERE id = '" + idle + "'"), "0");
        } else {
            RawDb raw(DataConnFactory::db_file(data));
            EXPECT_EQ(raw.one("SELECT ended_at FROM session_record WHERE id = '" + typed + "'"), "0");
            // A write the end cut short.
            std::ofstream(cast_of(opened), std::ios::app) << "[99999.5, \"o\", \"cut sh";
        }
        const auto size_at_end = fs::file_size(cast_of(opened));

        proc = &launch();
        ASSERT_TRUE(ready(*proc)) << proc->output();
        const auto rows = list();
        auto row = row_of(rows, typed);
        ASSERT_TRUE(row) << rows;
        const auto cast = sshd_read_file(cast_of(*row));
        EXPECT_NE(cast.find("rec-42"), std::string::npos);
        EXPECT_EQ(cast.back(), '\n');
        EXPECT_EQ(cast.find("cut sh"), std::string::npos);
        EXPECT_EQ((*row)["size_bytes"], cast.size());
        const std::int64_t ended = (*row)["ended_at"];
        if (sig == SIGTERM) {
            EXPECT_EQ(cast.size(), size_at_end);
            EXPECT_GE(ended, end_at);
        } else {
            // The echo's frame came after the typing and before the kill.
            EXPECT_GE(ended, typed_at);
            EXPECT_LE(ended, end_at);
            EXPECT_GT(ended, (*row)["started_at"].get<std::int64_t>());
        }
        EXPECT_FALSE(row_of(rows, idle)) << rows;
        EXPECT_FALSE(fs::exists(data / "recordings" / (idle + ".cast")));
        // The content route plays it.
        auto content = json::parse(http_call(verb::get, "/session_record/content/" + typed).body, nullptr, false);
        EXPECT_EQ(content["code"], 200) << content.dump().substr(0, 300);
    }
}

}  // namespace recording_process_test
}  // namespace velmora::test
