// Command suggestions streamed as NDJSON and skills drafted from a chat,
// through the real program signed in at the account-service stand-in, with
// the scripted model peer as the suggestion and the skill model.
#include <nlohmann/json.hpp>

#include <future>
#include <sstream>

#include "ai/agent/prompts.hpp"
#include "base/db/data_conn_factory.hpp"
#include "base/db_fixture.hpp"
#include "http_client.hpp"
#include "process_fixture.hpp"
#include "support/account_peer.hpp"
#include "support/chat_stream.hpp"
#include "support/model_peer.hpp"
#include "support/settles.hpp"
#include "support/unary_answer.hpp"

namespace velmora::test {
namespace suggest_skill_process_test {

using boost::beast::http::verb;
using nlohmann::json;

// The peer's scripts and its recorded requests are both looked up under these two texts, so each
// has to keep matching the prompt the program sends for that feature. If a prompt's wording
// changes, its text here changes with it.
constexpr const char* kSuggestKey = "你是终端命令意图补全器";
constexpr const char* kSkillKey = "你是Velmora技能提炼器";
// Served in start(), so that the check made when the model row is saved gets a well-formed answer
// before a test scripts its own.
constexpr const char* kCheckAnswer =
    R"({"id":"c1","object":"chat.completion","created":1,"model":"m","choices":[{"index":0,"message":{"role":"assistant","content":"pong"},"finish_reason":"stop"}],"usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}})";

// A streamed answer of `texts`, then only comments for as long as the client stays.
Transcript lingering(std::vector<std::string> texts) {
    Transcript t = streamed_answer(std::move(texts));
    // The two pops rely on streamed_answer ending its pieces with the stop chunk and then [DONE].
    // If that order changes, they would take candidate text away instead.
    t.pieces.pop_back();  // [DONE]
    t.pieces.pop_back();  // the stop chunk
    // A line starting with a colon is a comment in an event stream and carries no data. The model
    // therefore says nothing more, yet the peer's byte count keeps growing for as long as somebody
    // reads, which is what the settles() checks depend on.
    t.endless = Transcript::Piece{": ping\n\n", 50};
    return t;
}

// Splits at line feeds without inventing an empty last entry: "a\nb\n" gives a and b, and an empty
// body gives no lines at all.
std::vector<std::string> split_lines(const std::string& body) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < body.size()) {
        auto end = body.find('\n', at);
        if (end == std::string::npos) {
            // The marker spoils a last line that lacks its line feed: it no longer parses as JSON,
            // so a test sees the missing line feed instead of a line that looks complete.
            out.push_back(body.substr(at) + "<no line feed>");
            break;
        }
        out.push_back(body.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// The text of a recorded request's first user message.
std::string user_text(const ModelPeer::Request& r) {
    auto body = json::parse(r.body, nullptr, false);
    for (const auto& m : body.value("messages", json::array())) {
        if (m.value("role", "") != "user") continue;
        const auto& content = m["content"];
        // Content comes either as one string or as an array of parts. The parts' texts are joined
        // with nothing between them, and a part without text adds nothing.
        if (content.is_string()) return content.get<std::string>();
        std::string text;
        for (const auto& part : content) text += part.value("text", "");
        return text;
    }
    return {};
}
// Keeps the order of the request, since the tests compare the whole list. A request that offers no
// tools gives an empty list.
std::vector<std::string> tool_names(const ModelPeer::Request& r) {
    std::vector<std::string> out;
    auto body = json::parse(r.body, nullptr, false);
    for (const auto& t : body.value("tools", json::array())) out.push_back(t["function"]["name"]);
    return out;
}

// Runs the program between two peers: the account service, which publishes settings and signs the
// user in, and the model, which plays scripted answers. A test calls start() first, because
// `provide` and `token` are empty until then, and publish_own_row() after it, because the row's id
// is known only once the row is inserted.
class SuggestSkill : public ProcessTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(account.started()) << "the account-service stand-in did not start";
        account_service = account.base();
        peer.set_no_delay(true);
    }

    // The program signed in, with a model row at the peer; `config` is what
    // the stand-in publishes as shared settings when the program starts.
    void start(json config = json::object()) {
        // Published before the launch, because the program fetches the settings as it starts. What
        // is published later reaches it at its next refresh.
        account.control("config", config);
        // Queued ahead of the insert below; without an answer ready, the check of the new model
        // row would have nothing to pass on.
        peer.script({status_answer(200, kCheckAnswer)});
        proc = &launch();
        // A failed ASSERT in here only returns from start(), which is why each test wraps the call
        // in ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE(ready(*proc)) << proc->output();
        // The settings and the model offer are fetched once after the start:
        // the tests count the account service's requests from then on.
        ASSERT_TRUE(eventually([&] {
            return account.count("/api/systemConfigApi/config") >= 1 && account.count("/api/aiProvideApi/selectAll") >= 1;
        })) << log();
        json row{{"provider", 0}, {"url", peer.url()}, {"model", "m"}, {"key", "sk-1"}, {"max_token", 100000}};
        provide = data_of(http_call(verb::post, "/ai_provide/insert", row.dump()))["id"];
        account.account("ann@example.com", "pw");
        auto login = http_call(verb::post, "/account/client_login", R"({"email":"ann@example.com","password":"pw"})");
        ASSERT_EQ(login.body, R"({"code":200,"message":"OK","data":null})");
        auto tokens = account.state()["tokens"];
        // Exactly one token means the first one belongs to the login just made, so it can sign the
        // requests that follow.
        ASSERT_EQ(tokens.size(), 1u);
        token = tokens[0];
    }
    // The suggestion model is this program's row from now on.
    void publish_own_row() { account.control("config", {{"suggestAiProvideId", provide}}); }

    // With `signed_in` false the header is left out altogether, which is how the tests reach the
    // 401 answers. The long timeout leaves room for answers that wait on the model.
    HttpAnswer signed_post(const std::string& path, const json& body, bool signed_in = true) {
        HttpHeaders h;
        if (signed_in) h.emplace_back("authorization", "Bearer " + token);
        return http_call_with(verb::post, path, body.dump(), h, std::chrono::seconds(60));
    }
    // A signed POST written on a connection of the test's own, which the
    // caller reads from or leaves.
    void write_signed(boost::beast::tcp_stream& stream, const std::string& path, const json& body) {
        namespace http = boost::beast::http;
        stream.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 18790));
        http::request<http::string_body> req(http::verb::post, path, 11);
        req.set(http::field::host, "127.0.0.1:18790");
        req.set(http::field::authorization, "Bearer " + token);
        req.set(http::field::content_type, "application/json");
        req.body() = body.dump();
        // Has to follow the assignment of the body, since it derives the Content-Length from it.
        req.prepare_payload();
        http::write(stream, req);
    }
    // The answer's lines, each read as JSON.
    std::vector<json> suggest(const json& body) {
        // Refusals such as 40026 and 40027 also come as status 200 with the code inside the line,
        // so this check holds for them too. A line that is not JSON becomes a discarded value,
        // which then fails the caller's comparison.
        auto a = signed_post("/command_suggest/suggest", body);
        EXPECT_EQ(a.status, 200u) << a.body;
        std::vector<json> out;
        for (const auto& line : split_lines(a.body)) out.push_back(json::parse(line, nullptr, false));
        return out;
    }
    // A request the program accepts, with `changes` laid over it: a key given there replaces the
    // default of the same name, and a new key is added.
    static json request(json changes = json::object()) {
        json r = {{"deviceId", "dev-none"}, {"suggestCount", 3}, {"terminalKind", "ssh"}};
        r.update(changes);
        return r;
    }
    std::size_t log_count(const std::string& needle) {
        auto text = log();
        std::size_t n = 0;
        for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
        return n;
    }
    // Polls, because a log line may be written a little after the answer it belongs to has
    // arrived.
    bool wait_log(const std::string& needle) {
        return eventually([&] { return log().find(needle) != std::string::npos; }, std::chrono::seconds(15));
    }

    ModelPeer peer;
    AccountPeer account;
    // Points at the program that launch() returned; the fixture does not delete it.
    Proc* proc = nullptr;
    std::string provide;
    std::string token;
};

// Each scripted piece completes one more candidate, and the request asks for three. The peer never
// finishes its answer, so the post returning at all already shows that the program stopped by
// count and not at the end of the stream.
TEST_F(SuggestSkill, CandidatesGrowLineByLineAndStreamingStopsAtTheCount) {
    ASSERT_NO_FATAL_FAILURE(start());
    publish_own_row();
    // Five candidates on their way; the answer never ends by itself.
    peer.script_for(kSuggestKey, {lingering({R"({"suggest_list":["ls -la",)", R"("ls -lh",)", R"("ls -lt",)",
                                             R"("ls -1",)", R"("ls -R"]})"})});
    auto a = signed_post("/command_suggest/suggest", request());
    ASSERT_EQ(a.status, 200u);
    // One object and one line feed a line.
    ASSERT_FALSE(a.body.empty());
    EXPECT_EQ(a.body.back(), '\n');
    auto lines = split_lines(a.body);
    std::vector<json> parsed;
    for (const auto& l : lines) {
        auto j = json::parse(l, nullptr, false);
        ASSERT_TRUE(j.is_object()) << l;
        parsed.push_back(j);
    }
    // Three progress lines, holding one, two and three candidates, and then the final line, which
    // repeats the full list. The fourth and fifth candidates of the script must not appear.
    ASSERT_EQ(parsed.size(), 4u) << a.body;
    EXPECT_EQ(parsed[0]["data"], json::array({"ls -la"}));
    EXPECT_EQ(parsed[1]["data"], json::array({"ls -la", "ls -lh"}));
    EXPECT_EQ(parsed[2]["data"], json::array({"ls -la", "ls -lh", "ls -lt"}));
    // Compared as text and not as parsed JSON, which also fixes the order of the members and the
    // absence of spaces.
    EXPECT_EQ(lines[3], R"({"code":200,"message":"OK","data":["ls -la","ls -lh","ls -lt"]})");
    // The model's answer is let go at once, not read on to its end.
    EXPECT_TRUE(settles([&] { return peer.body_bytes_written(); })) << "the model's answer is still being read";
    EXPECT_TRUE(wait_log("连接类型=ssh 历史条数=0 候选数=3")) << log();
}

TEST_F(SuggestSkill, AReplyWithoutCandidatesGivesOnlyAnEmptyFinalLine) {
    ASSERT_NO_FATAL_FAILURE(start());
    publish_own_row();
    // 500 x and a sentence of 33 characters make 533. The log is to keep the last 400, which are
    // 367 x and the sentence. The split at 200 puts that tail across both streamed pieces, so it
    // has to be cut from the joined reply.
    const std::string prose = std::string(500, 'x') + "I cannot tell what you are doing.";
    peer.script_for(kSuggestKey, {streamed_answer({prose.substr(0, 200), prose.substr(200)})});
    auto lines = suggest(request());
    // No candidate was ever complete, so there is no progress line before the final one.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], json::parse(R"({"code":200,"message":"OK","data":[]})"));
    EXPECT_TRUE(wait_log("[ai] 候选解析失败 raw=" + prose.substr(prose.size() - 400) + "\n")) << log();
}

TEST_F(SuggestSkill, ThePromptCarriesTheTerminalsStateCutToItsBounds) {
    ASSERT_NO_FATAL_FAILURE(start());
    publish_own_row();
    // The profile is 2000 p and 500 q with blanks around them. The prompt is to show all 2000 p
    // and then an ellipsis, which works out only if the blanks are trimmed before the cut;
    // otherwise the two leading ones would use up part of the 2000. The os_type is one the program
    // does not recognise, and the prompt has to say so.
    json device = {{"id", ""},      {"name", "web-1"}, {"host", "10.0.0.5"},
                   {"type", 1},     {"os_type", 9999}, {"profile", "  " + std::string(2000, 'p') + std::string(500, 'q') + "  "},
                   {"updated_at", 0}};
    const std::string device_id =
        data_of(http_call(verb::post, "/device/save_with_config", json{{"device", device}}.dump()))["device"]["id"];
    ASSERT_EQ(http_call(verb::post, "/config/save_system", R"({"systemLanguage":12,"shellCpuPercent":50})")
                  .status,
              200u);
    std::vector<std::string> history;
    // Every fifth entry is blank (4, 9, 14 and 19), which leaves 16 with text. The prompt keeps
    // the newest 12 of those, cmd5 to cmd18, and drops cmd0 to cmd3. Cutting to 12 before removing
    // the blanks would start at entry 8 and keep fewer.
    for (int i = 0; i < 20; ++i) history.push_back(i % 5 == 4 ? "   " : " cmd" + std::to_string(i) + " ");
    peer.script_for(kSuggestKey, {streamed_answer({R"({"suggest_list":["a"]})"}),
                                  streamed_answer({R"({"suggest_list":["b"]})"}),
                                  streamed_answer({R"({"suggest_list":["c"]})"})});
    // The part next to the cursor matters, so the line is cut from its front: of 600 a and 400 z,
    // just the 400 z remain.
    const std::string line = std::string(600, 'a') + std::string(400, 'z');
    const std::string output = std::string(3999, 'o');
    // The blank instruction has to count as none: the field then reads as empty and no web search
    // is offered. The blanks around the shell kind are to be trimmed.
    suggest(request({{"deviceId", device_id}, {"currentLine", line}, {"recentOutput", output}, {"history", history},
                     {"instruction", "   "}, {"shellKind", " bash "}}));
    suggest(request({{"deviceId", "000000"}, {"altScreen", true}}));
    suggest(request({{"deviceId", "no-such-device"}}));
    // The three requests ran one after another, so the recorded order is theirs: the saved device,
    // the local host, the unknown device.
    auto asked = peer.requests_for(kSuggestKey);
    ASSERT_EQ(asked.size(), 3u);

    const std::string first = user_text(asked[0]);
    // English, since a language code of 12 or more counts as 1.
    EXPECT_TRUE(first.starts_with("[输出语言]")) << first.substr(0, 200);
    EXPECT_NE(first.find("English"), std::string::npos) << first.substr(0, 200);
    // Compares the value together with the blank line after it, so a value that runs on longer
    // than expected fails as well. The ASSERT leaves just this lambda, and the test goes on to the
    // next field.
    auto expect_field = [&](const std::string& text, const std::string& label, const std::string& value) {
        const auto at = text.find(label + "\n");
        ASSERT_NE(at, std::string::npos) << label;
        const auto from = at + label.size() + 1;
        EXPECT_EQ(text.substr(from, value.size() + 2), value + "\n\n") << label;
    };
    expect_field(first, "连接类型（terminal_kind）：", "ssh");
    expect_field(first, "本地终端类型（shell_kind，仅本地终端有值）：", "bash");
    std::string kept;
    for (int i : {7, 8, 10, 11, 12, 13, 15, 16, 17, 18}) kept += "- cmd" + std::to_string(i) + "\n";
    // The last line feed of `kept` is dropped because expect_field adds the two that close the
    // field.
    expect_field(first, "历史输入（history，按时间理解用户在做什么）：", "- cmd5\n- cmd6\n" + kept.substr(0, kept.size() - 1));
    expect_field(first, "需要给出的候选条数（suggest_count）：", "3");
    expect_field(first, "终端最近回显（recent_output，含光标所在行全文与光标下方已有行；据此判断刚发生了什么、光标后已有什么、下一步该做什么）：",
                 output);
    expect_field(first, "是否备用屏（alt_screen，true 表示全屏程序；候选按插入文本，不是 shell 命令）：", "false");
    expect_field(first, "用户意图补充（instruction，有值时优先满足）：", "（无）");
    // Three checks pin the cut at exactly 400: a line of 400 z is there, no run of 401 is, and no
    // a is left in front of them.
    EXPECT_NE(first.find("\n" + std::string(400, 'z') + "\n\n"), std::string::npos);
    EXPECT_EQ(first.find(std::string(401, 'z')), std::string::npos);
    EXPECT_EQ(first.find("azzz"), std::string::npos);
    expect_field(first, "目标设备（device）：",
                 "名称=web-1 主机=10.0.0.5 系统类型=未识别\n设备档案（AI 探索沉淀，含系统角色/关键服务/常用路径）：\n" +
                     std::string(2000, 'p') + "…");
    EXPECT_NE(first.find("\n未挂载联网工具。禁止检索，直接给候选。\n\n请先推断用户当前业务意图与任务进度，再给出贴合该意图的候选补全 JSON。"),
              std::string::npos);
    EXPECT_TRUE(tool_names(asked[0]).empty());

    const std::string local = user_text(asked[1]);
    // The text after the last label depends on the machine the test runs on, so the match stops
    // there.
    const auto at = local.find("目标设备（device）：\n本应用所在的宿主机（本地终端） 系统类型=");
    EXPECT_NE(at, std::string::npos) << local;
    expect_field(local, "是否备用屏（alt_screen，true 表示全屏程序；候选按插入文本，不是 shell 命令）：", "true");
    expect_field(local, "历史输入（history，按时间理解用户在做什么）：", "（无）");
    expect_field(local, "当前输入行（current_line，光标之前的原文；候选紧接其末尾拼接，使 current_line + 候选 = 完整结果。已出现过的字符可以再出；不要把末尾已键入且与候选开头重叠的前缀整段再抄一遍）：",
                 "（无）");
    expect_field(user_text(asked[2]), "目标设备（device）：", "（无）");
    // An id that names no device is an ordinary case: the field reads as none, and no failed query
    // is logged.
    EXPECT_EQ(log().find("[ai] 查询设备失败"), std::string::npos);
}

// An instruction with text in it makes the program offer web_search, so the model is asked twice:
// the first answer calls the tool, the second gives the list. No progress lines are sent on this
// path, just the final list.
TEST_F(SuggestSkill, AnInstructionOffersWebSearchAndAnswersOnlyTheFinalList) {
    ASSERT_NO_FATAL_FAILURE(start());
    publish_own_row();
    peer.script_for(kSuggestKey, {unary_call("web_search", {{"queries", {"vendor cli save"}}}),
                                  unary_text(R"({"suggest_list":["write memory","copy run start"]})")});
    auto lines = suggest(request({{"instruction", " search how to save the config "}, {"terminalKind", "telnet"}}));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], json::parse(R"({"code":200,"message":"OK","data":["write memory","copy run start"]})"));
    auto asked = peer.requests_for(kSuggestKey);
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(tool_names(asked[0]), std::vector<std::string>{"web_search"});
    EXPECT_NE(user_text(asked[0]).find("用户意图补充（instruction，有值时优先满足）：\nsearch how to save the config\n"),
              std::string::npos);
    EXPECT_NE(user_text(asked[0]).find("\n已挂载 web_search。"), std::string::npos);
    // The relay's section came back to the model.
    EXPECT_NE(asked[1].body.find("===== vendor cli save ====="), std::string::npos) << asked[1].body;
    EXPECT_EQ(account.count("/api/webSearchApi/search"), 1u);
}

TEST_F(SuggestSkill, ANewerRequestEndsTheOlderOneWithAnEmptyList) {
    ASSERT_NO_FATAL_FAILURE(start());
    publish_own_row();
    // The older answer breaks off inside the member name, so it never holds a candidate and its
    // only line can be the empty final one. The scripts are used in order, so the older request
    // must reach the model first.
    peer.script_for(kSuggestKey, {lingering({R"({"sugg)"}), streamed_answer({R"({"suggest_list":["second"]})"})});
    const std::size_t written = peer.body_bytes_written();
    auto older = std::async(std::launch::async, [&] { return suggest(request()); });
    // The older request's answer is in its endless part.
    ASSERT_TRUE(eventually([&] { return peer.body_bytes_written() > written + 100; }, std::chrono::seconds(20))) << log();
    auto newer = suggest(request());
    auto first = older.get();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0], json::parse(R"({"code":200,"message":"OK","data":[]})"));
    // One progress line and the final one: the newer request runs as if it were alone.
    ASSERT_EQ(newer.size(), 2u);
    EXPECT_EQ(newer[1], json::parse(R"({"code":200,"message":"OK","data":["second"]})"));
    // "elapsed=" when the service's race saw the cancel first, "耗时=" when the flow's own did.
    EXPECT_TRUE(wait_log("[ai] 执行中被新请求取消 ")) << log();
    EXPECT_TRUE(settles([&] { return peer.body_bytes_written(); }));
}

TEST_F(SuggestSkill, AProviderIdNamingNoRowIsRefreshedOnceAndRetried) {
    // The program starts with an id that names no row, while the service publishes the right one
    // afterwards. The counts are taken in between, so they grow by the refresh alone.
    ASSERT_NO_FATAL_FAILURE(start({{"suggestAiProvideId", "gone-row"}}));
    const std::size_t settings_before = account.count("/api/systemConfigApi/config");
    const std::size_t models_before = account.count("/api/aiProvideApi/selectAll");
    publish_own_row();
    peer.script_for(kSuggestKey, {streamed_answer({R"({"suggest_list":["retried"]})"})});
    auto lines = suggest(request());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1]["data"], json::array({"retried"}));
    EXPECT_EQ(account.count("/api/aiProvideApi/selectAll"), models_before + 1);
    EXPECT_EQ(account.count("/api/systemConfigApi/config"), settings_before + 1);
    // The first try ended at the row lookup, so the model is asked once, on the retry.
    EXPECT_EQ(peer.requests_for(kSuggestKey).size(), 1u);
}

TEST_F(SuggestSkill, BadRequestsAndSwitchedOffSuggestions) {
    ASSERT_NO_FATAL_FAILURE(start({{"suggestAiProvideId", "   "}}));
    // 0 and 11 lie just outside the accepted range. No provider is set at this point either, so
    // getting 40027 and not 40026 shows that the count is checked first.
    for (int count : {0, 11}) {
        auto lines = suggest(request({{"suggestCount", count}}));
        ASSERT_EQ(lines.size(), 1u) << count;
        EXPECT_EQ(lines[0]["code"], 40027);
        EXPECT_FALSE(lines[0].contains("data"));
    }
    // A missing member fails while the request is being read: the answer has another status than
    // 200 and carries no envelope with a code.
    for (const char* missing : {"deviceId", "suggestCount", "terminalKind"}) {
        json body = request();
        body.erase(missing);
        auto a = signed_post("/command_suggest/suggest", body);
        EXPECT_NE(a.status, 200u) << missing << ": " << a.body;
        EXPECT_EQ(a.body.find("\"code\""), std::string::npos) << a.body;
    }
    EXPECT_EQ(signed_post("/command_suggest/suggest", request(), false).status, 401u);
    // Blank at the account service too: 40026 after one refresh.
    const std::size_t settings_before = account.count("/api/systemConfigApi/config");
    auto unset = suggest(request());
    ASSERT_EQ(unset.size(), 1u);
    EXPECT_EQ(unset[0]["code"], 40026);
    EXPECT_EQ(account.count("/api/systemConfigApi/config"), settings_before + 1);

    // A usable row is published first, so that the empty list below can come only from the switch
    // and not from a missing provider. Switched off is a success with no candidates, not an error.
    publish_own_row();
    ASSERT_EQ(http_call(verb::post, "/config/save_suggest", R"({"enabled":false,"count":3})").status, 200u);
    auto off = suggest(request());
    ASSERT_EQ(off.size(), 1u);
    EXPECT_EQ(off[0], json::parse(R"({"code":200,"message":"OK","data":[]})"));
    EXPECT_TRUE(peer.requests_for(kSuggestKey).empty());
}

TEST_F(SuggestSkill, ClosingTheConnectionStopsTheModelCall) {
    ASSERT_NO_FATAL_FAILURE(start());
    publish_own_row();
    // One candidate out of three, then endless comments: the program sends a progress line and has
    // to keep reading the model, so the request is still running when the client leaves.
    peer.script_for(kSuggestKey, {lingering({R"({"suggest_list":["first",)"})});
    namespace http = boost::beast::http;
    boost::asio::io_context io;
    boost::beast::tcp_stream stream(io);
    stream.expires_after(std::chrono::seconds(30));
    write_signed(stream, "/command_suggest/suggest", request());
    boost::beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // Reads just the header, which must arrive while the body is still open. The length is not
    // known yet, hence the chunked encoding.
    http::read_header(stream, buffer, parser);
    EXPECT_EQ(parser.get()[http::field::content_type], "application/x-ndjson");
    EXPECT_EQ(parser.get()[http::field::transfer_encoding], "chunked");
    // The first progress line, then the client leaves.
    while (parser.get().body().find('\n') == std::string::npos) http::read_some(stream, buffer, parser);
    EXPECT_EQ(parser.get().body(), "{\"code\":200,\"message\":\"OK\",\"data\":[\"first\"]}\n");
    // Still read while the client stays.
    const std::size_t written = peer.body_bytes_written();
    // Shows that the count really grows while the client is connected. Without this, the check
    // after the close would also pass on an answer that had stopped earlier.
    ASSERT_TRUE(eventually([&] { return peer.body_bytes_written() > written; }, std::chrono::seconds(20)));
    stream.close();
    EXPECT_TRUE(settles([&] { return peer.body_bytes_written(); })) << "the model is still being read after the client left";
}

// ---- skills

class SkillDraft : public SuggestSkill {
protected:
    // A chat with two user lines and an answer between them.
    std::string seeded_chat() {
        auto chat = data_of(http_call(verb::post, "/ai_chat/insert", R"({"id":"","sort":0,"title":"","timestamp":0,"type":1})"));
        const std::string id = chat["id"];
        // Stores one row of the chat. The rising times put the rows in order, and `reqId` ties the
        // answer to the first user line.
        auto item = [&](int type, json context, std::int64_t at) {
            json row = {{"id", ""}, {"type", type}, {"chat_id", id}, {"timestamp", at}, {"context", context}, {"pid", nullptr}};
            data_of(http_call(verb::post, "/ai_chat_item/insert", row.dump()));
        };
        item(65, {{"reqId", "r1"}, {"message", "deploy nginx on web-1"}, {"origin", 0}}, 1000);
        item(71, {{"reqId", "r1"}, {"delta", "done: nginx runs"}}, 2000);
        item(65, {{"reqId", "r2"}, {"message", "now reload it after each change"}, {"origin", 0}}, 3000);
        return id;
    }
    // Gives the raw answer for comparisons of the exact text; generate_envelope gives the same
    // answer parsed, for tests that look at a code or the data.
    HttpAnswer generate(json body) { return signed_post("/ai_agent/generate_skill", body); }
    json generate_envelope(json body) { return json::parse(generate(std::move(body)).body, nullptr, false); }
};

TEST_F(SkillDraft, AChatAndNotesBecomeADraftThroughTheChatHistoryTool) {
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string chat = seeded_chat();
    // The first answer calls the history tool for the user's lines, and the second, sent once the
    // tool's result is back, is the draft.
    peer.script_for(kSkillKey, {unary_call("chat_history", {{"scope", "user"}}),
                                unary_text(R"({"name":"N","description":"","content":"步骤1","sort":100})")});
    // The blanks around the chat id and the notes are to be trimmed. The name is a field of an
    // existing draft and goes into the prompt, while the name in the result comes from the model.
    auto answer = generate({{"taskId", "t1"}, {"aiProvideId", provide}, {"chatId", " " + chat + " "},
                            {"keyPoints", "  keep it short "}, {"name", "old"}});
    EXPECT_EQ(answer.body, R"({"code":200,"message":"OK","data":{"id":"","sort":100,"name":"N","content":"步骤1","description":""}})");
    auto asked = peer.requests_for(kSkillKey);
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(tool_names(asked[0]), (std::vector<std::string>{"chat_history", "web_fetch", "web_search"}));
    const std::string user = user_text(asked[0]);
    // The language block, a blank line, the prompt.
    EXPECT_TRUE(user.starts_with(prompts::output_language_text(1) + "\n\n[提炼目标]\n结合已绑定会话历史")) << user;
    EXPECT_NE(user.find("[可用查询工具]\nchat_history：必用，按需分批检索，不要假设已看到全文。\n"), std::string::npos);
    EXPECT_NE(user.find("\nname: old\ndescription: （无）\ncontent:\n（无）\n\n[用户要点]\nkeep it short\n\n"),
              std::string::npos)
        << user;
    // The catalog names the registered tools, not only the callable ones.
    EXPECT_NE(user.find("\n- shell_exec: "), std::string::npos);
    // The tool read the bound chat's user lines.
    const std::string second = asked[1].body;
    EXPECT_NE(second.find("deploy nginx on web-1"), std::string::npos) << second;
    EXPECT_NE(second.find("now reload it after each change"), std::string::npos);
    // The tool was asked for the user's side alone, so the answer between the two lines must not
    // be in its result.
    EXPECT_EQ(second.find("done: nginx runs"), std::string::npos);
    // Nothing stored, and the task id is free again.
    EXPECT_EQ(data_of(http_call(verb::get, "/ai_skill/select_all")), json::array());
    EXPECT_EQ(json::parse(signed_post("/ai_agent/cancel_generate_skill", {{"taskId", "t1"}}).body)["code"], 40062);
}

TEST_F(SkillDraft, NotesAloneGiveTheWebToolsOnly) {
    ASSERT_NO_FATAL_FAILURE(start());
    // The draft has to be found inside prose and a code fence, its Chinese member names read as
    // name, content and description, and its sort, given as the string "12", turned into the
    // number 12.
    peer.script_for(kSkillKey, {unary_text("Here it is:\n```json\n{\"名称\":\"备份\",\"内容\":\"先确认\",\"说明\":\"何时用\",\"sort\":\"12\"}\n```")});
    // A chat id of blanks counts as no chat, so chat_history is neither offered nor described as
    // usable.
    auto e = generate_envelope({{"taskId", "t2"}, {"aiProvideId", provide}, {"keyPoints", "back up /etc"}, {"chatId", "  "}});
    EXPECT_EQ(e["data"], json::parse(R"({"id":"","sort":12,"name":"备份","content":"先确认","description":"何时用"})")) << e;
    auto asked = peer.requests_for(kSkillKey);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(tool_names(asked[0]), (std::vector<std::string>{"web_fetch", "web_search"}));
    const std::string user = user_text(asked[0]);
    EXPECT_NE(user.find("局部修订或推倒重来以需求说明为准。无会话历史可查。\n"), std::string::npos) << user;
    EXPECT_NE(user.find("chat_history：未绑定会话，不可用；不要尝试调用。"), std::string::npos);
}

TEST_F(SkillDraft, RefusalsComeBeforeTheModel) {
    ASSERT_NO_FATAL_FAILURE(start());
    // The refusals have a fixed order, and each request here fails at one step further on: a blank
    // task id gives 40060, no chat and no notes 40063, and an unknown provider 40064.
    EXPECT_EQ(generate_envelope({{"taskId", "  "}, {"aiProvideId", provide}, {"keyPoints", "x"}})["code"], 40060);
    // Only draft fields: refused before the provider is looked up.
    EXPECT_EQ(generate_envelope({{"taskId", "t3"}, {"aiProvideId", "nope"}, {"keyPoints", " \t "}, {"name", "n"},
                                 {"content", "c"}})["code"],
              40063);
    EXPECT_EQ(generate_envelope({{"taskId", "t3"}, {"aiProvideId", "nope"}, {"keyPoints", "x"}})["code"], 40064);
    EXPECT_TRUE(peer.requests_for(kSkillKey).empty());
    // A refused request must not leave its task id registered, so there is nothing to cancel under
    // t3.
    EXPECT_EQ(json::parse(signed_post("/ai_agent/cancel_generate_skill", {{"taskId", "t3"}}).body)["code"], 40062);
    EXPECT_EQ(signed_post("/ai_agent/generate_skill", {{"taskId", "t4"}, {"aiProvideId", provide}}, false).status, 401u);
    EXPECT_EQ(signed_post("/ai_agent/cancel_generate_skill", {{"taskId", "t4"}}, false).status, 401u);

    // Two replies that cannot become a draft: one without a JSON object, and one whose sort is not
    // a whole number.
    peer.script_for(kSkillKey, {unary_text("I would rather not."), unary_text("{\"name\":\"n\",\"content\":\"c\",\"sort\":1.5}")});
    EXPECT_EQ(generate_envelope({{"taskId", "t5"}, {"aiProvideId", provide}, {"keyPoints", "x"}})["code"], 40083);
    EXPECT_TRUE(wait_log("[ai] 技能提炼结果解析失败: no JSON object found in response raw=I would rather not.")) << log();
    // Uses t5 again on purpose: 40083 and not 40061 shows that the failed draft before it gave its
    // id back.
    EXPECT_EQ(generate_envelope({{"taskId", "t5"}, {"aiProvideId", provide}, {"keyPoints", "x"}})["code"], 40083);
}

TEST_F(SkillDraft, EachDraftUsesTheModelRowAsItIsSavedOrDeleted) {
    ASSERT_NO_FATAL_FAILURE(start());
    peer.script_for(kSkillKey, {unary_text(R"({"name":"N","content":"c"})")});
    // Each draft takes a new task id, so its code depends on the model row alone.
    auto draft = [&](const std::string& task) {
        return generate_envelope({{"taskId", task}, {"aiProvideId", provide}, {"keyPoints", "x"}})["code"];
    };
    // Lists the model named in each recorded request, in order, which shows the row's values that
    // each draft really used.
    auto models = [&] {
        std::vector<std::string> out;
        for (const auto& r : peer.requests_for(kSkillKey)) out.push_back(json::parse(r.body).value("model", ""));
        return out;
    };
    EXPECT_EQ(draft("t7"), 200);
    EXPECT_EQ(draft("t8"), 200);
    // Saved under another model (the peer passes the check): the next draft asks that model.
    json row{{"id", provide}, {"provider", 0}, {"url", peer.url()}, {"model", "m2"}, {"key", "sk-1"}, {"max_token", 100000}};
    data_of(http_call(verb::post, "/ai_provide/update", row.dump()));
    EXPECT_EQ(draft("t9"), 200);
    EXPECT_EQ(models(), (std::vector<std::string>{"m", "m", "m2"}));
    // Deleted: no row, and no model call.
    data_of(http_call(verb::delete_, "/ai_provide/delete/" + provide));
    EXPECT_EQ(draft("t10"), 40064);
    EXPECT_EQ(models().size(), 3u);
}

TEST_F(SkillDraft, ACancelEndsTheRunningDraftAndFreesItsIdAtOnce) {
    ASSERT_NO_FATAL_FAILURE(start());
    Transcript slow = unary_text(R"({"name":"late","content":"c"})");
    // Holds back the first piece for a minute, far longer than the steps below take, so the draft
    // can end in time only through the cancel.
    slow.pieces.front().delay_ms = 60000;
    peer.script_for(kSkillKey, {slow});
    auto running = std::async(std::launch::async, [&] {
        return generate_envelope({{"taskId", "t6"}, {"aiProvideId", provide}, {"keyPoints", "x"}});
    });
    // Once the model has been asked, the draft is known to be registered and running; an earlier
    // cancel could find no task.
    ASSERT_TRUE(eventually([&] { return peer.requests_for(kSkillKey).size() == 1; }, std::chrono::seconds(20))) << log();
    // The same id while it runs.
    EXPECT_EQ(generate_envelope({{"taskId", "t6"}, {"aiProvideId", provide}, {"keyPoints", "x"}})["code"], 40061);
    EXPECT_EQ(signed_post("/ai_agent/cancel_generate_skill", {{"taskId", "t6"}}).body,
              R"({"code":200,"message":"OK","data":null})");
    // Registered again at once: refused only later, for having no source.
    EXPECT_EQ(generate_envelope({{"taskId", "t6"}, {"aiProvideId", provide}})["code"], 40063);
    EXPECT_EQ(running.get()["code"], 40002);
    // Neither the cancelled draft nor the refused one may leave the id registered once both have
    // ended.
    EXPECT_EQ(json::parse(signed_post("/ai_agent/cancel_generate_skill", {{"taskId", "t6"}}).body)["code"], 40062);
}

TEST_F(SkillDraft, AClientThatLeavesLeavesTheDraftToRunAndFreeItsId) {
    ASSERT_NO_FATAL_FAILURE(start());
    Transcript slow = unary_text(R"({"name":"late","content":"c"})");
    // Long enough for the probe below to find the draft still running, and short enough for it to
    // end within the wait after that.
    slow.pieces.front().delay_ms = 3000;
    peer.script_for(kSkillKey, {slow});
    {
        // The stream lives in this block alone: leaving it closes the connection with the answer
        // unread, while the model is still holding its reply back.
        boost::asio::io_context io;
        boost::beast::tcp_stream stream(io);
        write_signed(stream, "/ai_agent/generate_skill", {{"taskId", "t11"}, {"aiProvideId", provide}, {"keyPoints", "x"}});
        ASSERT_TRUE(eventually([&] { return peer.requests_for(kSkillKey).size() == 1; }, std::chrono::seconds(20))) << log();
    }
    // Still registered while the model answers nobody.
    EXPECT_EQ(generate_envelope({{"taskId", "t11"}, {"aiProvideId", provide}})["code"], 40061);
    // Free once it ended: only refused for having no source.
    EXPECT_TRUE(eventually([&] { return generate_envelope({{"taskId", "t11"}, {"aiProvideId", provide}})["code"] == 40063; },
                           std::chrono::seconds(20)));
}

}  // namespace
}  // namespace velmora::test
