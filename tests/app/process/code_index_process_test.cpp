// The code index through the real program: a folder list saved over HTTP is
// screened, stored and built with the embeddings peer as the model, and after
// a restart the stored folders are loaded again once the start-up delay has
// passed.
#include <nlohmann/json.hpp>

#include "base/db/data_conn_factory.hpp"
#include "base/db_fixture.hpp"
#include "http_client.hpp"
#include "process_fixture.hpp"
#include "support/embed_peer.hpp"

namespace velmora::test {
namespace code_index_process_test {

using boost::beast::http::verb;
using nlohmann::json;

json call(verb method, const std::string& target, const std::string& body = {}) {
    auto answer = http_call(method, target, body);
    auto j = json::parse(answer.body, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << answer.status << " " << answer.body;
    return j;
}

class CodeIndexProcess : public ProcessTest {};

TEST_F(CodeIndexProcess, ASavedListIsBuiltAndLoadedAgainAfterARestart) {
    EmbedPeer peer;
    ASSERT_TRUE(peer.started());
    const fs::path proj = root / "proj";
    fs::create_directories(proj / "src");
    std::ofstream(proj / "src" / "lib.rs") << "fn alpha() {\n    one();\n}\n";
    // A first run makes the database; the peer is written in as the embedding
    // model (adding a provider over HTTP checks it with a chat, which it cannot answer).
    auto& schema = launch();
    ASSERT_TRUE(ready(schema)) << schema.output();
    schema.signal(SIGTERM);
    ASSERT_TRUE(schema.wait(10s)) << schema.output();
    {
        RawDb db(DataConnFactory::db_file(data));
        db.exec("INSERT INTO ai_provide (id, url, model, key, provider) VALUES ('emb', '" + peer.url() +
                "', 'hash-words', 'sk-1', 0)");
        db.exec("UPDATE config SET embedding_use_cloud = 0, embedding_local_ai_provide_id = 'emb', "
                "embedding_local_dim = 8 WHERE id = '000000'");
    }
    auto& first = launch();
    ASSERT_TRUE(ready(first)) << first.output();

    const std::string A = proj.string();
    auto saved = call(verb::post, "/code_index/save_dirs", json{{"dirs", {A, A + "/src", "rel"}}}.dump());
    EXPECT_EQ(saved, (json{{"code", 200},
                           {"message", "OK"},
                           {"data",
                            {A + "/src: nested with already configured " + A + "; only one of them can be kept",
                             "rel: must be an absolute path: rel"}}}));
    auto state = [&] {
        auto s = call(verb::get, "/code_index/status");
        return s["data"].size() == 1 ? s["data"][0] : json();
    };
    ASSERT_TRUE(eventually([&] { return state()["state"] == 3; }, 30s)) << log();
    EXPECT_GT(state()["chunkCount"].get<std::uint64_t>(), 0u);
    EXPECT_NE(log().find("[ai] 目录体量 dir=" + A + " 文件="), std::string::npos);
    EXPECT_NE(log().find("[ai] 已装载 1 个索引目录"), std::string::npos);

    first.signal(SIGTERM);
    ASSERT_TRUE(first.wait(10s)) << first.output();
    auto& second = launch();
    ASSERT_TRUE(ready(second)) << second.output();
    // Until the first reload the folder has no runtime: state 0 beside the stored index.
    auto before = state();
    EXPECT_EQ(before["state"], 0) << before;
    EXPECT_GT(before["chunkCount"].get<std::uint64_t>(), 0u);
    ASSERT_TRUE(eventually([&] { return state()["state"] == 3; }, 60s)) << log();
    EXPECT_NE(log().find("新编码=0"), std::string::npos) << log();
}

}  // namespace
}  // namespace velmora::test
