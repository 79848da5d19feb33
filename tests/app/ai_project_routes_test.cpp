// Projects and a chat's place in one over the local API: names, list order,
// removal with the links, and the events a move of a chat sends.
#include <chrono>
#include <thread>

#include "app/ai_data_fixture.hpp"

namespace velmora::test {
namespace ai_project_routes_test {

using nlohmann::json;

// Sort numbers are followed through one chain of rows: P gets 0, the long name 1, third 2. After P
// is removed two projects remain, so the next create gets 2 again and ties with third. Each later
// expectation rests on the rows left by the steps before it, so a create or delete added in
// between shifts the sorts and the counts.
TEST_F(AiDataApi, ProjectNamesAreTrimmedAndCutAndNewProjectsGoToTheEnd) {
    if (!NodeClient::available()) GTEST_SKIP() << "socket.io-client is not installed: run npm install in tests/peers";
    // Connected before the first create, so that the 92 sent for that project can still reach it.
    auto c = client();
    auto p = ok_data("POST", "/ai_project/create", R"({"name":" P "})");
    EXPECT_EQ(p["name"], "P");
    EXPECT_EQ(p["sort"], 0);
    EXPECT_EQ(p["id"].get<std::string>().size(), 21u);
    ASSERT_TRUE(c->wait_msg(92, p["id"])) << "no project event";

    // The limit counts characters, not bytes: each of these takes three bytes in UTF-8, so the 40
    // that are kept fill 120 bytes, and a cut at 40 bytes would land inside the fourteenth.
    std::string han40, han41;
    for (int i = 0; i < 40; ++i) han40 += "项";
    han41 = han40 + "目";
    auto long_name = ok_data("POST", "/ai_project/create", json{{"name", han41}}.dump());
    EXPECT_EQ(long_name["name"], han40) << "41 characters are cut to 40, not refused";
    EXPECT_EQ(long_name["sort"], 1);
    auto third = ok_data("POST", "/ai_project/create", R"({"name":"third"})");
    EXPECT_EQ(third["sort"], 2);

    // The projects left behind keep their sorts 1 and 2. Were they renumbered to 0 and 1, the next
    // one would stand alone at 2 and the list below would end with it.
    EXPECT_EQ(ok_data("DELETE", "/ai_project/delete/" + p["id"].get<std::string>()), nullptr);
    // Stamps are in milliseconds: "again" must be stamped later than "third" for
    // the order below to be defined.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    auto again = ok_data("POST", "/ai_project/create", R"({"name":"again"})");
    EXPECT_EQ(again["sort"], 2) << "the count of projects, not the highest sort plus one";
    ASSERT_TRUE(c->wait_msg(92, again["id"]));

    // Same sort: the newer first.
    std::vector<std::string> expected = {long_name["id"], again["id"], third["id"]};
    // Ascending sort comes first, so the long name with 1 leads; the two rows with 2 are told
    // apart by their stamps.
    EXPECT_EQ(ids(ok_data("GET", "/ai_project/list")), expected);
    EXPECT_EQ(count("ai_project"), "3");

    // The second name mixes ASCII blanks with an ideographic space, so the trim has to know more
    // than ASCII white space to find it empty.
    for (const auto& blank : {"", "  \t\u3000"}) {
        EXPECT_EQ(envelope("POST", "/ai_project/create", json{{"name", blank}}.dump()),
                  (json{{"code", 40017}, {"message", nullptr}}));
    }
    EXPECT_EQ(count("ai_project"), "3");
    // A missing name field is answered by HTTP status 422, while a blank name gets code 40017
    // inside an envelope.
    EXPECT_EQ(call("POST", "/ai_project/create", R"({"title":"x"})").status, 422u);
}

TEST_F(AiDataApi, RenameKeepsThePlaceAndRefusesBlankNamesAndUnknownProjects) {
    auto p = ok_data("POST", "/ai_project/create", R"({"name":"old"})");
    const std::string id = p["id"];
    EXPECT_EQ(envelope("POST", "/ai_project/rename", json{{"id", "nope"}, {"name", "x"}}.dump()),
              (json{{"code", 40016}, {"message", nullptr}}));
    EXPECT_EQ(envelope("POST", "/ai_project/rename", json{{"id", id}, {"name", "   "}}.dump()),
              (json{{"code", 40017}, {"message", nullptr}}));
    // The answer carries null instead of the row, so the result is read back through select.
    EXPECT_EQ(ok_data("POST", "/ai_project/rename", json{{"id", id}, {"name", " new "}}.dump()), nullptr);
    auto row = ok_data("GET", "/ai_project/select/" + id);
    EXPECT_EQ(row["name"], "new");
    // Sort and timestamp together decide the place in the list; a rename that touched either could
    // move the project.
    EXPECT_EQ(row["sort"], p["sort"]);
    EXPECT_EQ(row["timestamp"], p["timestamp"]);
}

TEST_F(AiDataApi, MovingAChatSendsTheOldProjectTheNewOneAndTheChatAndAnUnchangedSetSendsNothing) {
    if (!NodeClient::available()) GTEST_SKIP() << "socket.io-client is not installed: run npm install in tests/peers";
    const std::string a = ok_data("POST", "/ai_project/create", R"({"name":"A"})")["id"];
    const std::string b = ok_data("POST", "/ai_project/create", R"({"name":"B"})")["id"];
    auto c = client();
    // 93 is watched although no project is deleted here, so a stray one would break the exact
    // comparison at the end.
    const std::set<int> kinds = {90, 92, 93};
    auto set = [&](const std::string& project) {
        return envelope("POST", "/ai_chat_2_project/set", json{{"chatId", "c1"}, {"projectId", project}}.dump());
    };

    EXPECT_EQ(set("nope"), (json{{"code", 40016}, {"message", nullptr}}));
    EXPECT_EQ(set(a)["code"], 200);
    ASSERT_TRUE(c->wait_msg(90, "c1"));
    EXPECT_EQ(set(b)["code"], 200);
    // Five is two events for the move into A plus three for the move from A to B.
    ASSERT_TRUE(eventually([&] { return events(*c, kinds).size() == 5; }));
    EXPECT_EQ(set(b)["code"], 200);
    // A chat has at most one link: the move replaced the row for A, and the repeated set added
    // none.
    EXPECT_EQ(count("ai_chat_2_project", "chat_id = 'c1'"), "1");
    EXPECT_EQ(count("ai_chat_2_project", "chat_id = 'c1' AND project_id = '" + b + "'"), "1");
    // The unset's events follow the moves directly: the unchanged set sent none.
    EXPECT_EQ(ok_data("POST", "/ai_chat_2_project/unset/c1"), nullptr);
    // Two more make seven. An event from the repeated set would stand between the moves and the
    // unset, and the ordered comparison below would show it.
    ASSERT_TRUE(eventually([&] { return events(*c, kinds).size() == 7; }));
    std::vector<std::pair<int, std::string>> expected = {
        {92, a}, {90, "c1"},            // into A
        {92, a}, {92, b}, {90, "c1"},   // A to B
        {92, b}, {90, "c1"},            // out of B
    };
    EXPECT_EQ(events(*c, kinds), expected);
    EXPECT_EQ(count("ai_chat_2_project"), "0");
    EXPECT_EQ(ok_data("POST", "/ai_chat_2_project/unset/c1"), nullptr) << "a chat in no project";

    EXPECT_EQ(call("POST", "/ai_chat_2_project/set", json{{"projectId", a}}.dump()).status, 422u);
    EXPECT_EQ(count("ai_chat_2_project"), "0");
}

TEST_F(AiDataApi, RemovingAProjectDeletesItsLinksOnlyAndSendsOneDeletedEvent) {
    if (!NodeClient::available()) GTEST_SKIP() << "socket.io-client is not installed: run npm install in tests/peers";
    const std::string a = ok_data("POST", "/ai_project/create", R"({"name":"A"})")["id"];
    const std::string b = ok_data("POST", "/ai_project/create", R"({"name":"B"})")["id"];
    for (const auto& [chat, project] : {std::pair{"c1", a}, {"c2", a}, {"c3", b}}) {
        EXPECT_EQ(ok_data("POST", "/ai_chat_2_project/set", json{{"chatId", chat}, {"projectId", project}}.dump()),
                  nullptr);
    }
    // Connected only after the links are made, so their 90 and 92 events stay out of the exact
    // list below.
    auto c = client();
    EXPECT_EQ(ok_data("DELETE", "/ai_project/delete/" + a), nullptr);
    ASSERT_TRUE(c->wait_msg(93, a));
    EXPECT_EQ(ok_data("DELETE", "/ai_project/delete/" + b), nullptr);
    ASSERT_TRUE(c->wait_msg(93, b));
    std::vector<std::pair<int, std::string>> expected = {{93, a}, {93, b}};
    EXPECT_EQ(events(*c, {90, 92, 93}), expected) << "the chats that lost their link get no event";
    EXPECT_EQ(count("ai_chat_2_project"), "0");
    EXPECT_EQ(count("ai_project"), "0");
    EXPECT_TRUE(ok_data("GET", "/ai_chat_2_project/list").empty());
}

TEST_F(AiDataApi, LinkListsAnswerEveryLink) {
    const std::string a = ok_data("POST", "/ai_project/create", R"({"name":"A"})")["id"];
    for (const auto* chat : {"c1", "c2"}) {
        ok_data("POST", "/ai_chat_2_project/set", json{{"chatId", chat}, {"projectId", a}}.dump());
    }
    for (const auto* route : {"/ai_chat_2_project/list", "/ai_chat_2_project/select_all"}) {
        auto links = ok_data("GET", route);
        ASSERT_EQ(links.size(), 2u) << route;
        // Collected in a set because the order of the links is not part of what is checked.
        std::set<std::string> chats;
        for (const auto& l : links) {
            EXPECT_EQ(l["project_id"], a);
            EXPECT_EQ(l.size(), 3u) << l;
            chats.insert(l["chat_id"]);
        }
        EXPECT_EQ(chats, (std::set<std::string>{"c1", "c2"}));
    }
}

}  // namespace
}  // namespace velmora::test
