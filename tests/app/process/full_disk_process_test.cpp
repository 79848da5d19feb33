// The real program with its data directory on a small disk that fills up:
// a chat round and the monitoring routes meet the full disk, the space comes
// back, and the database stays whole with everything acknowledged in it.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "agent_process.hpp"
#include "base/db/data_conn_factory.hpp"
#include "base/db_fixture.hpp"
#include "http_client.hpp"
#include "process_fixture.hpp"
#include "support/chat_stream.hpp"

namespace velmora::test {
namespace full_disk_process_test {

using boost::beast::http::verb;
using nlohmann::json;

// True when this process has a mount namespace of its own, as the test
// runner gives it: one that the first process of the machine does not share.
bool own_mount_namespace() {
    std::error_code a, b;
    const auto self = fs::read_symlink("/proc/self/ns/mnt", a), init = fs::read_symlink("/proc/1/ns/mnt", b);
    return !a && !b && self != init;
}

// A tmpfs of a few megabytes over `dir`, in a mount namespace private to
// this process (and the programs it starts): nothing outside the test sees
// it. A process with threads cannot make one, so it must have been given
// one. Empty when mounted, else why not.
std::string mount_small_disk(const fs::path& dir, int megabytes) {
    fs::create_directories(dir);
    if (!own_mount_namespace()) {
        if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return std::string("private mounts: ") + std::strerror(errno);
    }
    const auto options = "size=" + std::to_string(megabytes) + "m,mode=0700";
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0)
        return std::string("mount tmpfs: ") + std::strerror(errno);
    return "";
}

// Fills the disk of `dir` up to its last block with one file.
void fill(const fs::path& filler) {
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const std::string block(64 * 1024, 'f');
    for (std::size_t size = block.size(); size > 0;) {
        const auto n = ::write(fd, block.data(), size);
        if (n < 0 && errno == ENOSPC) {
            size /= 2;  // the last blocks, down to a byte
            continue;
        }
        ASSERT_GE(n, 0) << std::strerror(errno);
    }
    ::close(fd);
}

json envelope(const HttpAnswer& a) {
    auto e = json::parse(a.body, nullptr, false);
    return e.is_discarded() ? json{{"status", a.status}, {"body", a.body}} : e;
}

class FullDiskChat : public AgentProcess {
protected:
    void SetUp() override {
        AgentProcess::SetUp();
        if (IsSkipped()) return;
        if (auto why = mount_small_disk(data, 48); !why.empty()) GTEST_SKIP() << "no small disk: " << why;
    }
    void TearDown() override {
        AgentProcess::TearDown();
        ::umount2(data.c_str(), MNT_DETACH);
    }

    // The text of a stored row's context, by type, for the chat, in order.
    std::vector<json> stored(int type) {
        std::vector<json> out;
        RawDb raw(DataConnFactory::db_file(data));
        for (const auto& c : raw.column("SELECT context FROM ai_chat_item WHERE chat_id = '" + chat_id +
                                        "' AND type = " + std::to_string(type) + " ORDER BY timestamp, rowid")) {
            out.push_back(json::parse(c));
        }
        return out;
    }
};

// A round on the full disk whose answer carries 300 KB, between two rounds
// with space; three times, each time in a new program on the same files.
TEST_F(FullDiskChat, a_round_on_a_full_disk_is_told_and_leaves_a_whole_database) {
    const fs::path filler = data / "filler";
    const std::string big(300 * 1024, 'x');
    std::vector<std::string> pieces;
    for (std::size_t at = 0; at < big.size(); at += 16 * 1024) pieces.push_back(big.substr(at, 16 * 1024));
    for (int pass = 0; pass < 3; ++pass) {
        SCOPED_TRACE("pass " + std::to_string(pass));
        if (pass == 0) {
            ASSERT_NO_FATAL_FAILURE(start());
        } else {
            proc = &launch();
            ASSERT_TRUE(ready(*proc)) << proc->output();
            client = std::make_unique<NodeClient>(18790);
            ASSERT_TRUE(client->wait([](const json& l) { return l.contains("connected"); }));
            send(64, {{"aiChatId", chat_id}});
        }
        const std::string before = "before " + std::to_string(pass), after = "after " + std::to_string(pass);
        keyed({streamed_answer({before}), streamed_answer(pieces), streamed_answer({after})});
        std::size_t done = events_of(63).size();
        send(60, chat_message("first"));
        ASSERT_TRUE(wait_event(63, ++done)) << log();
        ASSERT_TRUE(eventually([&] {
            auto page = envelope(http_call(verb::get, "/ai_chat_item/select_by_chat_id/" + chat_id));
            return page.dump().find(before) != std::string::npos;
        }));

        ASSERT_NO_FATAL_FAILURE(fill(filler));
        const auto errors = events_of(64).size();
        send(60, chat_message("big"));
        ASSERT_TRUE(wait_event(63, ++done, 30s)) << proc->output();
        // Its user was told the disk was full.
        ASSERT_TRUE(eventually([&] { return events_of(64).size() > errors; }, 5s)) << "no full disk met: " << log();
        for (std::size_t i = errors; i < events_of(64).size(); ++i) {
            const std::string text = row_of(events_of(64)[i])["context"].dump();
            EXPECT_NE(text.find("disk is full"), std::string::npos) << text;
        }

        fs::remove(filler);
        send(60, chat_message("again"));
        ASSERT_TRUE(wait_event(63, ++done)) << log();
        proc->signal(SIGTERM);
        ASSERT_EQ(proc->wait(15s), 0) << proc->output();

        RawDb raw(DataConnFactory::db_file(data));
        EXPECT_EQ(raw.one("PRAGMA integrity_check"), "ok");
        std::vector<std::string> answers;
        for (const auto& a : stored(71)) answers.push_back(a.value("delta", ""));
        // Every answer acknowledged before the disk filled, and the one after; the big one whole if at all.
        for (const auto& want : {before, after}) {
            EXPECT_NE(std::find(answers.begin(), answers.end(), want), answers.end()) << want;
        }
        for (const auto& a : answers) {
            EXPECT_TRUE(a.starts_with("before ") || a.starts_with("after ") || a == big) << a.substr(0, 80);
        }
    }
    // The next start serves.
    auto& last = launch();
    ASSERT_TRUE(ready(last)) << last.output();
    auto page = envelope(http_call(verb::get, "/ai_chat_item/select_by_chat_id/" + chat_id));
    EXPECT_EQ(page["code"], 200) << page;
}

class FullDiskRoutes : public ProcessTest {
protected:
    void SetUp() override {
        if (auto why = mount_small_disk(data, 48); !why.empty()) GTEST_SKIP() << "no small disk: " << why;
    }
    void TearDown() override {
        ProcessTest::TearDown();
        ::umount2(data.c_str(), MNT_DETACH);
    }
};

// Writes refused on the full disk leave the pool whole: once the space is
// back, the reads and writes of the monitoring routes answer again, without
// a restart.
TEST_F(FullDiskRoutes, the_monitoring_routes_answer_again_once_space_is_back) {
    auto& p = launch();
    ASSERT_TRUE(ready(p)) << p.output();
    auto save_device = [&](const std::string& name) {
        json device = {{"id", ""}, {"name", name}, {"host", "127.0.0.1"}, {"type", 1}, {"os_type", 0},
                       {"profile", std::string(200 * 1024, 'p')}, {"updated_at", 0}};
        return envelope(http_call(verb::post, "/device/save_with_config", json{{"device", device}}.dump()));
    };
    ASSERT_EQ(save_device("before")["code"], 200);
    const fs::path filler = data / "filler";
    ASSERT_NO_FATAL_FAILURE(fill(filler));
    // Writes on the full disk fail with a clear error, reads go on meanwhile.
    // The first ones may fit in the log's free pages; 40 of them cannot.
    int refusals = 0;
    for (int i = 0; i < 40 && refusals < 5; ++i) {
        auto refused = save_device("full " + std::to_string(i));
        if (refused["code"] == 200) continue;
        ++refusals;
        EXPECT_NE(refused.dump().find("disk is full"), std::string::npos) << refused;
    }
    EXPECT_EQ(refusals, 5);
    (void)http_call(verb::get, "/job_indicator_alert/select_recent/20");
    fs::remove(filler);
    EXPECT_TRUE(eventually([&] { return envelope(http_call(verb::get, "/job_indicator_alert/select_recent/20"))["code"] == 200; },
                           5s));
    EXPECT_EQ(save_device("after")["code"], 200);
    auto devices = envelope(http_call(verb::get, "/device/select_all"));
    const auto listed = devices.dump();
    EXPECT_NE(listed.find("\"before\""), std::string::npos);
    EXPECT_NE(listed.find("\"after\""), std::string::npos);
    p.signal(SIGTERM);
    ASSERT_EQ(p.wait(15s), 0) << p.output();
    EXPECT_EQ(RawDb(DataConnFactory::db_file(data)).one("PRAGMA integrity_check"), "ok");
}

}  // namespace full_disk_process_test
}  // namespace velmora::test
