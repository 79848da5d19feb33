// The application data tools, each beside an anchor measured in the same run:
// - select_all_skill over 5,000 skills with two words, beside std::stable_sort
//   of the same 5,000 lower-cased names;
// - mail_send against the account-service stand-in, beside a bare libcurl
//   POST of the same body to it;
// - the tool-set refresh bringing in 50 MCP tools, beside add_dynamic_tool of
//   the same 50 on a fresh tool server.
// Rounds alternate which of the two goes first.
#include <curl/curl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "ai/agent/agent_build.hpp"
#include "ai/dto/ai_run_context.hpp"
#include "ai/runtime/tool_activation.hpp"
#include "ai/runtime/tool_call_done_push.hpp"
#include "ai/service/service_ai_skill.hpp"
#include "ai/session/chat_session_cache_manager.hpp"
#include "ai/tools/records/tool_mail_send.hpp"
#include "ai/tools/records/tool_skill_list.hpp"
#include "ai/tools/tool_collect.hpp"
#include "base/dao/dao_account_token.hpp"
#include "base/dao/dao_ai_skill.hpp"
#include "base/db/data_conn_factory.hpp"
#include "base/runtime.hpp"
#include "core/crypto_util.hpp"
#include "core/id_factory.hpp"
#include "core/key_store.hpp"
#include "core/utf8_util.hpp"
#include "platform/service/base_api.hpp"
#include "platform/service/service_account_token.hpp"
#include "platform/service/service_notify_mail.hpp"
#include "rounds.hpp"
#include "support/account_peer.hpp"

using namespace velmora;
using namespace velmora::bench;
namespace ka = kiln_agent;
namespace kc = kiln_core;
using njson = nlohmann::json;

namespace {

// Times three tool paths and, for each, a plainer operation on the same data, then hands both
// lists of per-call figures to `report`. `skills` and `mail` build a throwaway database, a session
// entry and a tool bound to its services, and go through `call`; `refresh` needs no database and
// compares `synced` with `added`. Coroutines run on the process runtime while the main thread
// blocks in `on_runtime`, so `main` starts the runtime before the parts, which then run one after
// another.
const int kRounds = rounds_from_env(7);

// Blocks the calling thread until the task ends, and an exception thrown in the task comes out of
// `get()` here. Call it from outside the runtime: a worker blocked here could be the one the task
// needs.
template <class T>
T on_runtime(boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(runtime::io(), std::move(task), boost::asio::use_future).get();
}

// A database in a temporary directory of its own, which lasts as long as the object.
struct Db {
    std::filesystem::path dir;
    std::shared_ptr<DataConnFactory> factory;

    Db() {
        // Static, so the generator is seeded once per process and a second `Db` in the same run
        // takes the next number, hence another directory.
        static std::mt19937_64 gen{std::random_device{}()};
        crypto_util::set_key_store(std::make_shared<MemoryKeyStore>());
        dir = std::filesystem::temp_directory_path() / ("velmora-bench-data-" + std::to_string(gen()));
        std::filesystem::create_directories(dir);
        // The lambda holds its own copy of the path, so it does not depend on this object's
        // lifetime.
        factory = std::make_shared<DataConnFactory>([d = dir] { return d; });
        factory->open(DataConnFactory::db_file(dir));
    }
    ~Db() {
        // This reference to the factory goes before the directory is deleted, as the factory works
        // on a file in it.
        factory.reset();
        std::filesystem::remove_all(dir);
    }
};

// Registers a session entry under `req_id` and returns a run context with the same id, so a lookup
// by the run's id finds the entry. The chat id "chat-1" has to agree in both as well.
std::shared_ptr<AiRunContext> run_context(ChatSessionCacheManager& sessions, const std::string& req_id) {
    auto ctx = std::make_shared<ReqChatContext>();
    ctx->ai_chat_id = "chat-1";
    entity::ai_provide::Model row;
    row.id = "p1";
    // The agent needs a model row to be built from, but `call` executes the tool directly, with no
    // model turn in between.
    row.url = "http://127.0.0.1:1/";
    row.model = "m";
    row.provider = 0;
    sessions.insert(req_id, std::make_shared<ChatSessionCacheEntry>(
                                "", 0, std::make_shared<SharedHistory>(), row, "item",
                                std::vector<entity::ai_chat_memory::MemoryTurn>{}, std::nullopt, ctx, ToolList{},
                                CancellationToken{}));
    return std::make_shared<AiRunContext>(AiRunContext::make(req_id, build_agent(row, "", {}), "p", AiRunFlags{}, 10,
                                                             std::make_shared<SharedHistory>(), 2, "chat-1", nullptr,
                                                             {}, CancellationToken{}));
}

// Executes one tool call and returns the text of its first content item, or an empty string if
// there is none; a first item that is not text makes `std::get` throw. The coroutine lambda
// captures by reference, which holds because `on_runtime` blocks until it has finished. A figure
// taken around this includes the hop to the runtime and back.
std::string call(const ka::DynamicTool& tool, std::shared_ptr<AiRunContext> ctx, std::string args) {
    return on_runtime([&]() -> boost::asio::awaitable<std::string> {
        ka::ToolContext tc;
        // The run context is not an argument of `execute`; it travels in the tool context, so it
        // must be inserted first.
        tc.insert(RunContextRef(ctx));
        auto out = co_await tool.execute(args, tc);
        const auto& c = out.model_content();
        co_return c.empty() ? std::string() : std::get<kc::Text>(c[0]).text;
    }());
}

void skills() {
    // Declared before the dao, service and tool, so it is destroyed after them and the directory
    // outlives its users.
    Db db;
    auto dao = std::make_shared<AiSkillDao>(db.factory);
    on_runtime(dao->start());
    auto service = std::make_shared<AiSkillService>(dao);
    const char* words[] = {"disk", "nginx", "backup", "docker", "cert", "vlan", "mysql", "log"};
    // A fixed seed gives the same 5,000 rows in every run, so figures from different runs rest on
    // the same data.
    std::mt19937 rng(7);
    std::vector<entity::ai_skill::Model> rows;
    for (int i = 0; i < 5000; ++i) {
        entity::ai_skill::Model m;
        m.name = std::string(words[rng() % 8]) + " Skill " + std::to_string(i);
        m.description = std::string("when the ") + words[rng() % 8] + " needs care";
        m.content = "step one\nstep two\n";
        rows.push_back(std::move(m));
    }
    // Passed without a move, since the names are read again just below.
    on_runtime([&]() -> boost::asio::awaitable<void> { co_await dao->insert_batch(rows); }());
    std::vector<std::string> lowered;
    // Lower-casing happens here, outside the timed part, so the anchor pays only for its copy and
    // sort.
    for (const auto& r : rows) lowered.push_back(utf8_util::to_lower(r.name));

    ChatSessionCacheManager sessions;
    auto ctx = run_context(sessions, "r1");
    const auto tool = ToolSkillList(nullptr, service).as_kiln_tool(nullptr);
    // Both words come from the list above. Name and description each draw one of 8 words, and 2 of
    // the 64 pairs hold both, so about 156 of the 5,000 rows contain "disk" and "backup", well
    // over one page of 20.
    const std::string args = R"({"keyword":"disk backup","page_size":20})";
    std::vector<double> ours, anchor;
    alternate(
        kRounds, 20, [&] { call(tool, ctx, args); },
        [&] {
            // Each call sorts a new copy, because sorting the same vector again would start from
            // sorted input. The copy is therefore part of the anchor's time.
            auto copy = lowered;
            std::stable_sort(copy.begin(), copy.end());
        },
        ours, anchor);
    report("select_all_skill over 5,000 skills, two words (anchor: stable_sort of 5,000 lower-cased names)", "ms", 1e3,
           ours, anchor, 3.0);
}

// Must return the full byte count, as libcurl takes any other value as a write error and aborts
// the transfer. Without a callback the body would go to stdout.
std::size_t ignore_body(char*, std::size_t size, std::size_t n, void*) { return size * n; }

// Returns the seconds for one POST with the whole life of an easy handle inside the span. The
// connection cache belongs to the handle, so each call opens a new connection.
double curl_post(const std::string& url, const std::string& token, const std::string& body) {
    return seconds([&] {
        CURL* easy = curl_easy_init();
        curl_slist* headers = nullptr;
        headers = curl_slist_append(headers, "Content-Type: application/json");
        // libcurl copies the string into the list, so the temporary may die at the end of this
        // statement.
        headers = curl_slist_append(headers, ("Authorization: Bearer " + token).c_str());
        curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
        // Makes the request a POST. libcurl keeps only the pointer, so `body` has to stay alive
        // until the transfer is over.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &ignore_body);
        curl_easy_perform(easy);
        // The handle refers to this list during the transfer, so it is freed only afterwards.
        curl_slist_free_all(headers);
        curl_easy_cleanup(easy);
    });
}

// The finished-call push of a run without a chat window.
class QuietPush : public ToolCallDonePush {
public:
    void push_tool_call_done_event(const AiRunContext&, const std::string&, std::string) const override {}
};

void mail() {
    test::AccountPeer peer;
    if (!peer.started()) {
        std::printf("mail_send: the account-service stand-in did not start\n");
        return;
    }
    // The account has to exist before the login below can return a token for it.
    peer.account("ann@example.com", "pw");
    auto answer = test::http_call(boost::beast::http::verb::post, "/api/userApi/clientLogin",
                                  njson{{"email", "ann@example.com"}, {"password", "pw"}}.dump(), "application/json",
                                  peer.port());
    const std::string token = njson::parse(answer.body)["data"]["token"];
    BaseApiService::api_configure(peer.base());
    BaseApiService::api_set_version("0.1.0");
    BaseApiService::api_set_token(token);

    Db db;
    auto dao = std::make_shared<AccountTokenDao>(db.factory);
    on_runtime(dao->start());
    entity::account_token::Model row;
    row.id = "000000";
    row.token = token;
    on_runtime([&]() -> boost::asio::awaitable<void> { co_await dao->insert(row); }());
    auto mail = std::make_shared<NotifyMailService>(std::make_shared<AccountTokenService>(nullptr, nullptr, nullptr, dao));
    auto sessions = std::make_shared<ChatSessionCacheManager>();
    auto ctx = run_context(*sessions, "r1");
    auto done = std::make_shared<QuietPush>();
    const auto tool = ToolMailSend(done, mail, nullptr, sessions).as_kiln_tool(nullptr);
    // Holds the same recipients, subject and text as the tool calls below, without their
    // `__internal_call_id`. Change both together, or the two sides no longer send the same mail.
    const std::string body = R"({"body":"<p>x</p>","subject":"s","to":["a@x.io","b@y.io"]})";
    const int calls = 20;
    // Counts on across rounds, so no call id is used twice: the untimed call has "m0", and 7
    // rounds of 20 calls use "m1" to "m140".
    int n = 0;
    // An untimed call whose answer is printed, so a reader can see what the timed calls get back.
    // It also takes first-use costs out of the first round.
    const std::string first =
        call(tool, ctx, njson{{"to", {"a@x.io", "b@y.io"}}, {"subject", "s"}, {"body", "<p>x</p>"}, {"__internal_call_id", "m0"}}.dump());
    std::printf("mail_send answers: %s\n", first.c_str());
    std::vector<double> ours, anchor;
    for (int r = 0; r < kRounds; ++r) {
        ours.push_back(seconds([&] {
                           for (int i = 0; i < calls; ++i) {
                               njson args = {{"to", {"a@x.io", "b@y.io"}}, {"subject", "s"}, {"body", "<p>x</p>"},
                                            {"__internal_call_id", "m" + std::to_string(++n)}};
                               call(tool, ctx, args.dump());
                           }
                       }) /
                       calls);
        double total = 0;
        // `curl_post` times itself, so its results are summed instead of timing the loop.
        for (int i = 0; i < calls; ++i) total += curl_post(peer.base() + "/api/notifyApi/sendMail", token, body);
        anchor.push_back(total / calls);
    }
    report("mail_send of two recipients to the stand-in (anchor: a bare libcurl POST of the same body)", "ms", 1e3, ours,
           anchor, 1.5);
    // The token was set through a static call and would otherwise outlast this function and still
    // be there for the next part.
    BaseApiService::api_set_token(std::nullopt);
}

// Like the pool: the listed tools are held, and each collection hands out
// fresh copies of them (name, description and schema copied).
class ManyTools : public McpToolSource {
public:
    // The names run from "mcp_tool_0" to "mcp_tool_49", all different from each other and from the
    // built-in "file_read".
    ManyTools() {
        for (int i = 0; i < 50; ++i) listed_.push_back(tool("mcp_tool_" + std::to_string(i)));
    }
    // Returns by value, so `added` can move the tools out of its vector while the source keeps its
    // 50 for the next pass.
    std::vector<ka::DynamicTool> collect_kiln_tools() const override { return listed_; }
    // Static, so `synced` and `added` can also make their "file_read" tool with it and start from
    // the same built-in.
    static ka::DynamicTool tool(std::string name) {
        return ka::DynamicTool(std::move(name), "an MCP tool",
                               ka::Value::parse(R"({"type":"object","properties":{"path":{"type":"string"}}})"),
                               [](ka::Value, ka::ToolContext&) -> boost::asio::awaitable<ka::ToolOutcome> {
                                   co_return ka::ToolOutcome::success(kc::ToolOutput::text(""));
                               });
    }

private:
    std::vector<ka::DynamicTool> listed_;
};

using Clock = std::chrono::steady_clock;

// Per call: a store with one built-in tool bound, then `sync_handle` timed on
// the runtime itself (no hop to it inside the figure).
double synced(const std::shared_ptr<const ManyTools>& source, int calls) {
    auto push = std::make_shared<const ToolCallDonePush>(nullptr, nullptr);
    return on_runtime([&]() -> boost::asio::awaitable<double> {
        // Sums only the spans around `sync_handle`; building, binding and destroying the store
        // fall outside them.
        Clock::duration total{};
        for (int i = 0; i < calls; ++i) {
            // A new store for each pass, so that each sync starts with the built-in tool alone and
            // not with the 50 tools of the pass before.
            ToolActivationStore store([](const std::string&) { return std::optional<ToolList>(); },
                                      [source]() -> std::shared_ptr<const McpToolSource> { return source; },
                                      [push] { return push; });
            const std::string req = "r" + std::to_string(i);
            // Binding comes first, under the same request id that `sync_handle` is then given.
            store.bind_handle(req, {ManyTools::tool("file_read")}, {"file_read"});
            const auto t0 = Clock::now();
            co_await store.sync_handle(req);
            total += Clock::now() - t0;
        }
        co_return std::chrono::duration<double>(total).count() / calls;
    }());
}

// Per call: the same 50 collected, then added to a fresh server holding the built-in tool.
double added(const std::shared_ptr<const ManyTools>& source, int calls) {
    Clock::duration total{};
    for (int i = 0; i < calls; ++i) {
        // Collected before the clock starts, so the figure covers the 50 adds only. A new set is
        // needed each pass because the loop below moves the tools away.
        auto tools = source->collect_kiln_tools();
        ka::ToolServer server;
        server.dynamic_tool(ManyTools::tool("file_read"));
        // `run` consumes the server, so the built-in tool has to be added before it.
        auto handle = std::move(server).run();
        const auto t0 = Clock::now();
        for (auto& t : tools) handle.add_dynamic_tool(std::move(t));
        total += Clock::now() - t0;
    }
    return std::chrono::duration<double>(total).count() / calls;
}

void refresh() {
    auto source = std::make_shared<const ManyTools>();
    const int calls = 200;
    std::vector<double> ours, anchor;
    for (int r = 0; r < kRounds; ++r) {
        // Even rounds time ours first, odd rounds the anchor. With 7 rounds ours leads in 4 and
        // the anchor in 3, so a drift during the run does not always fall on the same side.
        if (r % 2 == 0) {
            ours.push_back(synced(source, calls));
            anchor.push_back(added(source, calls));
        } else {
            anchor.push_back(added(source, calls));
            ours.push_back(synced(source, calls));
        }
    }
    report("sync_handle bringing in 50 MCP tools (anchor: add_dynamic_tool of the same 50 on a fresh handle)", "us", 1e6,
           ours, anchor, 2.0);
}

}  // namespace

// With arguments only the named parts run ("skills", "mail", "refresh"), as when profiling one.
int main(int argc, char** argv) {
    runtime::start();
    // Done once up front; otherwise the first `curl_easy_init` would do it, possibly inside a
    // timed span.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    if (bench::wanted(argc, argv, "skills")) skills();
    if (bench::wanted(argc, argv, "mail")) mail();
    if (bench::wanted(argc, argv, "refresh")) refresh();
    return 0;
}
