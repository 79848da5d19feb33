// A real settings row and provider table whose embedding model is the
// embeddings peer, the account stand-in, and the data directory exported:
// what every code-index test over the database starts from.
#pragma once

#include <functional>
#include <optional>

#include "ai/code_index/index_builder.hpp"
#include "ai/service/service_ai_provide.hpp"
#include "base/dao/dao_ai_provide.hpp"
#include "base/dao/dao_config.hpp"
#include "base/db_fixture.hpp"
#include "core/cloud_provide.hpp"
#include "platform/service/base_api.hpp"
#include "platform/service/service_config.hpp"
#include "support/async.hpp"
#include "support/embed_peer.hpp"
#include "support/model_peer.hpp"
#include "tree.hpp"

namespace velmora::test {

// Brings up the whole stack for each test and undoes the shared state afterwards. SetUp works from
// the bottom up: database, DAOs, the config and provider services, then the builder that shares
// both. The provider row "emb" is stored before the settings select it by that id. TearDown
// empties the cloud list and clears the token, which live outside the fixture and would otherwise
// carry over into the next test.
class IndexDbTest : public DbTest {
protected:
    void SetUp() override {
        DbTest::SetUp();
        // A fatal failure here makes GoogleTest skip the test body. The peer's URL is needed below
        // for the provider row.
        ASSERT_TRUE(peer.started());
        start_database();
        started<ConfigDao>();
        started<AiProvideDao>();
        config = app.require<ConfigService>();
        run_async(config->ensure_default_config());
        ai = app.require<AiProvideService>();
        builder = std::make_shared<CodeIndexBuilder>(config, ai);
        data.emplace("VELMORA_DATA_DIR", dir.native());
        BaseApiService::api_configure(account.url(), std::chrono::milliseconds(3000));
        // A static initialiser runs once per process, so the version is set once although SetUp
        // runs before every test.
        static const bool versioned = (BaseApiService::api_set_version("0.0.0-test"), true);
        (void)versioned;
        BaseApiService::api_set_token(std::string("tok"));
        *cloud_provide::cloud_list().write() = {};
        entity::ai_provide::Model row;
        row.id = "emb";
        row.url = peer.url();
        row.model = "hash-words";
        row.key = "sk-local";
        run(dao<AiProvideDao>()->insert(std::move(row)));
        settings([](auto& r) {
            r.embedding_use_cloud = false;
            r.embedding_local_ai_provide_id = "emb";
            r.embedding_local_dim = 8;
        });
    }
    void TearDown() override {
        *cloud_provide::cloud_list().write() = {};
        BaseApiService::api_set_token(std::nullopt);
        DbTest::TearDown();
    }
    // Waits for the change to finish, so a test can rely on the new settings in its next
    // statement.
    void settings(std::function<void(ConfigService::Model&)> change) { run_async(config->mutate(std::move(change))); }

    EmbedPeer peer;
    ModelPeer account;
    // Optional because the variable is exported in SetUp, after the base class has been set up,
    // and not on construction.
    std::optional<ScopedEnv> data;
    std::shared_ptr<ConfigService> config;
    std::shared_ptr<AiProvideService> ai;
    std::shared_ptr<CodeIndexBuilder> builder;
};

}  // namespace velmora::test
