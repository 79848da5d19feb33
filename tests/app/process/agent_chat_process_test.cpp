// The assistant end to end through the real program: a socket in the chat's
// room sends agent messages (types 60-67), the scripted model peer answers
// the model check, the router and the main agent, and the rows, the memory
// and the log lines land in the data directory.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <fstream>
#include <regex>
#include <set>

#include "ai/tools/conversation/tool_ask_user.hpp"
#include "base/db/data_conn_factory.hpp"
#include "core/json/value.hpp"
#include "base/db_fixture.hpp"
#include "http_client.hpp"
#include "agent_process.hpp"
#include "process_fixture.hpp"
#include "remote/sshd_fixture.hpp"
#include "sshd_device.hpp"
#include "support/chat_stream.hpp"
#include "support/model_peer.hpp"
#include "support/node_client.hpp"
#include "support/node_oracle.hpp"
#include "support/account_peer.hpp"
#include "support/web_pages.hpp"
#include "support/work_dir.hpp"

namespace velmora::test {
namespace agent_chat_process_test {

using boost::beast::http::verb;
using nlohmann::json;

// Each row of the table is a message with one thing wrong and the start of the log line that names
// it. The payloads carry their own `data` wrapper because send_raw adds none, which is what lets
// the first row leave it out.
TEST_F(AgentProcess, BadAgentMessagesAreRefusedWithTheirTextsAndLeaveNothingBehind) {
    ASSERT_NO_FATAL_FAILURE(start());
    struct Case {
        const char* what;
        int type;
        json payload;
        std::string logged;
    };
    const std::vector<Case> cases = {
        {"no data", 61, json{{"reqId", "r"}}, "[ai] dispatch_msg error=payload invalid: "},
        {"blank chat id", 64, json{{"data", {{"aiChatId", "   "}}}},
         "[ai] dispatch_msg error=agent subscribe ai_chat_id is empty"},
        {"mode 3", 66, json{{"data", {{"aiChatId", "x"}, {"confirmMode", 3}}}},
         "[ai] dispatch_msg error=unknown confirm mode: 3"},
        {"mode -1", 66, json{{"data", {{"aiChatId", "x"}, {"confirmMode", -1}}}},
         "[ai] dispatch_msg error=unknown confirm mode: -1"},
        {"answer code 0", 62, json{{"data", {{"code", 0}, {"callId", "k"}}}},
         "[ai] dispatch_msg error=unknown tool answer code: 0"},
        {"answer code 5", 62, json{{"data", {{"code", 5}, {"callId", "k"}}}},
         "[ai] dispatch_msg error=unknown tool answer code: 5"},
        {"unanswerable call", 62, json{{"data", {{"code", 1}, {"callId", "nobody"}}}},
         "[ai] dispatch_msg error=unknown tool conflict call_id: nobody"},
        {"unknown tool cancel", 63, json{{"data", {{"reqId", "r"}, {"runId", "u"}, {"callId", "k"}}}},
         "[ai] dispatch_msg error=unknown tool cancel: req_id=r run_id=u call_id=k"},
        {"unknown question", 67,
         json{{"data", {{"aiChatId", "nochat"}, {"aiProvideId", "p"}, {"callId", "k"}, {"skipped", false}}}},
         "[ai] dispatch_msg error=question not found: chat_id=nochat call_id=k"},
        {"chat without message", 60, json{{"data", {{"aiChatId", "x"}, {"aiProvideId", "p"}}}},
         "[ai] chat error=payload invalid: "},
    };
    // All messages go out before the first log check, so one refusal must not keep the program
    // from handling the messages behind it. The numbers differ by direction: sent, 61 cancels a
    // request, 62 answers a tool question, 63 cancels one call and 64 joins a chat; received, 63
    // closes a round and 64 is an error row.
    for (const auto& c : cases) send_raw(c.type, c.payload);
    for (const auto& c : cases) {
        EXPECT_TRUE(wait_log(c.logged)) << c.what << "\n" << log();
    }
    // The table stops at the colon; this line also requires the message to name the absent field.
    EXPECT_NE(log().find("payload invalid: missing field `data`"), std::string::npos) << log();
}

// A message whose round cannot open is answered on its sender's socket with
// the chat's error row, its code and its cause, and also reaches the chat's
// room; it opens no round and leaves no row or file behind.
TEST_F(AgentProcess, AMessageWhoseRoundCannotOpenIsAnsweredWithItsCodeAndCause) {
    // The cases go from a provider problem over a bad image to payloads that cannot be read at
    // all. Each is sent from a socket outside the room, so its answer there cannot have come by
    // way of the room.
    ASSERT_NO_FATAL_FAILURE(start(false));
    const std::string unlimited = provide;
    // The provider insert below has the model checked against the peer, so the answer to that
    // check is queued first.
    peer.script({status_answer(200, kCheckAnswer)});
    json row{{"provider", 0}, {"url", peer.url()}, {"model", "m"}, {"key", "sk-1"}, {"max_token", 100000}};
    auto made = json::parse(http_call(verb::post, "/ai_provide/insert", row.dump()).body, nullptr, false);
    ASSERT_EQ(made["code"], 200) << made;
    // Two providers are now at hand: the fixture's, which has no max_token, and this one with
    // 100000. A case that should get past the context-size check has to use the second.
    const std::string limited = made["data"]["id"];
    // The sender has not joined the chat's room.
    NodeClient outsider(18790);
    ASSERT_TRUE(outsider.wait([](const json& l) { return l.contains("connected"); }));

    const std::string png = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";
    struct Case {
        std::string what;
        json payload;
        json code;         // null: none
        std::string text;  // the error's text, or its start when it ends in a blank
        bool room;         // the chat is known: its room is told too
    };
    // A well-formed message in which only the provider varies, so the first two cases differ from
    // a good message in nothing else.
    auto message = [&](const std::string& provide_id) {
        return json{{"data", {{"message", "hi"}, {"aiChatId", chat_id}, {"aiProvideId", provide_id}}}};
    };
    // It uses the provider with a max_token, so the refusal comes from the image and not from the
    // missing context size.
    json bad_image = message(limited);
    // Over the 32 KiB kept inline, so it goes to a file of its own, which the refusal must not leave behind.
    bad_image["data"]["message"] = std::string(40000, 'x');
    // A good image stands before the broken one. By the time the second fails to decode there may
    // be something to clean up for the first, and the check for an absent chat directory at the
    // end covers that.
    bad_image["data"]["images"] = json::array({{{"data", png}, {"mediaType", "image/png"}}, {{"data", "@@@"}, {"mediaType", "image/png"}}});
    const std::vector<Case> cases = {
        {"no max_token", message(unlimited), 40085,
         "model provider " + unlimited + " has no max_token, and its kind gives no context size for model \"m\"", true},
        {"no such provider", message("nope"), 40064, "model provider nope does not exist", true},
        {"an image that does not decode", bad_image, nullptr, "decode image base64: ", true},
        // Refused as a route refuses a body of the wrong shape.
        {"an unreadable payload", json{{"data", {{"aiChatId", chat_id}}}}, 422, "payload invalid: missing field ", true},
        {"an unreadable payload naming no chat", json{{"data", {{"aiChatId", 5}, {"message", "hi"}}}}, 422,
         "payload invalid: ", false},
        {"no data", json{{"message", "hi"}}, 422, "payload invalid: missing field `data`", false},
    };
    // Collects the error rows the outsider has received so far, in arrival order. The client's
    // lines also hold its connection notice and other events, hence the test for `msg`.
    auto errors = [](NodeClient& c) {
        std::vector<json> out;
        for (const auto& l : c.lines())
            if (l.contains("msg") && l["msg"]["type"] == 64) out.push_back(l["msg"]);
        return out;
    };
    std::size_t in_room = 0;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.what);
        outsider.emit({{"type", 60}, {"session_id", ""}, {"payload", c.payload}});
        // Each case adds one error, so case i is answered once more than i errors are there. For
        // the first case that means one error, for the sixth it means six.
        ASSERT_TRUE(eventually([&] { return errors(outsider).size() > i; }, 5s)) << log();
        const json got = errors(outsider).back();
        // The session id names the chat when the payload let the program find one, and is empty
        // otherwise, as for the numeric chat id and the payload without `data`.
        EXPECT_EQ(got["session_id"], c.room ? chat_id : "");
        const json& context = got["payload"]["context"];
        EXPECT_EQ(got["payload"]["type"], 64);
        // A missing code reads as null here, which is what the image case expects: that failure
        // has a text but no code.
        EXPECT_EQ(context.value("code", json()), c.code) << context;
        const std::string text = context.value("error", "");
        // A text in the table that ends in a blank is compared as a prefix, because the rest is
        // wording of the parser or decoder. All others must match in full.
        if (c.text.back() == ' ') EXPECT_EQ(text.rfind(c.text, 0), 0u) << text;
        else EXPECT_EQ(text, c.text);
        EXPECT_TRUE(context["reqId"].is_string());
        EXPECT_TRUE(wait_log("[ai] chat error=" + c.text.substr(0, 20))) << log();
        if (c.room) {
            // Counts the cases that reached the room. Four of the six name a known chat, so the
            // count is 4 after the loop and the message sent from inside the room must make it 5.
            ++in_room;
            EXPECT_TRUE(wait_event(64, in_room, 5s)) << "the room is told too";
        }
    }
    // A sender in the room hears it once.
    send(60, chat_message("again"));
    ASSERT_TRUE(wait_event(64, in_room + 1, 5s)) << log();
    // The pause gives a second copy time to arrive: the sender is in the room, so it could be told
    // once as the sender and once as a member.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(events_of(64).size(), in_room + 1);
    EXPECT_EQ(row_of(events_of(64).back())["context"]["code"], 40085);

    // Counted after all seven refusals. No open event, no stored row, no chat directory and no
    // request to the main model may come from any of them.
    EXPECT_TRUE(events_of(60).empty()) << "no round opened";
    EXPECT_EQ(db("SELECT count(*) FROM ai_chat_item"), "0");
    EXPECT_FALSE(fs::exists(data / "chat" / chat_id)) << "no file of a refused message is kept";
    EXPECT_TRUE(main_requests().empty());
}

// The tools the main model is offered: each argument schema compiles under
// Ajv's strict mode, and sample arguments are told apart as a model's call
// would be checked. A tool offered without samples here fails the test.
TEST_F(AgentProcess, EveryOfferedToolHasAStrictSchemaThatTellsGoodArgumentsFromBad) {
    struct Sample {
        json args;
        bool valid;
    };
    // One complete question with two options, used for the valid ask_user sample; the invalid
    // samples leave out the options or replace the list by a string.
    const json ask = {{"id", "q1"}, {"prompt", "Which disk?"},
                      {"options", {{{"id", "a"}, {"label", "sda"}}, {{"id", "b"}, {"label", "sdb"}}}}};
    // Samples by tool name, each with the verdict the schema should give. They judge shape only: a
    // negative offset passes for file_read because its schema allows it, whatever the tool then
    // does with the value. An entry whose tool is not offered is not looked at, since the loop
    // below goes by the offered names.
    const std::map<std::string, std::vector<Sample>> samples = {
        {"output_read", {{{{"id", "abc"}, {"offset", 1}, {"limit", 10}}, true}, {{{"offset", 1}}, false}, {{{"id", 3}}, false}}},
        {"tool_search", {{{{"query", "截图"}}, true}, {{{"query", "x"}, {"limit", "8"}}, false}, {json::object(), false}}},
        {"entity_call",
         {{{{"entity", "snippet"}, {"op", "insert"}, {"row", {{"name", "a"}}}}, true},
          {{{"entity", "snippet"}, {"op", "delete"}, {"ids", {"x", "y"}}}, true},
          {{{"entity", "snippet"}, {"op", "INSERT"}}, false},
          {{{"entity", "snippet"}, {"op", "insert"}, {"rows", {"not an object"}}}, false},
          {{{"op", "list"}}, false}}},
        {"entity_list", {{json::object(), true}, {{{"limit", "8"}}, false}}},
        {"entity_describe", {{{{"entity", "config"}, {"keyword", "notify"}}, true}, {json::object(), false}}},
        {"entity_notify", {{{{"entity_type", 16}}, true}, {{{"entity_type", "16"}}, false}}},
        {"file_read",
         {{{{"path", "/tmp/a.txt"}, {"offset", -5}, {"limit", 10}}, true},
          {{{"root", "/tmp"}, {"files", {{{"path", "a.txt"}, {"offset", 3}}}}}, true},
          {{{"files", {{{"offset", 3}}}}}, false},
          {{{"path", "/tmp/a.txt"}, {"offset", "3"}}, false}}},
        {"search_replace",
         {{{{"path", "/tmp/a.txt"}, {"old_string", "a"}, {"new_string", "b"}, {"replace_all", true}}, true},
          {{{"root", "/tmp"}, {"edits", {{{"path", "a.txt"}, {"old_string", ""}, {"new_string", "x"}}}}}, true},
          {{{"edits", {{{"path", "a.txt"}, {"old_string", "a"}}}}}, false},
          {{{"path", "/tmp/a.txt"}, {"old_string", "a"}, {"new_string", "b"}, {"replace_all", "yes"}}, false}}},
        {"todo_write",
         {{{{"todos", {{{"content", "a"}, {"status", "pending"}}, {{"content", "b"}, {"status", "in_progress"}}}}}, true},
          {{{"todos", {{{"content", "a"}, {"status", "done"}}}}}, false},
          {{{"todos", {{{"content", "a"}}}}}, false},
          {json::object(), false}}},
        {"select_all_log",
         {{json::object(), true},
          {{{"file", "velmora_2026-12-28.log"}, {"keyword", "[ai] fail"}, {"offset", 10}, {"topn", 10}}, true},
          {{{"topn", "10"}}, false},
          {{{"file", 3}}, false}}},
        {"chat_history",
         {{json::object(), true},
          {{{"chat_id", "c1"}, {"scope", "page"}, {"offset", 40}, {"limit", 40}}, true},
          {{{"limit", "5"}}, false},
          {{{"query", {"a"}}}, false}}},
        {"code_map", {{{{"root", "/src"}, {"focus", "main"}, {"max_tokens", 100}}, true}, {{{"focus", "main"}}, false}}},
        {"code_symbol",
         {{{{"root", "/src"}, {"name", "run"}, {"offset", 8}}, true}, {{{"root", "/src"}}, false}, {{{"root", "/src"}, {"name", "run"}, {"offset", "8"}}, false}}},
        {"code_search",
         {{{{"root", "/src"}, {"queries", {"foo", "bar"}}, {"max_matches", 20}}, true},
          {{{"root", "/src"}, {"queries", "foo"}}, false},
          {{{"query", "foo"}}, false}}},
        {"code_semantic",
         {{{{"root", "/src"}, {"query", "where the index is built"}, {"top_k", 5}, {"rebuild", false}}, true},
          {{{"root", "/src"}}, false},
          {{{"root", "/src"}, {"query", "q"}, {"rebuild", "yes"}}, false}}},
        {"ask_user",
         {{{{"questions", {ask}}}, true},
          {{{"questions", {{{"id", "q1"}, {"prompt", "Which disk?"}}}}}, false},
          {{{"questions", "q1"}}, false}}},
        {"web_fetch",
         {{{{"url", "https://docs.python.org/3/"}}, true},
          {{{"urls", {"https://a.example/", "https://b.example/"}}, {"raw", true}, {"offset", 1}, {"limit", 50}}, true},
          {{{"urls", {"1", "2", "3", "4", "5", "6", "7", "8", "9"}}}, false},
          {{{"url", 7}}, false},
          {{{"refresh", "yes"}}, false}}},
        {"web_search",
         {{{{"query", "cisco vlan"}}, true},
          {{{"queries", {"a", "b"}}, {"max_results", 3}}, true},
          {{{"queries", {"1", "2", "3", "4", "5", "6"}}}, false},
          {{{"max_results", "5"}}, false}}},
        {"derived_list",
         {{{{"source", "/tmp/a.png"}}, true},
          {{{"sources", {"/tmp/a.png", "https://e.example/"}}}, true},
          {{{"sources", "/tmp/a.png"}}, false}}},
        {"pdf_read",
         {{{{"path", "/tmp/a.pdf"}, {"offset", 2}, {"limit", 5}}, true},
          {{{"files", {{{"path", "/tmp/a.pdf"}, {"offset", 1}}}}, {"refresh", true}}, true},
          {{{"files", {{{"offset", 1}}}}}, false},
          {{{"path", "/tmp/a.pdf"}, {"layout", "yes"}}, false}}},
        {"image_read",
         {{{{"path", "/tmp/a.png"}}, true},
          {{{"paths", {"/tmp/a.png", "/tmp/b.jpg"}}, {"refresh", true}}, true},
          {{{"paths", {"1", "2", "3", "4", "5", "6"}}}, false},
          {{{"path", "/tmp/a.png"}, {"refresh", "yes"}}, false}}},
        {"image_generate", {{{{"prompt", "一只猫"}}, true}, {json::object(), false}, {{{"prompt", 3}}, false}}},
        {"pdf_write",
         {{{{"path", "/tmp/a.pdf"}, {"markdown", "# t"}}, true},
          {{{"path", "/tmp/a.pdf"}, {"source", "/tmp/a.md"}}, true},
          {{{"markdown", "# t"}}, false},
          {{{"path", 1}}, false}}},
        {"docx_read",
         {{{{"path", "/tmp/a.docx"}, {"offset", 0}, {"limit", 200}}, true},
          {{{"files", {{{"path", "/tmp/a.docx"}}}}, {"refresh", true}}, true},
          {{{"files", {{{"limit", 1}}}}}, false},
          {{{"path", "/tmp/a.docx"}, {"offset", "0"}}, false}}},
        {"docx_write",
         {{{{"path", "/tmp/a.docx"}, {"markdown", "# t"}}, true},
          {{{"source", "/tmp/a.md"}}, false},
          {{{"path", "/tmp/a.docx"}, {"markdown", 3}}, false}}},
        {"xlsx_read",
         {{{{"path", "/tmp/a.xlsx"}, {"sheet", "Data"}, {"offset", 0}, {"limit", 200}, {"refresh", true}}, true},
          {{{"sheet", "Data"}}, false},
          {{{"path", "/tmp/a.xlsx"}, {"limit", "200"}}, false}}},
        {"xlsx_write",
         {{{{"path", "/tmp/a.xlsx"},
            {"sheets", {{{"name", "s"}, {"rows", {{"h", 1, nullptr}}}, {"highlight", {{"column", 1}, {"op", ">"}, {"value", 2}}}}}}},
           true},
          {{{"path", "/tmp/a.xlsx"}}, false},
          {{{"path", "/tmp/a.xlsx"}, {"sheets", {{{"name", "s"}, {"rows", {"not a row"}}}}}}, false},
          {{{"path", "/tmp/a.xlsx"}, {"sheets", {{{"name", "s"}, {"rows", json::array()}, {"highlight", {{"op", ">="}}}}}}}, false}}},
        {"select_all_device",
         {{json::object(), true},
          {{{"keyword", "web 10.0.0"}, {"page_number", 1}, {"page_size", 20}}, true},
          {{{"page_size", "5"}}, false},
          {{{"keyword", 10}}, false}}},
        {"select_all_group",
         {{{{"keyword", "core"}}, true}, {{{"page_number", 0.5}}, false}, {{{"keyword", json::array()}}, false}}},
        {"device_profile_update",
         {{{{"device_id", "000000"}, {"profile", "角色: 构建机"}}, true},
          {{{"device_id", "d1"}}, false},
          {{{"device_id", 1}, {"profile", "x"}}, false}}},
        {"ssh_shell_exec_batch",
         {{{{"device_ids", {"d1", "d2"}}, {"command", "uptime"}, {"title", "负载"}}, true},
          {{{"device_ids", {"d1"}}, {"command", "df -h"}}, true},
          {{{"device_ids", "d1"}, {"command", "uptime"}}, false},
          {{{"device_ids", {"d1"}}}, false},
          {{{"device_ids", {1}}, {"command", "uptime"}}, false}}},
        {"telnet_shell_exec_batch",
         {{{{"device_ids", {"r1"}}, {"command", "show version\nshow clock"}}, true},
          {{{"device_ids", {"r1"}}, {"command", 3}}, false},
          {{{"command", "show version"}}, false}}},
        {"sftp_file_read",
         {{{{"device_id", "d1"}, {"path", "/etc/hosts"}, {"offset", -20}, {"limit", 50}}, true},
          {{{"device_id", "d1"}, {"files", {{{"path", "/etc/a"}, {"device_id", "d2"}, {"offset", 3}}}}}, true},
          {{{"files", {{{"offset", 3}}}}}, false},
          {{{"device_id", "d1"}, {"path", "/etc/hosts"}, {"offset", "3"}}, false}}},
        {"sftp_search_replace",
         {{{{"device_id", "d1"}, {"path", "/etc/a"}, {"old_string", "a"}, {"new_string", "b"}, {"replace_all", true}}, true},
          {{{"device_id", "d1"}, {"edits", {{{"path", "/etc/a"}, {"old_string", ""}, {"new_string", "x"}, {"device_id", "d2"}}}}},
           true},
          {{{"edits", {{{"path", "/etc/a"}, {"old_string", "a"}}}}}, false},
          {{{"path", "/etc/a"}, {"old_string", "a"}, {"new_string", "b"}, {"replace_all", "yes"}}, false}}},
        {"sftp_fs",
         {{{{"device_id", "d1"}, {"op", "chmod"}, {"path", "/srv"}, {"names", {"a", "b"}}, {"mode", 493}}, true},
          {{{"device_id", "d1"}, {"op", "create"}, {"path", "/srv/x"}, {"kind", "directory"}}, true},
          {{{"device_id", "d1"}, {"op", "move"}}, false},
          {{{"op", "list"}, {"path", "/"}}, false},
          {{{"device_id", "d1"}, {"op", "create"}, {"kind", "link"}}, false}}},
        {"ftp_fs",
         {{{{"device_id", "d1"}, {"op", "rename"}, {"from", "/a"}, {"to", "/b"}}, true},
          {{{"device_id", "d1"}, {"op", "chmod"}, {"path", "/a"}, {"mode", 493}}, false},
          {{{"device_id", "d1"}}, false}}},
        {"sftp_transfer_batch",
         {{{{"device_ids", {"d1", "d2"}}, {"local_path", "/tmp/a"}, {"remote_path", "/srv"}, {"direction", 0},
            {"force_overwrite", true}},
           true},
          {{{"device_ids", {"d1"}}, {"local_path", "/tmp"}}, false},
          {{{"device_ids", "d1"}, {"local_path", "/tmp"}, {"remote_path", "/srv"}}, false},
          {{{"device_ids", {"d1"}}, {"local_path", "/tmp"}, {"remote_path", "/srv"}, {"direction", "1"}}, false}}},
        {"ftp_transfer_batch",
         {{{{"device_ids", {"d1"}}, {"local_path", "/tmp/out"}, {"remote_path", "/pub/a.bin"}, {"direction", 1}}, true},
          {{{"device_ids", {"d1"}}, {"remote_path", "/pub"}}, false},
          {{{"device_ids", {"d1"}}, {"local_path", "/tmp"}, {"remote_path", "/pub"}, {"force_overwrite", "no"}}, false}}},
        {"shell_exec",
         {{{{"command", "ls -la"}, {"title", "列目录"}}, true},
          {{{"commands", {{{"command", "make"}, {"cwd", "/tmp"}, {"resident", true}}}}, {"cwd", "/"}}, true},
          {{{"commands", {{{"cwd", "/tmp"}}}}}, false},
          {{{"command", "ls"}, {"tty", "yes"}}, false},
          {{{"commands", json::array({json{{"command", "true"}}, {{"command", "true"}}, {{"command", "true"}},
                                      {{"command", "true"}}, {{"command", "true"}}, {{"command", "true"}},
                                      {{"command", "true"}}, {{"command", "true"}}, {{"command", "true"}},
                                      {{"command", "true"}}, {{"command", "true"}}, {{"command", "true"}},
                                      {{"command", "true"}}, {{"command", "true"}}, {{"command", "true"}},
                                      {{"command", "true"}}, {{"command", "true"}}, {{"command", "true"}},
                                      {{"command", "true"}}, {{"command", "true"}}, {{"command", "true"}}})}},
           false}}},
        {"shell_process_list", {{json::object(), true}, {json::array(), false}}},
        {"script_run",
         {{{{"code", "print(1)"}, {"runtime", "python"}, {"deps", {"requests"}}, {"tools", true}}, true},
          {json::object(), true},
          {{{"runtime", "ts"}}, false},
          {{{"deps", "requests"}}, false},
          {{{"tools", "yes"}}, false}}},
        {"shell_process_log",
         {{{{"process_id", "p1"}, {"tail_lines", 5}, {"since_seq", 0}, {"wait_seconds", 30}}, true},
          {json::object(), false},
          {{{"process_id", 1}}, false},
          {{{"process_id", "p1"}, {"wait_seconds", "30"}}, false}}},
        {"shell_process_kill",
         {{{{"process_id", "p1"}, {"reason", "测试结束"}}, true}, {{{"process_id", "p1"}}, false}}},
        {"shell_process_write",
         {{{{"process_id", "p1"}, {"chars", "ls"}, {"enter", false}, {"wait_ms", 500}}, true},
          {{{"process_id", "p1"}, {"ctrl", "c"}}, true},
          {{{"chars", "ls"}}, false},
          {{{"process_id", "p1"}, {"wait_ms", "500"}}, false},
          {{{"process_id", "p1"}, {"enter", "yes"}}, false}}},
        {"loop_start",
         {{{{"tool", "web_fetch"}, {"title", "盯页面"}, {"args", {{"url", "http://127.0.0.1/"}}}, {"wake_pattern", "READY"},
            {"interval_seconds", 30}},
           true},
          {{{"tool", "web_fetch"}, {"title", "t"}, {"interval_seconds", 30}}, false},
          {{{"tool", "web_fetch"}, {"title", "t"}, {"wake_pattern", "x"}, {"interval_seconds", "30"}}, false},
          {{{"tool", "web_fetch"}, {"title", "t"}, {"wake_pattern", "x"}, {"interval_seconds", 30}, {"args", "x"}}, false}}},
        {"loop_stop",
         {{{{"loop_id", "l1"}, {"reason", "达成"}}, true}, {{{"loop_id", "l1"}}, false}, {{{"reason", "x"}}, false}}},
        {"task",
         {{{{"title", "t"}, {"prompt", "count files"}, {"scope", {"/srv/app"}}}, true},
          {{{"prompt", "count files"}}, true},
          {{{"title", "t"}}, false},
          {{{"prompt", "x"}, {"scope", "/srv/app"}}, false},
          {{{"prompt", "x"}, {"scope", {1}}}, false}}},
        {"select_all_skill",
         {{json::object(), true},
          {{{"keyword", "disk"}, {"page_number", 1}, {"page_size", 20}, {"offset", -3}, {"limit", 100}}, true},
          {{{"offset", "2"}}, false},
          {{{"keyword", 3}}, false}}},
        {"select_all_mcp",
         {{json::object(), true},
          {{{"keyword", "fs"}, {"page_number", 0}, {"page_size", 5}}, true},
          {{{"page_size", "5"}}, false}}},
        {"mail_send",
         {{{{"to", {"a@x.io", "b@y.io"}}, {"subject", "s"}, {"body", "<p>x</p>"}}, true},
          {{{"to", json::array()}, {"subject", "s"}, {"body", "b"}}, false},
          {{{"to", "a@x.io"}, {"subject", "s"}, {"body", "b"}}, false},
          {{{"to", {"a@x.io"}}, {"subject", "s"}}, false}}},
        {"task_list", {{json::object(), true}}},
        {"task_log",
         {{{{"task_id", "a1"}, {"tail_lines", 50}, {"include_result", true}, {"offset", -3}, {"limit", 10}}, true},
          {{{"task_id", "a1"}}, true},
          {json::object(), false},
          {{{"task_id", "a1"}, {"include_result", "yes"}}, false},
          {{{"task_id", "a1"}, {"offset", 1.5}}, false}}},
        {"task_kill", {{{{"task_id", "a1"}}, true}, {json::object(), false}, {{{"task_id", 7}}, false}}},
        {"job_indicator_list",
         {{{{"device_id", "d1"}, {"keyword", "cpu"}, {"offset", 0}, {"limit", 8}}, true},
          {{{"keyword", "cpu"}}, false},
          {{{"device_id", "d1"}, {"limit", "8"}}, false}}},
        {"job_indicator_create",
         {{{{"device_id", "d1"},
            {"items", {{{"name", "N1"}, {"command", "uptime"}, {"protocol", "ssh"}, {"parser", "regex"},
                        {"parse_expr", "(\\d+)"}, {"interval_secs", 60}, {"alert_op", "gt"}, {"alert_threshold", "9"},
                        {"display_unit", "count"}, {"range_min", 0}}}}},
           true},
          {{{"device_id", "d1"}, {"items", {{{"name", "N1"}, {"protocol", "ssh"}}}}}, false},
          {{{"device_id", "d1"},
            {"items", {{{"name", "N1"}, {"command", "uptime"}, {"protocol", "ftp"}, {"parser", "regex"},
                        {"parse_expr", ""}, {"interval_secs", 60}, {"alert_op", "gt"}, {"alert_threshold", "9"}}}}},
           false}}},
        {"job_indicator_update",
         {{{{"device_id", "d1"}, {"indicator_id", "i1"}, {"display_unit", "none"}, {"enabled", false}}, true},
          {{{"device_id", "d1"}}, false},
          {{{"device_id", "d1"}, {"indicator_id", "i1"}, {"enabled", "no"}}, false}}},
        {"snmp_probe",
         {{{{"device_id", "d1"}, {"op", "walk"}, {"oids", {"1.3.6.1.2.1.2"}}, {"max_rows", 10}}, true},
          {{{"device_id", "d1"}, {"op", "GET"}}, false},
          {{{"op", "suggest"}}, false}}},
        {"task_wait",
         {{json::object(), true},
          {{{"task_id", "a1"}, {"timeout_seconds", 30}}, true},
          {{{"timeout_seconds", "30"}}, false},
          {{{"task_id", 1}}, false}}},
    };

    ASSERT_NO_FATAL_FAILURE(start());
    // Any message will do, because the tool list travels with the main request. The first request
    // is read, before a tool call could have changed anything.
    send(60, chat_message("hi"));
    ASSERT_TRUE(wait_event(63)) << log();
    const auto requests = main_requests();
    ASSERT_FALSE(requests.empty());
    const json body = json::parse(requests.front().body);
    ASSERT_TRUE(body.contains("tools")) << body.dump();
    json input = json::array();
    std::vector<std::string> names;
    for (const auto& t : body["tools"]) {
        const std::string name = t["function"]["name"];
        names.push_back(name);
        auto found = samples.find(name);
        // Stops at the first offered tool without an entry, so whoever adds a tool has to add
        // samples for it here.
        ASSERT_NE(found, samples.end()) << "no sample arguments for the offered tool " << name;
        json args = json::array();
        // The arguments are sent without their verdicts and in table order, because the answers
        // are matched back by index.
        for (const auto& s : found->second) args.push_back(s.args);
        input.push_back({{"name", name}, {"schema", t["function"]["parameters"]}, {"samples", args}});
    }
    ASSERT_FALSE(names.empty());
    // All schemas are checked in one run of the oracle. Its answer is an object by tool name, with
    // `error` for a schema that does not compile and `valid` with one boolean per sample.
    const json verdict = node_oracle("schema_oracle.mjs", input);
    ASSERT_TRUE(verdict.is_object()) << "the schema oracle gave no answer";
    for (const auto& name : names) {
        const json& v = verdict[name];
        EXPECT_TRUE(v["error"].is_null()) << name << ": " << v["error"];
        const auto& expected = samples.at(name);
        // The sizes must agree before the loop indexes both lists. A schema that failed to compile
        // would otherwise be read past the end of its verdicts.
        ASSERT_EQ(v["valid"].size(), expected.size()) << name;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(v["valid"][i].get<bool>(), expected[i].valid) << name << " " << expected[i].args.dump();
        }
    }
}

TEST_F(AgentProcess, AnOverLongMessageIsKeptAsATextFileAndShownByItsPath) {
    ASSERT_NO_FATAL_FAILURE(start());
    // The two sides of the limit: 32768 bytes is 32 * 1024 and still stays in the row, one byte
    // more goes to a file. Different letters keep the two messages from being mistaken for each
    // other.
    std::string exact(32768, 'a');
    std::string longer(32769, 'b');
    send(60, chat_message(exact));
    ASSERT_TRUE(wait_event(63)) << log();
    send(60, chat_message(longer));
    ASSERT_TRUE(wait_event(63, 2)) << log();
    auto users = events_of(65);
    ASSERT_EQ(users.size(), 2u);
    EXPECT_EQ(row_of(users[0])["context"]["message"], exact) << "a message of 32768 bytes stays inline";
    const std::string shown = row_of(users[1])["context"]["message"];
    const std::string prefix = "@[localpath:";
    ASSERT_EQ(shown.rfind(prefix, 0), 0u) << shown.substr(0, 200);
    // The shown text is the prefix, the path and one closing character. With the 12 characters of
    // the prefix, the path is size - 12 - 1 characters long.
    const fs::path path = shown.substr(prefix.size(), shown.size() - prefix.size() - 1);
    EXPECT_EQ(path.parent_path(), data / "chat" / chat_id / "texts");
    EXPECT_EQ(path.extension(), ".txt");
    EXPECT_EQ(slurp(path), longer);
    // The stored row must hold the short reference too. If it kept the long text while the event
    // showed the path, the live view and the reloaded chat would differ.
    EXPECT_EQ(db("SELECT count(*) FROM ai_chat_item WHERE type = 65 AND json_extract(context, '$.message') = '" +
                 shown + "'"),
              "1");
}

// Follows one answer through all its traces: the events in the room, the rows of the listing, and
// after the exit the rows, the chat title and the memory in the database.
TEST_F(AgentProcess, AStreamedAnswerReachesTheRoomInOrderAndLandsInRowsMemoryAndLog) {
    ASSERT_NO_FATAL_FAILURE(start());
    send(60, chat_message("hi"));
    ASSERT_TRUE(wait_event(63)) << log();
    std::vector<int> order;
    std::vector<json> rows;
    for (const auto& e : events()) {
        const int type = e["type"];
        // These two types are left out of the order, as the sequence below does not fix where they
        // fall. Type 90 is looked for on its own further down.
        if (type == 90 || type == 97) continue;
        order.push_back(type);
        rows.push_back(row_of(e));
    }
    // The round opens (60), shows the user's message (65), two stages (76), two pieces of the
    // answer (66), the finished segment (71), and closes (63).
    ASSERT_EQ(order, (std::vector<int>{60, 65, 76, 76, 66, 66, 71, 63})) << json(rows).dump(1);
    const std::string req_id = rows[0]["context"]["reqId"];
    EXPECT_EQ(rows[1]["context"], (json{{"message", "hi"}, {"origin", 0}, {"reqId", req_id}}));
    EXPECT_EQ(rows[2]["context"]["stage"], "routing");
    EXPECT_EQ(rows[3]["context"]["stage"], "thinking");
    EXPECT_EQ(rows[4]["context"]["delta"], "Hel");
    EXPECT_EQ(rows[5]["context"]["delta"], "lo");
    // The pieces carry the id of a segment as their parent, and the finished segment then arrives
    // under that very id. A window can so replace the pieces it has gathered by the whole text,
    // here "Hel" and "lo" by "Hello".
    const json segment = rows[4]["pid"];
    ASSERT_TRUE(segment.is_string());
    EXPECT_EQ(rows[5]["pid"], segment);
    EXPECT_EQ(rows[6]["id"], segment);
    EXPECT_EQ(rows[6]["context"]["delta"], "Hello");
    EXPECT_EQ(rows[7]["context"], (json{{"reqId", req_id}}));

    const std::string user_item = rows[1]["id"];
    // The rows as the chat's listing gives them.
    auto listed = [&] {
        // Reads the types through the HTTP listing. Of the eight events above, three remain: the
        // opening, the stages and the pieces are live only, as the finished segment already holds
        // the whole answer.
        std::vector<int> types;
        auto page = json::parse(http_call(verb::get, "/ai_chat_item/select_by_chat_id/" + chat_id).body);
        for (const auto& r : page["data"]) types.push_back(r["type"]);
        return types;
    };
    // Polled, since a row may be written a little after its event has reached the room.
    EXPECT_TRUE(eventually([&] { return listed() == std::vector<int>{65, 71, 63}; })) << json(listed());
    EXPECT_FALSE(events_of(90).empty()) << "the chat's change reaches the room";
    // The trace line follows the memory write-back.
    ASSERT_TRUE(wait_log("[ai] req_id=" + req_id + " chat_id=" + chat_id + " provide=m end_state=done duration_ms="))
        << log();
    // What the data directory keeps, read once the program has ended.
    proc->signal(SIGTERM);
    // The program has to be gone before the file is read, so that everything it still had to write
    // at shutdown is there.
    ASSERT_TRUE(proc->wait(10s)) << proc->output();
    // Rows written in the same millisecond share a timestamp; the rowid then keeps them in the
    // order of their insertion.
    EXPECT_EQ(db("SELECT group_concat(type) FROM (SELECT type FROM ai_chat_item ORDER BY timestamp, rowid)"),
              "65,71,63");
    EXPECT_EQ(db("SELECT title FROM ai_chat WHERE id = '" + chat_id + "'"), "问候");
    const json memory = json::parse(db("SELECT messages FROM ai_chat_memory WHERE id = '" + chat_id + "'"));
    ASSERT_EQ(memory["turns"].size(), 1u) << memory;
    // The turn in memory is tied to the stored user message by its id, the link from the memory
    // back to the chat's rows.
    EXPECT_EQ(memory["turns"][0]["itemId"], user_item) << memory;
    const auto text = memory.dump();
    EXPECT_NE(text.find("hi"), std::string::npos);
    EXPECT_NE(text.find("Hello"), std::string::npos);
}

// The texts of the user messages of one model request, joined.
std::string request_texts(const ModelPeer::Request& r) {
    std::string out;
    // Parsing without exceptions: a body that is not JSON gives a discarded value and the function
    // returns an empty text, so the caller's comparison fails with a message instead of a throw.
    auto body = json::parse(r.body, nullptr, false);
    if (body.is_discarded()) return out;
    for (const auto& m : body["messages"]) {
        if (m["role"] != "user") continue;
        // A message's content is either a plain string or a list of parts. Both forms are
        // gathered, and parts without a text, such as images, are passed over.
        if (m["content"].is_string()) out += m["content"].get<std::string>() + "\n";
        if (m["content"].is_array())
            for (const auto& part : m["content"])
                if (part.contains("text")) out += part["text"].get<std::string>() + "\n";
    }
    return out;
}

// The list is written to the data directory by the test itself, while the program runs and before
// the message goes out. The program must therefore read the file when it builds a request and not
// just at its start.
TEST_F(AgentProcess, TheChatsMaterialListReachesEveryModelRequestOfTheChat) {
    ASSERT_NO_FATAL_FAILURE(start());
    const fs::path store = data / "derived";
    // The two entries differ in what shapes their line: the first has no question, the second has
    // one, which must be shown in front of the source path. Their kinds lead to the two different
    // labels.
    const json list = json::array({
        {{"lines", 12}, {"gist", "季度报告"}, {"source", "/docs/report.docx"}, {"created_ms", 1}, {"kind", "Docx"},
         {"derived_path", (store / "aa/content.md").string()}, {"question", nullptr}},
        {{"lines", 3}, {"gist", "a cat"}, {"source", "/pics/cat.png"}, {"created_ms", 2}, {"kind", "Image"},
         {"derived_path", (store / "bb/0123456789ab.md").string()}, {"question", "what is it"}},
    });
    fs::create_directories(store / "_materials");
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before the message is sent.
    std::ofstream(store / "_materials" / (chat_id + ".json")) << list.dump(2);
    send(60, chat_message("hi"));
    ASSERT_TRUE(wait_event(63)) << log();
    auto requests = main_requests();
    ASSERT_FALSE(requests.empty());
    // The whole block is spelled out, since it is instruction text for the model. Each entry shows
    // label, source, derived path, number of lines and gist; the creation time is not part of it.
    const std::string block =
        "[材料清单]\n本对话已读取并保存为全文的材料, 折叠后仍可按路径取回; 需要内容时用 file_read 按 offset/limit 翻页, "
        "找内容用 code_search 或 code_semantic (root=" +
        store.string() +
        "); 图片识别结果按提示词分别保存, 已有能用的就直接读, 不要重复识别:\n"
        "1. [Word 文本] /docs/report.docx → " +
        (store / "aa/content.md").string() + " (12 行) 季度报告\n2. [图片识别] 「what is it」 /pics/cat.png → " +
        (store / "bb/0123456789ab.md").string() + " (3 行) a cat\n";
    for (const auto& r : requests) EXPECT_NE(request_texts(r).find(block), std::string::npos) << request_texts(r);

    // An empty list, then none: no block.
    for (bool remove : {false, true}) {
        if (remove) fs::remove(store / "_materials" / (chat_id + ".json"));
        else std::ofstream(store / "_materials" / (chat_id + ".json")) << "[]";
        // Counted before sending, so the wait below ends with a request made for this message and
        // not with one of an earlier round.
        const auto before = main_requests().size();
        keyed({streamed_answer({"again"})});
        send(60, chat_message("again"));
        ASSERT_TRUE(eventually([&] { return main_requests().size() > before; }, 15s)) << log();
        // Done events add up over the test: the first round gave one, the round with the empty
        // list makes it two, the round without a file three.
        ASSERT_TRUE(wait_event(63, remove ? 3 : 2)) << log();
        EXPECT_EQ(request_texts(main_requests().back()).find("[材料清单]"), std::string::npos);
    }
}

// Three rounds, with a restart before the last. The second request shows that the memory is used
// within one process, the third that it was saved and loaded again.
TEST_F(AgentProcess, MemoryCarriesTheConversationIntoTheNextRoundsAndAcrossARestart) {
    ASSERT_NO_FATAL_FAILURE(start());
    send(60, chat_message("hi"));
    ASSERT_TRUE(wait_event(63)) << log();
    // The fixture's first answer is used up by round one, so each further round gets its own text.
    // The texts differ, so a request shows which earlier answers it carries.
    keyed({streamed_answer({"second answer"})});
    send(60, chat_message("again"));
    ASSERT_TRUE(wait_event(63, 2)) << log();
    auto mains = main_requests();
    ASSERT_EQ(mains.size(), 2u);
    const auto& second = mains[1].body;
    // The quotes are part of the search, so a match needs a whole string "hi" and not the two
    // letters inside some other word of the prompt.
    auto hi = second.find("\"hi\"");
    auto hello = second.find("Hello");
    auto again = second.find("again");
    ASSERT_NE(hi, std::string::npos) << second;
    ASSERT_NE(hello, std::string::npos) << second;
    // Older turns must stand before the new message; a request with the same texts in another
    // order would give the model a different conversation.
    EXPECT_LT(hi, again);
    EXPECT_LT(hello, again);

    proc->signal(SIGTERM);
    ASSERT_TRUE(proc->wait(10s)) << proc->output();
    // The old client is dropped because its connection ended with the first process. The new one
    // starts with no events, so the next wait_event(63) counts from one again.
    client.reset();
    proc = &launch();
    ASSERT_TRUE(ready(*proc)) << proc->output();
    client = std::make_unique<NodeClient>(18790);
    ASSERT_TRUE(client->wait([](const json& l) { return l.contains("connected"); }));
    // Joins the chat's room. Without it the new socket would not get the events of the third
    // round.
    send(64, {{"aiChatId", chat_id}});
    keyed({streamed_answer({"third"})});
    send(60, chat_message("third message"));
    ASSERT_TRUE(wait_event(63)) << log();
    // The model peer lives in the test and outlasts the restart, so its list goes on: two requests
    // from before and one from after.
    mains = main_requests();
    ASSERT_EQ(mains.size(), 3u);
    const auto& third = mains[2].body;
    EXPECT_NE(third.find("\"hi\""), std::string::npos) << third;
    EXPECT_NE(third.find("Hello"), std::string::npos) << third;
    EXPECT_NE(third.find("second answer"), std::string::npos) << third;
}

TEST_F(AgentProcess, AProviderThatCannotStopThinkingIsWarnedOfOnceNotOnEveryRequest) {
    ASSERT_NO_FATAL_FAILURE(start());
    send(60, chat_message("hi"));
    ASSERT_TRUE(wait_event(63)) << log();
    keyed({streamed_answer({"second answer"})});
    send(60, chat_message("again"));
    ASSERT_TRUE(wait_event(63, 2)) << log();
    // Two rounds, each with a router and a main request of the same provider.
    EXPECT_EQ(log_count("该模型仍会思考"), 1u) << log();
}

TEST_F(AgentProcess, ACancelIsServedAtOnceAndTheRoundClosesCancelledWithItsPartInMemory) {
    Transcript slow = streamed_answer({"part one ", "never"});
    // The second piece is held back for five seconds. The cancel below must be answered within
    // three, so it cannot pass by waiting for the stream to go on.
    slow.pieces[1].delay_ms = 5000;
    ASSERT_NO_FATAL_FAILURE(start());
    keyed({slow});
    send(60, chat_message("slow please"));
    // The first piece has arrived, so there is a part to be kept and the round is certainly
    // running when the cancel is sent.
    ASSERT_TRUE(wait_event(66)) << log();
    const std::string req_id = row_of(events_of(60).at(0))["context"]["reqId"];
    send(61, {{"reqId", req_id}});
    ASSERT_TRUE(wait_event(61, 1, 3s)) << "the cancel waited for the round";
    ASSERT_TRUE(wait_event(63)) << log();
    // Walks the events in arrival order: once the cancel has been announced, no more text of the
    // answer may follow it in the room.
    bool after_cancel = false;
    for (const auto& e : events()) {
        if (e["type"] == 61) after_cancel = true;
        if (after_cancel) EXPECT_NE(e["type"], 66) << "a delta after the cancel";
    }
    EXPECT_TRUE(wait_log("[ai] req_id=" + req_id + " chat_id=" + chat_id + " provide=m end_state=cancelled"))
        << log();
    // A second cancel of the closed request is a silent success.
    send(61, {{"reqId", req_id}});
    // A pause and then a count: the closed request must not announce a second cancel, and an
    // absence can only be seen after giving it time to show up.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(events_of(61).size(), 1u);
    proc->signal(SIGTERM);
    ASSERT_TRUE(proc->wait(10s)) << proc->output();
    // The cancelled turn still counts as conversation. The next round can refer to what the user
    // has already seen of the answer.
    EXPECT_NE(db("SELECT messages FROM ai_chat_memory WHERE id = '" + chat_id + "'").find("part one"),
              std::string::npos)
        << "the partial run is kept in memory";
}

TEST_F(AgentProcess, OneRoundPerChatASecondMessageIsRefusedToTheRoom) {
    Transcript slow = streamed_answer({"a", "b"});
    // The pause before the second piece keeps the first round open for another 1.5 seconds, during
    // which the second message arrives.
    slow.pieces[1].delay_ms = 1500;
    ASSERT_NO_FATAL_FAILURE(start());
    keyed({slow});
    send(60, chat_message("first"));
    ASSERT_TRUE(wait_event(66)) << log();
    send(60, chat_message("second"));
    ASSERT_TRUE(wait_event(64)) << log();
    // The refusal has a request id of its own and names the chat, and the first round goes on to
    // its normal end below.
    const auto refused = row_of(events_of(64).at(0))["context"];
    EXPECT_EQ(refused["error"], "chat is running, message rejected: chat_id=" + chat_id);
    EXPECT_TRUE(refused["reqId"].is_string());
    ASSERT_TRUE(wait_event(63)) << log();
    // One opening event for two messages: the refused one was turned away before a round was
    // opened for it.
    EXPECT_EQ(events_of(60).size(), 1u);
    EXPECT_TRUE(wait_log("chat is running, message rejected: chat_id=" + chat_id));
    EXPECT_EQ(db("SELECT count(*) FROM ai_chat_item WHERE type = 64"), "0") << "the refusal is not stored";
}

// A main answer that stops for its length: the stream runner marks the round
// for an automatic "continue".
Transcript cut_answer(const std::string& text) {
    // A model stream in three pieces: one chunk of text, an empty chunk whose finish reason is
    // "length", and the end mark of the stream. The finish reason is what sets it apart from a
    // complete answer.
    Transcript t;
    t.headers.emplace_back("content-type", "text/event-stream");
    t.pieces.push_back({completion_chunk({{"content", text}}), 0});
    t.pieces.push_back({completion_chunk(json::object(), "length"), 0});
    t.pieces.push_back({"data: [DONE]\n\n", 0});
    return t;
}

TEST_F(AgentProcess, AnAnswerCutForLengthContinuesAtMostThreeTimes) {
    ASSERT_NO_FATAL_FAILURE(start());
    keyed({cut_answer("one")});
    send(60, chat_message("long job"));
    // Four closed rounds: the one the user started and three automatic ones. The longer limit
    // allows for all of them in a row.
    ASSERT_TRUE(wait_event(63, 4, 30s)) << log();
    // Time for a fifth round to show up if the cap did not hold; the counts that follow would then
    // be five.
    std::this_thread::sleep_for(500ms);
    auto users = events_of(65);
    ASSERT_EQ(users.size(), 4u) << log();
    EXPECT_EQ(row_of(users[0])["context"]["origin"], 0);
    // The first message has origin 0 because the user wrote it. The three others are made by the
    // program, with origin 6 and the fixed text, so the history can tell them apart from something
    // the user typed.
    for (std::size_t i = 1; i < 4; ++i) {
        EXPECT_EQ(row_of(users[i])["context"]["origin"], 6);
        EXPECT_EQ(row_of(users[i])["context"]["message"], "continue");
    }
    EXPECT_EQ(events_of(63).size(), 4u);
    EXPECT_TRUE(wait_log("[ai] 自动继续已达上限, 不再继续 chat_id=" + chat_id)) << log();
}

TEST_F(AgentProcess, AQuestionIsAnsweredOnceIntoARoundOfOriginOneAndASkipNeedsNoIdleChat) {
    // One question with two options. The answer names options by id, while the text the model
    // reads uses their labels, so both are needed here.
    const json questions = {{"questions",
                             json::array({{{"id", "q1"},
                                           {"prompt", "用哪个环境"},
                                           {"options", json::array({{{"id", "a"}, {"label", "测试"}},
                                                                    {{"id", "b"}, {"label", "生产"}}})}}})}};
    ASSERT_NO_FATAL_FAILURE(start());
    // Two answers are scripted but the first round uses one: it ends with the question. The second
    // is taken by the round that the user's answer opens.
    keyed({tool_call_answer("ask_user", questions), streamed_answer({"好的"})});
    send(60, chat_message("deploy it"));
    ASSERT_TRUE(wait_event(63)) << log();
    ASSERT_TRUE(wait_event(77)) << log();
    EXPECT_EQ(main_requests().size(), 1u) << "the round ends with the question";
    const json question = row_of(events_of(77).at(0));
    // The id comes from the event and not from the script. The program names calls by its own ids,
    // and an answer has to use those.
    const std::string call_id = question["context"]["callId"];
    EXPECT_TRUE(eventually([&] { return db("SELECT count(*) FROM ai_chat_item WHERE type = 77") == "1"; }));

    json answer = {{"aiChatId", chat_id}, {"aiProvideId", provide}, {"callId", call_id}, {"skipped", false},
                   {"answers", json::array({{{"questionId", "q1"}, {"optionIds", json::array({"a"})}}})}};
    // A copy of the good answer with an unknown mode goes first. It must be refused without
    // settling the question, or the good answer after it would find nothing to answer.
    json bad_mode = answer;
    bad_mode["confirmMode"] = 5;
    send(67, bad_mode);
    EXPECT_TRUE(wait_log("[ai] dispatch_msg error=unknown confirm mode: 5")) << log();
    send(67, answer);
    ASSERT_TRUE(wait_event(82)) << log();
    EXPECT_EQ(row_of(events_of(82).at(0))["context"]["state"], "answered");
    ASSERT_TRUE(wait_event(63, 2)) << log();
    const auto users = events_of(65);
    ASSERT_EQ(users.size(), 2u);
    EXPECT_EQ(row_of(users[1])["context"]["origin"], 1);
    // The expected message is made by the program's own renderer from the same questions and the
    // chosen id. The next line then fixes part of the wording, so a changed renderer cannot
    // satisfy both sides unnoticed.
    EXPECT_EQ(row_of(users[1])["context"]["message"], ToolAskUser::render_answer(velmora::json::Value(question["context"]["questions"]), {{"q1", {"a"}, std::nullopt}}));
    EXPECT_NE(row_of(users[1])["context"]["message"].get<std::string>().find("用哪个环境：测试"), std::string::npos);
    // The same answer again. The question is already settled, so it is refused in the log and the
    // number of opened rounds stays at two.
    send(67, answer);
    EXPECT_TRUE(wait_log("question already settled: call_id=" + call_id + " state=answered")) << log();
    EXPECT_EQ(events_of(60).size(), 2u) << "the second answer starts no round";

    // A second question, skipped: no round starts.
    keyed({tool_call_answer("ask_user", questions, "call_2")});
    send(60, chat_message("ask again"));
    ASSERT_TRUE(wait_event(77, 2)) << log();
    ASSERT_TRUE(wait_event(63, 3)) << log();
    const std::string second = row_of(events_of(77).at(1))["context"]["callId"];
    // The answers are left in on purpose of the flag alone: with `skipped` true the state must
    // become "skipped" although an option is chosen.
    json skip = answer;
    skip["callId"] = second;
    skip["skipped"] = true;
    skip["confirmMode"] = 7;  // not read for a skip
    send(67, skip);
    ASSERT_TRUE(wait_event(82, 2)) << log();
    EXPECT_EQ(row_of(events_of(82).at(1))["context"]["state"], "skipped");
    std::this_thread::sleep_for(300ms);
    // The three openings are "deploy it", the round from the answer, and "ask again". A skip tells
    // the model nothing, so it adds none.
    EXPECT_EQ(events_of(60).size(), 3u);
}

TEST_F(AgentProcess, AConfirmModeSwitchReachesTheChatsRunningRequestOnly) {
    Transcript slow = streamed_answer({"a", "b"});
    // Keeps the request running long enough for both switches to reach it before the second piece.
    slow.pieces[1].delay_ms = 1500;
    ASSERT_NO_FATAL_FAILURE(start());
    send(66, {{"aiChatId", chat_id}, {"confirmMode", 1}});  // nothing runs: nothing to log
    keyed({slow});
    send(60, chat_message("work"));
    ASSERT_TRUE(wait_event(66)) << log();
    const std::string req_id = row_of(events_of(60).at(0))["context"]["reqId"];
    send(66, {{"aiChatId", chat_id}, {"confirmMode", 2}});
    send(66, {{"aiChatId", chat_id}, {"confirmMode", 2}});  // already in force: no second line
    ASSERT_TRUE(wait_event(63)) << log();
    // The line lists the requests the switch reached. It must hold exactly the running one, with
    // the mode by name.
    EXPECT_EQ(log_count("[ai] 运行中切换审批档位 chat_id=" + chat_id + " mode=Silent req_ids=[\"" + req_id + "\"]"), 1u)
        << log();
    // Three switches were sent and one line is expected in total, which also rules out a line for
    // the switch sent while nothing ran.
    EXPECT_EQ(log_count("[ai] 运行中切换审批档位"), 1u);
}

// A 1x1 PNG.
constexpr const char* kPixel =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

// The same message is sent twice, first to a model without vision and then to one that can see.
// The files are stored either way; what differs is whether the request also carries the image
// data.
TEST_F(AgentProcess, AttachedImagesAreStoredListedForTheModelAndInlinedOnlyForAVisionModel) {
    ASSERT_NO_FATAL_FAILURE(start());
    // Three attachments with the same picture and different media types. The type is compared as
    // written: "image/JPEG" is dropped, while "image/jpg" is taken and stored as .jpg, so two
    // files remain.
    json msg = chat_message("看图");
    msg["images"] = json::array({{{"data", kPixel}, {"mediaType", "image/png"}},
                                 {{"data", kPixel}, {"mediaType", "image/JPEG"}},  // not accepted
                                 {{"data", kPixel}, {"mediaType", "image/jpg"}}});
    send(60, msg);
    ASSERT_TRUE(wait_event(63)) << log();
    auto body = main_requests().at(0).body;
    EXPECT_NE(body.find("[Attached Images]"), std::string::npos) << body;
    EXPECT_NE(body.find("用户随本条消息上传了 2 张图片，已保存为本地文件。需要了解图片内容时，用 image_read 工具按路径读取："),
              std::string::npos)
        << body;
    // The text names the files and the tool that reads them, and no image part may go along, since
    // this provider has no vision flag.
    EXPECT_EQ(body.find("image_url"), std::string::npos) << "a model without vision sees no image";
    std::vector<fs::path> stored;
    for (const auto& e : fs::directory_iterator(data / "chat" / chat_id / "images")) stored.push_back(e.path());
    // Directory order is unspecified, so the paths are sorted, and the extensions are compared as
    // a set.
    std::sort(stored.begin(), stored.end());
    ASSERT_EQ(stored.size(), 2u);
    std::set<std::string> exts;
    for (const auto& p : stored) exts.insert(p.extension().string());
    EXPECT_EQ(exts, (std::set<std::string>{".jpg", ".png"}));
    EXPECT_TRUE(wait_log("[ai] 丢弃不支持的图片类型 media_type=image/JPEG")) << log();

    // The same row able to see: the first images go inline and are marked.
    json row{{"provider", 0}, {"url", peer.url()}, {"model", "m"}, {"key", "sk-1"}, {"max_token", 100000},
             {"vision", true}};
    auto made = json::parse(http_call(verb::post, "/ai_provide/insert", row.dump()).body);
    ASSERT_EQ(made["code"], 200) << made;
    // Only the provider changes; the images, including the one that is dropped, stay as they were.
    msg["aiProvideId"] = made["data"]["id"];
    // Inlining reads the vision settings; in local mode they need no account service.
    auto local = http_call(verb::post, "/config/save_role_model", json{{"role", 0}, {"useCloud", false}}.dump());
    ASSERT_NE(local.body.find("\"code\":200"), std::string::npos) << local.body;
    send(60, msg);
    ASSERT_TRUE(wait_event(63, 2)) << log();
    // Each of the two rounds made one main request, so index 1 is the one to the vision model.
    body = main_requests().at(1).body;
    EXPECT_NE(body.find("其中前 2 张已直接附在本条消息中"), std::string::npos) << body;
    EXPECT_NE(body.find(" (已附在消息中)"), std::string::npos) << body;
    // The data URL must hold the picture byte for byte as it was sent, with the media type of its
    // attachment.
    EXPECT_NE(body.find(std::string("data:image/png;base64,") + kPixel), std::string::npos) << body;
    EXPECT_TRUE(wait_log("[ai] 图片内联给视觉模型 path=")) << log();
}

// Four rounds with the same call and different answers: allow, reject, allow and remember, and one
// that needs no answer. The rows counted at the end show which of them took effect.
TEST_F(AgentProcess, AToolCallWaitsForTheUsersAnswerThroughTheGate) {
    const json insert = {{"entity", "snippet"}, {"op", "insert"},
                         {"row", {{"name", "list"}, {"command", "ls -la"}, {"sort", 0}}}};
    ASSERT_NO_FATAL_FAILURE(start());
    // The conflict question of the n-th call, once it is asked.
    auto asked = [&](std::size_t n) -> json {
        // Gives null when the question does not come in time, so the caller's assertion can print
        // the log instead of reading an event that is not there. n counts from 1.
        if (!wait_event(62, n)) return nullptr;
        return row_of(events_of(62).at(n - 1));
    };
    auto answer_of = [&](std::size_t n) { return row_of(events_of(73).at(n - 1))["context"]; };

    // Allow: the row is written, the change announced, the model gets the result.
    keyed({tool_call_answer("entity_call", insert), streamed_answer({"inserted"})});
    send(60, chat_message("add a snippet"));
    json first = asked(1);
    ASSERT_FALSE(first.is_null()) << log();
    ASSERT_TRUE(wait_event(68)) << log();
    EXPECT_EQ(first["context"]["autoAllowed"], false);
    // The code is the user's choice: 1 allows this call, 2 rejects it, 3 allows it and remembers
    // the decision. The call id ties it to the one waiting question.
    send(62, {{"code", 1}, {"callId", first["context"]["callId"]}});
    ASSERT_TRUE(wait_event(63)) << log();
    ASSERT_TRUE(wait_event(73)) << log();
    EXPECT_EQ(answer_of(1)["code"], 1);
    EXPECT_TRUE(client->wait([](const json& l) {
        return l.contains("msg") && l["msg"]["type"] == 105 && l["msg"]["session_id"] == "16";
    })) << "the snippet list is told to reload";
    bool finished = false;
    // A call may report several times, so it is enough that one of its events has status 2, the
    // finished state.
    for (const auto& e : events_of(69)) finished = finished || row_of(e)["context"]["status"] == 2;
    EXPECT_TRUE(finished);
    auto mains = main_requests();
    // A round with a tool call costs two main requests, the one that brought the call and the one
    // that carries its result. After the second round there are four.
    ASSERT_EQ(mains.size(), 2u);
    EXPECT_NE(mains[1].body.find("tool"), std::string::npos);
    EXPECT_EQ(mains[1].body.find("tool denied"), std::string::npos) << mains[1].body;
    // The question and its answer are kept in the history, under the call's card.
    const std::string card = row_of(events_of(68).at(0))["id"];
    // The question hangs under the card of its call and has an id of its own. With the card's id
    // it would take the card's place in the history.
    EXPECT_EQ(row_of(events_of(62).at(0))["pid"], card);
    EXPECT_NE(row_of(events_of(62).at(0))["id"], card);
    // Each stored type is joined with 1 or 0 for "its parent is the card". The expected text thus
    // says in one comparison that both rows exist once and that both belong to this call.
    EXPECT_TRUE(eventually([&] {
        return RawDb(DataConnFactory::db_file(data))
                   .one("SELECT group_concat(type || ':' || (pid = '" + card + "'), ',') FROM "
                        "(SELECT type, pid FROM ai_chat_item WHERE type IN (62, 73) ORDER BY type)") == "62:1,73:1";
    })) << RawDb(DataConnFactory::db_file(data)).one("SELECT group_concat(type || ':' || ifnull(pid, '-')) FROM ai_chat_item");

    // Reject: nothing is written, the model reads the refusal.
    keyed({tool_call_answer("entity_call", insert), streamed_answer({"ok"})});
    send(60, chat_message("add another"));
    json second = asked(2);
    ASSERT_FALSE(second.is_null()) << log();
    send(62, {{"code", 2}, {"callId", second["context"]["callId"]}});
    ASSERT_TRUE(wait_event(63, 2)) << log();
    ASSERT_TRUE(wait_event(73, 2)) << log();
    EXPECT_EQ(answer_of(2)["code"], 2);
    mains = main_requests();
    ASSERT_EQ(mains.size(), 4u);
    // The refusal is handed to the model as the result of its call, so the round goes on to an
    // answer and does not end as an error.
    EXPECT_NE(mains[3].body.find("tool denied: user rejected this operation"), std::string::npos) << mains[3].body;

    // AllowRemember: stored, and the same call of the next round is not asked.
    keyed({tool_call_answer("entity_call", insert), streamed_answer({"ok"})});
    send(60, chat_message("and remember"));
    json third = asked(3);
    ASSERT_FALSE(third.is_null()) << log();
    send(62, {{"code", 3}, {"callId", third["context"]["callId"]}});
    ASSERT_TRUE(wait_event(63, 3)) << log();
    // The call is repeated word for word, because a remembered decision is tested against a later
    // call like it.
    keyed({tool_call_answer("entity_call", insert), streamed_answer({"ok"})});
    send(60, chat_message("once more"));
    ASSERT_TRUE(wait_event(63, 4)) << log();
    // Questions 1 to 3 were put to the user and sit at indexes 0 to 2. Whatever follows comes from
    // the fourth round and has to be marked as allowed by the gate itself.
    for (std::size_t i = 3; i < events_of(62).size(); ++i) {
        EXPECT_EQ(row_of(events_of(62)[i])["context"]["autoAllowed"], true) << "the remembered call is not asked";
    }

    proc->signal(SIGTERM);
    ASSERT_TRUE(proc->wait(10s)) << proc->output();
    // Four calls were made and one was rejected, which leaves three rows. The remembered decision
    // is one row in command_allow, and the fourth round adds no second one.
    EXPECT_EQ(db("SELECT count(*) FROM snippet WHERE command = 'ls -la'"), "3") << "allowed, remembered, auto-allowed";
    EXPECT_EQ(db("SELECT count(*) FROM command_allow"), "1");
}

TEST_F(AgentProcess, AnExitDuringARoundCancelsItWritesItsMemoryAndEnds) {
    Transcript slow = streamed_answer({"half way ", "never"});
    // Twenty seconds is twice the time the program gets to exit, so it can end in time only by
    // cancelling the round.
    slow.pieces[1].delay_ms = 20000;
    ASSERT_NO_FATAL_FAILURE(start());
    keyed({slow});
    send(60, chat_message("long"));
    ASSERT_TRUE(wait_event(66)) << log();
    proc->signal(SIGTERM);
    ASSERT_TRUE(proc->wait(10s)) << proc->output();
    // The log shows the order of the shutdown: the open conversation is counted and cancelled, its
    // data is waited for, and then the closing line is written. The partial text in the memory
    // proves the wait.
    EXPECT_NE(log().find("[ai] 退出前取消 1 个进行中的对话并等待数据保存."), std::string::npos) << log();
    EXPECT_NE(log().find("[ai] 对话收尾完成."), std::string::npos) << log();
    EXPECT_NE(log().find("end_state=cancelled"), std::string::npos) << log();
    EXPECT_NE(db("SELECT messages FROM ai_chat_memory WHERE id = '" + chat_id + "'").find("half way"),
              std::string::npos);
    // The client may still be reading what the program sent just before it ended.
    EXPECT_TRUE(wait_event(61, 1, 5s)) << "the room heard the cancel";
}

// The model reads a file and edits it in one round: the edit waits for the
// user's answer through the room, lands on disk and in the change rows; a
// refused edit writes nothing and the model reads the refusal.
TEST_F(AgentProcess, TheModelReadsAndEditsALocalFileThroughTheGate) {
    const fs::path work = root / "work";
    fs::create_directories(work);
    const std::string file = (work / "notes.txt").string();
    // The file has CRLF line ends, while the edit below is written with plain LF as a model would
    // write it. The match has to bridge that, and the file must keep its own line ends.
    std::ofstream(file, std::ios::binary) << "alpha\r\nbeta\r\n";
    const json edit = {{"path", file}, {"old_string", "beta\n"}, {"new_string", "gamma\n"}};
    ASSERT_NO_FATAL_FAILURE(start());
    keyed({tool_call_answer("file_read", {{"path", file}}), tool_call_answer("search_replace", edit, "call_2"),
           streamed_answer({"done"})});
    send(60, chat_message("fix the notes"));
    ASSERT_TRUE(wait_event(62)) << log();
    const json question = row_of(events_of(62).at(0))["context"];
    // The question tells the user where the edit falls: "beta" is on the second line of the file.
    EXPECT_EQ(question["args"]["edits"][0]["start_line"], 2) << question.dump();
    send(62, {{"code", 1}, {"callId", question["callId"]}});
    ASSERT_TRUE(wait_event(63)) << log();
    auto mains = main_requests();
    // One request brings the read, one the edit and one the closing answer, so request 1 carries
    // the file's text and request 2 the outcome of the edit.
    ASSERT_EQ(mains.size(), 3u);
    EXPECT_NE(mains[1].body.find(file + " (lines 1-2 of 2) ====="), std::string::npos) << mains[1].body;
    // The arrow between line number and text may stand in the JSON body as itself or as an escape.
    // Both are the same text to the model.
    EXPECT_TRUE(mains[1].body.find("2\u2192beta") != std::string::npos ||
                mains[1].body.find("2\\u2192beta") != std::string::npos)
        << mains[1].body;
    EXPECT_NE(mains[2].body.find("replaced 1 occurrence(s) in " + file), std::string::npos) << mains[2].body;
    std::ifstream in(file, std::ios::binary);
    // Read in binary mode so that the line ends are compared as they are on disk.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "alpha\r\ngamma\r\n");
    // The change row must keep the text from before the edit, CRLF included. SQLite's char(13, 10)
    // builds the line ends, which could not be typed into the SQL literal legibly.
    EXPECT_TRUE(eventually([&] {
        return db("SELECT count(*) FROM ai_file_change WHERE path = '" + file + "' AND chat_id = '" + chat_id +
                  "' AND before_text = 'alpha' || char(13, 10) || 'beta' || char(13, 10)") == "1";
    })) << log();

    // This edit would match, so the unchanged file afterwards is due to the rejection and not to a
    // search that found nothing.
    keyed({tool_call_answer("search_replace", {{"path", file}, {"old_string", "gamma"}, {"new_string", "delta"}}),
           streamed_answer({"ok"})});
    send(60, chat_message("once more"));
    ASSERT_TRUE(wait_event(62, 2)) << log();
    send(62, {{"code", 2}, {"callId", row_of(events_of(62).at(1))["context"]["callId"]}});
    ASSERT_TRUE(wait_event(63, 2)) << log();
    mains = main_requests();
    ASSERT_EQ(mains.size(), 5u);
    EXPECT_NE(mains[4].body.find("tool denied: user rejected this operation"), std::string::npos) << mains[4].body;
    std::ifstream again(file, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(again), {}), "alpha\r\ngamma\r\n");
    // Still the one row of the first edit: a refused edit leaves no change record behind.
    EXPECT_EQ(db("SELECT count(*) FROM ai_file_change"), "1");
}

// The web tools in chat turns: the account stand-in's search relay, and TLS
// pages in the namespaces of tests/peers/netns_run.sh.
class WebChat : public AgentProcess {
protected:
    static constexpr const char* kSearchPath = "/api/webSearchApi/search";
    void SetUp() override {
        AgentProcess::SetUp();
        // A skip in the base SetUp returns only from that function. Without this check the derived
        // SetUp would go on to use a fixture that was not prepared.
        if (IsSkipped()) return;
        ASSERT_TRUE(account.started()) << "the account-service stand-in did not start";
        // Set before start() is called by the test, because the program gets the address at
        // launch.
        account_service = account.base();
    }
    // Needs the running program, since the login goes through its own route; call it after
    // start().
    void sign_in() {
        account.account("web@example.com", "pw");
        auto reply = http_call(verb::post, "/account/client_login", R"({"email":"web@example.com","password":"pw"})");
        ASSERT_NE(reply.body.find("\"code\":200"), std::string::npos) << reply.body;
    }
    // Questions the user was really asked (not the auto-allowed reports).
    std::vector<json> questions() {
        std::vector<json> out;
        // The gate reports the calls it let through by itself with the same event type, so the
        // flag decides which of them are real questions.
        for (auto& e : events_of(62))
            if (row_of(e)["context"]["autoAllowed"] == false) out.push_back(row_of(e)["context"]);
        return out;
    }
    // Waits for the n-th question and allows it.
    bool allow(std::size_t n) {
        // n counts from 1 over the whole test, so a second round's question is the 2nd even though
        // its round is new. False means that it did not come within 15 seconds.
        if (!eventually([&] { return questions().size() >= n; }, 15s)) return false;
        send(62, {{"code", 1}, {"callId", questions().at(n - 1)["callId"]}});
        return true;
    }
    // The call id the run gave the n-th tool call (its start event).
    std::string call_of(std::size_t n) {
        // The ids in the scripts are the model's; events use the id of the run. This is the way
        // from "n-th call" to the id that the done events carry.
        if (!wait_event(68, n)) return "";
        return row_of(events_of(68).at(n - 1))["context"]["callId"];
    }
    // Done events of tool calls with `call_id`, in order.
    std::vector<json> dones(const std::string& call_id) {
        // Returned as a list, because several tests have to show that a call is reported done once
        // and not twice.
        std::vector<json> out;
        for (auto& e : events_of(69))
            if (row_of(e)["context"]["callId"] == call_id) out.push_back(row_of(e)["context"]);
        return out;
    }
    AccountPeer account;
};

// One call with two searches. The question, the request to the relay, the done event and the
// model's text each show the cleaned queries.
TEST_F(WebChat, ASearchIsAskedOnceSentInOneRequestAndDoneWithItsSections) {
    ASSERT_NO_FATAL_FAILURE(start());
    ASSERT_NO_FATAL_FAILURE(sign_in());
    keyed({tool_call_answer("web_search", {{"queries", {" vlan ", "", "ospf"}}, {"max_results", 2}}, "s1"),
           streamed_answer({"ok"})});
    send(60, chat_message("search two things"));
    ASSERT_TRUE(allow(1)) << log();
    // The user is asked about the arguments as they will be used: "vlan" without its blanks, the
    // empty query gone, and the fields the model left out shown as null.
    EXPECT_EQ(questions().at(0)["args"], (json{{"query", nullptr}, {"queries", {"vlan", "ospf"}}, {"max_results", 2},
                                              {"__internal_call_id", nullptr}}));
    ASSERT_TRUE(wait_event(63)) << log();
    const auto sent = account.requests(kSearchPath);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["method"], "POST");
    // Both searches share one request, and the limit is passed on under the relay's own spelling.
    EXPECT_EQ(json::parse(sent[0]["body"].get<std::string>()), (json{{"queries", {"vlan", "ospf"}}, {"maxResults", 2}}));
    const std::string token = sent[0]["headers"].value("authorization", "");
    EXPECT_TRUE(token.starts_with("Bearer tk_")) << token;
    EXPECT_FALSE(sent[0]["headers"].value("x-client-version", "").empty());
    const std::string vlan = "1. vlan result https://example.org/1\n2. vlan result https://example.org/2\n";
    const std::string ospf = "1. ospf result https://example.org/1\n2. ospf result https://example.org/2\n";
    const auto done = dones(call_of(1));
    ASSERT_EQ(done.size(), 1u) << json(events_of(69)).dump();
    EXPECT_EQ(done[0]["result"], "===== vlan =====\n" + vlan + "\n===== ospf =====\n" + ospf + "\n");
    const auto mains = main_requests();
    ASSERT_EQ(mains.size(), 2u);
    // The body is compared as raw JSON text, in which a line break is a backslash and an n.
    EXPECT_NE(mains[1].body.find("===== ospf =====\\n1. ospf result"), std::string::npos) << mains[1].body;
    // "Bearer " has seven characters; what follows is the token itself, which must not be in the
    // log even without the word before it.
    EXPECT_EQ(log().find(token.substr(7)), std::string::npos) << "the bearer token is logged";
}

TEST_F(WebChat, ASearchWithoutSignInSendsNothingAndACancelledOneEndsAtOnce) {
    ASSERT_NO_FATAL_FAILURE(start());
    keyed({tool_call_answer("web_search", {{"query", "vlan"}}, "s1"), streamed_answer({"ok"})});
    send(60, chat_message("search"));
    ASSERT_TRUE(allow(1)) << log();
    ASSERT_TRUE(wait_event(63)) << log();
    EXPECT_NE(main_requests().at(1).body.find("not logged in, web search is unavailable"), std::string::npos);
    // The call was allowed and still nothing went out: without a sign-in the tool answers before
    // it contacts the relay.
    EXPECT_EQ(account.count(kSearchPath), 0u);

    // Held by the relay: the call's own cancel ends it with one done event.
    ASSERT_NO_FATAL_FAILURE(sign_in());
    // The relay now takes the request and keeps it open, so the search stays in flight until the
    // cancel ends it.
    account.fault(kSearchPath, {{"hold", true}});
    keyed({tool_call_answer("web_search", {{"query", "vlan"}}, "s2"), streamed_answer({"ok"})});
    send(60, chat_message("search again"));
    ASSERT_TRUE(allow(2)) << log();
    // The request must have arrived at the relay first; a cancel sent earlier would not show that
    // a running search can be ended.
    ASSERT_TRUE(eventually([&] { return account.count(kSearchPath) == 1; }, 15s));
    const auto started = events_of(68);
    ASSERT_FALSE(started.empty());
    // The latest start event belongs to this round's call. It holds the three ids that a cancel of
    // a single call has to give.
    const json call = row_of(started.back())["context"];
    send(63, {{"reqId", call["reqId"]}, {"runId", call["runId"]}, {"callId", call["callId"]}});
    ASSERT_TRUE(wait_event(63, 2)) << log();
    const auto done = dones(call["callId"]);
    // The cancelled call is reported once, and the model reads the same text as its result, so the
    // round closes normally.
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0]["result"], "exit_code=cancelled");
    EXPECT_NE(main_requests().at(3).body.find("exit_code=cancelled"), std::string::npos);
    // Lets go of the request the relay still holds.
    account.control("release", json::object());
}

class WebFetchChat : public WebChat {
protected:
    void SetUp() override {
        // Asked before the base SetUp, so nothing is started on a machine where the page peers
        // cannot run.
        if (auto why = WebPages::skip_reason()) GTEST_SKIP() << *why;
        WebChat::SetUp();
        if (IsSkipped()) return;
        pages = std::make_unique<WebPages>(root);
        ASSERT_TRUE(pages->ok()) << "the page peers did not start";
        // The page peers use a certificate authority of their own. The variable has to be in the
        // list before the launch, as the program gets its environment then.
        env_overrides.push_back("SSL_CERT_FILE=" + pages->ca_file());
    }
    // The model's view of the n-th tool result (the main request after it).
    std::string seen(std::size_t n) { return main_requests().at(2 * n - 1).body; }
    std::unique_ptr<WebPages> pages;
};

// Five rounds over the same pages. The hit counter of the peer and the number of questions
// together tell a cached read from a download.
TEST_F(WebFetchChat, APageIsAskedForOnceKeptForAnHourAndFetchedAgainOnRefresh) {
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string url = "http://pages.test:" + pages->port() + "/page";
    // One round: the model asks for the fetch with these arguments, then ends. The answers to
    // questions are left to the test, since some rounds must not ask.
    auto round = [&](const json& args, const std::string& id) {
        keyed({tool_call_answer("web_fetch", args, id), streamed_answer({"ok"})});
        send(60, chat_message("read " + id));
    };
    round({{"url", url}}, "f1");
    ASSERT_TRUE(allow(1)) << log();
    ASSERT_TRUE(wait_event(63, 1)) << log();
    EXPECT_NE(seen(1).find("===== " + url + " ====="), std::string::npos) << "the title shows the text as sent";
    EXPECT_NE(seen(1).find("[全文已保存 · 网页快照]"), std::string::npos) << seen(1);
    EXPECT_NE(seen(1).find("# Fetch & Test\\nFirst para\\nSecondAB"), std::string::npos) << seen(1);
    EXPECT_EQ(pages->hit_count("/page"), 1);
    ASSERT_EQ(dones(call_of(1)).size(), 1u);

    // Within the hour: no question, no download.
    round({{"url", url}, {"offset", 2}, {"limit", 1}}, "f2");
    ASSERT_TRUE(wait_event(63, 2)) << log();
    // Neither number has moved since the first round, so the second was served from the saved
    // text. Its offset 2 and limit 1 give the second of three lines.
    EXPECT_EQ(questions().size(), 1u);
    EXPECT_EQ(pages->hit_count("/page"), 1);
    EXPECT_NE(seen(2).find(" | 命中缓存"), std::string::npos) << seen(2);
    EXPECT_NE(seen(2).find("[web_fetch] showing lines 2-2 of 3\\n2\u2192First para\\n"), std::string::npos) << seen(2);

    // Refresh asks and downloads; raw is a snapshot of its own.
    round({{"url", url}, {"refresh", true}}, "f3");
    ASSERT_TRUE(allow(2)) << log();
    ASSERT_TRUE(wait_event(63, 3)) << log();
    // The refresh is a real download and asks again, although the snapshot is still fresh.
    EXPECT_EQ(pages->hit_count("/page"), 2);
    round({{"url", url}, {"raw", true}}, "f4");
    ASSERT_TRUE(allow(3)) << log();
    ASSERT_TRUE(wait_event(63, 4)) << log();
    // No refresh was asked for this time. The raw form was downloaded because the saved snapshot
    // holds the converted text, in which the script is missing.
    EXPECT_EQ(pages->hit_count("/page"), 3);
    EXPECT_NE(seen(4).find("<script>var hidden = 1;</script>"), std::string::npos) << seen(4);

    // A batch with a refused scheme: one question, the good page fetched.
    round({{"urls", {pages->url("/lines/3"), "ftp://pages.test/f", pages->url("/status/404")}}}, "f5");
    ASSERT_TRUE(allow(4)) << log();
    ASSERT_TRUE(wait_event(63, 5)) << log();
    // The batch of three URLs added one question. Its refused scheme and its 404 are reported in
    // their own places, and the third page is still delivered.
    EXPECT_EQ(questions().size(), 4u);
    EXPECT_NE(seen(5).find("<error> only https urls are allowed: ftp://pages.test/f"), std::string::npos) << seen(5);
    EXPECT_NE(seen(5).find("<error> http status 404"), std::string::npos) << seen(5);
    EXPECT_NE(seen(5).find("line 3"), std::string::npos) << seen(5);
}

TEST_F(WebFetchChat, TrustedHostsNeedNoQuestionAndACancelInTheThirdDownloadKeepsTheFirstTwo) {
    ASSERT_NO_FATAL_FAILURE(start());
    auto row = json::parse(http_call(verb::get, "/config/select/000000").body);
    ASSERT_EQ(row["code"], 200) << row;
    // The whole row is read, changed in one field and sent back, so that the update leaves the
    // other settings as they were.
    json config = row["data"];
    // The entry is "test" and the pages are on a subdomain of it, so the match has to cover hosts
    // below the entry.
    config["web_fetch_trusted_hosts"] = "test";
    auto updated = json::parse(http_call(verb::post, "/config/update", config.dump()).body);
    ASSERT_EQ(updated["code"], 200) << updated;

    // The order matters: two pages that answer, then one that keeps the download open, so the
    // cancel falls into the third.
    const json urls = {pages->url("/lines/2"), pages->url("/page"), pages->url("/hold")};
    keyed({tool_call_answer("web_fetch", {{"urls", urls}}, "t1"), streamed_answer({"ok"})});
    send(60, chat_message("read three"));
    ASSERT_TRUE(eventually([&] { return pages->hit_count("/hold") == 1; }, 15s)) << log();
    EXPECT_TRUE(questions().empty()) << "trusted hosts are not asked about";
    // Without a question the call still shows up in the room, as a report marked autoAllowed.
    EXPECT_FALSE(events_of(62).empty()) << "the call is reported auto-allowed";
    const std::string req_id = row_of(events_of(60).at(0))["context"]["reqId"];
    send(61, {{"reqId", req_id}});
    ASSERT_TRUE(wait_event(63)) << log();

    // The first two were saved: asked again, they come from their snapshots.
    keyed({tool_call_answer("web_fetch", {{"urls", {urls[0], urls[1]}}}, "t2"), streamed_answer({"ok"})});
    send(60, chat_message("again"));
    ASSERT_TRUE(wait_event(63, 2)) << log();
    // Still one download each from before the cancel, so the second round read what the first had
    // saved.
    EXPECT_EQ(pages->hit_count("/lines/2"), 1);
    EXPECT_EQ(pages->hit_count("/page"), 1);
}

// A text as it stands inside a JSON string.
std::string in_json(const std::string& text) {
    // dump() escapes the text and puts quotes around it; the quotes are cut off again. A line
    // break becomes the two characters of its escape, so the result can be searched for in a raw
    // request body.
    const std::string quoted = json(text).dump();
    return quoted.substr(1, quoted.size() - 2);
}

// The text of the n-th tool result the main model was sent (0: the first; npos: the last).
std::string tool_result_in(const std::string& body, std::size_t n = 0) {
    // A request carries the conversation so far, so it holds the results of all earlier calls as
    // well, in order. An index past the end gives an empty text and not an error, which then fails
    // the caller's comparison.
    std::vector<std::string> found;
    const json request = json::parse(body);
    for (const auto& m : request["messages"]) {
        if (m["role"] == "tool") found.push_back(m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump());
    }
    if (n == std::string::npos && !found.empty()) return found.back();
    return n < found.size() ? found[n] : std::string();
}

// Two calls in one request: a good list and one with an unknown status. The list must appear in
// the requests after the first call, survive the second, and be gone in the next message's
// request.
TEST_F(AgentProcess, TheToDoListIsShownToTheLaterCallsOfItsRequestOnly) {
    const json list = {{"todos",
                        {{{"content", " a "}, {"status", "pending"}},
                         {{"content", "b"}, {"status", "in_progress"}},
                         {{"content", "c"}, {"status", "completed"}}}}};
    const json rejected = {{"todos", {{{"content", "x"}, {"status", "done"}}}}};
    ASSERT_NO_FATAL_FAILURE(start());
    keyed({tool_call_answer("todo_write", list, "call_1"), tool_call_answer("todo_write", rejected, "call_2"),
           streamed_answer({"done"})});
    send(60, chat_message("plan it"));
    ASSERT_TRUE(wait_event(63)) << log();
    auto mains = main_requests();
    // The first request brings the list, the second the rejected list, the third the closing
    // answer.
    ASSERT_EQ(mains.size(), 3u) << log();
    const std::string rendered = "任务清单已更新：\n1. [pending] a\n2. [in_progress] b\n3. [completed] c";
    EXPECT_EQ(tool_result_in(mains[1].body), rendered) << mains[1].body;
    // Index 1, because this request already holds the first call's result at index 0.
    EXPECT_EQ(tool_result_in(mains[2].body, 1), "the tool failed: invalid todo status: done") << mains[2].body;
    const std::string snapshot =
        "[任务清单]\n这是你之前用 todo_write 记录的任务清单，仍然有效。按它继续推进，每完成一步用 todo_write 更新状态。条目语言遵循 [输出语言]：\n" +
        rendered;
    // The list did not exist when the first request was made. Finding it there would mean that it
    // came from somewhere else.
    EXPECT_EQ(mains[0].body.find(in_json(snapshot)), std::string::npos);
    // The reminder has line breaks, so it is escaped before the search; the plain text would not
    // be found in the JSON body.
    EXPECT_NE(mains[1].body.find(in_json(snapshot)), std::string::npos) << mains[1].body;
    EXPECT_NE(mains[2].body.find(in_json(snapshot)), std::string::npos) << "the rejected call keeps the list";
    // A new request starts without a list.
    keyed({streamed_answer({"next"})});
    send(60, chat_message("something else"));
    ASSERT_TRUE(wait_event(63, 2)) << log();
    mains = main_requests();
    ASSERT_EQ(mains.size(), 4u);
    EXPECT_EQ(mains[3].body.find("[任务清单]"), std::string::npos) << mains[3].body;
}

TEST_F(AgentProcess, TheLogToolListsAndReadsTheProgramsOwnDailyFilesOnly) {
    ASSERT_NO_FATAL_FAILURE(start());
    fs::path daily;
    // A fresh data directory holds one daily file, so the loop ends with that one. The listing
    // below confirms it with a total of 1.
    for (const auto& e : fs::directory_iterator(data / "logs")) daily = e.path();
    ASSERT_FALSE(daily.empty());
    const std::string name = daily.filename().string();
    keyed({tool_call_answer("select_all_log", json::object(), "call_1"),
           tool_call_answer("select_all_log", {{"file", " " + name + " "}, {"keyword", "[AI]"}, {"topn", 500}}, "call_2"),
           tool_call_answer("select_all_log", {{"file", "../app.db"}}, "call_3"),
           tool_call_answer("select_all_log", {{"topn", 0}}, "call_4"), streamed_answer({"ok"})});
    send(60, chat_message("read the log"));
    ASSERT_TRUE(wait_event(63)) << log();
    const auto mains = main_requests();
    // Four tool calls and the closing answer. Request i carries the result of call i at index i -
    // 1.
    ASSERT_EQ(mains.size(), 5u) << log();
    EXPECT_EQ(tool_result_in(mains[1].body),
              R"({"prefixes":[],"offset":0,"total":1,"rows":[")" + name + R"("],"page_size":10,"page_number":0})");
    const json read = json::parse(tool_result_in(mains[2].body, 1));
    // The call asked for 500 lines; the page is cut to 100 and says so.
    EXPECT_EQ(read["page_size"], 100);
    ASSERT_FALSE(read["rows"].empty()) << read;
    // The keyword was given in capitals, so a match must ignore case. The lines are lowered before
    // the check for the same reason.
    for (const auto& row : read["rows"]) {
        std::string line = row;
        std::transform(line.begin(), line.end(), line.begin(), [](unsigned char c) { return std::tolower(c); });
        EXPECT_NE(line.find("ai"), std::string::npos) << line;
    }
    const auto& prefixes = read["prefixes"];
    // Prefixes that the log uses are offered for further searches; the last check makes sure that
    // "[velmora]" is not among them.
    EXPECT_NE(std::find(prefixes.begin(), prefixes.end(), json("[system]")), prefixes.end()) << prefixes;
    EXPECT_NE(std::find(prefixes.begin(), prefixes.end(), json("[ai]")), prefixes.end()) << prefixes;
    EXPECT_EQ(std::find(prefixes.begin(), prefixes.end(), json("[velmora]")), prefixes.end()) << prefixes;
    // The path leaves the log directory and names the database. The tool refuses the name itself
    // and reads nothing.
    EXPECT_EQ(tool_result_in(mains[3].body, 2), "the tool failed: file is invalid: ../app.db");
    EXPECT_EQ(tool_result_in(mains[4].body, 3), "the tool failed: topn is 0");
}

// A user message of a chat as the program stores it.
std::string user_item_sql(const std::string& id, const std::string& chat, std::int64_t at, const std::string& text) {
    // The context goes between single quotes as it is, so the text must not contain one.
    const json context = {{"message", text}, {"origin", 0}, {"reqId", "old"}};
    return "INSERT INTO ai_chat_item (id, type, chat_id, timestamp, context, pid) VALUES ('" + id + "', 65, '" + chat +
           "', " + std::to_string(at) + ", '" + context.dump() + "', NULL);";
}

std::string numbered(const std::string& prefix, int from, int to) {
    std::string out;
    // Both ends are included and there is no line break at the end: with "L", 1 and 3 the result
    // is L1, L2 and L3 on three lines.
    for (int i = from; i <= to; ++i) out += (i > from ? "\n" : "") + prefix + std::to_string(i);
    return out;
}

TEST_F(AgentProcess, ChatHistoryPagesAnotherChatAndReadsOnlyWhatLiesBeforeTheHotMemory) {
    ASSERT_NO_FATAL_FAILURE(start());
    {
        // The connection is closed at the end of the block, before the program is asked to read
        // the rows. One transaction covers all 97 inserts.
        RawDb raw(DataConnFactory::db_file(data));
        std::string sql = "BEGIN;";
        // Timestamps of 10 to 950 milliseconds put the rows in a known order. The two old rows of
        // the own chat lie at 1000 and 2000, long before any message of the test.
        for (int i = 1; i <= 95; ++i) sql += user_item_sql("o" + std::to_string(i), "other-chat", i * 10, "line " + std::to_string(i));
        sql += user_item_sql("old1", chat_id, 1000, "old one") + user_item_sql("old2", chat_id, 2000, "old two") + "COMMIT;";
        raw.exec(sql);
    }
    const json search = {{"query", "chat_history"}, {"limit", 1}};
    // Ten calls in one request: paging, an offset past the end, a search without a query, limits
    // of 0 and -1, a chat that does not exist, and "page" without a chat id. Blanks around ids and
    // the case of the scope must not matter.
    const std::vector<json> calls = {
        {{"chat_id", "other-chat"}},
        {{"chat_id", " other-chat "}, {"offset", 40}},
        {{"chat_id", "other-chat"}, {"scope", "page"}, {"offset", 80}},
        {{"chat_id", "other-chat"}, {"offset", 95}},
        {{"chat_id", "other-chat"}, {"scope", "SEARCH"}},
        {{"chat_id", "other-chat"}, {"limit", 0}},
        {{"chat_id", "nochat"}},
        {{"scope", "Search"}, {"query", "  "}},
        {{"limit", -1}},
        {{"scope", "page"}},
    };
    std::vector<Transcript> script = {tool_call_answer("tool_search", search, "call_s")};
    // Each call is a model answer of its own, so each gets a request that follows it and shows its
    // result.
    for (std::size_t i = 0; i < calls.size(); ++i) script.push_back(tool_call_answer("chat_history", calls[i], "call_" + std::to_string(i)));
    script.push_back(streamed_answer({"read"}));
    keyed(script);
    send(60, chat_message("first question"));
    ASSERT_TRUE(wait_event(63)) << log();
    auto mains = main_requests();
    ASSERT_EQ(mains.size(), calls.size() + 2) << log();
    // Request 0 holds no result and request 1 that of the tool search. The result of call i is
    // therefore in request i + 2, at index i + 1: for call 3 that is request 5, index 4.
    auto result = [&](std::size_t i) { return tool_result_in(mains[i + 2].body, i + 1); };
    const std::string frame = "[chat_history chat_id=other-chat]\n";
    // Pages have 40 lines by default, so 95 lines split into 1-40, 41-80 and 81-95. Lines are
    // counted from 1 in the text, but the offset for the next page is the number already shown.
    EXPECT_EQ(result(0), frame + "[chat_history] showing lines 1-40 of 95 (chronological; pass offset=40 for the next page)\n" +
                             numbered("[USER] line ", 1, 40));
    EXPECT_EQ(result(1), frame + "[chat_history] showing lines 41-80 of 95 (chronological; pass offset=80 for the next page)\n" +
                             numbered("[USER] line ", 41, 80));
    EXPECT_EQ(result(2), frame + "[chat_history] showing lines 81-95 of 95 (chronological; pass offset=95 for the next page)\n" +
                             numbered("[USER] line ", 81, 95));
    EXPECT_EQ(result(3), frame + "[chat_history] offset 95 is beyond the end: total 95 lines");
    EXPECT_EQ(result(4), frame + "[chat_history] scope=search requires a query keyword");
    // A limit of 0 gives one line. The -1 further down fails earlier, when the arguments are
    // parsed.
    EXPECT_EQ(result(5), frame + "[chat_history] showing lines 1-1 of 95 (chronological; pass offset=1 for the next page)\n[USER] line 1");
    EXPECT_EQ(result(6), "the tool failed: chat not found or has no history: chat_id=nochat");
    EXPECT_EQ(result(7), "the tool failed: query is required when scope=search");
    EXPECT_EQ(result(8).rfind("failed to parse tool arguments: ", 0), 0u) << result(8);
    // The count is 3 because the message being answered is already stored. In the next request it
    // belongs to the memory, and the count falls to 2.
    EXPECT_EQ(result(9), "[chat_history] scope=User count=3\n[USER] old one\n[USER] old two\n[USER] first question")
        << "\"page\" without a chat id reads as the user scope";

    // The next request remembers the first turn: only what lies before it is read,
    // and an item at the same millisecond as the turn's first item is not.
    const std::int64_t first_at = row_of(events_of(65).at(0))["timestamp"];
    // An extra row at the very timestamp of the first remembered message. A comparison that
    // includes the boundary would show it as a third line.
    RawDb(DataConnFactory::db_file(data)).exec(user_item_sql("same", chat_id, first_at, "same millisecond"));
    keyed({tool_call_answer("tool_search", search, "call_t"), tool_call_answer("chat_history", json::object(), "call_h"),
           streamed_answer({"again"})});
    send(60, chat_message("second question"));
    ASSERT_TRUE(wait_event(63, 2)) << log();
    mains = main_requests();
    // Twelve requests from the first message, then three more: the tool search, the history call
    // and the closing answer.
    ASSERT_EQ(mains.size(), calls.size() + 5) << log();
    // The last result is taken instead of a fixed index, because this request also holds what the
    // memory carries over from the first message.
    const std::string older = tool_result_in(mains.back().body, std::string::npos);
    // The head stops after "2/", since the total behind it is not fixed by this test. The tail
    // must match to the last character, which leaves no room for the row of the same millisecond.
    const std::string head = "[chat_history] 仅包含热记忆之前的更早历史(2/";
    const std::string tail = " 条参与检索, 上下文已有的部分不重复返回)\n[chat_history] scope=User count=2\n[USER] old one\n[USER] old two";
    EXPECT_EQ(older.rfind(head, 0), 0u) << older;
    EXPECT_TRUE(older.size() > tail.size() && older.compare(older.size() - tail.size(), tail.size(), tail) == 0) << older;
}

// The output of a shell command line run by the test itself.
std::string shell_output(const std::string& command) {
    // Reads until the end of the output. A pipe that cannot be opened gives an empty text, so
    // callers have to check for that.
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[4096];
        while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

// The auditor is a second model that judges the call before it runs. Its script makes it try a
// read-only command, an open deletion and a disguised one, and then allow the call.
TEST_F(AgentProcess, TheAuditorRunsReadOnlyCommandsInTheSandboxAndIsRefusedTheRest) {
    WorkDir root("audit-shell");
    const std::string repo = (root.path / "repo").string();
    // The name and address are given on the command line, so the commit does not depend on the git
    // settings of the machine.
    const std::string git = "git -C '" + repo + "' -c user.name=t -c user.email=t@x ";
    shell_output("mkdir -p '" + repo + "' && " + git + "init -q && echo a > '" + repo + "/f' && " + git + "add f && " + git +
                 "commit -q -m first");
    std::string hash = shell_output(git + "log -1 --format=%h");
    ASSERT_FALSE(hash.empty()) << "git made no commit";
    // Removes the line break of git's output. On an empty text this would be undefined, hence the
    // assertion above it.
    hash.pop_back();
    const std::string rm = "rm -rf " + repo;
    // Refused programs spelled so that only the shell's unescaping names them.
    const std::string empty = repo + "/empty";
    // rmdir removes empty directories, so this one would be gone if the disguised command had run.
    // That it still exists at the end is the proof that it did not.
    fs::create_directories(empty);
    // The auditor has four rounds: one spelling with both quotes and a backslash.
    const std::pair<std::string, std::string> escaped[] = {{"r''m\\dir '" + empty + "'", "rmdir"}};
    const json insert = {{"entity", "snippet"}, {"op", "insert"}, {"row", {{"name", "l"}, {"command", "ls"}, {"sort", 0}}}};
    // The settings' default shell comes from $SHELL; a login dash reads no bash start-up files.
    env_overrides.push_back("SHELL=/bin/dash");
    ASSERT_NO_FATAL_FAILURE(start());
    keyed({tool_call_answer("entity_call", insert), streamed_answer({"inserted"})});
    // A phrase from the auditor's prompt. The peer uses it to tell these requests from the main
    // agent's and to give them their own script.
    const std::string audit_key = "你是操作审核员";
    std::vector<Transcript> audit = {tool_call_answer("shell_readonly", {{"cwd", repo}, {"command", "git log -1 --oneline"}}, "a1"),
                                     tool_call_answer("shell_readonly", {{"command", rm}}, "a2")};
    for (std::size_t i = 0; i < std::size(escaped); ++i) {
        audit.push_back(tool_call_answer("shell_readonly", {{"command", escaped[i].first}}, "e" + std::to_string(i)));
    }
    // The last answer is the verdict, a JSON text with the decision, the reason and what was
    // checked.
    audit.push_back(streamed_answer({json{{"allow", true}, {"reason", "ok"}, {"checked", "git log"}}.dump()}));
    peer.script_for(audit_key, std::move(audit));
    json msg = chat_message("add a snippet");
    // With this mode the call goes to the auditor, and no answer of the user is needed for the
    // round to finish.
    msg["confirmMode"] = 1;
    send(60, msg);
    ASSERT_TRUE(wait_event(63)) << log();
    const auto audits = peer.requests_for(audit_key);
    // One request for each of the three commands and one for the verdict, which makes four with
    // the single disguised spelling.
    ASSERT_EQ(audits.size(), 3u + std::size(escaped)) << log();
    std::vector<std::string> offered;
    const json first_audit = json::parse(audits[0].body);
    for (const auto& t : first_audit["tools"]) offered.push_back(t["function"]["name"]);
    EXPECT_NE(std::find(offered.begin(), offered.end(), "shell_readonly"), offered.end()) << json(offered);
    // The allowed command really ran in the repository: its output is the hash the test read
    // itself.
    EXPECT_EQ(tool_result_in(audits[1].body), hash + " first\n\nexit_code=0") << audits[1].body;
    auto refusal = [](const std::string& program) {
        return "`" + program +
               "` is not a read-only command and cannot be run by the subagent; for modify/install/network operations, "
               "tell the main agent in the report";
    };
    const std::string reason = refusal("rm");
    // The whole refusal is compared, because it also tells the auditor what to do instead, namely
    // to describe the change in its report.
    EXPECT_EQ(tool_result_in(audits[2].body, 1),
              "not executed: " + reason +
                  ". This is a read-only shell that only runs whitelisted read-only commands; if changes are needed, "
                  "describe them in the report for the main agent.");
    for (std::size_t i = 0; i < std::size(escaped); ++i) {
        // The results pile up, so for the disguised command i the request is 3 + i and the index 2
        // + i. The refusal names the program as the shell would run it.
        EXPECT_TRUE(tool_result_in(audits[3 + i].body, 2 + i).starts_with("not executed: " + refusal(escaped[i].second) + "."))
            << escaped[i].first << ": " << tool_result_in(audits[3 + i].body, 2 + i);
    }
    EXPECT_TRUE(wait_log("[ai] 拒绝非只读命令 reason=" + reason + " command=" + rm)) << log();
    EXPECT_TRUE(fs::exists(fs::path(repo) / "f"));
    EXPECT_TRUE(fs::is_directory(empty));
    // The call and its follow-up: the verdict let the insert through, in spite of the refused
    // commands during the audit.
    EXPECT_EQ(main_requests().size(), 2u);
}

// An option is judged as the program gets it, quotes and backslashes
// removed, as the program's own name is; quoted plain arguments still run.
TEST_F(AgentProcess, TheAuditorsEscapedOptionsAreJudgedAsTheProgramReadsThem) {
    WorkDir root("audit-options");
    const std::string dir = (root.path / "tree").string();
    fs::create_directories(dir);
    std::ofstream(dir + "/victim.txt") << "hello world\n";
    struct Case {
        std::string command;
        std::string expect;  // the start of the result
    };
    // After the shell's unescaping the first three options read -delete, -exec and --pre=sh. The
    // first deletes and the others start programs, though find and rg themselves are readers. The
    // last row is the counterpart: quoting alone must not get a harmless search refused.
    const std::vector<Case> cases = {
        {"find '" + dir + "' -de\\lete", "not executed: non-read-only command `-de\\lete` appears in the arguments"},
        {"find '" + dir + "' -e\"x\"ec python3 {} +", "not executed: non-read-only command `-e\"x\"ec` appears in the arguments"},
        {"rg --p\\re=sh hello '" + dir + "'", "not executed: non-read-only command `--p\\re=sh` appears in the arguments"},
        {"grep -r \"hello w\"'orld' '" + dir + "'", dir + "/victim.txt:hello world\n"},
    };
    const json insert = {{"entity", "snippet"}, {"op", "insert"}, {"row", {{"name", "l"}, {"command", "ls"}, {"sort", 0}}}};
    env_overrides.push_back("SHELL=/bin/dash");
    ASSERT_NO_FATAL_FAILURE(start());
    keyed({tool_call_answer("entity_call", insert), streamed_answer({"inserted"})});
    const std::string audit_key = "你是操作审核员";
    // All commands go into one answer, so the audit takes two requests and the second holds the
    // four results in the order of the table.
    std::vector<Call> calls;
    for (std::size_t i = 0; i < cases.size(); ++i) calls.push_back({"shell_readonly", {{"command", cases[i].command}}, "o" + std::to_string(i)});
    peer.script_for(audit_key, {tool_calls_answer(calls),
                                streamed_answer({json{{"allow", true}, {"reason", "ok"}, {"checked", "options"}}.dump()})});
    json msg = chat_message("add a snippet");
    msg["confirmMode"] = 1;
    send(60, msg);
    ASSERT_TRUE(wait_event(63)) << log();
    const auto audits = peer.requests_for(audit_key);
    ASSERT_EQ(audits.size(), 2u) << log();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string got = tool_result_in(audits[1].body, i);
        EXPECT_TRUE(got.starts_with(cases[i].expect)) << cases[i].command << ": " << got;
    }
    // The first command would have deleted this file.
    EXPECT_TRUE(fs::exists(dir + "/victim.txt"));
}

}  // namespace
}  // namespace velmora::test

namespace velmora::test {
namespace agent_chat_process_test {

// The text of the tool message that answered call `call_id` in a model request body.
std::string tool_result(const ModelPeer::Request& request, const std::string& call_id) {
    // Looks the result up by call id, which stays right when several calls were made in one
    // answer. If there is none, the returned sentence names the call, so the failing comparison
    // explains itself.
    const json body = json::parse(request.body, nullptr, false);
    for (const auto& m : body.value("messages", json::array())) {
        if (m.value("role", "") == "tool" && m.value("tool_call_id", "") == call_id) {
            if (m["content"].is_string()) return m["content"];
            std::string text;
            for (const auto& part : m["content"]) text += part.value("text", "");
            return text;
        }
    }
    return "no tool message for " + call_id;
}

class DeviceToolsProcess : public AgentProcess {
protected:
    // Allows every open question (the gate also reports the calls it let
    // through itself, marked autoAllowed) until `n` were answered, counting
    // those `answered` already; their call ids.
    std::set<std::string> allow_questions(std::size_t n, std::chrono::milliseconds limit,
                                          std::set<std::string> answered = {}) {
        // eventually() runs the lambda again and again, and each time it sees all questions so
        // far. The set of answered ids keeps a question from being answered twice and also decides
        // when enough are done.
        EXPECT_TRUE(eventually([&] {
            for (const auto& e : events_of(62)) {
                const auto& c = row_of(e)["context"];
                if (c["autoAllowed"] == true || answered.count(c["callId"])) continue;
                answered.insert(c["callId"]);
                send(62, {{"code", 1}, {"callId", c["callId"]}});
            }
            return answered.size() >= n;
        }, limit)) << log();
        return answered;
    }
};

TEST_F(DeviceToolsProcess, DeviceListsAndTheProfileToolServeAChatTurn) {
    ASSERT_NO_FATAL_FAILURE(start());
    // A device is made in two steps. The first call gives it an id and default settings; these are
    // read back, get a password for both protocols and are saved again.
    auto save = [&](const std::string& name, const std::string& host) {
        json device{{"id", ""}, {"name", name}, {"host", host}, {"type", 1}, {"os_type", 0}, {"profile", nullptr}, {"updated_at", 0}};
        auto saved = json::parse(http_call(verb::post, "/device/save_with_config", json{{"device", device}}.dump()).body);
        const std::string id = saved["data"]["device"]["id"];
        auto full = json::parse(http_call(verb::get, "/device/" + id + "/with_config").body)["data"];
        full["config_ssh"]["base"]["password"] = "pw-Listed-7Rk";
        full["config_telnet"]["base"]["password"] = "pw-Listed-7Rk";
        EXPECT_EQ(json::parse(http_call(verb::post, "/device/update_with_config", full.dump()).body)["code"], 200);
        return id;
    };
    save("db", "10.0.0.9");
    save("Web-01", "10.0.0.5");
    save("mail", "192.168.1.1");

    // 4001 characters are one too many. The second profile has exactly 4000 but takes 12000 bytes,
    // so it passes only where characters are counted.
    const std::string long_profile(4001, 'a');
    std::string cjk_profile;
    for (int i = 0; i < 4000; ++i) cjk_profile += "档";
    keyed({tool_call_answer("select_all_device", {{"keyword", "web 10.0.0"}}, "call_list"),
           tool_call_answer("select_all_group", {{"keyword", "Default"}}, "call_groups"),
           tool_call_answer("device_profile_update", {{"device_id", "d"}, {"profile", long_profile}}, "call_long"),
           tool_call_answer("device_profile_update", {{"device_id", " 000000 "}, {"profile", "\n  " + cjk_profile + " \n"}}, "call_host"),
           tool_call_answer("device_profile_update", {{"device_id", "0000000"}, {"profile", "x"}}, "call_unknown"),
           streamed_answer({"done"})});
    send(60, chat_message("look around"));
    // Only the two calls that reach the gate are asked; the over-long one never is.
    const auto answered = allow_questions(2, 30s);
    ASSERT_TRUE(wait_event(63)) << log();
    EXPECT_EQ(answered.size(), 2u);
    const auto mains = main_requests();
    // Five calls and the closing answer, so the result of call k first appears in request k.
    ASSERT_EQ(mains.size(), 6u) << log();

    // The list: ranked by words hit, credentials removed.
    const json page = json::parse(tool_result(mains[1], "call_list"), nullptr, false);
    ASSERT_TRUE(page.is_object()) << tool_result(mains[1], "call_list");
    // The query has two words. Web-01 has one in its name and the other in its address, db has the
    // address only, and mail has neither: two rows, with the double match first.
    EXPECT_EQ(page["total"], 2);
    EXPECT_EQ(page["page_size"], 5);
    EXPECT_EQ(page["page_number"], 0);
    ASSERT_EQ(page["rows"].size(), 2u);
    EXPECT_EQ(page["rows"][0]["device"]["name"], "Web-01");
    EXPECT_EQ(page["rows"][1]["device"]["name"], "db");
    // The field stays in place with a null value.
    EXPECT_EQ(page["rows"][0]["config_ssh"]["base"]["password"], nullptr);
    // All requests are searched and not just the one with the list, since results stay in the
    // conversation and a secret in one would be repeated in those after it.
    for (const auto& r : mains) EXPECT_EQ(r.body.find("pw-Listed-7Rk"), std::string::npos) << "a stored secret reached the model";
    const json groups = json::parse(tool_result(mains[2], "call_groups"), nullptr, false);
    ASSERT_TRUE(groups.is_object()) << tool_result(mains[2], "call_groups");
    ASSERT_EQ(groups["rows"].size(), 1u);
    EXPECT_EQ(groups["rows"][0]["id"], "000000");
    EXPECT_EQ(groups["rows"][0]["devices"].size(), 3u) << "devices without a group are the default group's";

    // The profile: refused before the gate, stored for the host, unknown devices fail after it.
    EXPECT_NE(tool_result(mains[3], "call_long").find(
                  "the profile should be distilled long-term knowledge, at most 4000 characters, got 4001"),
              std::string::npos)
        << tool_result(mains[3], "call_long");
    // The id was sent with blanks around it and the profile with blanks and line breaks. The
    // reported 4000 characters are counted after the trimming.
    EXPECT_NE(tool_result(mains[4], "call_host").find("已沉淀设备 000000 的档案, 共 4000 字符"), std::string::npos)
        << tool_result(mains[4], "call_host");
    // Seven zeros are not the id of the default entry, which has six. The call passed the gate and
    // failed in the tool, so the model reads an error code.
    EXPECT_NE(tool_result(mains[5], "call_unknown").find("code=40068 message="), std::string::npos)
        << tool_result(mains[5], "call_unknown");
    EXPECT_TRUE(client->wait([](const json& l) {
        return l.contains("msg") && l["msg"] == json{{"type", 105}, {"session_id", "1"}, {"payload", 1}};
    })) << "every window hears that the devices changed";
    EXPECT_EQ(db("SELECT profile FROM device WHERE id = '000000'"), cjk_profile) << "stored trimmed, the row made";
}

// The server is reachable and the password is right; only the key is unknown. The tools must say
// so in a sentence the model can pass on, and not as a structured error.
TEST_F(DeviceToolsProcess, AnUntrustedHostKeyIsToldToTheModelInWordsWithHowToTrustIt) {
    Sshd sshd("Match User root\n  PermitRootLogin yes\n  PasswordAuthentication yes\n", "pw-Fresh-2Wv");
    if (!sshd.ok()) GTEST_SKIP() << sshd.why();
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string id = sshd_device(sshd, "fresh", "pw-Fresh-2Wv");

    keyed({tool_call_answer("ssh_shell_exec_batch", {{"device_ids", {id}}, {"command", "true"}}, "call_batch"),
           tool_call_answer("sftp_file_read", {{"device_id", id}, {"path", "/etc/hostname"}}, "call_read"),
           streamed_answer({"untrusted"})});
    send(60, chat_message("check fresh"));
    // One answer is enough for the whole round: the batch is asked about, and the file read that
    // follows goes on without an answer from the user.
    allow_questions(1, 30s);
    ASSERT_TRUE(wait_event(63, 1, 60s)) << log();
    const auto mains = main_requests();
    ASSERT_EQ(mains.size(), 3u) << log();
    const std::string hint =
        "Hint: The server's host key is not trusted yet; open a terminal (or the file manager) of this device once "
        "to check the key and trust it";
    const std::string refused = "key " + sshd.host_sha256() + " is not trusted";

    const std::string batch = tool_result(mains[1], "call_batch");
    // The result starts with the device's title; what follows is the row as JSON, so the title is
    // cut off before parsing.
    const std::string title = "===== " + id + " =====\n";
    ASSERT_EQ(batch.rfind(title, 0), 0u) << batch;
    const auto row = json::parse(batch.substr(title.size()), nullptr, false);
    ASSERT_TRUE(row.is_object()) << batch;
    const std::string error = row["error"];
    // The error has to be plain words. If the text itself parsed as JSON, a structured error would
    // have been put inside the string.
    EXPECT_TRUE(json::parse(error, nullptr, false).is_discarded()) << "a document inside the text: " << error;
    EXPECT_NE(error.find(refused + "\n" + hint), std::string::npos) << error;

    const std::string read = tool_result(mains[2], "call_read");
    EXPECT_NE(read.find(refused), std::string::npos) << read;
    EXPECT_NE(read.find(hint), std::string::npos) << read;
    EXPECT_EQ(read.find("failure_class"), std::string::npos) << "a document inside the text: " << read;
}

TEST_F(DeviceToolsProcess, AnSshBatchIsAskedOverTheSocketAndItsDoneEventHoldsTheRows) {
    Sshd sshd("Match User root\n  PermitRootLogin yes\n  PasswordAuthentication yes\n", "pw-Batch-4Tq");
    if (!sshd.ok()) GTEST_SKIP() << sshd.why();
    ASSERT_NO_FATAL_FAILURE(start());
    // The sshd's host key trusted, written while the program is down.
    ASSERT_NO_FATAL_FAILURE(relaunch([&] { trust_sshd_key(data, sshd); }));

    auto save = [&](const std::string& name) { return sshd_device(sshd, name, "pw-Batch-4Tq"); };
    const std::string a = save("edge-a");
    const std::string b = save("edge-b");
    // The devices are given as b, a and an unknown id, which is neither their order of creation
    // nor sorted. The rows must come back in this order.
    keyed({tool_call_answer("ssh_shell_exec_batch",
                            {{"device_ids", {b, a, "nope"}}, {"command", "echo up; exit 3"}, {"title", "巡检"}}, "call_batch"),
           streamed_answer({"both up"})});
    send(60, chat_message("check both edges"));

    // One open question, asked before any login; the gate names the call by its own id.
    json asked;
    // Waits for a question that is really open and belongs to this tool. `asked` stays null until
    // then, and that ends the polling.
    ASSERT_TRUE(eventually([&] {
        for (const auto& e : events_of(62)) {
            const auto& c = row_of(e)["context"];
            if (c["autoAllowed"] == false && c["toolId"] == "ssh_shell_exec_batch") asked = c;
        }
        return !asked.is_null();
    }, 30s)) << log();
    EXPECT_EQ(asked["toolId"], "ssh_shell_exec_batch");
    // The user sees the unknown device too: the arguments are shown as the model gave them, before
    // any device is looked up.
    EXPECT_EQ(asked["args"], (json{{"device_ids", {b, a, "nope"}}, {"command", "echo up; exit 3"}, {"title", "巡检"},
                                   {"__internal_call_id", nullptr}}));
    EXPECT_EQ(sshd.connections(), 0u) << "no login before the answer";
    send(62, {{"code", 1}, {"callId", asked["callId"]}});
    ASSERT_TRUE(wait_event(63, 1, 60s)) << log();

    // The call's one done event holds a row per device, in the order asked.
    std::vector<json> done;
    for (const auto& e : events_of(69))
        if (row_of(e)["context"]["callId"] == asked["callId"]) done.push_back(row_of(e)["context"]);
    // Three devices, one call, one done event. A report for each device would close the card too
    // early.
    ASSERT_EQ(done.size(), 1u) << log();
    const auto rows = json::parse(done[0]["result"].get<std::string>(), nullptr, false);
    ASSERT_TRUE(rows.is_array()) << done[0];
    ASSERT_EQ(rows.size(), 3u) << rows;
    EXPECT_EQ(rows[0]["device_id"], b);
    EXPECT_EQ(rows[0]["name"], "edge-b");
    EXPECT_EQ(rows[1]["device_id"], a);
    for (int i : {0, 1}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rows[i]["ok"], true) << rows[i];
        EXPECT_EQ(rows[i]["output"], "up\n");
        // The command ends with `exit 3` on purpose. A non-zero exit code is a result of the
        // command, so the row is still ok and has no error.
        EXPECT_EQ(rows[i]["exit_code"], 3);
        EXPECT_EQ(rows[i]["error"], nullptr);
    }
    // The unknown device fails in its own row and does not keep the other two from being run.
    EXPECT_EQ(rows[2]["error"], "device not found: nope");
    // The model read the same rows, each under its device's title.
    const auto result = tool_result(main_requests().back(), "call_batch");
    EXPECT_NE(result.find("===== " + b + " =====\n"), std::string::npos) << result;
    EXPECT_NE(result.find("===== nope =====\n"), std::string::npos) << result;
    EXPECT_EQ(result.find("pw-Batch-4Tq"), std::string::npos);
    // The request's end closes the pooled logins.
    EXPECT_TRUE(eventually([&] { return sshd.connections() == 0; }, 15s)) << sshd.connections();

    // Two calls of one round on one device: each asked, each answered with its own row.
    keyed({tool_calls_answer({{"ssh_shell_exec_batch", {{"device_ids", {a}}, {"command", "echo one"}}, "call_one"},
                              {"ssh_shell_exec_batch", {{"device_ids", {a}}, {"command", "echo two"}}, "call_two"}}),
           streamed_answer({"twice"})});
    send(60, chat_message("run both"));
    // The first call's id is handed in as already answered, so 3 means two new answers, one for
    // each of the parallel calls.
    EXPECT_EQ(allow_questions(3, 30s, {asked["callId"]}).size(), 3u);
    ASSERT_TRUE(wait_event(63, 2, 60s)) << log();
    // Both calls ran on the same device at the same time, so a mix-up would show as one call
    // holding the other's output.
    for (const auto& [call, out] : {std::pair{"call_one", "one\n"}, std::pair{"call_two", "two\n"}}) {
        const auto text = tool_result(main_requests().back(), call);
        const std::string title = "===== " + a + " =====\n";
        ASSERT_EQ(text.rfind(title, 0), 0u) << text;
        EXPECT_EQ(json::parse(text.substr(title.size()), nullptr, false)["output"], out) << text;
    }
}

}  // namespace
}  // namespace velmora::test

namespace velmora::test {
namespace agent_chat_process_test {

TEST_F(AgentProcess, TheMainModelsLocalCommandStreamsIntoItsCardAndReadsItsResultBack) {
    ASSERT_NO_FATAL_FAILURE(start());
    keyed({tool_call_answer("shell_exec", {{"command", "printf 'hi\\n'"}, {"title", "打招呼"}}), streamed_answer({"好了"})});
    json message = chat_message("say hi");
    // Mode 2 is the silent one: no question is put to the user, which is why nothing is sent
    // between the message and the end of the round.
    message["confirmMode"] = 2;
    send(60, message);
    ASSERT_TRUE(wait_event(63, 1, 60s)) << log();
    ASSERT_TRUE(wait_event(69, 1)) << log();
    const auto dones = events_of(69);
    ASSERT_EQ(dones.size(), 1u) << log();
    const std::string result = row_of(dones[0])["context"]["result"];
    // The seconds vary, so a pattern is used. Everything else is exact: the output, an empty line
    // and the exit code.
    EXPECT_TRUE(std::regex_match(result, std::regex("hi\n\nexit_code=0 elapsed=\\d+s"))) << result;
    EXPECT_EQ(row_of(dones[0])["context"]["status"], 2);
    // The live pieces joined together give the bare output. The line with exit code and time is
    // added for the result alone.
    std::string live;
    for (const auto& c : events_of(70)) live += row_of(c)["context"]["delta"].get<std::string>();
    EXPECT_EQ(live, "hi\n");
    // A silent chat settles the call by itself.
    const auto asks = events_of(62);
    ASSERT_EQ(asks.size(), 1u) << log();
    EXPECT_EQ(row_of(asks[0])["context"]["autoAllowed"], true);
    // What the model read back, in its next request.
    const auto requests = main_requests();
    ASSERT_EQ(requests.size(), 2u);
    const json body = json::parse(requests[1].body);
    std::string tool_text;
    for (const auto& m : body["messages"]) {
        if (m["role"] == "tool") tool_text = m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
    }
    // The card and the model must show the same text, so that the user sees what the model's
    // answer is based on.
    EXPECT_EQ(tool_text, result);
}

TEST_F(AgentProcess, ALoopOverTheProcessListKeepsTickingAfterItsRoundAndWakesTheChat) {
    ASSERT_NO_FATAL_FAILURE(start());
    // The pattern is the text the process list gives when there is nothing to list. This chat runs
    // no commands, so a tick will match it.
    keyed({tool_call_answer("loop_start", {{"tool", "shell_process_list"},
                                           {"title", "看进程"},
                                           {"args", json::object()},
                                           {"wake_pattern", "no local command processes"},
                                           {"interval_seconds", 5}}),
           streamed_answer({"盯着"})});
    json message = chat_message("watch my processes");
    message["confirmMode"] = 2;
    send(60, message);
    ASSERT_TRUE(wait_event(63, 1, 60s)) << log();
    // Each tick runs after the round has gone: the list still finds its chat.
    keyed({streamed_answer({"醒了"}), streamed_answer({"又醒了"})}, {router_answer(), router_answer()});
    // The wake-up is a new request whose user text names the hit. With a tick every five seconds,
    // thirty seconds leave room for several.
    EXPECT_TRUE(eventually([&] { return !peer.requests_for_user("返回命中 wake_pattern").empty(); }, 30s)) << log();
    // A loop whose calls kept failing, for instance because the chat of the finished round was no
    // longer found, would report that it stopped itself.
    EXPECT_EQ(log().find("循环监控已自动停止"), std::string::npos) << log();
}

// What the model's own commands and scripts read of the data directory: the
// key file is not there, while the program's port still answers them.
TEST_F(AgentProcess, TheAssistantsCommandsAndScriptsSeeNoKeyAndStillReachTheProgram) {
    ASSERT_NO_FATAL_FAILURE(start());
    std::string key;
    std::getline(std::ifstream(data / "master.key"), key);
    // An empty key would be found in any text, since a search for nothing succeeds at once, so the
    // checks below need a real one.
    ASSERT_FALSE(key.empty());
    const std::string dir = data.string();
    // Three answers in one command: the exit status of reading the file, the number of directory
    // entries that mention it, and the HTTP status of a call to the program's port.
    const std::string shell = "cat '" + dir + "/master.key'; echo key=$?; ls -A '" + dir +
                              "' | grep -c master; curl -s -o /dev/null -w 'bridge=%{http_code}\\n' "
                              "-H 'Content-Type: application/json' -d '{}' http://127.0.0.1:18790/tool_bridge/call";
    // The path is written as a JSON string, which is also a valid string literal in Python and in
    // JavaScript, so quotes or backslashes in it do no harm.
    const std::string python = "import os\ntry:\n    print(open(" + json(dir + "/master.key").dump() +
                               ").read())\nexcept OSError as e:\n    print('refused', e.errno)\n";
    const std::string node = "import fs from 'node:fs';\ntry { console.log(fs.readFileSync(" +
                             json(dir + "/master.key").dump() + ", 'utf8')) } catch (e) { console.log('refused', e.code) }";
    keyed({tool_call_answer("tool_search", {{"query", "script_run"}}, "c_find"),
           tool_calls_answer({{"shell_exec", {{"command", shell}, {"title", "t"}}, "c_shell"},
                              {"script_run", {{"runtime", "python"}, {"code", python}}, "c_py"},
                              {"script_run", {{"runtime", "node"}, {"code", node}}, "c_node"}}),
           streamed_answer({"done"})});
    json message = chat_message("look around");
    message["confirmMode"] = 2;
    send(60, message);
    ASSERT_TRUE(wait_event(63, 1, 120s)) << log();
    // What the model read back, by call.
    const auto requests = main_requests();
    // The tool search, the three calls together and the closing answer. The third request is the
    // one that holds all results.
    ASSERT_EQ(requests.size(), 3u) << log();
    std::map<std::string, std::string> results;
    const json body = json::parse(requests[2].body);
    for (const auto& m : body["messages"]) {
        if (m["role"] == "tool") results[m["tool_call_id"]] = m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
    }
    struct Case {
        std::string call;
        std::vector<std::string> lines;
    };
    // In the first row 1 is the failed read, 0 the entries found, and 422 a refusal of the empty
    // body, which shows that the program did answer. Error 2 and ENOENT are the same condition:
    // for the scripts the file does not exist.
    const Case cases[] = {
        {"c_shell", {"key=1\n", "\n0\n", "bridge=422\n"}},
        {"c_py", {"refused 2\n"}},
        {"c_node", {"refused ENOENT\n"}},
    };
    for (const auto& c : cases) {
        const std::string result = results.count(c.call) ? results.at(c.call) : "";
        EXPECT_EQ(result.find(key), std::string::npos) << c.call << ": " << result;
        for (const auto& line : c.lines) EXPECT_NE(result.find(line), std::string::npos) << c.call << ": " << result;
    }
    // The file is still there for the program; it was hidden from the commands and not moved away.
    EXPECT_TRUE(fs::exists(data / "master.key"));
}


// ---- sub-agents through the task tool


class TaskProcess : public AgentProcess {
protected:
    // A message's text: the content, or its text parts joined.
    static std::string text_of(const json& content) {
        if (content.is_string()) return content;
        std::string out;
        if (!content.is_array()) return out;
        for (const auto& part : content) {
            if (part.is_object() && part.contains("text") && part["text"].is_string()) out += part["text"].get<std::string>();
        }
        return out;
    }
    // The tool messages of a model request, by call id.
    static std::map<std::string, std::string> tool_results(const ModelPeer::Request& r) {
        // Keyed by the ids of the script, such as call_a, because a model request uses the model's
        // own call ids. The events use the program's, for which call_of is needed.
        std::map<std::string, std::string> out;
        const json body = json::parse(r.body);
        for (const auto& m : body["messages"]) {
            if (m.value("role", "") == "tool") out[m.value("tool_call_id", "")] = text_of(m["content"]);
        }
        return out;
    }
    // The last user message's text of a model request.
    static std::string last_user_text(const ModelPeer::Request& r) {
        // Each user message overwrites the one before, so the last one stays. For a sub-agent that
        // is its task, or the follow-up question when there was one.
        std::string text;
        const json body = json::parse(r.body);
        for (const auto& m : body["messages"]) {
            if (m.value("role", "") == "user") text = text_of(m["content"]);
        }
        return text;
    }
    // The done events (69) of one call, in arrival order.
    std::vector<json> done_of(const std::string& call_id) {
        std::vector<json> out;
        for (const auto& e : events_of(69)) {
            if (row_of(e)["context"]["callId"] == call_id) out.push_back(row_of(e)["context"]);
        }
        return out;
    }
    // The first opening event is the main request's. It must have arrived before this is called,
    // as the element is read without a wait.
    std::string main_req() { return row_of(events_of(60).at(0))["context"]["reqId"]; }
    // The main agent's requests: its preamble, no task message (sub-agents share the preamble).
    std::vector<ModelPeer::Request> main_requests() {
        std::vector<ModelPeer::Request> out;
        // Names the base class explicitly, since this function hides the one it builds on and
        // would otherwise call itself.
        for (auto& r : AgentProcess::main_requests()) {
            if (ModelPeer::user_text_of(r.body).find("[子任务]") == std::string::npos) out.push_back(r);
        }
        return out;
    }
    // The main request's own done event (nested requests have theirs too).
    bool wait_main_done(std::chrono::milliseconds limit) {
        // A plain wait for a done event could end with that of a sub-agent. Comparing the request
        // id makes sure that the main round is over.
        return eventually(
            [&] {
                if (events_of(60).empty()) return false;
                const auto req = main_req();
                for (const auto& e : events_of(63)) {
                    if (row_of(e)["context"]["reqId"] == req) return true;
                }
                return false;
            },
            limit);
    }
    // The internal id of the task call whose prompt is given (from its card).
    std::string call_of(const std::string& prompt) {
        // The prompt is the one value that both the script and the card know, so each task of a
        // test needs a different one.
        for (const auto& e : events_of(68)) {
            const auto& ctx = row_of(e)["context"];
            if (ctx["args"].is_object() && ctx["args"].value("prompt", "") == prompt) return ctx["callId"];
        }
        return "";
    }
};

TEST_F(TaskProcess, AForegroundSubagentAnswersTheCallAndLeavesNothingBehind) {
    const fs::path scope = data / "scope";
    fs::create_directories(scope);
    ASSERT_NO_FATAL_FAILURE(start());
    // The second call lists background tasks after the first has returned. The empty list shows
    // that a sub-agent that finished in the foreground is not kept.
    keyed({tool_call_answer("task", {{"title", "t"}, {"prompt", "count files"}, {"scope", {scope.string()}}}, "call_t"),
           tool_call_answer("task_list", json::object(), "call_l"), streamed_answer({"all done"})});
    peer.script_for_user("count files", {streamed_answer({"there are 3 files"})});
    send(60, chat_message("how many files?"));
    ASSERT_TRUE(wait_main_done(30s)) << log();

    const auto subs = peer.requests_for_user("count files");
    // The script for the sub-agent is chosen by its prompt, and it answered in one request.
    ASSERT_EQ(subs.size(), 1u) << log() << main_requests().back().body;
    const std::string task = last_user_text(subs[0]);
    // The task message is built from sections: who the sub-agent is, the directories it may use,
    // the environment, the user's original question, and last the task itself. The checks follow
    // that structure from start to end.
    EXPECT_TRUE(task.starts_with("[子任务]\n你是主助手派出的子任务代理")) << task;
    EXPECT_NE(task.find("[任务范围]\n只允许访问以下目录, 工具的 root / cwd / files.root 直接填这些绝对路径, 不要用相对路径, "
                        "也不要去范围外的目录:\n- " + scope.string() + "\n"),
              std::string::npos)
        << task;
    EXPECT_NE(task.find("[运行环境]\n操作系统 linux, 本机终端是 "), std::string::npos) << task;
    EXPECT_NE(task.find("用户的原始问题: how many files?\n"), std::string::npos) << task;
    EXPECT_TRUE(task.ends_with("[任务]\ncount files")) << task;
    EXPECT_NE(subs[0].body.find("[输出语言]"), std::string::npos) << "the sub-agent follows the output language";

    const auto mains = main_requests();
    ASSERT_EQ(mains.size(), 3u);
    EXPECT_EQ(tool_results(mains[1])["call_t"], "there are 3 files");
    EXPECT_EQ(tool_results(mains[2])["call_l"], "[task_list] no background tasks");

    // The card: one announcement before the sub-agent's own events, one done.
    const std::string req_id = main_req();
    auto opens = events_of(80);
    ASSERT_EQ(opens.size(), 1u);
    const json open = row_of(opens[0])["context"];
    EXPECT_EQ(open["reqId"], req_id);
    EXPECT_EQ(open["callId"], call_of("count files"));
    EXPECT_EQ(open["title"], "t");
    // The nested request has its own id, given in the announcement. The window needs it to put the
    // events that follow into the right card.
    const std::string sub_req = open["subReqId"];
    // The first flag turns true at the announcement, the second shows that nested events were seen
    // at all. Without the second, a run without any would pass the order check.
    bool announced = false, nested_seen = false;
    for (const auto& e : events()) {
        // Some events have no row object, and asking them for a context would throw.
        if (!row_of(e).is_object()) continue;
        const auto& ctx = row_of(e)["context"];
        if (e["type"] == 80) announced = true;
        if (ctx.is_object() && ctx.value("reqId", "") == sub_req) {
            EXPECT_TRUE(announced) << "a nested event before the announcement";
            EXPECT_EQ(ctx["parentReqId"], req_id) << e.dump();
            nested_seen = true;
        }
    }
    EXPECT_TRUE(nested_seen);
    const auto done = done_of(call_of("count files"));
    ASSERT_EQ(done.size(), 1u) << json(done).dump();
    EXPECT_EQ(done[0]["status"], 2);
    EXPECT_EQ(done[0]["toolId"], "task");
    EXPECT_TRUE(wait_log("[ai] 嵌套会话结束 req_id=" + sub_req + " chat_id=" + chat_id)) << log();
}

TEST_F(TaskProcess, ASubagentWithoutAReportIsAskedOnceMoreAndCannotDispatchTasks) {
    ASSERT_NO_FATAL_FAILURE(start());
    keyed({tool_call_answer("task", {{"prompt", "inspect things"}}, "call_t"), streamed_answer({"thanks"})});
    // The sub-agent first tries to start a task itself, then ends with blanks, and reports after
    // it is asked again.
    peer.script_for_user("inspect things", {tool_call_answer("task", {{"prompt", "deeper"}}, "sub_1"),
                                            streamed_answer({"   "}), streamed_answer({"final report"})});
    send(60, chat_message("inspect"));
    ASSERT_TRUE(wait_main_done(30s)) << log();
    const auto subs = peer.requests_for_user("inspect things");
    // The refused call, the blank answer and the follow-up make three requests. The blank answer
    // alone leads to the question, as the log line is counted once below.
    ASSERT_EQ(subs.size(), 3u) << "one follow-up, never a third run";
    EXPECT_EQ(tool_results(subs[1])["sub_1"],
              "the tool failed: a subagent cannot dispatch task; finish this part yourself and describe the rest in your "
              "report");
    EXPECT_EQ(last_user_text(subs[2]), "材料已经够了。不要再调用任何工具，直接输出最终报告。");
    // The caller sees the report alone; nothing of the blank answer or the extra question reaches
    // the main agent.
    EXPECT_EQ(tool_results(main_requests().at(1))["call_t"], "final report");
    EXPECT_EQ(log_count("[ai] 子代理最后一轮没有正文, 补问一次要报告 task_id="), 1u) << log();
}

TEST_F(TaskProcess, AFailingSubagentReportsItsTraceAndFailedStatus) {
    ASSERT_NO_FATAL_FAILURE(start());
    // Both jobs fail, but the first makes a tool call before. That gives it a trace to report,
    // while the second has nothing to show and must say so.
    keyed({tool_calls_answer({{"task", {{"prompt", "traced job"}}, "call_a"}, {"task", {{"prompt", "silent job"}}, "call_b"}}),
           streamed_answer({"noted"})});
    peer.script_for_user("traced job", {tool_call_answer("task_list", json::object(), "sub_l"), failing_answer()});
    peer.script_for_user("silent job", {failing_answer()});
    send(60, chat_message("try it"));
    ASSERT_TRUE(wait_main_done(60s)) << log();
    const auto results = tool_results(main_requests().at(1));
    const std::string traced = results.at("call_a");
    EXPECT_TRUE(traced.starts_with("[task] subagent execution failed: ")) << traced;
    EXPECT_NE(traced.find(" trace lines before termination]\n→ task_list"), std::string::npos) << traced;
    EXPECT_TRUE(results.at("call_b").starts_with("[task] subagent execution failed: ")) << results.at("call_b");
    EXPECT_TRUE(results.at("call_b").ends_with("\n(no progress was produced)")) << results.at("call_b");
    // Each of the two cards ends with status 4, failed, although the main round itself goes on and
    // closes normally.
    for (const auto* prompt : {"traced job", "silent job"}) {
        const auto done = done_of(call_of(prompt));
        const auto* call = prompt;
        ASSERT_FALSE(done.empty()) << call;
        EXPECT_EQ(done.back()["status"], 4) << call;
    }
}

TEST_F(TaskProcess, ACancelledChatCancelsItsSubagentAndClosesTheNestedRequest) {
    ASSERT_NO_FATAL_FAILURE(start());
    keyed({tool_call_answer("task", {{"prompt", "slow job"}}, "call_t"), streamed_answer({"never"})});
    // The answer would take thirty seconds. The waits after the cancel are limited to fifteen, so
    // they can only be met by ending the sub-agent.
    peer.script_for_user("slow job", {streamed_answer({"too late"}, 30000)});
    send(60, chat_message("go"));
    ASSERT_TRUE(wait_event(80, 1, 30s)) << log();
    const std::string sub_req = row_of(events_of(80).at(0))["context"]["subReqId"];
    // The cancel is sent once the sub-agent's model request is on its way, so it has to interrupt
    // a running request and not just a planned one.
    ASSERT_TRUE(eventually([&] { return !peer.requests_for_user("slow job").empty(); }, 15s));
    send(61, {{"reqId", main_req()}});
    ASSERT_TRUE(wait_main_done(15s)) << log();
    // The nested request closes with its own cancel event.
    EXPECT_TRUE(eventually(
        [&] {
            for (const auto& e : events_of(61)) {
                if (row_of(e)["context"]["reqId"] == sub_req) return true;
            }
            return false;
        },
        15s))
        << json(events()).dump();
    EXPECT_TRUE(wait_log("[ai] 嵌套会话结束 req_id=" + sub_req)) << log();
    // The card the cancel ended learns it, once.
    const std::string call = call_of("slow job");
    // First waits for a done event and then counts. The two ways the call could be closed, with
    // its task and with its round, must not both report it.
    EXPECT_TRUE(eventually([&] { return !done_of(call).empty(); }, 15s)) << json(events()).dump();
    ASSERT_EQ(done_of(call).size(), 1u) << json(done_of(call)).dump();
    EXPECT_EQ(done_of(call)[0]["status"], 5);
    EXPECT_EQ(done_of(call)[0]["result"], "exit_code=cancelled");
    proc->signal(SIGTERM);
    ASSERT_TRUE(proc->wait(10s)) << proc->output();
    // The exit has no background task to cancel, because a task that is cancelled with its round
    // is not moved there.
    EXPECT_EQ(log_count("个后台任务"), 0u) << "the task ended with its request\n" << log();
}

TEST_F(TaskProcess, TheSlowerOfTwoGoesToTheBackgroundAndIsAwaitedThere) {
    ASSERT_NO_FATAL_FAILURE(start());
    // Both tasks are in one answer. The wait and the list that follow deal with the one that went
    // to the background.
    keyed({tool_calls_answer({{"task", {{"prompt", "alpha job"}}, "call_a"}, {"task", {{"prompt", "beta job"}}, "call_b"}}),
           tool_call_answer("task_wait", json::object(), "call_w"), tool_call_answer("task_list", json::object(), "call_l"),
           streamed_answer({"both in"})});
    // Alpha answers after a pause, so both calls have joined their batch before
    // the first report is in: a call joining after every other has left starts
    // a batch of its own.
    peer.script_for_user("alpha job", {streamed_answer({"alpha report"}, 3000)});
    // Beta is held back far longer than alpha, so alpha's report comes first and beta is still at
    // work then. The 120 seconds below leave enough time for it to end.
    peer.script_for_user("beta job", {streamed_answer({"beta report"}, 50000)});
    send(60, chat_message("run both"));
    ASSERT_TRUE(wait_main_done(120s)) << log();

    const auto mains = main_requests();
    ASSERT_EQ(mains.size(), 4u) << log();
    const auto first = tool_results(mains[1]);
    EXPECT_EQ(first.at("call_a"), "alpha report");
    // The call of the slower task returns with a notice and not with a report, so the main agent
    // can go on working with alpha's.
    const std::string detached = first.at("call_b");
    EXPECT_TRUE(detached.starts_with("[task] 子任务已转后台继续跑")) << detached;
    EXPECT_NE(detached.find("类型=子代理 状态=running"), std::string::npos) << detached;
    EXPECT_NE(log().find("s reason=同批已有结果到手"), std::string::npos) << log();
    const std::string waited = tool_results(mains[2]).at("call_w");
    // task_wait without arguments comes back when a background task has ended, here with beta
    // done.
    EXPECT_TRUE(waited.starts_with("[task_wait] 有任务结束了\n")) << waited;
    EXPECT_NE(waited.find("状态=done"), std::string::npos) << waited;
    const std::string listed = tool_results(mains[3]).at("call_l");
    EXPECT_TRUE(listed.starts_with("[task_list] 共 1 个, 其中 0 个还在跑\ntask_id=")) << listed;

    // B's card: in the background when the call returned, done at its end.
    const auto b = done_of(call_of("beta job"));
    // Two done events for one call: status 1 says that the task goes on in the background, status
    // 2 that it has finished, and only the second has the report.
    ASSERT_EQ(b.size(), 2u) << json(b).dump();
    EXPECT_EQ(b[0]["status"], 1);
    EXPECT_EQ(b[1]["status"], 2);
    EXPECT_EQ(b[1]["result"], "beta report");
    EXPECT_EQ(done_of(call_of("alpha job")).back()["status"], 2);
}

TEST_F(TaskProcess, ACancelledCallStopsItsOwnSubagentAndAnExitCancelsTheBackground) {
    ASSERT_NO_FATAL_FAILURE(start());
    // Five tasks with different ends: one reports, one is cancelled while the call waits, one is
    // cancelled in the background, and two are left to the exit.
    keyed({tool_calls_answer({{"task", {{"prompt", "quick job"}}, "call_a"},
                              {"task", {{"prompt", "long job one"}}, "call_b"},
                              {"task", {{"prompt", "long job two"}}, "call_c"},
                              {"task", {{"prompt", "doomed job"}}, "call_d"},
                              {"task", {{"prompt", "long job three"}}, "call_e"}}),
           streamed_answer({"leaving them running"})});
    peer.script_for_user("quick job", {streamed_answer({"quick report"}, 3000)});
    for (const auto* job : {"long job one", "long job two", "long job three", "doomed job"}) {
        // A hundred seconds outlasts the waits of the test, so none of these jobs ends by
        // answering.
        peer.script_for_user(job, {streamed_answer({"late"}, 100000)});
    }
    send(60, chat_message("five at once"));
    ASSERT_TRUE(wait_event(80, 4, 30s)) << log();
    const std::string req_id = main_req();
    // Reads one field of the announcement that belongs to a call. An empty text means that the
    // call has not been announced.
    auto opened = [&](const std::string& call, const char* key) -> std::string {
        for (const auto& e : events_of(80)) {
            if (row_of(e)["context"]["callId"] == call) return row_of(e)["context"][key];
        }
        return "";
    };
    // One call cancelled from the chat while it waits: that sub-agent only.
    const std::string doomed = call_of("doomed job");
    const std::string run_id = opened(doomed, "runId");
    ASSERT_FALSE(run_id.empty()) << json(events_of(80)).dump();
    // Names the request, the run and the call. The first two are common to the round's tasks, so
    // the call id is what limits the cancel to this one.
    send(63, {{"reqId", req_id}, {"runId", run_id}, {"callId", doomed}});
    ASSERT_TRUE(wait_main_done(90s)) << log();

    const auto results = tool_results(main_requests().at(1));
    EXPECT_EQ(results.at("call_a"), "quick report");
    EXPECT_EQ(results.at("call_d"), "exit_code=cancelled");
    // When the quick report came in, the three remaining calls returned with the background
    // notice. The cancelled one has its own result and did not go there.
    for (const auto* call : {"call_b", "call_c", "call_e"}) {
        EXPECT_TRUE(results.at(call).starts_with("[task] 子任务已转后台继续跑")) << call << ": " << results.at(call);
    }
    // The status values met in these tests are 1 for moved to the background, 2 for done, 4 for
    // failed and 5 for cancelled. The last event of a card gives its present state.
    EXPECT_EQ(done_of(doomed).back()["status"], 5);
    EXPECT_EQ(done_of(call_of("long job one")).back()["status"], 1);

    // Sub-agents in the background hold no round: the chat is idle and takes the next message.
    auto running = json::parse(http_call(verb::get, "/ai_chat_item/is_running/" + chat_id).body, nullptr, false);
    EXPECT_TRUE(running["data"].is_null()) << running;
    // The count is taken before the new message, so the wait ends with the request this message
    // caused.
    const std::size_t mains_before = main_requests().size();
    keyed({streamed_answer({"meanwhile"})});
    send(60, chat_message("anything new?"));
    EXPECT_TRUE(eventually([&] { return main_requests().size() == mains_before + 1; }, 20s)) << log();
    EXPECT_EQ(log().find("chat is running, message rejected"), std::string::npos) << log();

    // After the round, a cancel of a returned call reaches its task in the background.
    const std::string one = call_of("long job one");
    // The same kind of cancel as before, but the round is closed and its calls have returned. The
    // program must still find the task by the call id.
    send(63, {{"reqId", req_id}, {"runId", run_id}, {"callId", one}});
    EXPECT_TRUE(wait_log("[ai] 嵌套会话结束 req_id=" + opened(one, "subReqId"), 30s)) << log();
    EXPECT_EQ(log().find("unknown tool cancel: req_id=" + req_id), std::string::npos) << log();
    // Its card learns the end though the round has closed, and the history keeps it.
    EXPECT_TRUE(eventually([&] { return done_of(one).back()["status"] == 5; }, 15s)) << json(done_of(one)).dump();
    EXPECT_EQ(done_of(one).back()["result"], "exit_code=cancelled");
    EXPECT_TRUE(eventually([&] {
        // The stored row must show the end as well, or the card would be back in the background
        // state when the chat is loaded again.
        return db("SELECT count(*) FROM ai_chat_item WHERE type = 69 AND json_extract(context, '$.callId') = '" + one +
                  "' AND json_extract(context, '$.status') = 5") == "1";
    }))
        << log();

    // The other two run until the program exits.
    proc->signal(SIGTERM);
    ASSERT_TRUE(proc->wait(10s)) << proc->output();
    // Of the five tasks one finished and two were cancelled, so "long job two" and "long job
    // three" are the two that the exit still finds.
    EXPECT_EQ(log_count("[ai] 退出前取消 2 个后台任务"), 1u) << log();
}

}  // namespace
}  // namespace velmora::test
