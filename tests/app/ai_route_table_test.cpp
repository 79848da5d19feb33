// The assistant's route table: each route once, on one method, and a path
// asked for with another method reaches no controller.
#include "app/ai_data_fixture.hpp"

#include <map>

namespace velmora::test {
namespace ai_route_table_test {

using nlohmann::json;

// The closing slash matters: without it /ai_chat would also cover /ai_chat_item and
// /ai_chat_2_project, and each group would no longer be named on its own.
const char* const kPrefixes[] = {"/ai_chat/", "/ai_chat_item/", "/ai_plan_task/", "/ai_agent/", "/ai_project/",
                                 "/ai_provide/", "/ai_file_change/", "/ai_skill/", "/ai_chat_2_project/", "/tool_bridge/"};

bool assistant_path(const std::string& path) {
    for (const auto* p : kPrefixes) {
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test that does not scan the rest of the path.
        if (path.rfind(p, 0) == 0) return true;
    }
    return false;
}

TEST(AiRouteTable, EveryAssistantRouteIsDeclaredOnceOnOneMethod) {
    std::map<std::string, std::vector<http::Method>> methods;
    // Reads the registered table directly, so no server or fixture is needed.
    for (const auto& set : http::registered_route_sets()) {
        for (const auto& r : set.routes()) {
            // Methods are collected in a list and not a set, so the same method declared twice for
            // a path also gives two entries and fails the size check below.
            if (assistant_path(r.path)) methods[r.path].push_back(r.method);
        }
    }
    // Covers assistant routes that the table below does not name as well.
    for (const auto& [path, list] : methods) EXPECT_EQ(list.size(), 1u) << path;
    struct Case {
        http::Method method;
        const char* path;
    } expected[] = {
        {http::Method::post, "/tool_bridge/call"},
        {http::Method::post, "/ai_project/create"},
        {http::Method::post, "/ai_project/rename"},
        {http::Method::del, "/ai_project/delete/{id}"},
        {http::Method::get, "/ai_project/list"},
        {http::Method::get, "/ai_project/select/{id}"},
        {http::Method::get, "/ai_project/select_all"},
        {http::Method::post, "/ai_chat_2_project/set"},
        {http::Method::post, "/ai_chat_2_project/unset/{chat_id}"},
        {http::Method::get, "/ai_chat_2_project/list"},
        {http::Method::get, "/ai_chat_2_project/select_all"},
        {http::Method::post, "/ai_plan_task/save"},
        {http::Method::post, "/ai_plan_task/run_now/{id}"},
        {http::Method::post, "/ai_plan_task/cancel_run/{run_id}"},
        {http::Method::del, "/ai_plan_task/delete_run/{run_id}"},
        {http::Method::del, "/ai_plan_task/delete_with_runs/{id}"},
        {http::Method::get, "/ai_plan_task/runs"},
        {http::Method::get, "/ai_plan_task/runs_by_task/{task_id}"},
        {http::Method::post, "/ai_file_change/accept"},
        {http::Method::post, "/ai_file_change/revert"},
        {http::Method::get, "/ai_file_change/select_view_by_chat_id/{chat_id}"},
        {http::Method::get, "/ai_file_change/select/{id}"},
        {http::Method::get, "/ai_file_change/select_all"},
        {http::Method::post, "/ai_skill/insert"},
        {http::Method::post, "/ai_skill/update"},
        {http::Method::post, "/ai_skill/insert_batch"},
        {http::Method::del, "/ai_skill/delete/{id}"},
        {http::Method::post, "/ai_agent/image/read"},
        {http::Method::post, "/ai_agent/image/save"},
        {http::Method::get, "/ai_agent/shell_daemon/{chat_id}"},
        {http::Method::post, "/ai_agent/shell_daemon/stop"},
        {http::Method::post, "/ai_agent/generate_skill"},
        {http::Method::post, "/ai_agent/cancel_generate_skill"},
    };
    for (const auto& c : expected) {
        // Must stop the test here: the subscript on the next line would otherwise add an empty
        // entry for the missing path.
        ASSERT_TRUE(methods.count(c.path)) << c.path << " is not routed";
        EXPECT_EQ(methods[c.path], std::vector<http::Method>{c.method}) << c.path;
    }
    for (const auto* absent : {"/ai_project/insert", "/ai_project/update", "/ai_file_change/insert",
                               "/ai_skill/select_by_chat_id/{chat_id}", "/ai_chat_2_project/insert"}) {
        // Asked with count, since a subscript would create the very entry whose absence is tested.
        EXPECT_FALSE(methods.count(absent)) << absent;
    }
}

TEST_F(AiDataApi, APathAskedForWithAnotherMethodReachesNoController) {
    // The row that a stray call would change: the body sent with the POST requests names c1 and a
    // new title.
    chat_row("c1", 1, 10, "kept");
    // Wrong in both directions: GET on routes declared for POST or DELETE, and POST on routes
    // declared for GET.
    const std::pair<const char*, const char*> wrong[] = {
        {"GET", "/ai_chat/update"},
        {"POST", "/ai_chat/select_all"},
        {"GET", "/ai_project/delete/x"},
        {"POST", "/ai_plan_task/runs"},
        {"GET", "/ai_file_change/revert"},
    };
    for (const auto& [method, target] : wrong) {
        // The std::string makes this a comparison of text; two char pointers would be compared by
        // address.
        auto reply = call(method, target, method == std::string("POST") ? R"({"id":"c1","title":"x"})" : "");
        EXPECT_NE(reply.status, 200u) << method << " " << target << ": " << reply.body;
        // Controllers answer with an envelope that has a code field, so its absence shows that
        // none was reached, which a status other than 200 alone would not.
        EXPECT_EQ(reply.body.find("\"code\""), std::string::npos) << "no envelope: " << reply.body;
    }
    // The title is checked in the table itself, so a change made behind an error answer would be
    // noticed too.
    EXPECT_EQ(count("ai_chat", "title = 'kept'"), "1");
}

}  // namespace
}  // namespace velmora::test
