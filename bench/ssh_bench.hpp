// Shared by the SSH benchmarks: an inventory in the fixture's folder with
// devices that reach the fixture's sshd by key, and OpenSSH's client line
// for the same server and key.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "../tests/remote/sshd_fixture.hpp"
#include "base/dao/dao_config.hpp"
#include "base/dao/dao_config_key_pair.hpp"
#include "base/dao/dao_config_ssh.hpp"
#include "base/dao/dao_device.hpp"
#include "base/dao/dao_known_host.hpp"
#include "base/db/data_conn_factory.hpp"
#include "base/db/data_migrator.hpp"
#include "base/runtime.hpp"
#include "core/crypto_util.hpp"
#include "core/entity/term_base.hpp"
#include "core/key_store.hpp"
#include "figures.hpp"
#include "platform/service/service_config_key_pair.hpp"
#include "platform/service/service_config_ssh.hpp"
#include "platform/service/service_device.hpp"
#include "platform/service/service_known_host.hpp"
#include "remote/ssh/client_session_factory.hpp"

namespace velmora::bench {

// Runs `task` on the program's runtime and waits for it.
template <class T>
T on_runtime(boost::asio::awaitable<T> task) {
    namespace asio = boost::asio;
    // An optional of void cannot exist, so a task without a result is waited for directly. In both
    // branches `get()` blocks the calling thread and rethrows what the task threw, so call this
    // from outside the runtime's own threads.
    if constexpr (std::is_void_v<T>) {
        asio::co_spawn(runtime::io(), std::move(task), asio::use_future).get();
    } else {
        // When a task throws, `co_spawn` still has to hand over a value beside the exception,
        // which would demand a default constructor of T. An empty optional fills that place, and
        // it is never dereferenced because `get()` throws first.
        auto wrap = [](asio::awaitable<T> t) -> asio::awaitable<std::optional<T>> { co_return co_await std::move(t); };
        return std::move(*asio::co_spawn(runtime::io(), wrap(std::move(task)), asio::use_future).get());
    }
}

// Starts the runtime; the database lives in the fixture's folder.
class SshBench {
public:
    explicit SshBench(const test::Sshd& sshd) : sshd_(sshd) {
        // Comes first because each `on_runtime` below waits for work done on `runtime::io()`.
        runtime::start();
        crypto_util::set_key_store(std::make_shared<MemoryKeyStore>());
        auto dir = sshd.dir() / "data";
        std::filesystem::create_directories(dir);
        // The lambda keeps its own copy of the path, since the local one ends with the constructor
        // while the factory lives on in `app`.
        auto conn_factory = std::make_shared<DataConnFactory>([dir] { return dir; });
        app.add(conn_factory);
        on_runtime(conn_factory->start());
        // Every start is waited for before the next begins, so the migrator has finished before
        // the first DAO starts.
        on_runtime(app.require<DataMigrator>()->start());
        on_runtime(app.require<ConfigDao>()->start());
        on_runtime(app.require<DeviceDao>()->start());
        on_runtime(app.require<ConfigSshDao>()->start());
        on_runtime(app.require<KnownHostDao>()->start());
        on_runtime(app.require<ConfigKeyPairDao>()->start());
        devices = app.require<DeviceService>();
        configs = app.require<ConfigSshService>();
        known = app.require<KnownHostService>();
        pairs = app.require<ConfigKeyPairService>();
        // Built on the same service objects the members hold, so rows that `add_device` inserts go
        // through the services the factory uses.
        factory = std::make_shared<ClientSessionFactory>(devices, configs, known, pairs);
        entity::config_key_pair::Model kp;
        kp.name = "bench";
        kp.private_key = sshd.client_private_key();
        // The id is kept because each later `config_ssh` row refers to this one key pair.
        key_pair_id = on_runtime(pairs->insert(kp)).read()->id;
        on_runtime(known->upsert_trusted("127.0.0.1", sshd.port(), "ssh-ed25519", sshd.host_sha256()));
    }

    // A device with its `config_ssh` row, logging in by the key pair.
    std::shared_ptr<SshContext> add_device(std::string name, bool share = false, WindowSize size = {}) {
        entity::device::Model d;
        d.name = std::move(name);
        d.host = "127.0.0.1";
        d.type = 1;
        // The device goes in first, because the `config_ssh` row below needs its id.
        auto dev = on_runtime(devices->insert(d));
        auto cfg = entity::config_ssh::make_default();
        entity::ConfigTermBase base;
        base.port = sshd_.port();
        base.term = "xterm";
        base.username = sshd_.user();
        // The encoded form is made from the values `base` has now, so port, term and username have
        // to be set before this line.
        cfg.base = entity::encode_term_base(base);
        cfg.device_id = dev.read()->id;
        cfg.config_key_pair_id = key_pair_id;
        cfg.share_session = share;
        auto row = on_runtime(configs->insert(cfg));
        // The context carries the results of both inserts, so a caller can go on to the factory
        // without looking the rows up.
        return std::make_shared<SshContext>(SshContext{row, size, dev});
    }

    // OpenSSH's client for the same server and key: its options alone (more
    // may follow), the destination, and both without the command.
    std::string openssh_options() const {
        auto key = (sshd_.dir() / "client_ed25519").string();
        // An empty config file keeps the user's own ssh settings out of the comparison. BatchMode
        // makes a failed key login end instead of prompting, and the null known-hosts file leaves
        // the user's list untouched. The quotes keep a key path with spaces in one shell word.
        return "ssh -q -F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -i '" +
               key + "' -p " + std::to_string(sshd_.port());
    }
    // The leading space lets it follow the options directly, or further ones put between:
    // `openssh_options() + " -T" + openssh_destination()`.
    std::string openssh_destination() const { return " " + sshd_.user() + "@127.0.0.1"; }
    std::string openssh() const { return openssh_options() + openssh_destination(); }

    // Declared ahead of the service pointers and the factory, so it is destroyed after them.
    AppRegistry app;
    std::shared_ptr<DeviceService> devices;
    std::shared_ptr<ConfigSshService> configs;
    std::shared_ptr<KnownHostService> known;
    std::shared_ptr<ConfigKeyPairService> pairs;
    std::shared_ptr<ClientSessionFactory> factory;
    std::string key_pair_id;

private:
    // A reference, not a copy: the fixture must outlive this object, as `add_device` and the
    // OpenSSH lines read it on each call.
    const test::Sshd& sshd_;
};

}  // namespace velmora::bench
