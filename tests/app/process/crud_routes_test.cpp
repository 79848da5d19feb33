// The generic entity routes of the real program, on its port and a fresh app.db.
#include <nlohmann/json.hpp>

#include "http_client.hpp"
#include "process_fixture.hpp"

namespace velmora::test {
namespace crud_routes_test {

using nlohmann::json;
using boost::beast::http::verb;

class CrudRoutes : public ProcessTest {
protected:
    void SetUp() override {
        auto& p = launch();
        ASSERT_TRUE(ready(p)) << p.output();
        ASSERT_TRUE(eventually([&] { return log().find("[web] bind tcp listener: 127.0.0.1:18790") != std::string::npos; }))
            << log();
    }
    // The envelope of an answer that must be HTTP 200.
    static json envelope(const HttpAnswer& a) {
        EXPECT_EQ(a.status, 200u) << a.body;
        return json::parse(a.body, nullptr, false);
    }
    static json snippet(const std::string& id, const std::string& name) {
        return {{"id", id}, {"name", name}, {"command", "uptime"}, {"sort", 1}, {"remark", ""}, {"updated_at", 0}};
    }
};

TEST_F(CrudRoutes, answers_missing_rows_and_empty_tables_with_success) {
    struct Case {
        verb method;
        const char* target;
        const char* body;
        const char* answer;
    };
    for (const auto& c : std::vector<Case>{
             {verb::get, "/snippet/select/nope", "", R"({"code":200,"message":"OK","data":null})"},
             {verb::get, "/snippet/select_all", "", R"({"code":200,"message":"OK","data":[]})"},
             {verb::delete_, "/snippet/delete/nope", "", R"({"code":200,"message":"OK","data":null})"},
             {verb::post, "/snippet/insert_batch", "[]", R"({"code":200,"message":"OK","data":[]})"},
         }) {
        auto a = http_call(c.method, c.target, c.body);
        EXPECT_EQ(a.status, 200u) << c.target;
        EXPECT_EQ(a.body, c.answer) << c.target;
    }
}

TEST_F(CrudRoutes, a_row_goes_through_every_route) {
    auto inserted = envelope(http_call(verb::post, "/snippet/insert", snippet("", "disk").dump()));
    ASSERT_EQ(inserted["code"], 200) << inserted;
    const std::string id = inserted["data"]["id"];
    EXPECT_EQ(id.size(), 21u);
    EXPECT_EQ(inserted["data"]["name"], "disk");

    EXPECT_EQ(envelope(http_call(verb::get, "/snippet/select/" + id))["data"], inserted["data"]);

    auto changed = snippet(id, "disk usage");
    EXPECT_EQ(envelope(http_call(verb::post, "/snippet/update", changed.dump()))["data"], changed);

    auto batch = envelope(http_call(verb::post, "/snippet/insert_batch",
                                    json::array({snippet("b 1", "second"), snippet("", "third")}).dump()));
    ASSERT_EQ(batch["data"].size(), 2u);
    EXPECT_EQ(batch["data"][0]["id"], "b 1");
    EXPECT_EQ(batch["data"][1]["name"], "third");
    // Path ids arrive percent-decoded.
    EXPECT_EQ(envelope(http_call(verb::get, "/snippet/select/b%201"))["data"]["name"], "second");

    EXPECT_EQ(envelope(http_call(verb::get, "/snippet/select_all"))["data"].size(), 3u);
    EXPECT_EQ(http_call(verb::delete_, "/snippet/delete/" + id).body, R"({"code":200,"message":"OK","data":null})");
    EXPECT_EQ(envelope(http_call(verb::get, "/snippet/select/" + id))["data"], nullptr);
    EXPECT_EQ(envelope(http_call(verb::get, "/snippet/select_all"))["data"].size(), 2u);
}

TEST_F(CrudRoutes, bodies_that_do_not_decode_never_reach_the_table) {
    struct Case {
        const char* target;
        std::string body;
        const char* content_type;
        unsigned status;
    };
    for (const auto& c : std::vector<Case>{
             {"/snippet/insert", snippet("x1", "plain").dump(), "text/plain", 415},
             {"/snippet/insert", "{\"id\":", "application/json", 400},
             {"/snippet/insert", R"({"id":"x2","name":5})", "application/json", 422},
             {"/snippet/insert_batch", snippet("x3", "object").dump(), "application/json", 422},
             {"/snippet/update", "[]", "application/json", 422},
         }) {
        auto a = http_call(verb::post, c.target, c.body, c.content_type);
        EXPECT_EQ(a.status, c.status) << c.target << " " << c.body << " -> " << a.body;
        EXPECT_EQ(a.body.find("\"code\""), std::string::npos) << "no envelope: " << a.body;
    }
    EXPECT_EQ(http_call(verb::post, "/snippet/insert", snippet("x1", "plain").dump(), "text/plain").body,
              "Expected request with `Content-Type: application/json`");
    EXPECT_EQ(envelope(http_call(verb::get, "/snippet/select_all"))["data"], json::array());
}

TEST_F(CrudRoutes, service_failures_travel_inside_the_envelope) {
    envelope(http_call(verb::post, "/snippet/insert", snippet("dup", "one").dump()));
    auto again = envelope(http_call(verb::post, "/snippet/insert", snippet("dup", "two").dump()));
    EXPECT_EQ(again["code"], 500);
    EXPECT_NE(again["message"].get<std::string>().find("UNIQUE"), std::string::npos) << again;
    EXPECT_FALSE(again.contains("data"));

    auto no_id = envelope(http_call(verb::post, "/snippet/update", snippet("", "nameless").dump()));
    EXPECT_EQ(no_id["code"], 500);
    EXPECT_EQ(no_id["message"], "update requires non-empty id");
    EXPECT_EQ(envelope(http_call(verb::get, "/snippet/select/dup"))["data"]["name"], "one");
}

TEST_F(CrudRoutes, the_local_device_is_read_by_id_and_never_listed) {
    json device{{"id", "d1"}, {"name", "web"}, {"host", "10.0.0.1"}, {"type", 1},
                {"os_type", 0}, {"profile", nullptr}, {"updated_at", 0}};
    envelope(http_call(verb::post, "/device/insert", device.dump()));
    auto all = envelope(http_call(verb::get, "/device/select_all"))["data"];
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0]["id"], "d1");
    auto local = envelope(http_call(verb::get, "/device/select/000000"))["data"];
    EXPECT_EQ(local["id"], "000000");
    EXPECT_EQ(local["type"], 0);
}

TEST_F(CrudRoutes, controllers_serve_only_the_routes_they_declare) {
    EXPECT_EQ(http_call(verb::get, "/port_forward/select/none").status, 200u);
    EXPECT_EQ(http_call(verb::post, "/port_forward/insert_batch", "[]").status, 200u);
    EXPECT_EQ(http_call(verb::get, "/session_record/select_all").status, 404u);
    EXPECT_EQ(http_call(verb::get, "/snippet/delete/x").status, 405u);
}

TEST_F(CrudRoutes, every_entity_controller_lists_its_table) {
    for (const char* prefix : {"/ai_chat_2_project", "/ai_chat", "/ai_chat_item", "/ai_file_change", "/ai_mcp_server",
                               "/ai_plan_task", "/ai_project", "/ai_provide", "/ai_skill", "/command_rule",
                               "/config_key_pair", "/device", "/group", "/job_device_2_indicator", "/job_device",
                               "/job_discover", "/job_indicator_alert", "/job_indicator", "/snippet"}) {
        auto answer = envelope(http_call(verb::get, std::string(prefix) + "/select_all"));
        EXPECT_EQ(answer["code"], 200) << prefix;
        EXPECT_TRUE(answer["data"].is_array()) << prefix;
    }
    // Generic routes a controller does not declare do not exist.
    EXPECT_EQ(http_call(verb::get, "/ai_chat_2_project/select/x").status, 404u);
    EXPECT_EQ(http_call(verb::post, "/ai_file_change/insert_batch", "[]").status, 404u);
    EXPECT_EQ(http_call(verb::post, "/ai_project/insert_batch", "[]").status, 404u);
    EXPECT_EQ(envelope(http_call(verb::post, "/job_indicator/insert_batch", "[]"))["data"], json::array());
}

}  // namespace
}  // namespace velmora::test
