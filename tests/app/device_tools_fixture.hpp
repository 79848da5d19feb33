// The assistant's device tools over a real app.db: the inventory services,
// the SSH session factory, the remote client pool and the live-output push,
// the real approval gate and the chat's socket room; running a tool call as
// the run driver does and reading what the chat's room saw of it.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <map>

#include "ai/runtime/tool_call_chunk_push.hpp"
#include "ai/shared/agent_remote_client_pool.hpp"
#include "approval_fixture.hpp"
#include "platform/service_fixture.hpp"
#include "remote/ssh/client_session_factory.hpp"
#include "remote/sshd_fixture.hpp"

namespace velmora::test {

#define REQUIRE_PEER_SSHD(s) \
    if (!(s).ok()) GTEST_SKIP() << "sshd cannot run here: " << (s).why()

class DeviceTools : public ApprovalGate {
protected:
    using json = nlohmann::json;

    void SetUp() override {
        ApprovalGate::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        start_daos<AccountTokenDao, ConfigFtpDao, ConfigKeyPairDao, ConfigRdpDao, ConfigSerialDao, ConfigSnmpDao,
                   ConfigSshDao, ConfigTelnetDao, DeviceDao, GroupDao, Group2DeviceDao, KnownHostDao, PortForwardDao,
                   SnippetDao, JobDevice2IndicatorDao, JobDeviceDao, JobIndicatorDao, JobIndicatorAlertDao>();
        devices = app.require<DeviceService>();
        ssh_configs = app.require<ConfigSshService>();
        telnet_configs = app.require<ConfigTelnetService>();
        known = app.require<KnownHostService>();
        pairs = app.require<ConfigKeyPairService>();
        factory = std::make_shared<ClientSessionFactory>(devices, ssh_configs, known, pairs);
        pool = std::make_shared<AgentRemoteClientPool>(devices, app.require<ConfigFtpService>(), ssh_configs,
                                                       telnet_configs, factory);
        chunks = std::make_shared<ToolCallChunkPush>(agents, sessions);
    }

    template <class... Dao>
    void start_daos() {
        (started<Dao>(), ...);
    }

    std::string bare(const std::string& name, const std::string& host = "127.0.0.1") {
        entity::device::Model d;
        d.name = name;
        d.host = host;
        d.type = 1;
        return run(devices->insert(std::move(d))).read()->id;
    }
    // A device reached over SSH on `port` with a key of its own; its host key
    // trusted when a fingerprint is given.
    std::string ssh_device_at(std::uint16_t port, const std::string& user, const std::string& private_key,
                              const std::string& name, const std::string& fingerprint,
                              const std::string& key_type = "ssh-ed25519") {
        if (!fingerprint.empty()) run_async(known->upsert_trusted("127.0.0.1", port, key_type, fingerprint));
        // One stored key pair per key, as a user files a key once for every
        // device it opens: devices share a login only on the same stored key.
        auto& pair_id = pair_of_key[private_key];
        if (pair_id.empty()) {
            entity::config_key_pair::Model pair;
            pair.name = "key of " + name;
            pair.private_key = private_key;
            pair_id = run(pairs->insert(std::move(pair))).read()->id;
        }
        auto id = bare(name);
        auto cfg = entity::config_ssh::make_default();
        entity::ConfigTermBase base;
        base.port = port;
        base.username = user;
        cfg.base = entity::encode_term_base(base);
        cfg.device_id = id;
        cfg.config_key_pair_id = pair_id;
        run(ssh_configs->insert(std::move(cfg)));
        return id;
    }
    std::string ssh_device(const Sshd& sshd, const std::string& name, bool trusted = true) {
        return ssh_device_at(sshd.port(), sshd.user(), sshd.client_private_key(), name,
                             trusted ? sshd.host_sha256() : std::string());
    }

    struct Outcome {
        std::string error;  // the call's error as the model's feedback shows it; empty on success
        std::optional<WrapItems> items;
    };
    // A running call of `tool` with the model's argument text; the call id is registered first.
    template <class Tool>
    std::future<Outcome> start_call(std::shared_ptr<Tool> tool, std::shared_ptr<AiRunContext> run_ctx,
                                    std::string args, std::optional<std::string> register_call = std::nullopt) {
        if (register_call) sessions->insert_tool_cancel(run_ctx->req_id, run_ctx->run_id, *register_call);
        return boost::asio::co_spawn(
            boost::asio::make_strand(runtime::io()),
            [tool, run_ctx, args]() -> boost::asio::awaitable<Outcome> {
                kiln_agent::ToolContext ctx;
                if (run_ctx) ctx.values.insert(RunContextRef(run_ctx));
                BuiltinErased<Tool> erased(*tool);
                auto outcome = co_await erased.execute(args, ctx);
                Outcome out;
                if (outcome.error) out.error = outcome.error->message();
                if (auto* items = ctx.dispatch_result.get<WrapItems>()) out.items = *items;
                co_return out;
            },
            boost::asio::use_future);
    }
    static Outcome finish(std::future<Outcome>& f) {
        if (f.wait_for(std::chrono::seconds(120)) != std::future_status::ready) return {"still running", std::nullopt};
        return f.get();
    }
    // The question of the call once asked, answered; false when none came.
    bool answer_when_asked(const std::string& call_id, AgentAnswerCode code = AgentAnswerCode::Allow) {
        if (!asked(call_id)) return false;
        return answer(call_id, code) == "ok";
    }

    // Messages of the chat's room of one type for one call.
    std::vector<json> room(int type, const std::string& call_id) {
        std::vector<json> out;
        for (const auto& l : client->lines()) {
            if (!l.contains("msg") || l["msg"]["type"] != type) continue;
            const auto& c = l["msg"]["payload"]["context"];
            if (c.value("callId", "") == call_id) out.push_back(c);
        }
        return out;
    }
    // The first `n` of them, waiting for their delivery to the room.
    std::vector<json> delivered(int type, const std::string& call_id, std::size_t n = 1) {
        eventually([&] { return room(type, call_id).size() >= n; }, std::chrono::seconds(10));
        return room(type, call_id);
    }
    // The call's questions (not auto-allowed), waiting for the first one's
    // delivery: the gate has it before the room's client does.
    std::vector<json> questions(const std::string& call_id) {
        std::vector<json> out;
        eventually(
            [&] {
                out.clear();
                for (auto& q : room(62, call_id))
                    if (q.value("autoAllowed", false) == false) out.push_back(q);
                return !out.empty();
            },
            std::chrono::seconds(10));
        return out;
    }

    std::shared_ptr<DeviceService> devices;
    std::shared_ptr<ConfigSshService> ssh_configs;
    std::shared_ptr<ConfigTelnetService> telnet_configs;
    std::shared_ptr<KnownHostService> known;
    std::shared_ptr<ConfigKeyPairService> pairs;
    std::map<std::string, std::string> pair_of_key;  // private key -> stored key pair id
    std::shared_ptr<ClientSessionFactory> factory;
    std::shared_ptr<AgentRemoteClientPool> pool;
    std::shared_ptr<ToolCallChunkPush> chunks;
};

}  // namespace velmora::test
