// The inventory over a real app.db, a session factory over it, and helpers
// that make devices pointing at test sshd instances.
#pragma once

#include <mutex>
#include <vector>

#include "core/entity/term_base.hpp"
#include "core/json/codec.hpp"
#include "platform/common/ssh_open_callback.hpp"
#include "platform/service_fixture.hpp"
#include "remote/ssh/client_session_factory.hpp"
#include "remote/ssh/ssh_connection.hpp"
#include "sshd_fixture.hpp"
#include "support/async.hpp"

namespace velmora::test {

// The steps an open emitted, and an answerer for its prompts.
struct StepLog {
    std::mutex mutex;
    std::vector<OpenSshStep> steps;
    std::vector<std::uint16_t> codes() {
        std::lock_guard g(mutex);
        std::vector<std::uint16_t> out;
        for (auto& s : steps) out.push_back(s.step_type);
        return out;
    }
    std::optional<OpenSshStep> find(std::uint16_t code) {
        std::lock_guard g(mutex);
        for (auto& s : steps) {
            if (s.step_type == code) return s;
        }
        return std::nullopt;
    }
};

class SshTest : public ServiceTest {
protected:
    void SetUp() override {
        ServiceTest::SetUp();
        build_services();
        devices = app.require<DeviceService>();
        configs = app.require<ConfigSshService>();
        known = app.require<KnownHostService>();
        pairs = app.require<ConfigKeyPairService>();
        factory = std::make_shared<ClientSessionFactory>(devices, configs, known, pairs);
    }

    // A key pair row holding `private_key`.
    std::string key_pair(const std::string& private_key) {
        entity::config_key_pair::Model m;
        m.name = "test key";
        m.private_key = private_key;
        return run(pairs->insert(std::move(m))).read()->id;
    }

    struct DeviceSetup {
        std::string name = "dev";
        std::string host = "127.0.0.1";
        std::uint16_t port = 22;
        std::string user;
        std::string key_pair_id;
        std::optional<std::string> jump;
        bool share = true;
        std::optional<std::uint64_t> timeout;
    };
    std::string device(const DeviceSetup& setup) {
        entity::device::Model d;
        d.name = setup.name;
        d.host = setup.host;
        d.type = 1;
        auto id = run(devices->insert(std::move(d))).read()->id;
        auto cfg = entity::config_ssh::make_default();
        entity::ConfigTermBase base;
        base.port = setup.port;
        base.term = "xterm-256color";
        if (!setup.user.empty()) base.username = setup.user;
        base.connect_timeout_seconds = setup.timeout;
        cfg.base = entity::encode_term_base(base);
        cfg.device_id = id;
        cfg.config_key_pair_id = setup.key_pair_id;
        cfg.jump_device_id = setup.jump;
        cfg.share_session = setup.share;
        run(configs->insert(std::move(cfg)));
        return id;
    }
    std::string device_for(const Sshd& sshd, std::string name = "dev", std::optional<std::string> jump = {},
                           bool share = true) {
        DeviceSetup setup;
        setup.name = std::move(name);
        setup.port = sshd.port();
        setup.user = sshd.user();
        setup.key_pair_id = key_pair(sshd.client_private_key());
        setup.jump = std::move(jump);
        setup.share = share;
        return device(setup);
    }
    // Points the device's profile at a jump host (made after the device).
    void set_jump(const std::string& device_id, const std::string& jump_id) {
        auto cfg = configs->get_by_device_id(device_id)->get();
        cfg.jump_device_id = jump_id;
        run(configs->update(std::move(cfg)));
    }
    std::shared_ptr<SshContext> context(const std::string& device_id) {
        auto d = run(devices->find_by_id(device_id));
        auto c = configs->get_by_device_id(device_id);
        return std::make_shared<SshContext>(SshContext{*c, WindowSize{96, 80, 24, 0, 0}, *d});
    }
    void trust(const Sshd& sshd) {
        run_async(known->upsert_trusted("127.0.0.1", sshd.port(), "ssh-ed25519", sshd.host_sha256()));
    }

    // A callback whose steps go to `log`; with `answer`, host-key and other
    // prompts are answered so as soon as they are shown.
    SshOpenCallback callback(std::shared_ptr<StepLog> log, std::uint8_t mode = 0,
                             std::optional<SshAuthAnswer> answer = std::nullopt, std::string open_id = "open-1") {
        auto f = factory;
        SshOpenCallback::Sink<EventSshShellProbe> sink = [log, f, answer](EventSshShellProbe ev) -> boost::asio::awaitable<void> {
            std::optional<std::string> prompt_id;
            if (ev.step.step_type >= 210 && ev.step.step_type <= 222 && ev.step.data) {
                prompt_id = ev.step.data->raw().value("request_id", "");
            }
            {
                std::lock_guard g(log->mutex);
                log->steps.push_back(ev.step);
            }
            if (answer && prompt_id) co_await f->notify_auth_updated(*prompt_id, *answer);
        };
        return SshOpenCallback::make<EventSshShellProbe>(open_id, sink, mode);
    }

    std::string open_error(std::shared_ptr<SshContext> ctx, SshOpenCallback cb, std::uint8_t reuse = 2) {
        try {
            auto s = run_async(factory->connect(ctx, cb, reuse, SshChannelKind::Session));
            run_async(factory->close(s.channel_id));
        } catch (const std::exception& e) {
            return e.what();
        }
        return "no error";
    }

    std::shared_ptr<DeviceService> devices;
    std::shared_ptr<ConfigSshService> configs;
    std::shared_ptr<KnownHostService> known;
    std::shared_ptr<ConfigKeyPairService> pairs;
    std::shared_ptr<ClientSessionFactory> factory;
};

#define REQUIRE_SSHD(s) \
    if (!(s).ok()) GTEST_SKIP() << "sshd cannot run here: " << (s).why()

}  // namespace velmora::test
