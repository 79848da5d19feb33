// Routes of the local terminal, the serial terminal and the terminal
// recordings, on the running server over a real app.db.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>

#include "api_fixture.hpp"
#include "base/dao/dao_config_serial.hpp"
#include "base/dao/dao_session_record.hpp"
#include "base/dao/dao_snippet.hpp"
#include "app/control/control_serial.hpp"
#include "app/control/control_session_record.hpp"
#include "app/control/control_shell.hpp"
#include "app/control/control_snippet.hpp"

namespace velmora::test {
namespace terminal_routes_test {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kWarming = R"({"code":503,"message":"system warming up"})";

struct Route {
    const char* method;
    const char* target;
    const char* body;
};

// Every route of these controllers, with a body that decodes.
const std::vector<Route> kRoutes = {
    {"GET", "/shell/discover", ""},
    {"GET", "/shell/cmd/history/linux.bash", ""},
    {"GET", "/serial/ports", ""},
    {"POST", "/serial/config/get", R"({"port_name":"/dev/ttyS0"})"},
    {"POST", "/serial/config/save",
     R"({"port_name":"/dev/ttyS0","baud_rate":9600,"data_bits":8,"stop_bits":1,"parity":"None","flow_control":"None"})"},
    {"GET", "/session_record/list", ""},
    {"GET", "/session_record/content/x", ""},
    {"DELETE", "/session_record/delete/x", ""},
    {"POST", "/session_record/delete_batch", R"({"ids":[]})"},
    {"POST", "/session_record/delete_before", R"({"startedBeforeMillis":0})"},
    {"GET", "/snippet/select/x", ""},
    {"GET", "/snippet/select_all", ""},
    {"POST", "/snippet/insert", R"({"name":"n","command":"uptime","sort":1,"remark":"","updated_at":0})"},
    {"POST", "/snippet/insert_batch", "[]"},
    {"POST", "/snippet/update", R"({"id":"x","name":"n","command":"uptime","sort":1,"remark":"","updated_at":0})"},
    {"DELETE", "/snippet/delete/x", ""},
};

class TerminalRoutes : public ApiServerTest {
protected:
    void SetUp() override {
        ApiServerTest::SetUp();
        serial_dao = started<ConfigSerialDao>();
        record_dao = started<SessionRecordDao>();
        started<SnippetDao>();
    }

    static std::string serial(const std::string& id_part, const std::string& port, int baud) {
        return "{" + id_part + R"("port_name":")" + port + R"(","baud_rate":)" + std::to_string(baud) +
               R"(,"data_bits":8,"stop_bits":1,"parity":"None","flow_control":"None"})";
    }

    // A recording row and, unless `file` is empty, its file in the folder.
    void record(const std::string& id, std::int64_t started_at, const std::string& file_name, const std::string& text) {
        entity::session_record::Model row{};
        row.id = id;
        row.device_name = "box " + id;
        row.protocol = "ssh";
        row.file_name = file_name;
        row.width = 80;
        row.height = 24;
        row.started_at = started_at;
        row.ended_at = started_at + 10;
        row.size_bytes = static_cast<std::int64_t>(text.size());
        run(record_dao->insert(row));
        fs::create_directories(dir / "recordings");
        if (!text.empty()) std::ofstream(dir / "recordings" / file_name, std::ios::binary) << text;
    }
    std::vector<std::string> record_ids() {
        return RawDb(file).column("SELECT id FROM session_record ORDER BY id");
    }

    std::shared_ptr<ConfigSerialDao> serial_dao;
    std::shared_ptr<SessionRecordDao> record_dao;
};

TEST_F(TerminalRoutes, every_route_answers_503_until_startup_completes_and_then_passes_without_sign_in) {
    for (auto& r : kRoutes) {
        auto reply = call(r.method, r.target, r.body);
        EXPECT_EQ(reply.status, 200u) << r.target;
        EXPECT_EQ(reply.body, kWarming) << r.target;
    }
    EXPECT_EQ(RawDb(file).one("SELECT count(*) FROM config_serial"), "0");
    EXPECT_EQ(RawDb(file).one("SELECT count(*) FROM snippet"), "0");
    ready();
    for (auto& r : kRoutes) {
        auto reply = call(r.method, r.target, r.body);
        EXPECT_EQ(reply.status, 200u) << r.target;
        auto body = json::parse(reply.body, nullptr, false);
        EXPECT_TRUE(body.contains("code")) << r.target << ": " << reply.body;
        EXPECT_NE(body["code"], 503) << r.target;
    }
}

TEST_F(TerminalRoutes, controllers_are_core_components_of_phase_40_in_their_start_order) {
    std::map<std::string, std::int16_t> orders;
    for (auto& entry : bootstrap_entries()) orders[entry.type_name] = entry.order;
    std::vector<std::shared_ptr<BaseApp>> controllers = {
        app.require<ShellController>(), app.require<SerialController>(), app.require<SessionRecordController>(),
        app.require<SnippetController>()};
    const std::vector<std::pair<std::string, std::int16_t>> expected = {
        {"ShellController", 420}, {"SerialController", 421}, {"SessionRecordController", 422}, {"SnippetController", 450}};
    for (std::size_t i = 0; i < controllers.size(); ++i) {
        EXPECT_EQ(controllers[i]->name(), expected[i].first);
        EXPECT_EQ(controllers[i]->phase(), 40);
        EXPECT_TRUE(controllers[i]->is_core());
        EXPECT_EQ(orders[expected[i].first], expected[i].second) << expected[i].first;
    }
}

TEST_F(TerminalRoutes, wrong_methods_are_refused_by_the_server) {
    ready();
    for (auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
             {"GET", "/serial/config/get"},
             {"DELETE", "/serial/config/get"},
             {"GET", "/serial/config/save"},
             {"POST", "/serial/ports"},
             {"POST", "/shell/discover"},
             {"GET", "/session_record/delete/x"},
             {"POST", "/session_record/list"},
             {"GET", "/session_record/delete_batch"},
         }) {
        EXPECT_EQ(call(method, target).status, 405u) << method << " " << target;
    }
}

TEST_F(TerminalRoutes, foreign_hosts_and_origins_are_refused_before_any_route_runs) {
    ready();
    auto port = std::to_string(server->port());
    auto save = kRoutes[4];
    struct Case {
        Headers headers;
        const char* body;
    };
    for (auto& c : std::vector<Case>{
             {{{"Host", "evil.example:" + port}}, R"({"code":403,"message":"forbidden host"})"},
             {{{"Origin", "http://evil.example"}}, R"({"code":403,"message":"forbidden origin"})"},
             {{{"Sec-Fetch-Site", "cross-site"}}, R"({"code":403,"message":"forbidden origin"})"},
         }) {
        auto reply = call(save.method, save.target, save.body, c.headers);
        EXPECT_EQ(reply.status, 403u);
        EXPECT_EQ(reply.body, c.body);
        auto read = call("GET", "/session_record/list", "", c.headers);
        EXPECT_EQ(read.status, 403u);
    }
    EXPECT_EQ(RawDb(file).one("SELECT count(*) FROM config_serial"), "0");
    // The web interface's own origin passes.
    auto ok = call(save.method, save.target, save.body, {{"Origin", "https://velmora.localhost"}});
    EXPECT_EQ(json::parse(ok.body)["code"], 200) << ok.body;
}

TEST_F(TerminalRoutes, serial_settings_are_one_row_per_port_name) {
    ready();
    EXPECT_EQ(call("POST", "/serial/config/get", R"({"port_name":"/dev/ttyUSB0"})").body,
              R"({"code":200,"message":"OK","data":null})");

    auto first = envelope("POST", "/serial/config/save", serial("", "/dev/ttyUSB0", 9600));
    ASSERT_EQ(first["code"], 200) << first;
    const std::string id = first["data"]["id"];
    EXPECT_EQ(id.size(), 21u);
    EXPECT_EQ(first["data"], json::parse(serial(R"("id":")" + id + R"(",)", "/dev/ttyUSB0", 9600)));

    // A save of a known port updates its row, whatever id the body carries;
    // values are stored as sent (the terminal checks them when it opens the port).
    for (auto& id_part : {std::string(R"("id":"",)"), std::string(R"("id":"someone-else",)")}) {
        auto again = envelope("POST", "/serial/config/save", serial(id_part, "/dev/ttyUSB0", 0));
        EXPECT_EQ(again["data"]["id"], id) << again;
        EXPECT_EQ(again["data"]["baud_rate"], 0);
    }
    EXPECT_EQ(RawDb(file).column("SELECT id || ' ' || baud_rate FROM config_serial"),
              std::vector<std::string>{id + " 0"});

    auto read = envelope("POST", "/serial/config/get", R"({"port_name":"/dev/ttyUSB0"})");
    EXPECT_EQ(read["data"]["id"], id);
    EXPECT_EQ(read["data"]["baud_rate"], 0);
    // Port names match exactly.
    EXPECT_EQ(envelope("POST", "/serial/config/get", R"({"port_name":"/DEV/TTYUSB0"})")["data"], nullptr);

    auto other = envelope("POST", "/serial/config/save", serial("", "/dev/ttyUSB1", 115200));
    EXPECT_NE(other["data"]["id"], id);
    EXPECT_EQ(RawDb(file).one("SELECT count(*) FROM config_serial"), "2");
}

TEST_F(TerminalRoutes, serial_bodies_that_do_not_decode_change_nothing) {
    ready();
    struct Case {
        const char* target;
        std::string body;
        const char* content_type;
        unsigned status;
    };
    for (auto& c : std::vector<Case>{
             {"/serial/config/get", "{}", "application/json", 422},
             {"/serial/config/get", R"({"port_name":"a","port_name":"b"})", "application/json", 422},
             {"/serial/config/get", R"({"port_name":1})", "application/json", 422},
             {"/serial/config/get", R"({"port_name":"a")", "application/json", 400},
             {"/serial/config/save", R"({"port_name":"/dev/ttyS1","baud_rate":9600})", "application/json", 422},
             {"/serial/config/save", serial(R"("port_name":"x",)", "/dev/ttyS1", 9600), "application/json", 422},
             {"/serial/config/save", serial("", "/dev/ttyS1", 9600), "text/plain", 415},
         }) {
        auto reply = http_request(server->port(), "POST", c.target, {{"Content-Type", c.content_type}}, c.body);
        EXPECT_EQ(reply.status, c.status) << c.target << " " << c.body << ": " << reply.body;
    }
    EXPECT_EQ(RawDb(file).one("SELECT count(*) FROM config_serial"), "0");
}

TEST_F(TerminalRoutes, shells_and_ports_are_listed) {
    ready();
    auto shells = envelope("GET", "/shell/discover");
    ASSERT_EQ(shells["code"], 200);
    ASSERT_TRUE(shells["data"].is_array());
    for (auto& s : shells["data"]) {
        std::vector<std::string> keys;
        for (auto& [k, v] : s.items()) keys.push_back(k);
        EXPECT_EQ(keys.size(), 6u) << s;
        EXPECT_EQ(std::string(s["shell_id"]).rfind("linux.", 0), 0u) << s;
    }
    auto ports = envelope("GET", "/serial/ports");
    EXPECT_EQ(ports["code"], 200);
    EXPECT_TRUE(ports["data"].is_array());
}

TEST_F(TerminalRoutes, shell_history_comes_from_the_shells_own_file) {
    ready();
    const char* old_home = std::getenv("HOME");
    std::string saved = old_home ? old_home : "";
    setenv("HOME", dir.c_str(), 1);
    std::ofstream(dir / ".zsh_history") << ": 1700000000:0;ls -la\n: 1700000001:0;make\n: 1700000002:0;make\n";
    auto zsh = envelope("GET", "/shell/cmd/history/linux.zsh");
    auto unknown = envelope("GET", "/shell/cmd/history/linux.nosuchshell");
    auto missing = envelope("GET", "/shell/cmd/history/linux.bash");
    if (old_home) setenv("HOME", saved.c_str(), 1);
    EXPECT_EQ(zsh["data"], json::parse(R"(["ls -la","make"])")) << zsh;
    EXPECT_EQ(unknown.dump(), R"({"code":200,"data":[],"message":"OK"})");
    EXPECT_EQ(missing["data"], json::array());
}

TEST_F(TerminalRoutes, recordings_are_listed_newest_first_and_played_back) {
    ready();
    const std::string cast = "{\"version\":2}\n[0.1,\"o\",\"hi\"]\n";
    record("a", 1000, "a.cast", cast);
    record("b", 3000, "b.cast", "{\"version\":2}\n");
    record("c", 2000, "c.cast", "{\"version\":2}\n");
    record("d", 2000, "d.cast", "{\"version\":2}\n");
    auto list = envelope("GET", "/session_record/list");
    std::vector<std::string> order;
    for (auto& r : list["data"]) order.push_back(r["id"]);
    ASSERT_EQ(order.size(), 4u);
    EXPECT_EQ(order[0], "b");
    EXPECT_EQ((std::set<std::string>{order[1], order[2]}), (std::set<std::string>{"c", "d"}));
    EXPECT_EQ(order[3], "a");
    EXPECT_EQ(list["data"][3], json::parse(R"({"id":"a","device_name":"box a","protocol":"ssh","file_name":"a.cast",
        "width":80,"height":24,"started_at":1000,"ended_at":1010,"size_bytes":)" + std::to_string(cast.size()) + "}"));

    EXPECT_EQ(envelope("GET", "/session_record/content/a")["data"], cast);

    // A file that is gone cannot be played back, but its row can be deleted.
    fs::remove(dir / "recordings" / "b.cast");
    auto gone = envelope("GET", "/session_record/content/b");
    EXPECT_EQ(gone["code"], 500);
    EXPECT_EQ(gone["message"], "read record file \"" + (dir / "recordings" / "b.cast").string() + "\"");
    EXPECT_EQ(call("DELETE", "/session_record/delete/b").body, R"({"code":200,"message":"OK","data":true})");

    EXPECT_EQ(call("DELETE", "/session_record/delete/a").body, R"({"code":200,"message":"OK","data":true})");
    EXPECT_FALSE(fs::exists(dir / "recordings" / "a.cast"));
    EXPECT_EQ(record_ids(), (std::vector<std::string>{"c", "d"}));

    auto unknown = envelope("DELETE", "/session_record/delete/nope");
    EXPECT_EQ(unknown.dump(), R"({"code":500,"message":"session record not found: nope"})");
    EXPECT_EQ(envelope("GET", "/session_record/content/nope")["message"], "session record not found: nope");
}

TEST_F(TerminalRoutes, a_recording_that_is_not_utf8_text_is_not_played_back) {
    ready();
    record("bin", 1, "bin.cast", std::string("\xff\xfe\x00", 3));
    auto reply = envelope("GET", "/session_record/content/bin");
    EXPECT_EQ(reply["code"], 500);
    EXPECT_EQ(std::string(reply["message"]).rfind("read record file ", 0), 0u) << reply;
}

TEST_F(TerminalRoutes, a_stored_file_name_never_leads_out_of_the_recordings_folder) {
    ready();
    std::ofstream(dir / "secret.txt") << "not a recording";
    record("up", 1, "../secret.txt", "");
    record("abs", 2, (dir / "secret.txt").string(), "");
    record("dot", 3, "..", "");
    fs::create_directories(dir / "recordings");
    fs::create_symlink(dir / "secret.txt", dir / "recordings" / "link.cast");
    record("link", 4, "link.cast", "");
    for (auto id : {"up", "abs", "dot", "link"}) {
        auto content = envelope("GET", std::string("/session_record/content/") + id);
        EXPECT_EQ(content["code"], 500) << id;
        EXPECT_FALSE(content.contains("data")) << content;
    }
    for (auto id : {"up", "abs", "dot"}) EXPECT_EQ(envelope("DELETE", std::string("/session_record/delete/") + id)["code"], 500);
    EXPECT_TRUE(fs::exists(dir / "secret.txt"));
    EXPECT_EQ(read_file(dir / "secret.txt"), "not a recording");
    // The rows whose name was refused stay, for the user to see.
    EXPECT_EQ(record_ids(), (std::vector<std::string>{"abs", "dot", "link", "up"}));
}

TEST_F(TerminalRoutes, batch_deletes_stop_at_the_first_failure) {
    ready();
    record("r1", 100, "r1.cast", "x\n");
    record("r2", 200, "r2.cast", "x\n");
    auto batch = envelope("POST", "/session_record/delete_batch", R"({"ids":["", " ", "nope", "r1"]})");
    EXPECT_EQ(batch.dump(), R"({"code":500,"message":"session record not found: nope"})");
    EXPECT_EQ(record_ids(), (std::vector<std::string>{"r1", "r2"}));

    EXPECT_EQ(call("POST", "/session_record/delete_batch", R"({"ids":[]})").body,
              R"({"code":200,"message":"OK","data":0})");
    EXPECT_EQ(call("POST", "/session_record/delete_batch", R"({"ids":["r2"," "]})").body,
              R"({"code":200,"message":"OK","data":1})");
    EXPECT_FALSE(fs::exists(dir / "recordings" / "r2.cast"));
    EXPECT_EQ(record_ids(), std::vector<std::string>{"r1"});

    for (auto body : {"{}", R"({"ids":"r1"})", R"({"ids":[],"ids":["r1"]})"})
        EXPECT_EQ(call("POST", "/session_record/delete_batch", body).status, 422u) << body;
    EXPECT_EQ(record_ids(), std::vector<std::string>{"r1"});
}

TEST_F(TerminalRoutes, deletes_before_a_time_keep_the_recording_at_the_limit) {
    ready();
    record("old", 100, "old.cast", "x\n");
    record("edge", 200, "edge.cast", "x\n");
    record("new", 300, "new.cast", "x\n");
    for (auto limit : {"0", "-5", "100"}) {
        EXPECT_EQ(call("POST", "/session_record/delete_before", std::string(R"({"startedBeforeMillis":)") + limit + "}").body,
                  R"({"code":200,"message":"OK","data":0})");
    }
    EXPECT_EQ(call("POST", "/session_record/delete_before", R"({"startedBeforeMillis":200})").body,
              R"({"code":200,"message":"OK","data":1})");
    EXPECT_EQ(record_ids(), (std::vector<std::string>{"edge", "new"}));
    EXPECT_FALSE(fs::exists(dir / "recordings" / "old.cast"));
    // The key is camel case and required.
    EXPECT_EQ(call("POST", "/session_record/delete_before", R"({"started_before_millis":999})").status, 422u);
    EXPECT_EQ(record_ids(), (std::vector<std::string>{"edge", "new"}));
}

}  // namespace
}  // namespace velmora::test
